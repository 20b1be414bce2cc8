// Runs the zem binary as a child process and collects its exit status and output.
#ifndef ZEM_TEST_SUBPROCESS_H
#define ZEM_TEST_SUBPROCESS_H

#include <string>
#include <sys/types.h>
#include <vector>

struct RunResult
{
    int         status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

// Runs program with args (argv[1..]) and waits for it.
RunResult RunProgram(const std::string &program, const std::vector<std::string> &args);
// Starts program with args, output discarded; returns its pid.
pid_t StartProgram(const std::string &program, const std::vector<std::string> &args);
// Waits for a started program; its exit status, or 128 + signal.
int WaitProgram(pid_t pid);

#endif
