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
#if defined(__x86_64__) && !defined(ZEM_NO_KERNEL_CLONES) && defined(__GNUC__) && !defined(__clang__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define ZEM_KERNEL __attribute__((target_clones("avx2", "default"), flatten, noinline))
#endif
#endif
#ifndef ZEM_KERNEL
#define ZEM_KERNEL
#endif

namespace zem_internal {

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

// Records one fixed message in ctx's ring: the next buffer, then the text.
inline void record(zem_context *ctx, const char *message)
{
    char *dst = zem_next_errmsg(ctx)->errmsg;
    std::strncpy(dst, message, ZEM_ERRLEN - 1);
    dst[ZEM_ERRLEN - 1] = '\0';
}

// Number of bands (approximation included) of a brick of positive sizes.
int band_count(int xs, int ys, int zs);

// Where the decoder puts the coefficients of a brick whose finest level is split along
// all three axes (sizes X, Y, Z > 1; a = ceil(X/2), b = floor(X/2), the same halves for
// Y and Z): the slots of output slice z (X*Y floats at z*X*Y) hold the inputs that slice
// needs, so that the finest level reads each slice's inputs where it writes its output
// and nothing is copied but the coarser levels (1/8 of the brick):
//   [0, a*Yh)       even z = 2m: slice m of the coarser levels; odd z = 2m+1: z band slice m
//   [a*Yh, a*Y)     the y band's rows of slice z
//   [a*Y, X*Y)      the x band's rows of slice z
// Stream index k (array order of the coefficients) goes to dest(k); sections of the
// stream map to contiguous runs, each ending at run_end(k).
struct StagedLayout {
    bool on = false;
    long X = 0, Y = 0, Z = 0, a = 0, b = 0, Yh = 0, hy = 0, Zh = 0, hz = 0;
    long coarse = 0;     // a*Yh*Zh: the coarser levels, first in the stream
    long zband_end = 0;  // coarse + a*Yh*hz
    long yband_end = 0;  // zband_end + a*hy*Z
};

// Fills *L for a brick of sizes (xs, ys, zs) that goes through the transform; L->on says
// whether the staged layout is used (otherwise the coefficients stay in array order).
void staged_layout(int xs, int ys, int zs, StagedLayout *L);

// The output index of stream index k, and the end of the contiguous run holding k.
inline long staged_dest(const StagedLayout &L, long k, long *run_end)
{
    const long XY = L.X * L.Y, zs = L.a * L.Yh;
    if (k < L.coarse) {
        const long m = k / zs, r = k - m * zs;
        *run_end = k - r + zs;
        return 2 * m * XY + r;
    }
    if (k < L.zband_end) {
        const long j = k - L.coarse, m = j / zs, r = j - m * zs;
        *run_end = k - r + zs;
        return (2 * m + 1) * XY + r;
    }
    if (k < L.yband_end) {
        const long ys = L.a * L.hy, j = k - L.zband_end, z = j / ys, r = j - z * ys;
        *run_end = k - r + ys;
        return z * XY + zs + r;
    }
    const long xs = L.b * L.Y, j = k - L.yband_end, z = j / xs, r = j - z * xs;
    *run_end = k - r + xs;
    return z * XY + L.a * L.Y + r;
}

// Writes length bytes from data to the open descriptor fd (retrying short writes and
// interrupted calls), then closes it. 0 when all was written and the close succeeded,
// -1 otherwise; fd is closed either way.
int write_and_close(int fd, const void *data, size_t length);

} // namespace zem_internal

#endif
