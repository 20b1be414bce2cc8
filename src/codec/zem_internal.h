// Pieces shared by the codec's source files; not part of the codec's interface.
#ifndef ZEM_INTERNAL_H
#define ZEM_INTERNAL_H

#include "zem_codec.h"

#include <cstdint>
#include <cstring>

// A hot loop of the decoder built twice with GCC on x86-64, for the baseline (SSE2) and
// for AVX2; the loader picks the one the processor runs. Everything it calls is inlined
// into both, so its loops are vectorised 4 doubles wide in the AVX2 clone. The code is
// the same and the codec is built without fused multiply-adds (-ffp-contract=off), so
// both clones give the same bits. (-DZEM_NO_KERNEL_CLONES builds the baseline alone, to
// test it on a processor that would pick the AVX2 clone.)
#if defined(__x86_64__) && !defined(ZEM_NO_KERNEL_CLONES) && defined(__GNUC__) &&                  \
    !defined(__clang__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define ZEM_KERNEL __attribute__((target_clones("avx2", "default"), flatten, noinline))
#endif
#endif
#ifndef ZEM_KERNEL
#define ZEM_KERNEL
#endif

namespace zem_internal
{

// A bounded read position in a byte buffer. Every take checks the remaining length
// first and never reads past it; a failed take leaves the cursor unchanged.
struct Cursor {
    const unsigned char *p = nullptr;
    size_t left = 0;
};

// A cursor on bytes [pos, length) of a buffer; false when pos lies past the end.
inline bool cursor_at(const void *base, size_t length, uint64_t pos, Cursor *c)
{
    if (pos > length)
        return false;
    c->p = static_cast<const unsigned char *>(base) + pos;
    c->left = length - static_cast<size_t>(pos);
    return true;
}

inline bool skip(Cursor &c, uint64_t n)
{
    if (n > c.left)
        return false;
    c.p += n;
    c.left -= static_cast<size_t>(n);
    return true;
}

// An unsigned big-endian field of width bytes (1 to 4).
inline bool take_be(Cursor &c, unsigned width, uint32_t *v)
{
    if (c.left < width)
        return false;
    uint32_t r = 0;
    for (unsigned k = 0; k < width; ++k)
        r = (r << 8) | c.p[k];
    c.p += width;
    c.left -= width;
    *v = r;
    return true;
}

inline bool take_u8(Cursor &c, uint32_t *v) { return take_be(c, 1, v); }

inline bool take_i8(Cursor &c, int32_t *v)
{
    uint32_t u;
    if (!take_be(c, 1, &u))
        return false;
    *v = static_cast<int8_t>(static_cast<uint8_t>(u));
    return true;
}

inline bool take_i16(Cursor &c, int32_t *v)
{
    uint32_t u;
    if (!take_be(c, 2, &u))
        return false;
    *v = static_cast<int16_t>(static_cast<uint16_t>(u));
    return true;
}

inline bool take_i32(Cursor &c, int32_t *v)
{
    uint32_t u;
    if (!take_be(c, 4, &u))
        return false;
    *v = static_cast<int32_t>(u);
    return true;
}

inline bool take_f32(Cursor &c, float *v)
{
    uint32_t u;
    if (!take_be(c, 4, &u))
        return false;
    std::memcpy(v, &u, sizeof *v);
    return true;
}

// The codec's fixed messages: one entry per situation, its value the public result code
// (zem_result in zem_codec.h), its text in kMessageText (same order, in zem_context.cpp).
// A failure is recorded with record(ctx, Msg::...) and nothing else writes into a ring;
// the gzlib object keeps its own reason likewise.
enum class Msg : int {
    BadMagic = ZEM_BAD_MAGIC,
    ImageTooShort = ZEM_IMAGE_TOO_SHORT,
    BadBrickCount = ZEM_BAD_BRICK_COUNT,
    BadBrickSize = ZEM_BAD_BRICK_SIZE,
    OutOfMemory = ZEM_OUT_OF_MEMORY,
    HeaderRefused = ZEM_HEADER_REFUSED,
    BrickOutOfRange = ZEM_BRICK_OUT_OF_RANGE,
    RegionPastEnd = ZEM_REGION_PAST_END,
    BrickSizeRefused = ZEM_BRICK_SIZE_REFUSED,
    TooManyBands = ZEM_TOO_MANY_BANDS,
    BrickTooLarge = ZEM_BRICK_TOO_LARGE,
    NegativeStream = ZEM_NEGATIVE_STREAM,
    GzlibCreateFailed = ZEM_GZLIB_CREATE_FAILED,
    GzlibInflateFailed = ZEM_GZLIB_INFLATE_FAILED,
    GunzipFailed = ZEM_GUNZIP_FAILED,
    ShortStream = ZEM_SHORT_STREAM,
    LongStream = ZEM_LONG_STREAM,
    CorruptedData = ZEM_CORRUPTED_DATA,
    InflateInitFailed = ZEM_INFLATE_INIT_FAILED,
    InflateFailed = ZEM_INFLATE_FAILED,
    InflateEndFailed = ZEM_INFLATE_END_FAILED,
    Count = ZEM_RESULT_COUNT
};
extern const char *const kMessageText[static_cast<int>(Msg::Count)];

inline const char *message_text(Msg m) { return kMessageText[static_cast<int>(m)]; }

// Copies a fixed text into a message buffer of ZEM_ERRLEN characters.
inline void copy_message(char *dst, Msg m)
{
    std::strncpy(dst, message_text(m), ZEM_ERRLEN - 1);
    dst[ZEM_ERRLEN - 1] = '\0';
}

// Records one fixed message in ctx's ring: the next buffer, then the text and its code.
inline void record(zem_context *ctx, Msg m)
{
    copy_message(zem_next_errmsg(ctx)->errmsg, m);
    ctx->errcode[(static_cast<uint32_t>(ctx->nerrors) - 1u) % ZEM_NERRBUF] =
        static_cast<int32_t>(m);
}

// Number of bands (approximation included) of a brick of positive sizes.
int band_count(int xs, int ys, int zs);

// The inflater of version-C streams this process uses: "libdeflate" when the codec was
// built with it and its allocator pair can be installed safely (decided on first use;
// see zem_inflate.cpp), "zlib" otherwise.
const char *inflate_backend();

// Writes length bytes from data to the open descriptor fd (retrying short writes and
// interrupted calls), then closes it. 0 when all was written and the close succeeded,
// -1 otherwise; fd is closed either way.
int write_and_close(int fd, const void *data, size_t length);

}  // namespace zem_internal

#endif
