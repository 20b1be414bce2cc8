// VTK XML files composed in memory.
//
// Inline binary arrays, compressed, follow VTK's layout with 64-bit header words: a
// header (block count, uncompressed block size, size of a partial last block or 0, then
// the compressed size of every block) encoded in base64 on its own, followed by the
// compressed blocks, each a zlib stream, encoded in base64 together.
#include "zem_vtkxml.h"

#include "zem_output.h"

#ifdef ZEM_WITH_LIBDEFLATE
#include <libdeflate.h>
#else
#include <zlib.h>
#endif

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace zem
{

namespace
{

// VTK's own default; every VTK reader handles it.
const size_t kBlockSize = 32768;

// The name, the width in TypeSize and the cast in AppendValue must agree for each enumerator,
// since readers decode the bytes by this name. A new type needs a case in all three.
const char *TypeName(XmlArray::Type t)
{
    switch (t) {
    case XmlArray::Float32:
        return "Float32";
    case XmlArray::Float64:
        return "Float64";
    case XmlArray::Int32:
        return "Int32";
    case XmlArray::UInt8:
        return "UInt8";
    }
    return "Float32";
}

size_t TypeSize(XmlArray::Type t)
{
    switch (t) {
    case XmlArray::Float32:
        return 4;
    case XmlArray::Float64:
        return 8;
    case XmlArray::Int32:
        return 4;
    case XmlArray::UInt8:
        return 1;
    }
    // Reached only for a value outside the enumeration; 4 matches the Float32 that TypeName falls
    // back to.
    return 4;
}

// The zlib-stream compressor: libdeflate's where the tree has it, zlib's compress2 (the
// same kind of streams, slower) otherwise.
#ifdef ZEM_WITH_LIBDEFLATE
using Compressor = libdeflate_compressor;
Compressor *AllocCompressor(int level) { return libdeflate_alloc_compressor(level); }
void FreeCompressor(Compressor *c) { libdeflate_free_compressor(c); }
size_t CompressBound(Compressor *c, size_t n) { return libdeflate_zlib_compress_bound(c, n); }
size_t Compress(Compressor *c, const void *in, size_t n, void *out, size_t avail)
{
    return libdeflate_zlib_compress(c, in, n, out, avail);
}
#else
struct Compressor {
    int level;
};
// The nothrow form returns null on failure as libdeflate's allocator does, so NewCompressor can
// use one check for both builds.
Compressor *AllocCompressor(int level) { return new (std::nothrow) Compressor{level}; }
void FreeCompressor(Compressor *c) { delete c; }
size_t CompressBound(Compressor *, size_t n) { return compressBound(static_cast<uLong>(n)); }
size_t Compress(Compressor *c, const void *in, size_t n, void *out, size_t avail)
{
    // In and out: the room available before the call, the compressed size after it.
    uLongf got = static_cast<uLongf>(avail);
    // Failure is reported as 0, the value libdeflate also uses, and AppendCompressed tests for
    // just that.
    if (compress2(static_cast<Bytef *>(out), &got, static_cast<const Bytef *>(in),
                  static_cast<uLong>(n), c->level) != Z_OK)
        return 0;
    return static_cast<size_t>(got);
}
#endif

struct CompressorDeleter {
    void operator()(Compressor *c) const { FreeCompressor(c); }
};

using CompressorPtr = std::unique_ptr<Compressor, CompressorDeleter>;

// A compressor for one file, released with it. Not kept for a thread's life: the plugin
// may install libdeflate's process-wide allocator pair, and a compressor must be freed
// while the code behind that pair is still loaded.
CompressorPtr NewCompressor(int level)
{
    CompressorPtr c(AllocCompressor(level));
    if (!c)
        throw std::bad_alloc();
    return c;
}

void AppendBase64(std::string &out, const unsigned char *p, size_t n)
{
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t start = out.size();
    // Each started group of 3 bytes takes 4 characters, so 4 bytes need (4 + 2) / 3 * 4 = 8. The
    // pointer is taken after the resize, which may move the buffer.
    out.resize(start + (n + 2) / 3 * 4);
    char *o = &out[start];
    size_t i = 0;
    for (; i + 3 <= n; i += 3, o += 4) {
        // Three bytes form a 24-bit number that is cut into four 6-bit indices: "Man" is 0x4D616E,
        // whose top six bits are 19, and the whole gives "TWFu".
        uint32_t v = (uint32_t)p[i] << 16 | (uint32_t)p[i + 1] << 8 | p[i + 2];
        o[0] = table[v >> 18];
        o[1] = table[(v >> 12) & 63];
        o[2] = table[(v >> 6) & 63];
        o[3] = table[v & 63];
    }
    // One or two bytes are left. Missing bits count as zero and "=" fills the group: a lone "M"
    // gives "TQ==", two bytes give one "=".
    if (i < n) {
        uint32_t v = (uint32_t)p[i] << 16 | (i + 1 < n ? (uint32_t)p[i + 1] << 8 : 0);
        o[0] = table[v >> 18];
        o[1] = table[(v >> 12) & 63];
        o[2] = i + 1 < n ? table[(v >> 6) & 63] : '=';
        o[3] = '=';
    }
}

void AppendCompressed(std::string &out, const void *data, size_t bytes, Compressor *c)
{
    const unsigned char *src = static_cast<const unsigned char *>(data);
    // Rounded up: 100000 bytes make 4 blocks, three full ones and one of 1696 bytes, which is then
    // header[2]. An exact multiple leaves header[2] at 0. Empty data has no blocks, and only the
    // three fixed header words are written.
    size_t blocks = (bytes + kBlockSize - 1) / kBlockSize;
    std::vector<uint64_t> header(3 + blocks);
    header[0] = blocks;
    header[1] = kBlockSize;
    header[2] = bytes % kBlockSize;
    // Kept for the thread's life: fresh multi-megabyte buffers for every file would cost
    // page faults and serialise the threads in the kernel's memory map.
    thread_local std::vector<unsigned char> packed;
    packed.clear();
    packed.reserve(CompressBound(c, bytes) + 64 * blocks);
    size_t bound = CompressBound(c, kBlockSize);
    for (size_t b = 0; b < blocks; ++b) {
        size_t n = std::min(kBlockSize, bytes - b * kBlockSize);
        size_t at = packed.size();
        // Room for the worst case of a full block is added, then cut back to the size actually
        // produced, so that the streams lie end to end with no gaps. The address is taken after
        // the resize because the buffer may have moved.
        packed.resize(at + bound);
        size_t got = Compress(c, src + b * kBlockSize, n, packed.data() + at, bound);
        if (got == 0)
            throw std::runtime_error("compression failed");  // cannot happen within the bound
        packed.resize(at + got);
        header[3 + b] = got;
    }
    // Two separate calls, because each ends with its own padding. Four blocks give 7 header words,
    // 56 bytes, and so 76 characters ending in "=". The words are written only now that all the
    // compressed sizes are known.
    AppendBase64(out, reinterpret_cast<const unsigned char *>(header.data()),
                 header.size() * sizeof(uint64_t));
    AppendBase64(out, packed.data(), packed.size());
}

void AppendValue(std::string &out, XmlArray::Type t, const void *data, size_t i)
{
    char buf[40];
    switch (t) {
    case XmlArray::Float32:
        // The float is widened to double and ExactReal matches that double, so 0.5f prints as
        // "0.5" but 0.1f as "0.10000000149011612".
        out += ExactReal(static_cast<const float *>(data)[i]);
        return;
    case XmlArray::Float64:
        out += ExactReal(static_cast<const double *>(data)[i]);
        return;
    case XmlArray::Int32:
        std::snprintf(buf, sizeof buf, "%d", static_cast<const int32_t *>(data)[i]);
        break;
    case XmlArray::UInt8:
        // The cast to unsigned prints the byte as a number, not as a character.
        std::snprintf(buf, sizeof buf, "%u", (unsigned)static_cast<const uint8_t *>(data)[i]);
        break;
    }
    out += buf;
}

// Composes one file: the arrays' text inline, or their offsets with the bytes appended.
class Composer
{
  public:
    // Writes straight into the caller's string, which must outlive the composer. The calls follow
    // the order of the file: Open, FieldData, the arrays, then Close, with the caller adding the
    // grid and piece tags in between through text.
    Composer(const XmlOptions &o, std::string &out) : text(out), options(o) { text.clear(); }

    void Open(const char *type)
    {
        text = "<?xml version=\"1.0\"?>\n<VTKFile type=\"";
        text += type;
        // Header words and array values are copied in memory order, so this declaration presumes a
        // little-endian host. UInt64 matches the 8-byte words written by Array and
        // AppendCompressed.
        text += "\" version=\"1.0\" byte_order=\"LittleEndian\" header_type=\"UInt64\"";
        if (options.mode == XmlData::Compressed)
            text += " compressor=\"vtkZLibDataCompressor\"";
        text += ">\n";
    }

    // Written as ascii in both modes, so these arrays use neither the compressor nor the appended
    // section.
    void FieldData(const std::vector<XmlArray> &arrays)
    {
        if (arrays.empty())
            return;
        text += "    <FieldData>\n";
        for (const XmlArray &a : arrays) {
            text += "      <DataArray type=\"";
            text += TypeName(a.type);
            text += "\" Name=\"" + XmlEscape(a.name) + "\" NumberOfTuples=\"" +
                    std::to_string(a.count) + "\" format=\"ascii\">\n        ";
            for (size_t i = 0; i < a.count; ++i) {
                if (i)
                    text += ' ';
                AppendValue(text, a.type, a.data, i);
            }
            text += "\n      </DataArray>\n";
        }
        text += "    </FieldData>\n";
    }

    void Array(const XmlArray &a, const char *indent)
    {
        text += indent;
        text += "<DataArray type=\"";
        text += TypeName(a.type);
        text += "\" Name=\"" + XmlEscape(a.name) + "\"";
        const size_t bytes = a.count * TypeSize(a.type);
        if (options.mode == XmlData::Raw) {
            // The offset counts from the start of the appended data. Ten Float32 values at offset
            // 0 take 8 bytes of length and 40 of data, which puts the next array at 48.
            text += " format=\"appended\" offset=\"" + std::to_string(appended.size()) + "\"/>\n";
            uint64_t n = bytes;
            // In raw mode each array is preceded by its length in bytes, not counting these 8
            // bytes.
            appended.append(reinterpret_cast<const char *>(&n), sizeof n);
            appended.append(static_cast<const char *>(a.data), bytes);
            return;
        }
        text += " format=\"binary\">\n";
        text += indent;
        text += "  ";
        // Base64 turns 3 bytes into 4 characters; the rest of the sum allows for the block header
        // and the tags. It is only an estimate, and the string still grows if it falls short.
        text.reserve(text.size() + bytes / 3 * 4 + bytes / 16 + 1024);
        // Made for the first compressed array and reused for the rest of the file; raw mode never
        // allocates one.
        if (!compressor)
            compressor = NewCompressor(options.level);
        AppendCompressed(text, a.data, bytes, compressor.get());
        text += "\n";
        text += indent;
        text += "</DataArray>\n";
    }

    void Close(const char *type)
    {
        text += "  </";
        text += type;
        text += ">\n";
        if (options.mode == XmlData::Raw) {
            // The underscore marks where the raw data begins, and offset 0 is the byte right after
            // it. Nothing may be inserted between it and the appended bytes, or every offset would
            // be wrong.
            text += "  <AppendedData encoding=\"raw\">\n   _";
            text += appended;
            text += "\n  </AppendedData>\n";
        }
        text += "</VTKFile>\n";
    }

    std::string &text;

  private:
    XmlOptions options;
    std::string appended;
    CompressorPtr compressor;
};

std::string ExtentText(const std::array<int, 6> &e)
{
    // Gives the six numbers separated by single blanks, such as "0 10 0 20 0 5".
    std::string s;
    for (int i = 0; i < 6; ++i)
        s += (i ? " " : "") + std::to_string(e[(size_t)i]);
    return s;
}

void CellData(Composer &c, const std::vector<XmlArray> &arrays)
{
    // Point data is left empty since all the values belong to cells. Without arrays the Scalars
    // attribute is omitted too, as there is no name to give.
    c.text += "      <PointData>\n      </PointData>\n      <CellData";
    if (!arrays.empty())
        c.text += " Scalars=\"" + XmlEscape(arrays[0].name) + "\"";
    c.text += ">\n";
    for (const XmlArray &a : arrays)
        c.Array(a, "        ");
    c.text += "      </CellData>\n";
}

}  // namespace

std::string RectilinearGridXml(const XmlPiece &piece, const std::vector<float> &x,
                               const std::vector<float> &y, const std::vector<float> &z,
                               const XmlOptions &options)
{
    std::string out;
    // The overload that fills out does the work; this one suits a caller with no buffer to reuse.
    RectilinearGridXml(piece, x, y, z, options, out);
    return out;
}

// Nothing checks the sizes: a range of 0 to 10 in the extent means 11 coordinates and 10 cells
// along that axis. If compression or allocation throws, out is left with partial text.
void RectilinearGridXml(const XmlPiece &piece, const std::vector<float> &x,
                        const std::vector<float> &y, const std::vector<float> &z,
                        const XmlOptions &options, std::string &out)
{
    Composer c(options, out);
    c.Open("RectilinearGrid");
    const std::string extent = ExtentText(piece.extent);
    // The whole extent equals that of the single piece, so a block describes only itself, with its
    // indices in the larger grid kept.
    c.text += "  <RectilinearGrid WholeExtent=\"" + extent + "\">\n";
    c.FieldData(piece.fieldData);
    c.text += "    <Piece Extent=\"" + extent + "\">\n";
    CellData(c, piece.cellData);
    c.text += "      <Coordinates>\n";
    // The descriptor borrows the vector's memory, which is enough because Array encodes or copies
    // the values before it returns.
    c.Array({"x", XmlArray::Float32, x.data(), x.size()}, "        ");
    c.Array({"y", XmlArray::Float32, y.data(), y.size()}, "        ");
    c.Array({"z", XmlArray::Float32, z.data(), z.size()}, "        ");
    c.text += "      </Coordinates>\n    </Piece>\n";
    c.Close("RectilinearGrid");
}

std::string ImageDataXml(const XmlPiece &piece, const std::array<double, 3> &origin,
                         const std::array<double, 3> &spacing, const XmlOptions &options)
{
    std::string out;
    ImageDataXml(piece, origin, spacing, options, out);
    return out;
}

void ImageDataXml(const XmlPiece &piece, const std::array<double, 3> &origin,
                  const std::array<double, 3> &spacing, const XmlOptions &options, std::string &out)
{
    Composer c(options, out);
    c.Open("ImageData");
    const std::string extent = ExtentText(piece.extent);
    // The origin is the position of node index 0, not of the piece's first node: with origin 0,
    // spacing 0.5 and an extent starting at 16, the piece begins at 8. ExactReal keeps rounding
    // from shifting neighbouring blocks against each other.
    c.text += "  <ImageData WholeExtent=\"" + extent + "\" Origin=\"" + ExactReal(origin[0]) + " " +
              ExactReal(origin[1]) + " " + ExactReal(origin[2]) + "\" Spacing=\"" +
              ExactReal(spacing[0]) + " " + ExactReal(spacing[1]) + " " + ExactReal(spacing[2]) +
              "\" Direction=\"1 0 0 0 1 0 0 0 1\">\n";
    c.FieldData(piece.fieldData);
    c.text += "    <Piece Extent=\"" + extent + "\">\n";
    // No coordinate arrays follow, unlike in the rectilinear file, because origin, spacing and
    // extent already fix every node.
    CellData(c, piece.cellData);
    c.text += "    </Piece>\n";
    c.Close("ImageData");
}

}  // namespace zem
