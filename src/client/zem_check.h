// The check of a dataset: everything that keeps it from reading as it was written, as
// findings (zem_finding.h). Every file of every time state is checked on its own
// (present, readable, its container, its bricks, and with decode every brick decoded);
// the layout checks (the block table, overlaps, uncovered zones) need the block table
// that the files of time state 0 give, and are left out, with a finding that says so,
// when there is none. Block files under the block directory that the header does not
// name are warned about. A dataset of more blocks than a round of the check (2048) whose
// first round of time state 0 holds an unusable file is not looked at further: its block
// table cannot be built, and a header with far more blocks than files would otherwise
// have every one of them looked for.
//
// Under MPI every rank calls Check at the same point: the ranks take the blocks in
// chunks, and rank 0 receives every finding in block order (the serial run's order);
// the other ranks' sinks receive nothing.
#ifndef ZEM_CLIENT_CHECK_H
#define ZEM_CLIENT_CHECK_H

#include "zem_finding.h"

#include <functional>
#include <string>

namespace zem
{

class Dataset;

struct CheckOptions {
    bool decode = false;  // decode every brick of every file
    int threads = 0;      // read and decode threads (0: the usable cores)
};

// What a check run shared among ranks needs from its caller.
struct CheckHooks {
    // The collective status step after each chunk: every rank calls it with its own
    // outcome and, when any rank failed, every rank raises a Failure with that rank's
    // file and reason. Empty: serial (a Failure when !ok).
    std::function<void(bool ok, const std::string &file, const std::string &reason)> agree;
    // Called on every rank with the number of files a step has gone through.
    std::function<void(long files)> progress;
    // A test's fault injection: called at "blocks" (before a rank's work on its blocks)
    // and "report" (rank 0 before it takes the gathered findings).
    std::function<void(const char *place)> fault;
    // Called on rank 0's side too (every rank) when the check stopped after the first
    // files files of time state 0 (a round with one the reader cannot use, in a dataset
    // of more blocks than a round): no other file was checked.
    std::function<void(long long files)> stopped;
};

// The number of file visits the check makes (for a progress bar): every file once, and
// time state 0's twice with decode.
long long CheckSteps(Dataset &ds, const CheckOptions &o);

// Checks ds, passing every finding to add (on rank 0). A Failure when a collective step
// fails (a rank's failure, a signal through the dataset's cancel flag); the findings
// passed so far stand.
void Check(Dataset &ds, const CheckOptions &o, const std::function<void(const Finding &)> &add,
           const CheckHooks &hooks = CheckHooks());

}  // namespace zem

#endif
