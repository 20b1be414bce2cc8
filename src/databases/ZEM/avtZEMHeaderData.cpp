// Parsing of the ZEM header file into avtZEMFileFormat::HeaderData, and its dump.
#include "avtZEMFileFormat.h"
#include "avtZEMFilenamePattern.h"
#include "avtZEMReaderInternal.h"

#include <DebugStream.h>
#include <OrvexException.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace
{

// Characters of a line that are significant; a longer line refuses the header.
const size_t kMaxLineLength = 999;
// Characters of a variable name (varname is 100 bytes with its NUL).
const size_t kMaxVarnameLength = 99;
// Computed time states an "orvex_times " line may ask for.
const int kMaxComputedStates = 10000000;

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};

// The digits of a number that does not fit an int ("" when every number read so far
// did): a header value out of range is refused naming it, never clamped.
thread_local std::string t_outOfRange;

// One "%d" of sscanf at p: skips white space, reads an optional sign and digits. False
// (p unchanged) when there are no digits; otherwise advances p past them. A number
// beyond the int range is noted in t_outOfRange (and saturated).
bool ScanInt(const char *&p, int &value)
{
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(p, &end, 10);
    if (end == p)
        return false;
    if (errno == ERANGE || v > INT_MAX || v < INT_MIN) {
        if (t_outOfRange.empty()) {
            const char *first = p;
            while (std::isspace(static_cast<unsigned char>(*first)))
                ++first;
            t_outOfRange.assign(first, static_cast<const char *>(end));
        }
        v = v > 0 ? INT_MAX : INT_MIN;
    }
    value = (int)v;
    p = end;
    return true;
}

// atoi without its undefined overflow (out-of-range values noted as by ScanInt).
int ToInt(const char *s)
{
    int v = 0;
    ScanInt(s, v);
    return v;
}

// One "%lg" of sscanf at p.
bool ScanDouble(const char *&p, double &value)
{
    char *end = nullptr;
    double v = std::strtod(p, &end);
    if (end == p)
        return false;
    value = v;
    p = end;
    return true;
}

// A heap copy (array new) of text.
char *CopyText(const char *text)
{
    size_t n = std::strlen(text);
    char *copy = new char[n + 1];
    std::memcpy(copy, text, n + 1);
    return copy;
}

enum class LineResult { Line, End, Error };

// Reads one line into line (without its line feed, and without a carriage return just
// before the line feed). End at the end of the file when nothing was read; Error when
// the stream reports a read error. Sets tooLong (and stops reading) when the line has
// more than kMaxLineLength significant characters.
LineResult ReadLine(FILE *f, std::string &line, bool &tooLong)
{
    line.clear();
    tooLong = false;
    int ch;
    bool sawAny = false;
    bool sawNewline = false;
    while ((ch = std::getc(f)) != EOF) {
        sawAny = true;
        if (ch == '\n') {
            sawNewline = true;
            break;
        }
        line.push_back((char)ch);
        // Room for one trailing CR that a following LF would strip.
        if (line.size() > kMaxLineLength + 1) {
            tooLong = true;
            return LineResult::Line;
        }
    }
    if (ch == EOF && std::ferror(f))
        return LineResult::Error;
    if (sawNewline && !line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.size() > kMaxLineLength)
        tooLong = true;
    return sawAny ? LineResult::Line : LineResult::End;
}

// Writes the reason to the level-1 log and raises InvalidFilesException naming the
// header and the reason.
[[noreturn]] void Refuse(const char *path, const std::string &reason)
{
    ZEM_LOG(debug1_real, ZEM_PREFIX("HeaderData::Read") << path << ": " << reason);
    ZEM_RAISE(InvalidFilesException, (path, reason));
}

std::string LineText(int lineNo) { return "line " + std::to_string(lineNo); }

}  // namespace

avtZEMFileFormat::HeaderData::HeaderData()
    : nx(0),
      ny(0),
      nz(0),
      dx(0),
      dy(0),
      dz(0),
      topdirmin(0),
      topdirmod(0),
      numblocks(0),
      q(0.0),
      filenamepat(nullptr),
      varname{},
      delogify(false),
      stride{1, 1, 1},
      timeMethod(-1),
      m1_file(nullptr),
      m2_nStates(0),
      m2_startCycle(0),
      m2_deltaCycle(0),
      m2_startTime(0.0),
      m2_deltaTime(0.0)
{
    std::strcpy(varname, "var");
}

avtZEMFileFormat::HeaderData::~HeaderData()
{
    delete[] filenamepat;
    delete[] m1_file;
}

int avtZEMFileFormat::HeaderData::Read(const char *path)
{
    if (path == nullptr)
        path = "";
    ZEM_LOG(debug4_real, "reading " << path);

    std::unique_ptr<FILE, FileCloser> file(ZEMOpenForReading(path, "r", false));
    if (!file) {
        ZEM_LOG(debug4_real, "could not read " << path);
        return -1;
    }

    std::string line;
    bool tooLong = false;
    int lineNo = 0;
    for (;;) {
        LineResult got = ReadLine(file.get(), line, tooLong);
        if (got == LineResult::End)
            break;
        ++lineNo;
        if (got == LineResult::Error)
            Refuse(path, "read error at " + LineText(lineNo));
        if (tooLong)
            Refuse(path, LineText(lineNo) + " is longer than 999 characters");
        // A NUL byte would silently cut the line short.
        if (line.find('\0') != std::string::npos)
            Refuse(path, LineText(lineNo) + " holds a NUL byte");

        const char *s = line.c_str();
        if (s[0] == '#')
            continue;
        t_outOfRange.clear();

        if (std::strncmp(s, "nx ", 3) == 0)
            nx = ToInt(s + 3);
        else if (std::strncmp(s, "ny ", 3) == 0)
            ny = ToInt(s + 3);
        else if (std::strncmp(s, "nz ", 3) == 0)
            nz = ToInt(s + 3);
        else if (std::strncmp(s, "dx ", 3) == 0)
            dx = ToInt(s + 3);
        else if (std::strncmp(s, "dy ", 3) == 0)
            dy = ToInt(s + 3);
        else if (std::strncmp(s, "dz ", 3) == 0)
            dz = ToInt(s + 3);
        else if (std::strncmp(s, "topdirmin ", 10) == 0)
            topdirmin = ToInt(s + 10);
        else if (std::strncmp(s, "topdirmod ", 10) == 0)
            topdirmod = ToInt(s + 10);
        else if (std::strncmp(s, "numblocks", 9) == 0)
            numblocks = ToInt(s + 9);
        else if (std::strncmp(s, "q ", 2) == 0)
            q = std::strtod(s + 2, nullptr);
        else if (std::strncmp(s, "filenamepat ", 12) == 0) {
            char *copy = CopyText(s + 12);
            delete[] filenamepat;
            filenamepat = copy;
        } else if (std::strncmp(s, "varname ", 8) == 0) {
            // "%d %s": an integer (discarded), then one word.
            const char *p = s + 8;
            int ignored = 0;
            if (ScanInt(p, ignored)) {
                while (*p != '\0' && std::isspace((unsigned char)*p))
                    ++p;
                const char *word = p;
                while (*p != '\0' && !std::isspace((unsigned char)*p))
                    ++p;
                size_t n = (size_t)(p - word);
                if (n > kMaxVarnameLength)
                    Refuse(path,
                           LineText(lineNo) + ": the variable name is longer than 99 characters");
                if (n > 0) {
                    std::memcpy(varname, word, n);
                    varname[n] = '\0';
                }
            }
        } else if (std::strncmp(s, "delogify ", 9) == 0)
            delogify = true;
        else if (std::strncmp(s, "orvex_timefile ", 15) == 0) {
            char *copy = CopyText(s + 15);
            delete[] m1_file;
            m1_file = copy;
            timeMethod = 0;
        } else if (std::strncmp(s, "orvex_times ", 12) == 0) {
            // "%d %d %d %lg %lg"
            const char *p = s + 12;
            if (!(ScanInt(p, m2_nStates) && ScanInt(p, m2_startCycle) &&
                  ScanInt(p, m2_deltaCycle) && ScanDouble(p, m2_startTime) &&
                  ScanDouble(p, m2_deltaTime)))
                Refuse(path, LineText(lineNo) + ": orvex_times needs five values");
            // Each computed state is kept in memory: a count from a corrupt line must
            // not exhaust it.
            if (m2_nStates > kMaxComputedStates)
                Refuse(path, LineText(lineNo) + ": orvex_times asks for " +
                                 std::to_string(m2_nStates) + " time states; at most " +
                                 std::to_string(kMaxComputedStates) + " are supported");
            timeMethod = 1;
        } else if (std::strncmp(s, "orvex_stride ", 13) == 0) {
            // "%d %d %d"
            const char *p = s + 13;
            if (!(ScanInt(p, stride[0]) && ScanInt(p, stride[1]) && ScanInt(p, stride[2])))
                Refuse(path, LineText(lineNo) + ": orvex_stride needs three values");
        }
        if (!t_outOfRange.empty())
            Refuse(path, LineText(lineNo) + ": the number " + t_outOfRange +
                             " is out of range (-2147483648 to 2147483647)");
    }
    file.reset();

    // Required values.
    if (nx == 0)
        Refuse(path, "nx is missing or 0");
    if (ny == 0)
        Refuse(path, "ny is missing or 0");
    if (nz == 0)
        Refuse(path, "nz is missing or 0");
    if (dx == 0)
        Refuse(path, "dx is missing or 0");
    if (dy == 0)
        Refuse(path, "dy is missing or 0");
    if (dz == 0)
        Refuse(path, "dz is missing or 0");
    if (filenamepat == nullptr)
        Refuse(path, "there is no filenamepat line");
    if (numblocks == 0)
        Refuse(path, "numblocks is missing or 0");
    if (numblocks < 0)
        Refuse(path, "numblocks is " + std::to_string(numblocks) + "; it must be 1 or more");

    // Sizes below 1 describe no grid (a negative nx would give an empty mesh), and every
    // block holds at least one zone: a block count beyond the grid's zones is refused
    // before any table of that many blocks is made or any of their files looked for.
    const int sizes[6] = {nx, ny, nz, dx, dy, dz};
    for (int a = 0; a < 6; ++a)
        if (sizes[a] < 0)
            Refuse(path, std::string(a < 3 ? "n" : "d") + "xyz"[a % 3] + " is " +
                             std::to_string(sizes[a]) + "; it must be 1 or more");
    // In reals: the product of three ints may not fit 64 bits, but one below numblocks does.
    if (static_cast<double>(numblocks) > static_cast<double>(nx) * ny * nz)
        Refuse(path, "numblocks is " + std::to_string(numblocks) + ", more blocks than the " +
                         std::to_string(static_cast<long long>(nx) * ny * nz) +
                         " zones of the grid (" + std::to_string(nx) + " x " + std::to_string(ny) +
                         " x " + std::to_string(nz) + ") can hold");

    // Values that later steps could not use safely.
    std::string patternReason = ZEMCheckFilenamePattern(filenamepat);
    if (!patternReason.empty())
        Refuse(path,
               "filenamepat \"" + std::string(filenamepat) + "\" is refused: " + patternReason);
    if (topdirmod == 0)
        Refuse(path, "topdirmod is missing or 0");
    for (int axis = 0; axis < 3; ++axis) {
        if (stride[axis] <= 0)
            Refuse(path, std::string("the stride along ") + "xyz"[axis] + " is " +
                             std::to_string(stride[axis]) + "; it must be 1 or more");
    }

    ZEM_LOG(debug4_real, ZEM_PREFIX("HeaderData::Read"));
    ZEM_LOG(debug4_real, "\tnx = " << nx);
    ZEM_LOG(debug4_real, "\tny = " << ny);
    ZEM_LOG(debug4_real, "\tnz = " << nz);
    ZEM_LOG(debug4_real, "\tdx = " << dx);
    ZEM_LOG(debug4_real, "\tdy = " << dy);
    ZEM_LOG(debug4_real, "\tdz = " << dz);
    ZEM_LOG(debug4_real, "\ttopdirmin = " << topdirmin);
    ZEM_LOG(debug4_real, "\ttopdirmod = " << topdirmod);
    ZEM_LOG(debug4_real, "\tnumblocks = " << numblocks);
    ZEM_LOG(debug4_real, "\tq = " << q);
    ZEM_LOG(debug4_real, "\tfilenamepat = " << filenamepat);
    ZEM_LOG(debug4_real, "\tvarname = " << varname);
    ZEM_LOG(debug4_real, "\tdelogify = " << (delogify ? "true" : "false"));
    ZEM_LOG(debug4_real, "\ttimeMethod = " << timeMethod);
    ZEM_LOG(debug4_real, "\tm1_file = \"" << (m1_file ? m1_file : "null") << "\"");
    ZEM_LOG(debug4_real, "\tm2_nStates = " << m2_nStates);
    ZEM_LOG(debug4_real, "\tm2_startCycle = " << m2_startCycle);
    ZEM_LOG(debug4_real, "\tm2_deltaCycle = " << m2_deltaCycle);
    ZEM_LOG(debug4_real, "\tm2_startTime = " << m2_startTime);
    ZEM_LOG(debug4_real, "\tm2_deltaTime = " << m2_deltaTime);
    return 1;
}
