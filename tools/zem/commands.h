// The subcommands of zem; each file registers one on the application.
#ifndef ZEM_TOOL_COMMANDS_H
#define ZEM_TOOL_COMMANDS_H

#include "zem_core.h"

#include <zem_error.h>

#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace CLI
{
class Validator;
}

namespace zem
{

Subcommand RegisterInfo(CLI::App &app, CommonOptions &common);
Subcommand RegisterBlocks(CLI::App &app, CommonOptions &common);
Subcommand RegisterRead(CLI::App &app, CommonOptions &common);
Subcommand RegisterExport(CLI::App &app, CommonOptions &common);
Subcommand RegisterExtract(CLI::App &app, CommonOptions &common);
Subcommand RegisterRanges(CLI::App &app, CommonOptions &common);
Subcommand RegisterIndex(CLI::App &app, CommonOptions &common);
Subcommand RegisterSlice(CLI::App &app, CommonOptions &common);
Subcommand RegisterCheck(CLI::App &app, CommonOptions &common);
Subcommand RegisterRelocate(CLI::App &app, CommonOptions &common);
Subcommand RegisterEncode(CLI::App &app, CommonOptions &common);
Subcommand RegisterCreate(CLI::App &app, CommonOptions &common);
Subcommand RegisterDemo(CLI::App &app, CommonOptions &common);

// The stored value ranges of every block at the listed time states (zem ranges and
// zem info --ranges); the exit status.
int RunRanges(const CommonOptions &common, const std::string &header, const std::string &tsList,
              bool json, int jobs);

// A step every rank takes together: runs step, and whether it failed (anything thrown,
// as FailureOf names it after file) is agreed among the ranks, so that every rank raises
// the first failing rank's Failure and none waits for another.
void Together(const std::string &file, const std::function<void()> &step);

// Threads for a subcommand's reads: requested when above 0, else the usable cores shared
// among the ranks that run on this machine.
int Jobs(int requested);

// Says on stderr (rank 0) why the dataset's integrity index is not used, when it is there
// but stale, another header's, of an unknown version or damaged.
void WarnIndex(Dataset &ds);

// A check for block and time-state numbers: "must be 0 or more" for a negative one.
const CLI::Validator &ZeroOrMore();

// A list of time states as ParseTimeStateList reads it, with plain words for a negative
// number ("must be 0 or more") and, for a number beyond the time states that is one of
// the dataset's cycles, the time state of that cycle.
std::vector<int> ParseStates(const std::string &option, const std::string &text, int n,
                             const std::string &header, const std::vector<int> &cycles);
// One time state: a Failure naming the header for one outside 0..n-1, with the same hint.
void CheckState(int ts, int n, const std::string &header, const std::vector<int> &cycles);

// Why the file at path cannot be a ZEM header (a directory, binary data such as a block
// file), or empty when it may be one (the reader then has the last word).
std::string NotAZemHeader(const std::string &path);

}  // namespace zem

#endif
