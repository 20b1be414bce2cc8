// Support of the fault table: the zem command run as a child under a fault (a file-size
// limit, a signal, a planted file), a small full file system, and what a directory holds.
#ifndef ZEM_FAULT_SUPPORT_H
#define ZEM_FAULT_SUPPORT_H

#include <ZEMTestDataset.h>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zemfault
{

// How to start a child.
struct ChildCommand {
    std::string program;
    std::vector<std::string> args;                         // argv[1..]
    std::vector<std::pair<std::string, std::string>> env;  // set in the child
    long fileSizeLimit = -1;                               // RLIMIT_FSIZE in bytes
    std::function<void()> beforeExec;                      // runs in the child
};

// How a child ended.
struct Ended {
    bool exited = false;  // exit() or return from main
    int code = -1;        // its status when exited
    int signal = 0;       // the signal that killed it otherwise
    std::string out, err;
    double seconds = 0;  // from its start to its end
    long maxRssKb = 0;   // its peak resident memory (of its largest process)
};

class Child
{
  public:
    explicit Child(const ChildCommand &command);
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
    void Collect(int status, const struct rusage &usage, Ended &ended);

    pid_t pid = -1;
    double started = 0;
    std::string outPath, errPath;
};

// Runs a child to its end (bounded: a child that hangs is killed and the test fails).
Ended RunToEnd(const ChildCommand &command);

// Repeats check every 0.5 ms until it holds (true) or child has ended or polls are spent
// (false).
bool AwaitWhileRunning(Child &child, const std::function<bool()> &check, int polls = 40000);

// Every entry under dir, relative to it ("a/b.vtr"), directories included with a '/'.
std::vector<std::string> Tree(const std::string &dir);
// Entries under dir whose name starts with '.' (temporaries, locks).
std::vector<std::string> HiddenEntries(const std::string &dir);
// Regular files under dir with their contents.
std::map<std::string, std::string> Contents(const std::string &dir);

using zemtest::ReadFile;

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

// The zem command with these arguments.
ChildCommand Zem(const std::vector<std::string> &args);
// How a child ended and what it printed, for a failure message.
std::string Describe(const Ended &e);

bool Contains(const std::string &text, const std::string &part);
bool EndsWith(const std::string &text, const std::string &end);
bool Exists(const std::string &path);

// A dataset of tiles x tiles x 1 blocks of zones^3 zones over timeStates time states in
// dir (made here), bricks of the given version.
zemtest::Dataset MakeDataset(const std::string &dir, int zones, int timeStates, char version = 'C',
                             int tiles = 2);

// True when a temporary file of the atomic writer is anywhere under dir.
bool HasTemporary(const std::string &dir);

// A gunzip that records its pid and then waits until it is ended, so that a legacy
// decode is held inside its gunzip step for as long as a test needs. Its scratch
// directory is the one the legacy path is given.
struct StuckGunzip {
    // holdOutput: a process of its own keeps gunzip's output open, so that the decode
    // still waits after gunzip itself was ended (Holder() is its pid).
    explicit StuckGunzip(const zemtest::ScratchDir &dir, bool holdOutput = false);
    pid_t Holder() const;
    // Puts this gunzip first on the child's PATH and the scratch directory in its
    // ZEM_TMPDIR.
    void Use(ChildCommand &command) const;
    bool Started() const;
    pid_t Pid() const;
    // True once the gunzip process is gone (reaped here when it was left to this
    // process); false, after killing it, when it stays.
    bool Ended() const;

    std::string bin, pidFile, scratch, holderFile;
};

// The fixture of the fault table: a gunzip left behind by a zem child comes to this
// process, which reaps it.
class Faults : public testing::Test
{
  protected:
    static void SetUpTestSuite();
};

}  // namespace zemfault

#endif
