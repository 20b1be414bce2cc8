// Test utilities with no dependency on the product: scratch directories, whole-file reads, scoped
// environment changes and child processes. Every suite links these (library zem_test_util);
// zem_test_support adds the dataset writer and the log capture.
#ifndef ZEM_TEST_UTIL_H
#define ZEM_TEST_UTIL_H

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zemtest
{

using Bytes = std::vector<unsigned char>;

// A fresh directory under $TMPDIR (or /tmp), removed with its content on destruction.
class ScratchDir
{
  public:
    explicit ScratchDir(const std::string &tag = "zem");
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &path() const { return dir; }
    std::string operator/(const std::string &name) const { return dir + "/" + name; }

  private:
    std::string dir;
};

// The whole file, byte for byte ("" or empty when it cannot be opened).
std::string ReadFile(const std::string &path);
Bytes ReadFileBytes(const std::string &path);
// Names of the entries of a directory ("." and ".." left out), sorted.
std::vector<std::string> ListDir(const std::string &dir);

// Environment variables changed while it lives; the previous values (or their absence)
// come back on destruction.
class ScopedEnv
{
  public:
    // Keeps name as it is now; the test may change it freely.
    explicit ScopedEnv(const std::string &name);
    // Sets each variable to its value (an empty value sets it empty).
    explicit ScopedEnv(const std::map<std::string, std::string> &vars);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

  private:
    void Save(const std::string &name);
    std::map<std::string, std::pair<bool, std::string>> saved;
};

struct ProcessResult {
    int status = -1;  // exit status, 128 + signal when killed; -1 when it did not start
    std::string out, err;
};

// Runs program (a path; PATH is not searched) with args, stdin from /dev/null, and waits
// for it; env entries replace variables of this process's environment for the child.
// Bounded: killed after timeoutSeconds.
ProcessResult RunProcess(const std::string &program, const std::vector<std::string> &args,
                         const std::map<std::string, std::string> &env = {},
                         int timeoutSeconds = 240);
// Starts program with args, its output discarded; returns its pid (-1 when it could not).
pid_t StartProcess(const std::string &program, const std::vector<std::string> &args);
// Waits for a started process: its exit status, or 128 + signal.
int WaitProcess(pid_t pid);

}  // namespace zemtest

#endif
