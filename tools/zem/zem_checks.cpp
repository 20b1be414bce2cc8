// Checks of the zem command's arguments that several subcommands share.
#include "commands.h"

#include <zem_threads.h>

#include <CLI/CLI.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <iostream>
#include <new>
#include <system_error>

#include <OrvexException.h>

namespace zem
{

void Together(const std::string &file, const std::function<void()> &step)
{
    // The callback makes this step collective: the outcome of each rank goes through AgreeOk, so a
    // rank that skipped the call would leave the others waiting.
    zem::Together(file, step, [](bool ok, const std::string &f, const std::string &reason) {
        mpi::AgreeOk(ok, f, reason);
    });
}

int Jobs(int requested)
{
    // A positive request is taken as it is for each rank, not divided among the ranks; 0 or less
    // falls through to the shared default.
    if (requested > 0)
        return requested;
    // A rank bound to fewer cores than its share of the machine says so, once.
    WarnAboutBindingOnce(
        [](const std::string &text) { std::cerr << "zem: warning: " << text << "\n"; });
    return ThreadsFor(0);
}

const CLI::Validator &ZeroOrMore()
{
    // Static because callers get a reference, which must outlive this call.
    static const CLI::Validator check(
        [](std::string &text) -> std::string {
            long long v = 0;
            size_t used = 0;
            try {
                // stoll stops at the first character it cannot use: "3x" gives 3 with used = 1,
                // which the length test below refuses. Words, empty text and numbers too big for
                // long long throw instead.
                v = std::stoll(text, &used);
            } catch (...) {
                return "must be a whole number, 0 or more (not " + text + ")";
            }
            if (used != text.size())
                return "must be a whole number, 0 or more (not " + text + ")";
            if (v < 0)
                return "must be 0 or more (not " + text + ")";
            // For CLI11 an empty string means the value is accepted.
            return "";
        },
        "N>=0");
    return check;
}

void CheckState(int ts, int n, const std::string &header, const std::vector<int> &cycles)
{
    // With n = 6 the states 0 to 5 pass; with n = 0 none does.
    if (ts < 0 || ts >= n)
        throw Failure(header, NoTimeState(ts, n, cycles));
}

std::vector<int> ParseStates(const std::string &option, const std::string &text, int n,
                             const std::string &header, const std::vector<int> &cycles)
{
    size_t pos = 0;
    while (true) {
        // Only the start of each comma-separated item is tested, so "0,-2" is refused at pos 2
        // while the range in "0,4-6" passes. After a trailing comma pos equals the size, hence the
        // bound.
        if (pos < text.size() && text[pos] == '-')
            throw UsageError(option + ": must be 0 or more (not " + text + ")");
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return ParseTimeStateList(text, n, header, cycles);
}

std::string NotAZemHeader(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "";  // the reader names what is missing
    if (S_ISDIR(st.st_mode))
        return "not a ZEM header: a directory";
    // Opening a pipe could block or use up its bytes.
    if (!S_ISREG(st.st_mode))
        return "";
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return "";
    unsigned char buf[4096];
    size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    // A header is text: control bytes other than blanks and line ends mean binary data,
    // such as a block file given in its place.
    size_t control = 0;
    // Bytes from 0x80 up are not counted, so UTF-8 text passes, as does an empty file.
    for (size_t i = 0; i < n; ++i)
        if (buf[i] == 0 || (buf[i] < 0x20 && buf[i] != '\t' && buf[i] != '\n' && buf[i] != '\r' &&
                            buf[i] != '\f' && buf[i] != '\v'))
            ++control;
    if (control > 0)
        return "not a ZEM header: the file holds binary data (a block file or another file?)";
    return "";
}

void WarnIndex(Dataset &ds)
{
    const std::string why = IndexWarning(ds.Fields());
    if (!why.empty() && mpi::Rank() == 0)
        std::cerr << "zem: warning: " << ds.Header() << ": " << why << "\n";
}

}  // namespace zem
