// Output helpers of the zem command.
#include "zem_output.h"

#include "zem_core.h"

#include <zem_atomic_file.h>
#include <zem_dataset_writer.h>

#include <avtFileFormat.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace zem
{

// Supplies the command's output side: files that appear whole, directory and name helpers, the
// stderr progress bar, and the text forms of fields, JSON, XML and reals. Write errors from
// zemwriter are caught in the AtomicFile wrapper and rethrown by ThrowWriteFailure as a Failure,
// while MakeDirs translates its own error type. Progress decides once, when constructed, whether
// it draws, so ForceProgress has to be called before the bar is made. FieldToText relies on
// ShortReal for people, whereas ExactReal is for values that must read back unchanged.
void ThrowWriteFailure(const zemwriter::FileWriteError &e)
{
    // A temporary name that cannot be created for want of its directory.
    if (e.Errno() == ENOENT) {
        const std::string &p = e.Path();
        const size_t slash = p.find_last_of('/');
        // The slash is kept so that a file in the root gives "/" and not an empty name:
        // "out/a.vtr" gives "out/", "/a.vtr" gives "/", and a bare "a.vtr" gives ".".
        const std::string dir = slash == std::string::npos ? "." : p.substr(0, slash + 1);
        struct stat st;
        // ENOENT alone does not prove that the directory is missing, so it is looked up; if it
        // exists, the writer's own message is used below.
        if (!p.empty() && (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
            throw Failure("", "cannot write " + p + ": no such directory");
    }
    throw Failure("", e.what());
}

AtomicFile::AtomicFile(const std::string &finalPath)
{
    try {
        file = std::make_unique<zemwriter::AtomicFile>(finalPath);
    } catch (const zemwriter::FileWriteError &e) {
        // ThrowWriteFailure does not return, so a constructed object always holds a writer and the
        // other methods need no null check.
        ThrowWriteFailure(e);
    }
}

// Defined here and not in the header, where zemwriter::AtomicFile is only declared: unique_ptr
// needs the complete type to delete it.
AtomicFile::~AtomicFile() = default;

void AtomicFile::Write(const void *data, size_t n)
{
    try {
        file->Write(data, n);
    } catch (const zemwriter::FileWriteError &e) {
        ThrowWriteFailure(e);
    }
}

void AtomicFile::StartFlush() noexcept { file->StartFlush(); }

void SyncDirectory(const std::string &dir) noexcept { zemwriter::SyncDirectory(dir); }

void AtomicFile::Commit(bool syncDirectory)
{
    try {
        file->Commit(syncDirectory);
    } catch (const zemwriter::FileWriteError &e) {
        ThrowWriteFailure(e);
    }
}

void WriteFileAtomic(const std::string &path, const std::string &bytes)
{
    // If Write or Commit throws, the destructor of this local drops the uncommitted file.
    AtomicFile file(path);
    file.Write(bytes.data(), bytes.size());
    file.Commit();
}

void MakeDirs(const std::string &dir)
{
    // An empty name, as from a path without a directory part, means there is nothing to create.
    if (dir.empty())
        return;
    try {
        zemwriter::MakeDirs(dir);
    } catch (const zemwriter::DatasetError &e) {
        // File and reason are passed separately here, unlike in ThrowWriteFailure, which puts the
        // path into the reason.
        throw Failure(e.File(), e.Reason());
    }
}

std::string BaseName(const std::string &path)
{
    // Trailing slashes go first, so "runs/a.vtr/" gives "a.vtr". The loop keeps a last single
    // character, and "/" therefore ends up as an empty name.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string Stem(const std::string &path)
{
    std::string base = BaseName(path);
    size_t dot = base.find_last_of('.');
    // A leading dot is part of the name, not an extension: ".zem" stays whole, while "a.tar.gz"
    // loses only ".gz".
    if (dot == std::string::npos || dot == 0)
        return base;
    return base.substr(0, dot);
}

// ---------------------------------------------------------------------------------------

namespace
{
bool g_forceProgress = false;
}

void ForceProgress(bool on) { g_forceProgress = on; }

// The t > 0 condition also protects Draw, which divides by total and runs only for an enabled bar.
Progress::Progress(const std::string &l, long t)
    : label(l), total(t), enabled((g_forceProgress || isatty(2) == 1) && mpi::Rank() == 0 && t > 0)
{
    start = lastDraw = std::chrono::steady_clock::now();
    if (enabled)
        Draw(false);
}

Progress::~Progress() { Finish(); }

void Progress::Step(long n)
{
    done += n;
    if (!enabled)
        return;
    auto now = std::chrono::steady_clock::now();
    // Redraws are at least 100 ms apart so that quick steps do not flood the terminal, but
    // reaching the total is drawn at once.
    if (done >= total || now - lastDraw > std::chrono::milliseconds(100)) {
        lastDraw = now;
        Draw(false);
    }
}

void Progress::Finish()
{
    // The destructor calls this again after an explicit Finish; the flag keeps the closing line
    // from being printed twice.
    if (!enabled || finished)
        return;
    finished = true;
    Draw(true);
}

void Progress::Draw(bool last)
{
    const int width = 30;
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Clamped because Step may run past the total, which would make the count of dots below
    // negative. With 45 of 120 done, filled is 30 * 45 / 120 = 11, leaving 19 dots.
    long shown = done < total ? done : total;
    int filled = (int)(width * shown / total);
    double rate = elapsed > 0 ? shown / elapsed : 0.0;
    char eta[32] = "--:--";
    // Until something is done the rate is 0 and the dashes stay. With 45 of 120 done at 1 per
    // second, 75 seconds are left, shown as "1:15".
    if (rate > 0) {
        long left = (long)std::ceil((total - shown) / rate);
        std::snprintf(eta, sizeof eta, "%ld:%02ld", left / 60, left % 60);
    }
    std::string bar(filled, '#');
    bar.append(width - filled, '.');
    char line[256];
    // The carriage return draws over the previous line, and the trailing blanks cover what a
    // slightly longer one left. An overlong label is cut to the buffer.
    std::snprintf(line, sizeof line, "\r%s [%s] %ld/%ld  %.1f/s  ETA %s  ", label.c_str(),
                  bar.c_str(), shown, total, rate, eta);
    std::cerr << line;
    if (last)
        std::cerr << "\n";
    std::cerr.flush();
}

// ---------------------------------------------------------------------------------------

nlohmann::json FieldToJson(const avtFileFormatField &f)
{
    // Numbers of every kind are stored as doubles; the field's kind decides which JSON type they
    // become.
    auto one = [&](double v) -> nlohmann::json {
        switch (f.kind) {
        case avtFileFormatField::INTEGER:
            return (long long)v;
        case avtFileFormatField::BOOLEAN:
            return v != 0.0;
        default:
            return v;
        }
    };
    switch (f.kind) {
    case avtFileFormatField::ABSENT:
        return nullptr;
    case avtFileFormatField::TEXT:
        return f.text;
    default:
        break;
    }
    // A single value is written bare. A field with no values that is not ABSENT gives an empty
    // list, not null.
    if (f.values.size() == 1)
        return one(f.values[0]);
    nlohmann::json list = nlohmann::json::array();
    for (double v : f.values)
        list.push_back(one(v));
    return list;
}

std::string FieldToText(const avtFileFormatField &f)
{
    std::string out = f.name + " = ";
    switch (f.kind) {
    case avtFileFormatField::ABSENT:
        return out + "(none)";
    case avtFileFormatField::TEXT:
        return out + "\"" + f.text + "\"";
    default:
        break;
    }
    for (size_t i = 0; i < f.values.size(); ++i) {
        if (i)
            out += " ";
        double v = f.values[i];
        if (f.kind == avtFileFormatField::BOOLEAN)
            out += v != 0.0 ? "true" : "false";
        else if (f.kind == avtFileFormatField::INTEGER)
            out += std::to_string((long long)v);
        else
            out += ShortReal(v);
    }
    return out;
}

std::string JsonText(const nlohmann::json &j, int indent)
{
    return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string JsonText(const nlohmann::ordered_json &j, int indent)
{
    return j.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string XmlEscape(const std::string &text)
{
    std::string out;
    // One pass over the input, so the ampersands of inserted entities are not escaped again: "a<b"
    // becomes "a&lt;b".
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string ExactReal(double v)
{
    char buf[64];
    // Tries more digits until the text reads back as v: 0.1 stops at 6 digits, 1.0/3 needs 16. A
    // NaN equals nothing, so it runs through all the rounds and still yields its usual text.
    for (int digits = 6; digits <= 17; ++digits) {
        std::snprintf(buf, sizeof buf, "%.*g", digits, v);
        if (std::strtod(buf, nullptr) == v)
            break;
    }
    return buf;
}

std::string ShortReal(double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

}  // namespace zem
