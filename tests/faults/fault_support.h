// Support of the fault table: the zem command run as a child under a fault (a file-size
// limit, a signal, a planted file), a small full file system, and what a directory holds.
#ifndef ZEM_FAULT_SUPPORT_H
#define ZEM_FAULT_SUPPORT_H

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zemfault
{

// How to start a child.
struct ChildSpec
{
    std::string program;
    std::vector<std::string> args;                            // argv[1..]
    std::vector<std::pair<std::string, std::string>> env;     // set in the child
    long fileSizeLimit = -1;                                  // RLIMIT_FSIZE in bytes
    std::function<void()> beforeExec;                         // runs in the child
};

// How a child ended.
struct Ended
{
    bool exited = false;  // exit() or return from main
    int code = -1;        // its status when exited
    int signal = 0;       // the signal that killed it otherwise
    std::string out, err;
};

class Child
{
public:
    explicit Child(const ChildSpec &spec);
    ~Child();  // kills a child still running
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t Pid() const { return pid; }
    // Sends sig to the child.
    void Signal(int sig) const;
    // True once the child has ended (ended then filled in); never blocks.
    bool Poll(Ended &ended);
    // Waits at most polls * 5 ms; false (the child killed) when it did not end by then.
    bool WaitBounded(Ended &ended, int polls = 12000);

private:
    void Collect(int status, Ended &ended);

    pid_t pid = -1;
    std::string outPath, errPath;
};

// Runs a child to its end (bounded: a child that hangs is killed and the test fails).
Ended Run(const ChildSpec &spec);

// Repeats check every 0.5 ms until it holds (true) or child has ended or polls are spent
// (false).
bool AwaitWhileRunning(Child &child, const std::function<bool()> &check, int polls = 40000);

// Every entry under dir, relative to it ("a/b.vtr"), directories included with a '/'.
std::vector<std::string> Tree(const std::string &dir);
// Entries under dir whose name starts with '.' (temporaries, locks).
std::vector<std::string> HiddenEntries(const std::string &dir);
// Regular files under dir with their contents.
std::map<std::string, std::string> Contents(const std::string &dir);

std::string ReadFile(const std::string &path);

// A tmpfs of a few MiB mounted in a fresh directory, filled up so that the next file
// written there meets "No space left on device". Usable() is false where nothing can be
// mounted (not root, no mount permission); unmounted on destruction.
class FullDisk
{
public:
    explicit FullDisk(const std::string &dir);
    ~FullDisk();
    FullDisk(const FullDisk &) = delete;
    FullDisk &operator=(const FullDisk &) = delete;
    bool Usable() const { return mounted; }
    const std::string &Path() const { return dir; }

private:
    std::string dir;
    bool mounted = false;
};

}  // namespace zemfault

#endif
