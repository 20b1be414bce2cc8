// The one error record of the client library and the cleaning of the reader's reasons.
// Every client shows a refusal the same way: the file, the block and time state when the
// refusal concerns one, and a reason in words for people, without the reader's log
// prefixes or the host's exception names.
#ifndef ZEM_CLIENT_ERROR_H
#define ZEM_CLIENT_ERROR_H

#include <string>
#include <vector>

struct avtDomainFileStatus;

namespace zem
{

// What kind of refusal a record is. Clients choose their exception by it (Python raises
// FileNotFoundError for NotFound).
enum class ErrorCode {
    Refused = 0,  // the reader refuses the dataset, the block or the value asked for
    NotFound,     // a file that does not exist (the header, a block file)
    Unreadable,   // a file that exists but cannot be read (permissions, a directory)
    Damaged,      // a container or brick that cannot be parsed or decoded
    Short,        // a file shorter than its container needs
    OutOfMemory,  // memory ran out while the block was read
    Interrupted   // the read was cancelled
};

// The code's name in JSON and Python ("not-found", "damaged", ...).
const char *ErrorCodeName(ErrorCode code);

// One refusal: the file it concerns (a block file, else the header), the block and time
// state (-1 when it concerns none), its code and the cleaned reason.
struct ErrorRecord {
    std::string file;
    int block = -1;
    int ts = -1;
    ErrorCode code = ErrorCode::Refused;
    std::string reason;

    // "FILE: block B, time state T: REASON" (the block part only when there is a block).
    std::string Text() const;
    // "block B, time state T: " (empty without a block).
    std::string Where() const;
};

// The record of a block file that the reader refused, from the reader's status of that
// file (what it could not do) and its reason (the reader's level-1 lines or exception).
ErrorRecord BlockFileError(const avtDomainFileStatus &status, int block, int ts,
                           const std::string &header, const std::string &readerReason);

// The reason a client shows for the missing block file at path: "no such file", and,
// when its directory is missing too (the files the header names are gone as a whole, as
// when the dataset was moved), that `zem relocate` points the header at their new place.
std::string MissingFileReason(const std::string &path);
// The way back for a moved or copied dataset, as every client words it: "(if the dataset
// was moved or copied, `zem relocate` points its header at the new place)".
std::string MovedDatasetHint();

// A size for people ("812 bytes", "3.0 GiB"): the one byte-size text of every reason.
std::string HumanBytes(long long n);

// A reason for people: a reader's nested log text ("the reader gave no values
// (avtZEMFileFormat::GetVar: cannot read FILE (...): WHY)") cut down to WHY, and the
// host's exception name ("[InvalidFilesException]") left out.
std::string PlainReason(const std::string &reason, const std::string &file);
// The captured log lines worth showing after reason: no exception traces with source
// lines, none that the reason already says.
std::vector<std::string> PeopleLines(const std::string &reason,
                                     const std::vector<std::string> &lines);

}  // namespace zem

#endif
