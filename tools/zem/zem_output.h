// Output helpers of the zem command: files written under a temporary name and renamed
// when complete, directories, the progress bar, and JSON/XML/number formatting.
#ifndef ZEM_TOOL_OUTPUT_H
#define ZEM_TOOL_OUTPUT_H

#include <zem_paths.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

struct avtFileFormatField;

namespace zemwriter
{
class AtomicFile;
class FileWriteError;
}  // namespace zemwriter

namespace zem
{

// A file being written: the content goes to a temporary name in the final file's
// directory (zem_atomic_file.h), and Commit flushes it and renames it into place. A file
// that is never committed is removed, so a final name always holds a complete file. A
// device or FIFO (/dev/null, /dev/stdout, a pipe) is written in place. Every error is a
// Failure "cannot write PATH: <reason>".
class AtomicFile
{
  public:
    explicit AtomicFile(const std::string &finalPath);
    ~AtomicFile();
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;

    void Write(const void *data, size_t n);
    // Starts writing the file back to disk without waiting (for files kept in flight while
    // the next ones are made).
    void StartFlush() noexcept;
    // Flushes the file and renames it to the final name; with syncDirectory false the
    // caller flushes the directory afterwards (SyncDirectory), once for many files.
    void Commit(bool syncDirectory = true);

  private:
    std::unique_ptr<zemwriter::AtomicFile> file;
};

// Flushes the renames into dir to disk (best effort, as Commit does).
void SyncDirectory(const std::string &dir) noexcept;

// Writes bytes to path through an AtomicFile.
void WriteFileAtomic(const std::string &path, const std::string &bytes);

// The Failure for a file that could not be written: no file part of its own, the reason
// reads "cannot write PATH: <reason>" (a missing directory: "no such directory").
[[noreturn]] void ThrowWriteFailure(const zemwriter::FileWriteError &e);

// Creates dir and its parents; a Failure on error.
void MakeDirs(const std::string &dir);
// The last path component, and the same without its last extension.
std::string BaseName(const std::string &path);
std::string Stem(const std::string &path);

// Progress bar on stderr, drawn only when stderr is a terminal (and on rank 0):
// "label [#####.....] done/total  rate/s  ETA m:ss".
// Makes every later Progress draw on rank 0 even when stderr is not a terminal.
void ForceProgress(bool on);

class Progress
{
  public:
    Progress(const std::string &label, long total);
    ~Progress();
    void Step(long n = 1);
    void Finish();

  private:
    void Draw(bool last);

    std::string label;
    long total;
    long done = 0;
    bool enabled;
    bool finished = false;
    std::chrono::steady_clock::time_point start, lastDraw;
};

// A reader format field as JSON: an integer, real, flag or text; a list when the field
// holds several values; null when absent.
nlohmann::json FieldToJson(const avtFileFormatField &field);
// The same as one line of text ("name = value").
std::string FieldToText(const avtFileFormatField &field);

// JSON text (indented by indent, -1: on one line) for --json output. Bytes that are not
// UTF-8 (a Latin-1 name in a header or a path) are replaced by U+FFFD, so the output is
// always valid JSON.
std::string JsonText(const nlohmann::json &j, int indent = 2);
std::string JsonText(const nlohmann::ordered_json &j, int indent = 2);

std::string XmlEscape(const std::string &text);
// A real with enough digits to read back exactly ("%.17g", shortest that round-trips).
std::string ExactReal(double v);
// A real for people ("%g").
std::string ShortReal(double v);

}  // namespace zem

#endif
