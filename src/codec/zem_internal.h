// Pieces shared by the codec's source files; not part of the codec's interface.
#ifndef ZEM_INTERNAL_H
#define ZEM_INTERNAL_H

#include "zem_codec.h"

#include <cstdint>
#include <cstring>

namespace zem_internal
{

// The decoder's hot loops come in kernel sets: with GCC on x86-64 each is built for the
// baseline (SSE2) and for AVX2 (everything it calls is inlined into both, so its loops are
// vectorised 4 doubles wide in the AVX2 build). The code is the same and the codec is
// built without fused multiply-adds (-ffp-contract=off), so every set gives the same
// bits. The set is chosen once, at the first call of kernel_set: AVX2 where the processor
// (and the system) has it. -DZEM_NO_KERNEL_CLONES builds the baseline alone.
enum class KernelSet : int { Baseline = 0, Avx2 = 1 };

// The set in use: the one dispatch point of every kernel.
KernelSet kernel_set();
// Whether this build and processor can run the set.
bool kernel_set_available(KernelSet set);
// Uses the set from now on (for tests, which run every set); false, and no change, when
// it is not available. Not to be called while another thread decodes.
bool force_kernel_set(KernelSet set);

}  // namespace zem_internal

// ZEM_KERNEL_SET(name, params, args): from the inline function name##_body, the kernel
// `name` (params, called with args) built for each set and dispatched on kernel_set().
#if defined(__x86_64__) && !defined(ZEM_NO_KERNEL_CLONES) && defined(__GNUC__) &&                  \
    !defined(__clang__)
#define ZEM_KERNEL_SETS 1
#define ZEM_KERNEL_SET(name, params, args)                                                         \
    __attribute__((flatten, noinline)) void name##_baseline params { name##_body args; }           \
    __attribute__((target("avx2"), flatten, noinline)) void name##_avx2 params                     \
    {                                                                                              \
        name##_body args;                                                                          \
    }                                                                                              \
    inline void name params                                                                        \
    {                                                                                              \
        if (zem_internal::kernel_set() == zem_internal::KernelSet::Avx2)                           \
            name##_avx2 args;                                                                      \
        else                                                                                       \
            name##_baseline args;                                                                  \
    }
#else
#define ZEM_KERNEL_SETS 0
#define ZEM_KERNEL_SET(name, params, args)                                                         \
    __attribute__((noinline)) void name params { name##_body args; }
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
    LevelOutOfRange = ZEM_LEVEL_OUT_OF_RANGE,
    NoCoarserLevel = ZEM_NO_COARSER_LEVEL,
    MoreImageNeeded = ZEM_MORE_IMAGE_NEEDED,
    StreamCheckFailed = ZEM_STREAM_CHECK_FAILED,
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

// The first `count` 16-bit samples of brick i (all of them when count is at least the
// brick's), as zem_inflate_brick gives all: a zlib stream is inflated only until they are
// out (and not checked beyond them), a legacy gunzip is ended once they are read. Only
// the first `held` of the stream's `length` bytes are at hand (held <= length): when
// they run out first the result is MoreImageNeeded (always for a legacy stream cut so).
int16_t *inflate_samples(zem_context *ctx, const zeminfo *info, int i, const void *stream,
                         size_t length, uint64_t count, size_t held);

// Inflates the whole stream of a brick of info (its `length` bytes) through a window, discarding
// the output, and records why when it does not give exactly need bytes under a matching
// check value (zlib's for a version above 'B', gzip's for a legacy stream). True when the
// stream holds.
bool verify_samples(zem_context *ctx, const zeminfo *info, const void *stream, size_t length,
                    uint64_t need);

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
