// Output helpers of the zem command: files written under a temporary name and renamed
// when complete, directories, the progress bar, and JSON/XML/number formatting.
#ifndef ZEM_TOOL_OUTPUT_H
#define ZEM_TOOL_OUTPUT_H

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

struct avtFileFormatField;

namespace zem
{

// A file being written: the content goes to a temporary name in the final file's
// directory ("." + name + ".tmp-" + pid), and Commit renames it into place. A file that
// is never committed is removed, so a final name always holds a complete file.
class AtomicFile
{
  public:
    explicit AtomicFile(const std::string &finalPath);
    ~AtomicFile();
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;

    const std::string &TempPath() const { return temp; }
    const std::string &FinalPath() const { return final; }
    // Renames the temporary file to the final name; a Failure on error.
    void Commit();

  private:
    std::string final;
    std::string temp;
    bool        committed = false;
};

// Writes bytes to path through an AtomicFile; a Failure naming the path on error.
void WriteFileAtomic(const std::string &path, const std::string &bytes);

// True when name looks like one of AtomicFile's temporary names.
bool IsTemporaryName(const std::string &name);

// Creates dir and its parents; a Failure on error.
void MakeDirs(const std::string &dir);
// The last path component, and the same without its last extension.
std::string BaseName(const std::string &path);
std::string Stem(const std::string &path);
// path made absolute against the working directory (not resolving links).
std::string Absolute(const std::string &path);

// Progress bar on stderr, drawn only when stderr is a terminal (and on rank 0):
// "label [#####.....] done/total  rate/s  ETA m:ss".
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
    long        total;
    long        done = 0;
    bool        enabled;
    bool        finished = false;
    std::chrono::steady_clock::time_point start, lastDraw;
};

// A reader format field as JSON: an integer, real, flag or text; a list when the field
// holds several values; null when absent.
nlohmann::json FieldToJson(const avtFileFormatField &field);
// The same as one line of text ("name = value").
std::string FieldToText(const avtFileFormatField &field);

std::string XmlEscape(const std::string &text);
// A real with enough digits to read back exactly ("%.17g", shortest that round-trips).
std::string ExactReal(double v);
// A real for people ("%g").
std::string ShortReal(double v);

}  // namespace zem

#endif
