// SIGINT, SIGTERM and SIGHUP in the zem command: the run ends early and leaves nothing
// behind. The first signal sets the cancel flag (reads stop at the next block), ends
// every gunzip child of the plugin's legacy decodes, removes the temporary files of every
// file being written and makes further writes fail; the command then unwinds and exits
// with 128 + the signal. A second signal removes the temporary files again and ends the
// process at once.
#ifndef ZEM_TOOL_SIGNALS_H
#define ZEM_TOOL_SIGNALS_H

#include <atomic>
#include <string>

namespace zem
{

// Call first thing in main, before any thread is started: the signals are blocked in
// every thread and taken by a thread of their own.
void InstallSignalHandlers();

// True once a signal arrived; for zem::Dataset::SetCancelFlag and loops of the tool.
const std::atomic<bool> *CancelFlag();

// A file that is not a temporary of the atomic writer but must not outlive a run that a
// second signal ends at once (the export directory's lock file). Forget it once removed.
void RemoveIfEndedAtOnce(const std::string &path);
void ForgetRemoveIfEndedAtOnce(const std::string &path);

// From now on a signal is the launcher ending a job whose outcome every rank knows: the
// exit status stays the job's and nothing is said of the signal.
void OutcomeSettled();

// status, or 128 + the signal when one arrived before OutcomeSettled (after printing "zem:
// interrupted by SIGNAME" on stderr unless quiet).
int ExitStatusAfterSignals(int status, bool quiet = false);

}  // namespace zem

#endif
