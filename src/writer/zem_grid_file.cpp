// Raw float32 and .npy grids. The .npy header is a small Python dict literal
// ({'descr': '<f4', 'fortran_order': False, 'shape': (nz, ny, nx), }) parsed here by a
// tokenizer that knows only what that format writes.
#include "zem_grid_file.h"
#include "zem_thread_pool.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <exception>
#include <unistd.h>
#include <vector>

namespace zemwriter
{
namespace
{

// Loads one grid of floats from disk into memory in x-fastest order, refusing a file whose size,
// type or shape does not fit the dimensions asked for. ReadGridFile opens and sizes the file, then
// compares its first six bytes with the magic: a match hands the open file to ReadNpy, otherwise
// the bytes are taken as raw samples. ReadNpy reads the preamble, lets DictParser fill an
// NpyHeader, and checks that before it allocates the result. Reads go through InputFile, which
// works at explicit offsets and so shares no file position between threads. Refusals and read
// errors surface as a DatasetError with the path.
const char kMagic[] = "\x93NUMPY";
constexpr size_t kMagicLength = 6;

// The have flags tell a key that was absent from one whose value equals the default: shape ()
// leaves the vector empty, and False leaves fortran as it started.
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

    // Walks the dict one key and value at a time, in whatever order the keys stand. A comma leads
    // back to the top, where a closing brace is also accepted, so a trailing comma parses. Text
    // after the closing brace is not looked at, which lets the header's padding through. h may be
    // partly filled when an error is returned.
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
    // A reference, not a copy: the parsed string must outlive the parser.
    const std::string &s;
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
    bool Word(const char *w)
    {
        const size_t n = std::strlen(w);
        if (s.compare(p, n, w) != 0)
            return false;
        p += n;
        return true;
    }
    // Accepts either quote and ends at the next one of the same kind; out receives the text
    // without its quotes. A structured dtype starts with '[' and so fails at the first test.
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
    // Takes (), (5,) and (2, 3, 4), with or without a comma before the closing parenthesis. A
    // minus sign is not a digit, so negative lengths are refused.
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
                // Tested before each further digit: v is at most 2^40 when multiplied, so the
                // result stays near 1.1e13 and cannot overflow a long long.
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

// Builds the value from the top byte down, so the result does not depend on the host's byte order:
// the two bytes 76 01 (hex) give 0x0176 = 374. n may be at most 8.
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

std::string ShapeText(const std::vector<long long> &shape)
{
    std::string t = "(";
    for (size_t i = 0; i < shape.size(); ++i)
        t += (i ? ", " : "") + std::to_string(shape[i]);
    return t + (shape.size() == 1 ? ",)" : ")");
}

// The input file, open for reads at given offsets.
class InputFile
{
  public:
    explicit InputFile(const std::string &path) : path_(path)
    {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // Throwing here skips the destructor, so close is not called with -1.
        if (fd_ < 0)
            throw DatasetError(path, std::string("cannot be read: ") + std::strerror(errno));
    }
    ~InputFile() { ::close(fd_); }
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;
    int Fd() const { return fd_; }

    // Exactly n bytes from offset `at` into dst.
    void ReadAt(void *dst, size_t n, uint64_t at) const
    {
        unsigned char *d = static_cast<unsigned char *>(dst);
        size_t done = 0;
        while (done < n) {
            // pread may return fewer bytes than asked, so the loop continues from done; one call
            // asks for at most 1 GiB.
            const size_t want = std::min<size_t>(n - done, size_t(1) << 30);
            const ssize_t got = ::pread(fd_, d + done, want, static_cast<off_t>(at + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                throw DatasetError(path_, std::string("cannot be read: ") + std::strerror(errno));
            // Zero means end of file; without this test a file that shrank after its size was
            // taken would keep the loop running forever.
            if (got == 0)
                throw DatasetError(path_, "ended at byte " + std::to_string(at + done) +
                                              " while it was read (changed meanwhile)");
            done += static_cast<size_t>(got);
        }
    }

    // ReadAt in pieces on up to `threads` threads: the kernel's copy into fresh pages
    // (their faults and zeroing) is most of a large read, and it runs in parallel.
    void ReadAtParallel(void *dst, size_t n, uint64_t at, int threads) const
    {
        constexpr size_t kPiece = size_t(32) << 20;
        // One piece per full 32 MiB, capped by threads: 100 MiB with 8 threads gives min(8, 3) = 3
        // pieces, and anything below 64 MiB is read by the caller alone. threads must not be
        // negative, since it is converted to an unsigned size here.
        const size_t pieces = std::max<size_t>(1, std::min<size_t>(threads, n / kPiece));
        if (pieces == 1)
            return ReadAt(dst, n, at);
        const size_t each = (n / pieces + 4095) & ~size_t(4095);
        // On the process's pool, this thread reading a piece too; the first piece that
        // fails (in file order) is the one reported.
        zem::base::ParallelFor(pieces, (int)pieces, [&](int, size_t i) {
            const size_t from = std::min(n, i * each), len = std::min(n, from + each) - from;
            ReadAt(static_cast<unsigned char *>(dst) + from, len, at + from);
        });
    }

  private:
    std::string path_;
    int fd_ = -1;
};

constexpr bool kHostBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// Reverses each sample's four bytes in place, through an integer and memcpy so that no float is
// accessed as another type: 00 00 80 3F becomes 3F 80 00 00.
void Swap32(float *f, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        uint32_t w;
        std::memcpy(&w, f + i, 4);
        w = __builtin_bswap32(w);
        std::memcpy(f + i, &w, 4);
    }
}

GridSamples ReadNpy(const std::string &path, const InputFile &in, uint64_t fileSize,
                    const std::array<int, 3> &dims, int threads)
{
    auto refuse = [&path](const std::string &why) -> DatasetError {
        return DatasetError(path, "not a .npy array this reader takes: " + why);
    };
    if (fileSize < kMagicLength + 4)
        throw refuse("the file ends inside its preamble");
    unsigned char u[12] = {};
    // u holds the longest preamble, 12 bytes. A file of 10 or 11 bytes is read short here, and the
    // check against at below refuses it if its version needs four length bytes.
    in.ReadAt(u, static_cast<size_t>(std::min<uint64_t>(fileSize, sizeof u)), 0);
    const int major = u[6];
    size_t lenBytes, at;
    if (major == 1)
        lenBytes = 2;
    else if (major == 2 || major == 3)
        lenBytes = 4;
    else
        throw refuse("format version " + std::to_string(major) + "." + std::to_string(u[7]));
    at = 8 + lenBytes;
    if (fileSize < at)
        throw refuse("the file ends inside its preamble");
    const uint64_t headerLength = LoadLE(u + 8, (int)lenBytes);
    // Checked before the allocation, so a bogus length cannot ask for more memory than the file
    // has bytes. It also keeps fileSize - data from wrapping below zero later.
    if (headerLength > fileSize - at)
        throw refuse("the file ends inside its header");
    std::string dict(static_cast<size_t>(headerLength), '\0');
    in.ReadAt(&dict[0], dict.size(), at);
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
    big = h.descr[0] == '>';

    const std::vector<long long> want = {dims[2], dims[1], dims[0]};
    if (h.shape != want)
        throw DatasetError(path, "holds an array of shape " + ShapeText(h.shape) + "; " +
                                     std::to_string(dims[0]) + " x " + std::to_string(dims[1]) +
                                     " x " + std::to_string(dims[2]) + " zones need shape " +
                                     ShapeText(want) + " [z, y, x]");
    const size_t count = (size_t)dims[0] * dims[1] * dims[2];
    const uint64_t data = at + headerLength;
    if (fileSize - data != count * width)
        throw DatasetError(path, "holds " + std::to_string(fileSize - data) +
                                     " bytes of data; its header announces " +
                                     std::to_string(count * width));

    GridSamples out(count);
    if (width == 4 && !h.fortran) {
        // Straight into the result.
        in.ReadAtParallel(out.data(), count * 4, data, threads);
        if (big != kHostBigEndian)
            Swap32(out.data(), count);
        return out;
    }
    // The file's data is held beside the result here: for float64 that is 8 + 4 bytes per zone
    // until the function returns.
    std::vector<unsigned char> bytes(count * width);
    in.ReadAt(bytes.data(), bytes.size(), data);
    const unsigned char *d = bytes.data();
    float *o = out.data();
    const size_t nx = dims[0], ny = dims[1], nz = dims[2];
    for (size_t i = 0; i < count; ++i) {
        // Element [z, y, x] of a Fortran-ordered (nz, ny, nx) array is at z + nz (y + ny x).
        size_t src = i;
        if (h.fortran) {
            // Recovers the coordinates from the x-fastest index. With nx, ny, nz = 4, 3, 2, i = 17
            // gives x = 1, y = 1, z = 1 and src = 1 + 2 * (1 + 3 * 1) = 9.
            const size_t x = i % nx, y = (i / nx) % ny, z = i / (nx * ny);
            src = z + nz * (y + ny * x);
        }
        const unsigned char *b = d + src * width;
        const uint64_t bits = big ? LoadBE(b, width) : LoadLE(b, width);
        if (width == 4) {
            // Narrowed to 32 bits first: copying four bytes straight from the 64-bit value would
            // pick its upper half on a big-endian host.
            const uint32_t w = (uint32_t)bits;
            std::memcpy(&o[i], &w, 4);
        } else {
            double v;
            std::memcpy(&v, &bits, 8);
            o[i] = (float)v;
        }
    }
    return out;
}

}  // namespace

GridSamples ReadGridFile(const std::string &path, const std::array<int, 3> &dims, int threads)
{
    if (threads <= 0)
        threads = zem::base::UsableCores();
    InputFile in(path);
    // Only regular files, and none far larger than the grid: /dev/zero or a wrong file
    // of many gigabytes is refused before it is read.
    struct stat st;
    if (::fstat(in.Fd(), &st) != 0)
        throw DatasetError(path, std::string("cannot be read: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        throw DatasetError(path, "is not a regular file");
    const size_t count = (size_t)dims[0] * dims[1] * dims[2];
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Room for the widest accepted type, 8 bytes a sample, plus 1 MiB for a .npy header. A raw
    // file has to pass the exact check further down as well.
    if (size > count * 8 + (1u << 20))
        throw DatasetError(path, "holds " + std::to_string((long long)st.st_size) +
                                     " bytes, far more than " + std::to_string(dims[0]) + " x " +
                                     std::to_string(dims[1]) + " x " + std::to_string(dims[2]) +
                                     " samples need");
    ::posix_fadvise(in.Fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    unsigned char magic[kMagicLength] = {};
    if (size >= kMagicLength) {
        in.ReadAt(magic, kMagicLength, 0);
        if (std::memcmp(magic, kMagic, kMagicLength) == 0)
            return ReadNpy(path, in, size, dims, threads);
    }
    // Raw data carries no shape, so the byte count is all there is to check: 4 x 3 x 2 zones need
    // 96 bytes.
    if (size != count * 4)
        throw DatasetError(path, "holds " + std::to_string(size) + " bytes; " +
                                     std::to_string(dims[0]) + " x " + std::to_string(dims[1]) +
                                     " x " + std::to_string(dims[2]) + " float32 samples are " +
                                     std::to_string(count * 4));
    // Straight into the result.
    GridSamples out(count);
    in.ReadAtParallel(out.data(), count * 4, 0, threads);
    if (kHostBigEndian)
        Swap32(out.data(), count);
    return out;
}

}  // namespace zemwriter
