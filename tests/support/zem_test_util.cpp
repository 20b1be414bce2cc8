// Scratch directories, whole files, scoped environment changes and child processes.
#include "zem_test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

// Gives tests temporary directories, file contents, restorable environment variables and child
// processes. RunProcess and StartProcess share Spawn, which builds the child's arguments and
// environment before launching it. RunProcess collects output through files in its own ScratchDir,
// while StartProcess leaves the waiting to WaitProcess. Both ways of waiting turn the raw wait
// status into one number with StatusOf.
extern char **environ;

namespace zemtest
{

ScratchDir::ScratchDir(const std::string &tag)
{
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + tag + ".XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("cannot create scratch directory " + tmpl + ": " +
                                 std::strerror(errno));
    dir = buf.data();
}

ScratchDir::~ScratchDir()
{
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do; the result is ignored.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

std::string ReadFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    // An empty or unopened file inserts no characters; that sets failbit on s, but str() still
    // returns "".
    s << f.rdbuf();
    return s.str();
}

Bytes ReadFileBytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::vector<std::string> ListDir(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    // readdir promises no order, so sorting makes the result comparable. A directory that cannot
    // be opened gives an empty list.
    std::sort(names.begin(), names.end());
    return names;
}

void ScopedEnv::Save(const std::string &name)
{
    // The first saved value wins; saving again would record a value already changed by the test.
    if (saved.count(name))
        return;
    const char *old = std::getenv(name.c_str());
    // The flag tells an unset variable from an empty one. The text is copied because a later
    // setenv may invalidate getenv's pointer.
    saved[name] = {old != nullptr, old != nullptr ? old : ""};
}

ScopedEnv::ScopedEnv(const std::string &name) { Save(name); }

ScopedEnv::ScopedEnv(const std::map<std::string, std::string> &vars)
{
    for (const auto &kv : vars) {
        Save(kv.first);
        setenv(kv.first.c_str(), kv.second.c_str(), 1);
    }
}

ScopedEnv::~ScopedEnv()
{
    for (const auto &kv : saved) {
        if (kv.second.first)
            setenv(kv.first.c_str(), kv.second.second.c_str(), 1);
        else
            unsetenv(kv.first.c_str());
    }
}

namespace
{

// The pointers borrow from strings, which must stay alive and unmodified until the spawn. The
// closing null marks the end of the array, as argv and envp require.
std::vector<char *> Pointers(std::vector<std::string> &strings)
{
    std::vector<char *> p;
    for (std::string &s : strings)
        p.push_back(&s[0]);
    p.push_back(nullptr);
    return p;
}

// Starts program with stdin from /dev/null and stdout, stderr to the given files;
// the posix_spawn error number, 0 when it started.
int Spawn(pid_t &pid, const std::string &program, const std::vector<std::string> &args,
          const std::map<std::string, std::string> &env, const std::string &outPath,
          const std::string &errPath)
{
    // Merging through a map leaves one entry per name, with env winning. Splitting at the first
    // '=' keeps later ones in the value: A=b=c becomes A and b=c.
    std::map<std::string, std::string> vars;
    for (char **e = environ; *e != nullptr; ++e)
        if (const char *eq = std::strchr(*e, '='))
            vars[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    for (const auto &kv : env)
        vars[kv.first] = kv.second;
    std::vector<std::string> envStrings;
    for (const auto &kv : vars)
        envStrings.push_back(kv.first + "=" + kv.second);
    std::vector<char *> envp = Pointers(envStrings);

    std::vector<std::string> full = {program};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char *> argv = Pointers(full);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc;
}

int StatusOf(int st)
{
    // A normal exit keeps its code, while death by SIGKILL (9) gives 137.
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return -1;
}

}  // namespace

ProcessResult RunProcess(const std::string &program, const std::vector<std::string> &args,
                         const std::map<std::string, std::string> &env, int timeoutSeconds)
{
    ProcessResult r;
    // Output goes to files, so a child that prints a lot cannot block on a full pipe while this
    // process only polls. The directory must outlive the reads below.
    ScratchDir io("zemrun");
    const std::string outPath = io / "out", errPath = io / "err";
    pid_t pid = -1;
    if (int rc = Spawn(pid, program, args, env, outPath, errPath)) {
        r.err = "cannot start " + program + ": " + std::strerror(rc);
        return r;
    }
    int st = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
        // WNOHANG makes waitpid return 0 while the child still runs, which leads on to the
        // deadline test and the short sleep.
        pid_t w = waitpid(pid, &st, WNOHANG);
        if (w == pid || (w < 0 && errno != EINTR))
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            // After the kill, the blocking wait reaps the child and fills st with its signal.
            // Output written before the kill is still read below.
            kill(pid, SIGKILL);
            while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    r.status = StatusOf(st);
    r.out = ReadFile(outPath);
    r.err = ReadFile(errPath);
    return r;
}

pid_t StartProcess(const std::string &program, const std::vector<std::string> &args)
{
    pid_t pid = -1;
    if (Spawn(pid, program, args, {}, "/dev/null", "/dev/null") != 0)
        return -1;
    return pid;
}

int WaitProcess(pid_t pid)
{
    int st = 0;
    // Only an interrupted wait is retried; another error, such as a pid already reaped, returns
    // -1.
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR)
            return -1;
    return StatusOf(st);
}

}  // namespace zemtest
