// The error record and the cleaning of the reader's reasons.
#include "zem_error.h"

#include "zem_check_files.h"
#include "zem_session.h"

#include <avtFileFormat.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace zem
{

namespace
{

// reason without the host's exception names (" [InvalidFilesException]") and without the
// reader's operation prefixes ("avtZEMFileFormat::GetVar: "), which are the log's, not
// the user's.
std::string WithoutReaderWords(std::string reason)
{
    // Each pass erases one bracket with the space before it. The loop ends at the first bracket
    // that is unclosed or does not end in "Exception"; without that break, find would return the
    // same bracket forever.
    for (size_t at; (at = reason.find(" [")) != std::string::npos;) {
        const size_t close = reason.find(']', at);
        if (close == std::string::npos || reason.compare(close - 9, 9, "Exception") != 0)
            break;
        reason.erase(at, close + 1 - at);
    }
    const std::string prefix = "avtZEMFileFormat::";
    for (size_t at; (at = reason.find(prefix)) != std::string::npos;) {
        // The colon must be followed by a space, so the "::" inside the prefix never ends the cut.
        const size_t colon = reason.find(": ", at);
        if (colon == std::string::npos)
            break;
        reason.erase(at, colon + 2 - at);
    }
    return reason;
}

}  // namespace

const char *ErrorCodeName(ErrorCode code)
{
    switch (code) {
    case ErrorCode::Refused:
        return "refused";
    case ErrorCode::NotFound:
        return "not-found";
    case ErrorCode::Unreadable:
        return "unreadable";
    case ErrorCode::Damaged:
        return "damaged";
    case ErrorCode::Short:
        return "short";
    case ErrorCode::OutOfMemory:
        return "out-of-memory";
    case ErrorCode::Interrupted:
        return "interrupted";
    }
    // Reached only by a value that is no enumerator, which a cast from an integer can produce.
    return "refused";
}

// A time state without a block is left out: block -1 with ts 3 gives an empty string.
std::string ErrorRecord::Where() const
{
    if (block < 0)
        return std::string();
    std::string where = "block " + std::to_string(block);
    if (ts >= 0)
        where += ", time state " + std::to_string(ts);
    return where + ": ";
}

std::string ErrorRecord::Text() const
{
    return (file.empty() ? std::string() : file + ": ") + Where() + reason;
}

std::string HumanBytes(long long n)
{
    const char *units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double v = static_cast<double>(n);
    int u = 0;
    // The cap at index 5 keeps units[u] inside the array, so 2^60 bytes reads "1024.0 PiB". 1536
    // takes one step and reads "1.5 KiB"; zero and negative sizes take none.
    while (v >= 1024.0 && u < 5) {
        v /= 1024.0;
        ++u;
    }
    char buffer[64];
    if (u == 0)
        std::snprintf(buffer, sizeof buffer, "%lld bytes", n);
    else
        std::snprintf(buffer, sizeof buffer, "%.1f %s", v, units[u]);
    return buffer;
}

std::string MovedDatasetHint()
{
    return "(if the dataset was moved or copied, `zem relocate` points its header at the new "
           "place)";
}

std::string MissingFileReason(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    // The slash stays in dir, so a file directly under the root tests "/" and not an empty path.
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return "no such file";
    return "no such file, nor its directory " + MovedDatasetHint();
}

// The first branch that matches sets the code, so their order matters. A status that matches none
// keeps the default, Refused.
ErrorRecord BlockFileError(const avtDomainFileStatus &st, int block, int ts,
                           const std::string &header, const std::string &readerReason)
{
    ErrorRecord e;
    e.file = st.path.empty() ? header : st.path;
    e.block = block;
    e.ts = ts;
    // e.file must be set by now: PlainReason cuts the text after that name.
    e.reason = PlainReason(readerReason, e.file);
    if (e.reason.empty())
        e.reason = WithoutReaderWords(st.reason);
    // Tested on the cleaned text, since a reader prefix would hide the opening words, and before
    // the status, whose flags could otherwise choose another code.
    if (e.reason.compare(0, 13, "out of memory") == 0)
        e.code = ErrorCode::OutOfMemory;
    else if (!st.path.empty() && !st.readable && st.error == ENOENT) {
        e.code = ErrorCode::NotFound;
        e.reason = MissingFileReason(st.path);
    } else if (!st.path.empty() && !st.readable)
        e.code = ErrorCode::Unreadable;
    else if (st.readable && !st.parsed)
        e.code = ErrorCode::Damaged;
    else if (st.parsed && (!st.bricksInside || st.fileLength < st.neededLength)) {
        // Bricks that reach outside the file count as Short even when fileLength is not below
        // neededLength.
        e.code = ErrorCode::Short;
        e.reason = CutShortReason(st.fileLength, st.neededLength);
    } else if (st.usable)
        e.code = ErrorCode::Damaged;
    return e;
}

std::string PlainReason(const std::string &raw, const std::string &file)
{
    const std::string reason = WithoutReaderWords(raw);
    const size_t at = file.empty() ? std::string::npos : reason.rfind(file);
    // The prefix is looked for in raw because reason has already lost it. Text without it, or
    // without the file's name, is returned whole.
    if (at == std::string::npos || raw.find("avtZEMFileFormat::") == std::string::npos)
        return reason;
    // "... (avtZEMFileFormat::GetVar: cannot read FILE (block B, time state T): WHY)":
    // WHY is what a person needs; the file is named beside it already.
    std::string rest = reason.substr(at + file.size());
    if (rest.compare(0, 8, " (block ") == 0) {
        size_t close = rest.find(')');
        rest = close == std::string::npos ? rest : rest.substr(close + 1);
    }
    if (rest.compare(0, 2, ": ") == 0)
        rest.erase(0, 2);
    // The cut can drop an opening parenthesis whose partner stays at the end. For file F, "no
    // values (cannot read F (block 3, time state 0): bad size (12))" leaves "bad size (12))",
    // depth -1, so one ")" goes and "bad size (12)" remains.
    long depth = 0;
    for (char c : rest)
        depth += c == '(' ? 1 : (c == ')' ? -1 : 0);
    while (depth < 0 && !rest.empty() && rest.back() == ')') {
        rest.pop_back();
        ++depth;
    }
    // When nothing follows the file's name, the whole cleaned reason is better than an empty one.
    return rest.empty() ? reason : rest;
}

std::vector<std::string> PeopleLines(const std::string &reason,
                                     const std::vector<std::string> &lines)
{
    std::vector<std::string> out;
    for (std::string line : lines) {
        if (IsReaderTraceLine(line))
            continue;
        // Cleaned before the comparison below, because a leftover prefix or exception name could
        // keep the line's words from matching a cleaned reason.
        line = WithoutReaderWords(line);
        // The host's trace of a raised exception names a source file and line: people
        // get its message only.
        const size_t traced = line.find(", line ");
        if (!line.empty() && line[0] == '(' && traced != std::string::npos) {
            const size_t colon = line.find(": ", traced);
            // A trace without a message after its line number has nothing to show.
            if (colon == std::string::npos)
                continue;
            line.erase(0, colon + 2);
        }
        // A line whose last words the reason already gives.
        const size_t last = line.rfind(": ");
        // With reason "bad magic", the line "cannot read F: bad magic" is dropped. Lines are
        // compared with reason only, so two equal lines that it lacks both stay.
        const std::string words = last == std::string::npos ? line : line.substr(last + 2);
        if (words.empty() || reason.find(words) != std::string::npos)
            continue;
        out.push_back(line);
    }
    return out;
}

}  // namespace zem
