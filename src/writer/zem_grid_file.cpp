// Raw float32 and .npy grids. The .npy header is a small Python dict literal
// ({'descr': '<f4', 'fortran_order': False, 'shape': (nz, ny, nx), }) parsed here by a
// tokenizer that knows only what that format writes.
#include "zem_grid_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace zemwriter
{
namespace
{

// Turns a grid file held whole in memory into floats with x varying fastest. ReadGridFile screens
// the file by type and size, loads it, and lets its first bytes choose the path: a match with this
// magic goes to ReadNpy, anything else is taken as headerless samples. ReadNpy uses DictParser to
// fill an NpyHeader, checks it against the dims the caller asked for, and only then converts
// elements. Both paths build values with the byte loaders, and refusals leave as a DatasetError
// carrying the path.
const char kMagic[] = "\x93NUMPY";
// Leaves out the literal's terminating NUL, which is not part of the file's magic.
constexpr size_t kMagicLength = 6;

// Filled key by key by DictParser::Parse, so its contents count only when Parse returned an empty
// string. The have flags tell a key that was absent from one whose value equals the default, such
// as fortran_order False.
struct NpyHeader {
    std::string descr;
    bool fortran = false;
    std::vector<long long> shape;
    bool haveDescr = false, haveOrder = false, haveShape = false;
};

// Reads the dict literal; returns "" or what is wrong with it.
class DictParser
{
  public:
    explicit DictParser(const std::string &t) : s(t) {}

    // Walks the text once from left to right, each helper advancing p past what it accepts. Keys
    // may come in any order, and an unknown key is an error rather than skipped. Text after the
    // closing brace is not looked at, so the header's padding does no harm.
    std::string Parse(NpyHeader &h)
    {
        Skip();
        if (!Eat('{'))
            return "the header is not a dict";
        for (;;) {
            Skip();
            if (Eat('}'))
                break;
            std::string key;
            if (!String(key))
                return "a key of the header is not a string";
            Skip();
            if (!Eat(':'))
                return "no ':' after the key '" + key + "'";
            Skip();
            if (key == "descr") {
                if (!String(h.descr))
                    return "'descr' is not a string (structured dtypes are not read)";
                h.haveDescr = true;
            } else if (key == "fortran_order") {
                if (Word("True"))
                    h.fortran = true;
                else if (Word("False"))
                    h.fortran = false;
                else
                    return "'fortran_order' is neither True nor False";
                h.haveOrder = true;
            } else if (key == "shape") {
                if (!Tuple(h.shape))
                    return "'shape' is not a tuple of whole numbers";
                h.haveShape = true;
            } else
                return "unknown key '" + key + "' in the header";
            Skip();
            // Going back to the top lets a trailing comma pass, as in "(4, 3, 2), }": the next
            // round meets the closing brace before it asks for a key.
            if (Eat(','))
                continue;
            Skip();
            if (Eat('}'))
                break;
            return "the header's dict is malformed";
        }
        if (!h.haveDescr || !h.haveOrder || !h.haveShape)
            return "the header lacks 'descr', 'fortran_order' or 'shape'";
        return "";
    }

  private:
    // A reference, not a copy: the string given to the constructor must outlive the parser, as the
    // local dict in ReadNpy does.
    const std::string &s;
    // Never moves beyond s.size(); Word relies on this, because std::string::compare throws when
    // its start position is past the end.
    size_t p = 0;

    void Skip()
    {
        while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\n' || s[p] == '\r'))
            ++p;
    }
    bool Eat(char c)
    {
        if (p < s.size() && s[p] == c) {
            ++p;
            return true;
        }
        return false;
    }
    // Matches a prefix only. Letters left over, as in "Truely", are caught by Parse, which then
    // finds neither a comma nor a closing brace.
    bool Word(const char *w)
    {
        const size_t n = std::strlen(w);
        if (s.compare(p, n, w) != 0)
            return false;
        p += n;
        return true;
    }
    // Takes either quote character and ends at the next one of the same kind. Backslash escapes
    // are not interpreted. On failure out is untouched.
    bool String(std::string &out)
    {
        if (p >= s.size() || (s[p] != '\'' && s[p] != '"'))
            return false;
        const char q = s[p++];
        const size_t end = s.find(q, p);
        if (end == std::string::npos)
            return false;
        out = s.substr(p, end - p);
        p = end + 1;
        return true;
    }
    // Appends to out, in file order. "()" gives no entries, and both "(5,)" and "(5)" give one.
    // Signs are refused because an entry must start with a digit.
    bool Tuple(std::vector<long long> &out)
    {
        if (!Eat('('))
            return false;
        for (;;) {
            Skip();
            if (Eat(')'))
                return true;
            if (p >= s.size() || s[p] < '0' || s[p] > '9')
                return false;
            long long v = 0;
            while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
                // Tested before the multiplication, so v is at most 2^40 there and the result at
                // most 10 * 2^40 + 9, far from overflowing a long long however many digits follow.
                if (v > (1LL << 40))
                    return false;
                v = v * 10 + (s[p++] - '0');
            }
            // A Python 2 long suffix.
            Eat('L');
            out.push_back(v);
            Skip();
            if (Eat(','))
                continue;
            Skip();
            return Eat(')');
        }
    }
};

// Reads n bytes, at most 8, with the lowest first, going from the last byte down. The bytes 00 00
// 80 3f give 0x3f800000, the bits of 1.0f. Working on values rather than memory makes the result
// the same on a host of either byte order.
uint64_t LoadLE(const unsigned char *b, int n)
{
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | b[i];
    return v;
}

uint64_t LoadBE(const unsigned char *b, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | b[i];
    return v;
}

// Spells a shape as Python does, so messages can be compared with what NumPy prints: a single
// entry keeps its comma, as in "(13,)".
std::string ShapeText(const std::vector<long long> &shape)
{
    std::string t = "(";
    for (size_t i = 0; i < shape.size(); ++i)
        t += (i ? ", " : "") + std::to_string(shape[i]);
    return t + (shape.size() == 1 ? ",)" : ")");
}

std::vector<float> ReadNpy(const std::string &path, const std::string &bytes,
                           const std::array<int, 3> &dims)
{
    // Builds the error and leaves the throw to the caller, so each refusal stays visible as an
    // exit at its own line.
    auto refuse = [&path](const std::string &why) -> DatasetError {
        return DatasetError(path, "not a .npy array this reader takes: " + why);
    };
    // Ten bytes are the magic, two version bytes and the shorter, two-byte length field. This
    // makes u[6] and u[7] readable; the four-byte length field needs the second check below.
    if (bytes.size() < kMagicLength + 4)
        throw refuse("the file ends inside its preamble");
    const unsigned char *u = reinterpret_cast<const unsigned char *>(bytes.data());
    const int major = u[6];
    size_t lenBytes, at;
    if (major == 1)
        lenBytes = 2;
    else if (major == 2 || major == 3)
        lenBytes = 4;
    else
        throw refuse("format version " + std::to_string(major) + "." + std::to_string(u[7]));
    at = 8 + lenBytes;
    if (bytes.size() < at)
        throw refuse("the file ends inside its preamble");
    const uint64_t headerLength = LoadLE(u + 8, (int)lenBytes);
    // Compares with what remains instead of adding to at. The check above guarantees bytes.size()
    // >= at, so the subtraction cannot wrap.
    if (headerLength > bytes.size() - at)
        throw refuse("the file ends inside its header");
    const std::string dict = bytes.substr(at, headerLength);
    NpyHeader h;
    const std::string why = DictParser(dict).Parse(h);
    if (!why.empty())
        throw refuse(why);

    int width = 0;
    bool big = false;
    if (h.descr == "<f4" || h.descr == ">f4" || h.descr == "=f4")
        width = 4;
    else if (h.descr == "<f8" || h.descr == ">f8" || h.descr == "=f8")
        width = 8;
    else
        throw refuse("dtype '" + h.descr + "' (float32 or float64 are read)");
    // Indexing is valid because descr is one of the six strings accepted above, none of them
    // empty.
    big = h.descr[0] == '>';

    // The caller's dims run x, y, z while the array's axes run z, y, x, hence the reversal: a 13 x
    // 7 x 5 grid needs shape (5, 7, 13). Once this matches, sizes below can be computed from dims
    // alone.
    const std::vector<long long> want = {dims[2], dims[1], dims[0]};
    if (h.shape != want)
        throw DatasetError(path, "holds an array of shape " + ShapeText(h.shape) + "; " +
                                     std::to_string(dims[0]) + " x " + std::to_string(dims[1]) +
                                     " x " + std::to_string(dims[2]) + " zones need shape " +
                                     ShapeText(want) + " [z, y, x]");
    const size_t count = (size_t)dims[0] * dims[1] * dims[2];
    const size_t data = at + headerLength;
    // Requires an exact match, so both truncated files and trailing bytes are refused, and the
    // conversion loop can index without further bounds checks.
    if (bytes.size() - data != count * width)
        throw DatasetError(path, "holds " + std::to_string(bytes.size() - data) +
                                     " bytes of data; its header announces " +
                                     std::to_string(count * width));

    std::vector<float> out(count);
    const unsigned char *d = u + data;
    const size_t nx = dims[0], ny = dims[1], nz = dims[2];
    for (size_t i = 0; i < count; ++i) {
        // Element [z, y, x] of a Fortran-ordered (nz, ny, nx) array is at z + nz (y + ny x).
        size_t src = i;
        // The output index i is split into x, y, z and mapped to the file's order. With nx=3,
        // ny=2, nz=2, i=7 is x=1, y=0, z=1, read from element 1 + 2 * (0 + 2 * 1) = 5.
        if (h.fortran) {
            const size_t x = i % nx, y = (i / nx) % ny, z = i / (nx * ny);
            src = z + nz * (y + ny * x);
        }
        const unsigned char *b = d + src * width;
        const uint64_t bits = big ? LoadBE(b, width) : LoadLE(b, width);
        if (width == 4) {
            // The bits are copied, not converted, so a float32 sample arrives unchanged, NaN
            // payloads included.
            const uint32_t w = (uint32_t)bits;
            std::memcpy(&out[i], &w, 4);
        } else {
            double v;
            std::memcpy(&v, &bits, 8);
            out[i] = (float)v;
        }
    }
    return out;
}

}  // namespace

std::vector<float> ReadGridFile(const std::string &path, const std::array<int, 3> &dims)
{
    // Only regular files, and none far larger than the grid: /dev/zero or a wrong file
    // of many gigabytes is refused before it is read.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        throw DatasetError(path, std::string("cannot be read: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        throw DatasetError(path, "is not a regular file");
    // The cast comes first so the whole product is computed in size_t: 2048 x 2048 x 2048 zones
    // would overflow an int.
    const size_t count = (size_t)dims[0] * dims[1] * dims[2];
    // Eight bytes per zone cover float64, the widest dtype read, and the extra 1 MiB leaves room
    // for the .npy header. For 32 x 32 x 32 zones the limit is 262144 + 1048576 = 1310720 bytes.
    // The exact size is checked after reading.
    if ((unsigned long long)st.st_size > count * 8 + (1u << 20))
        throw DatasetError(path, "holds " + std::to_string((long long)st.st_size) +
                                     " bytes, far more than " + std::to_string(dims[0]) + " x " +
                                     std::to_string(dims[1]) + " x " + std::to_string(dims[2]) +
                                     " samples need");
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw DatasetError(path, std::string("cannot be read: ") + std::strerror(errno));
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad())
        throw DatasetError(path, "cannot be read: read error");
    // A file shorter than the magic compares unequal and falls through to the raw path, so a
    // one-zone grid of 4 bytes still reads.
    if (bytes.compare(0, kMagicLength, kMagic, kMagicLength) == 0)
        return ReadNpy(path, bytes, dims);

    // With no header to consult, the length is the only check on a raw file; axes given in the
    // wrong order have the same product and pass.
    if (bytes.size() != count * 4)
        throw DatasetError(path, "holds " + std::to_string(bytes.size()) + " bytes; " +
                                     std::to_string(dims[0]) + " x " + std::to_string(dims[1]) +
                                     " x " + std::to_string(dims[2]) + " float32 samples are " +
                                     std::to_string(count * 4));
    std::vector<float> out(count);
    const unsigned char *u = reinterpret_cast<const unsigned char *>(bytes.data());
    for (size_t i = 0; i < count; ++i) {
        const uint32_t w = (uint32_t)LoadLE(u + 4 * i, 4);
        std::memcpy(&out[i], &w, 4);
    }
    return out;
}

}  // namespace zemwriter
