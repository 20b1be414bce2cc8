// The zem binary as a child process: the test support's runner under the names these
// suites use.
#ifndef ZEM_TEST_SUBPROCESS_H
#define ZEM_TEST_SUBPROCESS_H

#include <zem_test_util.h>

#include <string>
#include <sys/types.h>
#include <vector>

using RunResult = zemtest::ProcessResult;

// Runs program with args (argv[1..]) and waits for it (bounded: killed after 240 s).
inline RunResult RunProgram(const std::string &program, const std::vector<std::string> &args)
{
    return zemtest::RunProcess(program, args);
}
// Starts program with args, output discarded; returns its pid.
inline pid_t StartProgram(const std::string &program, const std::vector<std::string> &args)
{
    return zemtest::StartProcess(program, args);
}
// Waits for a started program; its exit status, or 128 + signal.
inline int WaitProgram(pid_t pid) { return zemtest::WaitProcess(pid); }

#endif
