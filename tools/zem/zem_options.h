// Options and outcomes of the zem command: the options every subcommand takes, the
// time-state lists, usage errors, exit status, failure reports and timer records.
#ifndef ZEM_TOOL_OPTIONS_H
#define ZEM_TOOL_OPTIONS_H

#include <zem_session.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace CLI
{
class App;
}

namespace zem
{
class Dataset;
}

namespace zem
{

enum ExitStatus {
    kExitOk = 0,
    kExitRefused = 1,  // a refused dataset, block, file or value
    kExitUsage = 2     // a usage error
};

// Options that every subcommand takes.
struct CommonOptions {
    int debug = 0;
    std::string debugFile;
    bool timings = false;
    std::string plugin;
    bool progress = false;  // draw the progress bar even when stderr is no terminal
};

void AddCommonOptions(CLI::App *sub, CommonOptions &options);

// Writes "zem: warning: TEXT" to stderr when the dataset's block table took a block's
// place from another time state (Dataset::LayoutWarning); call it on rank 0 after the
// block table is made.
void WarnLayout(Dataset &ds);

// --no-verify: a read of a level of detail serves the head of each stream without
// checking the rest (faster; a damaged stream may then give other values). Sets verify
// to false.
void AddNoVerifyOption(CLI::App *sub, bool &verify);

// A usage error found after parsing (a value out of range, a malformed list): exit 2.
class UsageError : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

// "all" (every time state) or a comma-separated list of states and ranges ("0,2,4-6"),
// in the order given, without repeats. A UsageError for a malformed list, a Failure
// (on the header, NoTimeState) for a state outside 0..n-1.
std::vector<int> ParseTimeStateList(const std::string &text, int n, const std::string &header,
                                    const std::vector<int> &cycles);
// "no time state TS (the dataset has N)", and "; cycle TS is time state I" after it when
// ts is one of the cycles (a --ts given as a cycle).
std::string NoTimeState(long ts, int n, const std::vector<int> &cycles);

// Writes "zem: <file>: <reason>" and then the captured level-1 lines to stderr.
void ReportFailure(const std::string &file, const std::string &reason,
                   const std::vector<std::string> &logLines);

// Prints the host's timer records to stderr when options.timings is set (rank 0).
void PrintTimings(const CommonOptions &options);

}  // namespace zem

#endif
