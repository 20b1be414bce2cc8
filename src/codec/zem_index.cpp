// The integrity index's layout and the making of one block file's entry (zem_index.h).
#include "zem_index.h"

#include "zem_codec.h"

#include <zlib.h>
#if ZEM_WITH_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

namespace zemindex
{
namespace
{

// Builds and reads the records of an integrity index: one head, then equally long entries
// addressed by time step and block, each record closed by a CRC-32 of the bytes before it.
// MakeEntry checksums a whole file image and, per level of detail, the prefix a decoder needs for
// that level. It finds those prefixes by locating brick 0's stream with StreamOf and inflating it
// once in LevelInputs. Expected later picks the length and checksum to compare for a requested
// level.
const unsigned char kMagic[8] = {'Z', 'E', 'M', 'I', 'N', 'D', 'E', 'X'};
const size_t kEntryFixed = 24;  // cycle, flags, size, crc, max error

// Little-endian fields.
void Put32(unsigned char *p, uint32_t v)
{
    // Shifting byte by byte keeps the layout independent of the host's byte order: 0x01020304 is
    // stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void Put64(unsigned char *p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t Get32(const unsigned char *p)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}
uint64_t Get64(const unsigned char *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

struct ContextDeleter {
    void operator()(zem_context *c) const { zem_destroy_context(c); }
};

// Where brick 0's compressed stream starts and ends in the image, for a version-C brick
// stored with its transform; false for any other brick.
bool StreamOf(zem_context *ctx, const unsigned char *image, size_t length, size_t *begin,
              size_t *end, int *xs, int *ys, int *zs)
{
    zeminfo *info = zem_getzeminfo(ctx, image, length);
    if (info == nullptr)
        return false;
    // numzem is tested first, so the per-brick arrays are read only when brick 0 exists.
    bool ok = info->numzem > 0 && info->version > 'B' && info->notran[0] == 0 &&
              info->xs[0] > 0 && info->ys[0] > 0 && info->zs[0] > 0 && info->offset[0] >= 0 &&
              info->size[0] >= ZEM_REGION_HEAD;
    if (ok) {
        const uint64_t region = static_cast<uint64_t>(info->offset[0]);
        const uint64_t regionEnd = region + static_cast<uint64_t>(info->size[0]);
        int sizes[ZEM_MAX_BANDS], bands = 0;
        // These bounds must hold before the outlier count is read from the image just below.
        ok = regionEnd <= length && region + ZEM_REGION_HEAD < regionEnd &&
             zem_level_sizes(info->xs[0], info->ys[0], info->zs[0], sizes, &bands) == 0;
        if (ok) {
            // One byte counts the outliers; 8 bytes per outlier and 4 per band scale follow. With
            // 2 outliers and 10 bands the stream starts 1 + 16 + 40 = 57 bytes after the region
            // head.
            const uint64_t nout = image[region + ZEM_REGION_HEAD];
            const uint64_t at = region + ZEM_REGION_HEAD + 1 + 8 * nout + 4ULL * bands;
            // LevelInputs reads the two zlib header bytes without a length check, so they must lie
            // inside the region. The outputs mean something only when true is returned.
            ok = at + 2 <= regionEnd;
            *begin = static_cast<size_t>(at);
            *end = static_cast<size_t>(regionEnd);
            *xs = info->xs[0];
            *ys = info->ys[0];
            *zs = info->zs[0];
        }
    }
    zem_freezeminfo(ctx, info);
    return ok;
}

// For levels `levels` down to 1, the input the raw inflate of the stream [begin, end) has
// taken once the level's first 2*X*Y*Z bytes of samples are out: one pass, coarsest
// level first. 0 for a level the stream does not reach.
void LevelInputs(const unsigned char *image, size_t begin, size_t end, int xs, int ys, int zs,
                 int levels, uint64_t *taken)
{
    // Zeroed before any early return, so a stream that cannot be followed makes MakeEntry fall
    // back to the whole file.
    std::fill(taken, taken + levels, 0);
    const unsigned char *h = image + begin;
    // The zlib header: a 16-bit value divisible by 31, method 8 (deflate), a window of at most
    // 2^15 and no preset dictionary. For example 0x789C = 30876 = 31 * 996 passes.
    if (((h[0] << 8) | h[1]) % 31 != 0 || (h[0] & 0x0f) != 8 || (h[0] >> 4) > 7 ||
        (h[1] & 0x20) != 0)
        return;
    int X, Y, Z;
    zem_level_box(xs, ys, zs, 1, &X, &Y, &Z);
    const uint64_t most = 2ULL * X * Y * Z;
    // zlib's avail_in and avail_out are uInt, so larger sizes would be cut short by the casts
    // below.
    if (most > std::numeric_limits<uInt>::max() || end - begin - 2 > std::numeric_limits<uInt>::max())
        return;
    std::unique_ptr<unsigned char[]> out(new unsigned char[most > 0 ? most : 1]);
    z_stream s;
    std::memset(&s, 0, sizeof s);
    s.next_in = const_cast<Bytef *>(h + 2);
    s.avail_in = static_cast<uInt>(end - begin - 2);
    // Negative window bits select raw inflate, which expects no zlib header and checks no trailing
    // Adler-32. The header was skipped above, hence the 2 added to total_in below.
    if (inflateInit2(&s, -((h[0] >> 4) + 8)) != Z_OK)
        return;
    s.next_out = out.get();
    for (int k = levels; k >= 1; --k) {
        zem_level_box(xs, ys, zs, k, &X, &Y, &Z);
        const uint64_t want = 2ULL * X * Y * Z;
        // Offers only the bytes still missing, so inflate stops at this level's end. If one level
        // needs 8192 bytes and the next 65536, the second round offers 57344, continuing in the
        // same buffer.
        if (want > s.total_out)
            s.avail_out = static_cast<uInt>(want - s.total_out);
        int rc = Z_OK;
        while (rc == Z_OK && s.avail_out > 0)
            rc = inflate(&s, Z_NO_FLUSH);
        // Judged by output, not by rc: the stream may end exactly at the level's last byte. After
        // a shortfall the finer levels keep 0.
        if (s.total_out < want)
            break;
        taken[k - 1] = 2 + s.total_in;
    }
    inflateEnd(&s);
}

}  // namespace

// Continues from crc, so data can be summed in pieces; 0 starts a new sum.
uint32_t Crc32(uint32_t crc, const void *data, size_t n)
{
#if ZEM_WITH_LIBDEFLATE
    // The same CRC-32, several times faster (carry-less multiplication where the processor
    // has it).
    return libdeflate_crc32(crc, data, n);
#endif
    const Bytef *p = static_cast<const Bytef *>(data);
    uLong c = crc;
    while (n > 0) {
        // zlib's crc32 takes a uInt length, so longer data goes through in pieces of at most 1
        // GiB.
        const uInt part = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
        c = crc32(c, p, part);
        p += part;
        n -= part;
    }
    return static_cast<uint32_t>(c);
}

// Three levels give 24 + 36 + 4 = 64 bytes.
size_t RecordBytes(int levels) { return kEntryFixed + 12 * static_cast<size_t>(levels) + 4; }

// Entries run block by block within a time step. With 4 blocks, ts 2 and block 1 give entry 9. The
// cast comes before the product so that it is formed in 64 bits.
uint64_t RecordOffset(const Head &head, int ts, int block)
{
    return kHeadBytes + (static_cast<uint64_t>(ts) * head.numblocks + static_cast<uint64_t>(block)) *
                            RecordBytes(static_cast<int>(head.levels));
}

// Bytes between the last field and the checksum stay zero and are covered by the checksum.
void PackHead(const Head &head, unsigned char out[kHeadBytes])
{
    std::memset(out, 0, kHeadBytes);
    std::memcpy(out, kMagic, sizeof kMagic);
    Put32(out + 8, head.version);
    Put32(out + 12, head.levels);
    Put32(out + 16, head.numblocks);
    Put32(out + 20, head.states);
    Put64(out + 24, head.headerSize);
    Put32(out + 32, head.headerCrc);
    Put32(out + kHeadBytes - 4, Crc32(0, out, kHeadBytes - 4));
}

// The version is judged before length and checksum, so a head of another version is reported as
// such even if it is shorter or laid out differently. Twelve bytes suffice for magic and version.
HeadVerdict UnpackHead(const unsigned char *in, size_t length, Head &head)
{
    if (length < 12 || std::memcmp(in, kMagic, sizeof kMagic) != 0)
        return HeadVerdict::NotAnIndex;
    head.version = Get32(in + 8);
    if (head.version != kVersion)
        return HeadVerdict::UnknownVersion;
    if (length < kHeadBytes || Get32(in + kHeadBytes - 4) != Crc32(0, in, kHeadBytes - 4))
        return HeadVerdict::Damaged;
    head.levels = Get32(in + 12);
    head.numblocks = Get32(in + 16);
    head.states = Get32(in + 20);
    head.headerSize = Get64(in + 24);
    head.headerCrc = Get32(in + 32);
    // A level count above kMaxLevels is refused even when the checksum matches; head has been
    // filled by then.
    return head.levels <= static_cast<uint32_t>(kMaxLevels) ? HeadVerdict::Ok : HeadVerdict::Damaged;
}

// out must hold RecordBytes(levels) bytes. The level count is not stored in the entry, so
// UnpackEntry must be given the same one.
void PackEntry(const Entry &e, int levels, unsigned char *out)
{
    const size_t n = RecordBytes(levels);
    std::memset(out, 0, n);
    Put32(out, static_cast<uint32_t>(e.cycle));
    Put32(out + 4, (e.present ? 1u : 0u) | (e.errorKnown ? 2u : 0u));
    Put64(out + 8, e.size);
    Put32(out + 16, e.crc);
    uint32_t bits;
    std::memcpy(&bits, &e.maxError, 4);
    Put32(out + 20, bits);
    for (int k = 0; k < levels; ++k) {
        Put64(out + kEntryFixed + 12 * k, e.prefix[k]);
        Put32(out + kEntryFixed + 12 * k + 8, e.prefixCrc[k]);
    }
    Put32(out + n - 4, Crc32(0, out, n - 4));
}

bool UnpackEntry(const unsigned char *in, int levels, Entry &e)
{
    const size_t n = RecordBytes(levels);
    // Checked before e is touched, so a failed read leaves the caller's entry as it was.
    if (Get32(in + n - 4) != Crc32(0, in, n - 4))
        return false;
    e = Entry();
    e.cycle = static_cast<int32_t>(Get32(in));
    const uint32_t flags = Get32(in + 4);
    e.present = (flags & 1u) != 0;
    e.errorKnown = (flags & 2u) != 0;
    e.size = Get64(in + 8);
    e.crc = Get32(in + 16);
    const uint32_t bits = Get32(in + 20);
    std::memcpy(&e.maxError, &bits, 4);
    e.levels = levels;
    for (int k = 0; k < levels; ++k) {
        e.prefix[k] = Get64(in + kEntryFixed + 12 * k);
        e.prefixCrc[k] = Get32(in + kEntryFixed + 12 * k + 8);
    }
    return true;
}

// Counts from brick 0's size alone; an image that yields no brick gives 0.
int LevelsOf(const unsigned char *image, size_t length)
{
    std::unique_ptr<zem_context, ContextDeleter> ctx(zem_create_context(nullptr, nullptr, nullptr));
    if (!ctx)
        return 0;
    zeminfo *info = zem_getzeminfo(ctx.get(), image, length);
    int n = 0;
    if (info != nullptr && info->numzem > 0)
        n = std::max(0, zem_level_count(info->xs[0], info->ys[0], info->zs[0]));
    zem_freezeminfo(ctx.get(), info);
    return std::min(n, kMaxLevels);
}

// The maximum error is not measured here; its fields keep Entry's defaults.
Entry MakeEntry(const unsigned char *image, size_t length, int levels, int cycle)
{
    levels = std::max(0, std::min(levels, kMaxLevels));
    Entry e;
    e.cycle = cycle;
    e.present = true;
    e.size = length;
    e.crc = Crc32(0, image, length);
    e.levels = levels;
    uint64_t taken[kMaxLevels] = {};
    size_t begin = 0, end = 0;
    int xs = 0, ys = 0, zs = 0;
    std::unique_ptr<zem_context, ContextDeleter> ctx(zem_create_context(nullptr, nullptr, nullptr));
    if (ctx && levels > 0 && StreamOf(ctx.get(), image, length, &begin, &end, &xs, &ys, &zs))
        LevelInputs(image, begin, end, xs, ys, zs, levels, taken);
    for (int k = 0; k < levels; ++k) {
        // The head up to the level's last stream byte; the whole file when the level's
        // decode reads it all (or its samples could not be found).
        const uint64_t to = taken[k] > 0 ? std::min<uint64_t>(begin + taken[k], length) : length;
        // taken counts from the stream's start, while the prefix counts from the file's: begin 95
        // and taken 1000 give 1095.
        e.prefix[k] = to;
        e.prefixCrc[k] = to == length ? e.crc : Crc32(0, image, static_cast<size_t>(to));
    }
    return e;
}

// Level 0 or below means the whole file. A level beyond the stored ones takes the coarsest: with 3
// levels, level 5 reads index 2.
void Expected(const Entry &e, int level, uint64_t *length, uint32_t *crc)
{
    if (level <= 0 || e.levels == 0) {
        *length = e.size;
        *crc = e.crc;
        return;
    }
    const int k = std::min(level, e.levels) - 1;
    *length = e.prefix[k];
    *crc = e.prefixCrc[k];
}

}  // namespace zemindex
