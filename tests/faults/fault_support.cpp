// Support of the fault table; see fault_support.h.
#include "fault_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zemfault
{

namespace
{

// Runs child processes for the fault tests and inspects the files they leave. Child forks a
// command with stdout and stderr sent to temporary files; Poll or WaitBounded reaps it, and
// Collect turns the wait status and those files into an Ended. A positive pid marks a child not
// yet reaped, and Collect resets it so that no later signal or wait uses a recycled number. The
// directory helpers all build on one recursive walk, while StuckGunzip and FullDisk set up
// conditions that a command then runs into.
std::string TempName(const char *tag)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zem-fault-" + tag + "-XXXXXX";
    // mkstemp replaces the X characters in place, so it needs a writable, NUL-terminated buffer.
    // The empty file it creates stays behind for the child to open.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const int fd = mkstemp(buf.data());
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    close(fd);
    return buf.data();
}

double Now()
{
    // The monotonic clock is unaffected by changes to the system time, so differences between two
    // readings remain valid durations.
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

// Appends paths relative to root in readdir order, unsorted, with a trailing slash on directories.
// lstat keeps a link to a directory from being followed, which also rules out endless loops
// through links. A directory that cannot be opened adds nothing.
void Walk(const std::string &root, const std::string &rel, std::vector<std::string> &out)
{
    DIR *d = opendir((root + "/" + rel).c_str());
    if (d == nullptr)
        return;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        if (lstat((root + "/" + path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            out.push_back(path + "/");
            Walk(root, path, out);
        } else {
            out.push_back(path);
        }
    }
    closedir(d);
}

}  // namespace

Child::Child(const ChildCommand &command) : outPath(TempName("out")), errPath(TempName("err"))
{
    // The pointers borrow the strings of command, which outlives the constructor and thus the
    // execve call.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(command.program.c_str()));
    for (const std::string &a : command.args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // The environment is made here: after fork only async-signal-safe calls may run in a
    // child of a process with threads (setenv may allocate).
    std::vector<std::string> envText;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto &kv : command.env)
            replaced = replaced || kv.first == name;
        if (!replaced)
            envText.push_back(entry);
    }
    for (size_t i = 0; i < command.env.size(); ++i) {
        bool later = false;  // a later setting of the same name wins, as with setenv
        // For example, A=1, B=2, A=3 yields B=2 and A=3.
        for (size_t j = i + 1; j < command.env.size(); ++j)
            later = later || command.env[j].first == command.env[i].first;
        if (!later)
            envText.push_back(command.env[i].first + "=" + command.env[i].second);
    }
    std::vector<char *> envp;
    // Pointers are taken only once envText is complete, because a growing vector may move its
    // strings and leave earlier pointers dangling.
    for (std::string &e : envText)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    started = Now();
    pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_TRUNC);
        const int err = open(errPath.c_str(), O_WRONLY | O_TRUNC);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // A negative limit means none. The limit survives execve and also covers the redirected
        // stdout and stderr files; a write beyond it raises SIGXFSZ, whose default action is
        // restored below.
        if (command.fileSizeLimit >= 0) {
            struct rlimit rl;
            rl.rlim_cur = rl.rlim_max = (rlim_t)command.fileSizeLimit;
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        // The test process may block or ignore signals; the child starts with defaults.
        sigset_t none;
        // The blocked mask and ignored signals are inherited across execve, so both have to be
        // reset here.
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ, SIGPIPE})
            signal(sig, SIG_DFL);
        if (command.beforeExec)
            command.beforeExec();
        execve(command.program.c_str(), argv.data(), envp.data());
        // Reached only if execve fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process, which exit would run and flush a second time.
        _exit(127);
    }
}

Child::~Child()
{
    // A child still running is killed and then waited for, so that no zombie remains. Only the
    // direct child is signalled, not processes it started.
    if (pid > 0) {
        kill(pid, SIGKILL);
        int st;
        waitpid(pid, &st, 0);
    }
    std::remove(outPath.c_str());
    std::remove(errPath.c_str());
}

void Child::Signal(int sig) const
{
    // After reaping, pid is -1, and kill(-1) would signal every process this user may signal.
    if (pid > 0)
        kill(pid, sig);
}

void Child::Collect(int status, const struct rusage &usage, Ended &ended)
{
    // Called only once the child has been reaped, so its own output is complete when the files are
    // read below. A death by signal gives code -1 and the signal number; a normal exit gives
    // signal 0.
    pid = -1;
    ended.seconds = Now() - started;
    ended.maxRssKb = usage.ru_maxrss;
    ended.exited = WIFEXITED(status);
    ended.code = ended.exited ? WEXITSTATUS(status) : -1;
    ended.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    ended.out = ReadFile(outPath);
    ended.err = ReadFile(errPath);
}

bool Child::Poll(Ended &ended)
{
    // Once the child has been collected this returns true without touching ended, so the result
    // has to be kept from the first successful call.
    if (pid <= 0)
        return true;
    int status = 0;
    struct rusage usage;
    std::memset(&usage, 0, sizeof usage);
    const pid_t r = wait4(pid, &status, WNOHANG, &usage);
    if (r != pid)
        return false;
    Collect(status, usage, ended);
    return true;
}

bool Child::WaitBounded(Ended &ended, int polls)
{
    // Each poll sleeps 5 ms, so 2000 polls allow about 10 seconds. After that the child is killed
    // and reaped, and ended is still filled in, but the result is false.
    for (int i = 0; i < polls; ++i) {
        if (Poll(ended))
            return true;
        usleep(5000);
    }
    kill(pid, SIGKILL);
    int status = 0;
    struct rusage usage;
    std::memset(&usage, 0, sizeof usage);
    wait4(pid, &status, 0, &usage);
    Collect(status, usage, ended);
    return false;
}

Ended RunToEnd(const ChildCommand &command)
{
    Child child(command);
    Ended ended;
    if (!child.WaitBounded(ended))
        ended.err += "\n[the child did not end and was killed]";
    return ended;
}

bool AwaitWhileRunning(Child &child, const std::function<bool()> &check, int polls)
{
    for (int i = 0; i < polls; ++i) {
        if (check())
            return true;
        int status;
        if (waitpid(child.Pid(), &status, WNOHANG | WNOWAIT) == child.Pid())
            return check();
        usleep(500);
    }
    return false;
}

std::vector<std::string> Tree(const std::string &dir)
{
    std::vector<std::string> out;
    // The directory itself is not listed, and a missing one gives an empty list just as an empty
    // one does.
    Walk(dir, "", out);
    return out;
}

std::vector<std::string> HiddenEntries(const std::string &dir)
{
    std::vector<std::string> out;
    for (const std::string &p : Tree(dir)) {
        std::string name = p;
        if (!name.empty() && name.back() == '/')
            name.pop_back();
        const size_t slash = name.find_last_of('/');
        // Only the last component counts: ".a/" is hidden, but ".a/b" is not reported for its
        // parent's dot.
        if (name[slash == std::string::npos ? 0 : slash + 1] == '.')
            out.push_back(p);
    }
    return out;
}

std::map<std::string, std::string> Contents(const std::string &dir)
{
    std::map<std::string, std::string> out;
    for (const std::string &p : Tree(dir)) {
        struct stat st;
        // Links are left out, even those to regular files, since lstat describes the link itself.
        if (p.back() != '/' && lstat((dir + "/" + p).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            out[p] = ReadFile(dir + "/" + p);
    }
    return out;
}

ChildCommand Zem(const std::vector<std::string> &args)
{
    ChildCommand command;
    command.program = ZEM_EXE;
    command.args = args;
    return command;
}

std::string Describe(const Ended &e)
{
    std::string how = e.exited ? "exit " + std::to_string(e.code)
                               : "killed by signal " + std::to_string(e.signal);
    return how + "\nstdout:\n" + e.out + "\nstderr:\n" + e.err;
}

bool Contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

bool EndsWith(const std::string &text, const std::string &end)
{
    // The size test comes first because the subtraction would wrap around for a text shorter than
    // end.
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A dataset of 2x2x1 blocks; version 'C' unless told otherwise.
zemtest::Dataset MakeDataset(const std::string &dir, int zones, int timeStates, char version,
                             int tiles)
{
    mkdir(dir.c_str(), 0755);
    zemtest::DatasetSpec plan;
    plan.dir = dir;
    // With tiles 3 and zones 8 this is 3 x 3 x 1 blocks, a grid of 24 x 24 x 8 zones.
    plan.blocks = zemtest::Tiling(tiles, tiles, 1, zones, zones, zones);
    plan.cycles.clear();
    for (int t = 0; t < timeStates; ++t)
        plan.cycles.push_back(10 * t);
    plan.brick.version = version;
    plan.field = [](int x, int y, int z, int ts) {
        return (float)(std::sin(0.2 * x) + std::cos(0.3 * y) * z + 0.25 * ts);
    };
    return zemtest::WriteDataset(plan);
}

// Temporary files of the atomic writer anywhere under dir.
bool HasTemporary(const std::string &dir)
{
    for (const std::string &p : HiddenEntries(dir))
        if (Contains(p, ".tmp-"))
            return true;
    return false;
}

StuckGunzip::StuckGunzip(const zemtest::ScratchDir &dir, bool holdOutput)
    : bin(dir / "bin"),
      pidFile(dir / "gunzip.pid"),
      scratch(dir / "scratch"),
      holderFile(dir / "holder.pid")
{
    mkdir(bin.c_str(), 0755);
    mkdir(scratch.c_str(), 0700);
    const std::string script = bin + "/gunzip";
    // The background sleep inherits the script's stdout and keeps it open even after the script's
    // own process is killed. Its pid is written before pidFile appears, so Holder() can be read
    // once Started() is true.
    const std::string holder =
        holdOutput ? "sleep 600 &\necho $! > \"" + holderFile + "\"\n" : std::string();
    // The pid goes to a side file that is then renamed, so Started() cannot see pidFile before its
    // content is there. exec keeps the process id, so the recorded pid is that of the sleep
    // itself.
    zemtest::WriteTextFile(script, "#!/bin/sh\n" + holder + "echo $$ > \"" + pidFile +
                                       ".$$\"\n"
                                       "mv \"" +
                                       pidFile + ".$$\" \"" + pidFile +
                                       "\"\n"
                                       "exec sleep 600\n");
    chmod(script.c_str(), 0755);
}

void StuckGunzip::Use(ChildCommand &command) const
{
    const char *path = std::getenv("PATH");
    // The fake gunzip's directory comes first so that a PATH lookup finds it, and the rest stays
    // for sleep and mv. Call this before constructing the Child, which builds its environment
    // then.
    command.env.push_back({"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")});
    command.env.push_back({"ZEM_TMPDIR", scratch});
}

bool StuckGunzip::Started() const { return Exists(pidFile); }

pid_t StuckGunzip::Pid() const { return (pid_t)std::atol(ReadFile(pidFile).c_str()); }

pid_t StuckGunzip::Holder() const { return (pid_t)std::atol(ReadFile(holderFile).c_str()); }

bool StuckGunzip::Ended() const
{
    const pid_t pid = Pid();
    if (pid <= 0)
        return false;  // it never started (never kill(0) or kill(-1): the whole group)
    for (int i = 0; i < 2000; ++i) {
        int st;
        // A zombie still answers kill(pid, 0), so a process that has been handed to this one must
        // be reaped before ESRCH can appear.
        waitpid(pid, &st, WNOHANG);
        if (kill(pid, 0) != 0 && errno == ESRCH)
            return true;
        usleep(5000);
    }
    kill(pid, SIGKILL);
    return false;
}

// Makes orphaned descendants children of the test process instead of init, which lets
// StuckGunzip::Ended reap a gunzip whose parent has died.
void Faults::SetUpTestSuite() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

FullDisk::FullDisk(const std::string &d) : dir(d)
{
    mkdir(dir.c_str(), 0755);
    // Mounting needs privileges; without them mounted is not set and dir is just an ordinary
    // directory.
    if (geteuid() != 0 ||
        mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m") != 0)
        return;
    mounted = true;
    // Fill it: one file takes every block that is left.
    const std::string filler = dir + "/filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return;
    std::vector<char> chunk(4096, 'x');
    while (write(fd, chunk.data(), chunk.size()) > 0) {
    }
    // When a whole chunk no longer fits, single bytes use up whatever space is left in the last
    // block.
    while (write(fd, chunk.data(), 1) > 0) {
    }
    close(fd);
}

FullDisk::~FullDisk()
{
    // The mount has to go before rmdir, which cannot remove a mount point; MNT_DETACH works even
    // while files on it are still open.
    if (mounted)
        umount2(dir.c_str(), MNT_DETACH);
    rmdir(dir.c_str());
}

}  // namespace zemfault
