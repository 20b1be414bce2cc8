// One finding of a dataset check: what is wrong (or worth knowing), where (the file, its
// block and time state) and why, in words for people.
//
// Kinds of finding:
//   header     the header itself is refused
//   times      the time states are the reader's fallback list (time file not read)
//   cycles     two time states with one cycle (problem), a falling cycle (warning)
//   table      the block table cannot be built; a brick that differs from it
//   unusable   a file the reader cannot use (missing, unreadable, no container, ...)
//   short      a file shorter than its container needs
//   trailing   bytes after the last brick of a file
//   grid       a brick that does not fit the grid
//   overlap    two blocks whose bricks share zones
//   uncovered  zones of the grid that no block covers
//   stride     block sizes the header's stride does not divide (their last zones unread)
//   decode     a brick that cannot be decoded
//   index      a brick header whose block number or time index is another file's
//   integrity  a file that disagrees with the dataset's integrity index; an index that is
//              not used (stale, another header's, an unknown version: a warning)
//   outside    a block file outside the header's directory
//   unnamed    a file among the block files that the header does not name
//   stopped    the check ended early (a signal, a failure of a rank)
#ifndef ZEM_CLIENT_FINDING_H
#define ZEM_CLIENT_FINDING_H

#include <string>
#include <vector>

namespace zem
{

enum class Severity {
    Problem,  // the dataset is damaged or does not read as written: exit status 1
    Warning   // worth knowing, but the dataset reads as it is
};

// One finding. A file finding names the file (path) with its block and time state; a
// dataset finding has no path and may name a time state.
struct Finding {
    Severity severity = Severity::Problem;
    std::string kind;  // one of the kinds listed in zem_finding.h
    std::string path;
    int block = -1;
    int ts = -1;
    int cycle = 0;
    std::string reason;
    // For a file the reader refuses: the code a read of it fails with (ErrorCodeName:
    // "not-found", "damaged", "short", ...), so that a finding and the read's error agree;
    // empty for the others.
    std::string code;
    // For a file finding: the largest error of its brick that the writer measured, where
    // the dataset's integrity index records one.
    bool errorKnown = false;
    float maxError = 0.0f;
};

// One field of a finding's record, under the name every client gives it.
struct FindingField {
    const char *key;
    bool text;  // text, else number
    std::string value;
    long long number;
    bool real = false;  // a number that is not whole: realNumber
    double realNumber = 0.0;
};

// A finding as a record, in this order: "file" (file findings), "block" (when it has
// one), "ts" and "cycle" (when it has a time state), "kind", "severity" ("problem" or
// "warning"), "reason", "code" (when it has one), "max_error" (a real number, where the
// integrity index records the file's measured error). zem check --json prints these
// records and Python's check returns them.
std::vector<FindingField> FindingRecord(const Finding &f);

}  // namespace zem

#endif
