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

Failure FailureOf(std::exception_ptr thrown, const std::string &file)
{
    try {
        std::rethrow_exception(thrown);
    } catch (const Failure &f) {
        return f;
    } catch (const OrvexException &e) {
        return Failure(file, e.Message());
    } catch (const std::bad_alloc &) {
        return Failure(file, "out of memory");
    } catch (const std::system_error &e) {
        return Failure(file, std::string("a system resource failed: ") + e.what());
    } catch (const std::exception &e) {
        return Failure(file, e.what());
    } catch (...) {
        return Failure(file, "an unexpected failure that is not a standard exception");
    }
}

void Together(const std::string &file, const std::function<void()> &step)
{
    bool ok = true;
    std::string where = file, reason;
    try {
        step();
    } catch (...) {
        const Failure f = FailureOf(std::current_exception(), file);
        ok = false;
        where = f.File();
        reason = f.Reason();
    }
    mpi::AgreeOk(ok, where, reason);
}

int Jobs(int requested)
{
    if (requested > 0)
        return requested;
    // A rank bound to fewer cores than its share of the machine says so, once.
    WarnAboutBindingOnce(
        [](const std::string &text) { std::cerr << "zem: warning: " << text << "\n"; });
    return ThreadsFor(0);
}

const CLI::Validator &ZeroOrMore()
{
    static const CLI::Validator check(
        [](std::string &text) -> std::string {
            long long v = 0;
            size_t used = 0;
            try {
                v = std::stoll(text, &used);
            } catch (...) {
                return "must be a whole number, 0 or more (not " + text + ")";
            }
            if (used != text.size())
                return "must be a whole number, 0 or more (not " + text + ")";
            if (v < 0)
                return "must be 0 or more (not " + text + ")";
            return "";
        },
        "N>=0");
    return check;
}

void CheckState(int ts, int n, const std::string &header, const std::vector<int> &cycles)
{
    if (ts < 0 || ts >= n)
        throw Failure(header, NoTimeState(ts, n, cycles));
}

std::vector<int> ParseStates(const std::string &option, const std::string &text, int n,
                             const std::string &header, const std::vector<int> &cycles)
{
    size_t pos = 0;
    while (true) {
        if (pos < text.size() && text[pos] == '-')
            throw UsageError(option + ": must be 0 or more (not " + text + ")");
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return ParseTimeStateList(text, n, header, cycles);
}

std::string PlainReason(const std::string &reason, const std::string &file)
{
    const size_t at = file.empty() ? std::string::npos : reason.rfind(file);
    if (at == std::string::npos || reason.find("avtZEMFileFormat::") == std::string::npos)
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
    long depth = 0;
    for (char c : rest)
        depth += c == '(' ? 1 : (c == ')' ? -1 : 0);
    while (depth < 0 && !rest.empty() && rest.back() == ')') {
        rest.pop_back();
        ++depth;
    }
    return rest.empty() ? reason : rest;
}

std::vector<std::string> PeopleLines(const std::string &reason,
                                     const std::vector<std::string> &lines)
{
    std::vector<std::string> out;
    for (std::string line : lines) {
        // The host's trace of a raised exception names a source file and line: people
        // get its message only.
        const size_t traced = line.find(", line ");
        if (!line.empty() && line[0] == '(' && traced != std::string::npos) {
            const size_t colon = line.find(": ", traced);
            if (colon == std::string::npos)
                continue;
            line.erase(0, colon + 2);
        }
        // A line whose last words the reason already gives.
        const size_t last = line.rfind(": ");
        const std::string words = last == std::string::npos ? line : line.substr(last + 2);
        if (words.empty() || reason.find(words) != std::string::npos)
            continue;
        out.push_back(line);
    }
    return out;
}

std::string NotAZemHeader(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "";  // the reader names what is missing
    if (S_ISDIR(st.st_mode))
        return "not a ZEM header: a directory";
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
    for (size_t i = 0; i < n; ++i)
        if (buf[i] == 0 || (buf[i] < 0x20 && buf[i] != '\t' && buf[i] != '\n' && buf[i] != '\r' &&
                            buf[i] != '\f' && buf[i] != '\v'))
            ++control;
    if (control > 0)
        return "not a ZEM header: the file holds binary data (a block file or another file?)";
    return "";
}

const avtFileFormatField *FindField(const std::vector<avtFileFormatField> &fields,
                                    const std::string &name)
{
    for (const avtFileFormatField &f : fields)
        if (f.name == name)
            return &f;
    return nullptr;
}

std::string TimesFallback(const std::vector<avtFileFormatField> &fields)
{
    const avtFileFormatField *f = FindField(fields, "timesFallback");
    return f != nullptr && f->kind == avtFileFormatField::TEXT ? f->text : std::string();
}

}  // namespace zem
