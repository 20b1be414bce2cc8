// Runs the zem binary as a child process and collects its exit status and output.
#include "zem_subprocess.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace
{

// Runs a program with fork and execv, its streams redirected, and turns the way it ended into one
// number. For a run that is waited for, stdout and stderr go to two temporary files that are read
// back only after the child has ended, so a large output can't block it as a full pipe would. A
// program started without waiting writes to /dev/null, and its pid has to go to WaitProgram later
// to be reaped.
std::string Slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

int TempFile(std::string &path)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zem-run-XXXXXX";
    // mkstemp overwrites the X's in place, so it gets a writable, NUL-terminated copy; the name it
    // chose is then read back from there.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = mkstemp(buf.data());
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    path = buf.data();
    return fd;
}

pid_t Spawn(const std::string &program, const std::vector<std::string> &args, int outFd, int errFd)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(outFd, 1);
        dup2(errFd, 2);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
        // from the parent, which would otherwise run or be flushed twice.
        _exit(127);
    }
    return pid;
}

}  // namespace

int WaitProgram(pid_t pid)
{
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
    }
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    // A child killed by SIGKILL (9) gives 137.
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return -1;
}

RunResult RunProgram(const std::string &program, const std::vector<std::string> &args)
{
    std::string outPath, errPath;
    int outFd = TempFile(outPath), errFd = TempFile(errPath);
    pid_t pid = Spawn(program, args, outFd, errFd);
    close(outFd);
    close(errFd);
    RunResult r;
    r.status = WaitProgram(pid);
    r.out = Slurp(outPath);
    r.err = Slurp(errPath);
    std::remove(outPath.c_str());
    std::remove(errPath.c_str());
    return r;
}

pid_t StartProgram(const std::string &program, const std::vector<std::string> &args)
{
    int devnull = open("/dev/null", O_WRONLY);
    pid_t pid = Spawn(program, args, devnull, devnull);
    close(devnull);
    return pid;
}
