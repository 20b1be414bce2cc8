// zem_coarsen: the box of level k of decoded samples by the decomposition's forward
// low-pass, for a brick that has no stored coarser level (one stored without transform).
// The steps are the encoder's forward lifting (zem_encoder.cpp) restricted to the low
// values: per level x, then y, then z (axes longer than 1), in double precision on the
// low box, rounded to float once at the end.
#include "zem_codec.h"
#include "zem_internal.h"

#include <cstring>

using zem_internal::Msg;
using zem_internal::record;

namespace
{

// Low values of `lines` rows of n >= 2 samples (at in + r*n) to lo + r*a:
// d[m] = x[2m+1] - (x[2m] + x[2m+2]) / 2 (x[2m+2] as x[2m] past the end),
// s[m] = x[2m] + (d[m-1] + d[m]) / 4 (d outside 0..b-1 as 0).
template <typename T>
void low_rows(const T *in, long n, long lines, double *lo)
{
    const long a = (n + 1) / 2, b = n / 2;
    for (long r = 0; r < lines; ++r) {
        const T *x = in + r * n;
        double *s = lo + r * a;
        double dl = 0.0;
        for (long m = 0; m < a; ++m) {
            double dr = 0.0;
            if (m < b) {
                const double right = (2 * m + 2 < n) ? static_cast<double>(x[2 * m + 2])
                                                     : static_cast<double>(x[2 * m]);
                dr =
                    static_cast<double>(x[2 * m + 1]) - (static_cast<double>(x[2 * m]) + right) / 2;
            }
            s[m] = static_cast<double>(x[2 * m]) + (dl + dr) / 4;
            dl = dr;
        }
    }
}

// High row m of a line set along a slower axis (sample j of every line is the row of w
// values at in + j*w) into d.
template <typename T>
void high_plane(const T *in, long n, long w, long m, double *d)
{
    const T *x0 = in + 2 * m * w, *x1 = x0 + w;
    const T *x2 = (2 * m + 2 < n) ? x0 + 2 * w : x0;
    for (long i = 0; i < w; ++i)
        d[i] = static_cast<double>(x1[i]) -
               (static_cast<double>(x0[i]) + static_cast<double>(x2[i])) / 2;
}

// Low rows of such a line set to lo + m*w; dl and dr are scratch rows of w values. A low
// row with both high neighbours adds their sum, with one adds it alone, as the encoder.
template <typename T>
void low_planes(const T *in, long n, long w, double *lo, double *dl, double *dr)
{
    const long a = (n + 1) / 2, b = n / 2;
    for (long m = 0; m < a; ++m) {
        const T *x = in + 2 * m * w;
        double *s = lo + m * w;
        if (m < b)
            high_plane(in, n, w, m, dr);
        const bool hasl = m >= 1, hasr = m < b;
        for (long i = 0; i < w; ++i) {
            const double xv = static_cast<double>(x[i]);
            s[i] = hasl && hasr ? xv + (dl[i] + dr[i]) / 4
                   : hasl       ? xv + dl[i] / 4
                   : hasr       ? xv + dr[i] / 4
                                : xv;
        }
        double *t = dl;
        dl = dr;
        dr = t;
    }
}

// One step along axis `axis` of the box (X, Y, Z) at in into out (the low box, the axis
// halved and rounded up); updates the box.
template <typename T>
void low_step(const T *in, int axis, long box[3], double *out, double *dl, double *dr)
{
    const long X = box[0], Y = box[1], Z = box[2];
    if (axis == 0) {
        low_rows(in, X, Y * Z, out);
    } else if (axis == 1) {
        const long a = (Y + 1) / 2;
        for (long z = 0; z < Z; ++z)
            low_planes(in + z * X * Y, Y, X, out + z * X * a, dl, dr);
    } else {
        low_planes(in, Z, X * Y, out, dl, dr);
    }
    box[axis] = (box[axis] + 1) / 2;
}

struct Buffers {
    zem_context *ctx;
    void *block[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    explicit Buffers(zem_context *c) : ctx(c) {}
    Buffers(const Buffers &) = delete;
    Buffers &operator=(const Buffers &) = delete;
    ~Buffers()
    {
        for (void *b : block)
            if (b != nullptr)
                ctx->free_fn(ctx->user_data, b);
    }
    // bytes as a 32-bit request; false when it does not fit or the allocation fails.
    bool get(int j, uint64_t bytes)
    {
        if (bytes > UINT32_MAX)
            return false;
        block[j] = ctx->alloc_fn(ctx->user_data, static_cast<uint32_t>(bytes < 1 ? 1 : bytes));
        return block[j] != nullptr;
    }
};

}  // namespace

extern "C" {

float *zem_coarsen(zem_context *ctx, const float *values, int xs, int ys, int zs, int level)
{
    if (values == nullptr || xs <= 0 || ys <= 0 || zs <= 0) {
        record(ctx, Msg::BrickSizeRefused);
        return nullptr;
    }
    if (level < 0) {
        record(ctx, Msg::LevelOutOfRange);
        return nullptr;
    }
    const uint64_t n =
        static_cast<uint64_t>(xs) * static_cast<uint64_t>(ys) * static_cast<uint64_t>(zs);
    if (n * sizeof(float) > UINT32_MAX) {
        record(ctx, Msg::BrickTooLarge);
        return nullptr;
    }
    int X, Y, Z;
    zem_level_box(xs, ys, zs, level, &X, &Y, &Z);
    const uint64_t m =
        static_cast<uint64_t>(X) * static_cast<uint64_t>(Y) * static_cast<uint64_t>(Z);

    // Work: two boxes of doubles (the first step's low box is the largest any step
    // writes) and two scratch rows of high values (a slice of the brick at most).
    long box[3] = {xs, ys, zs};
    uint64_t first = n, row = 1;
    if (m < n) {
        const int axis = xs > 1 ? 0 : ys > 1 ? 1 : 2;
        first = n / static_cast<uint64_t>(box[axis]) * static_cast<uint64_t>((box[axis] + 1) / 2);
        row = static_cast<uint64_t>(xs) * static_cast<uint64_t>(ys);
    }
    // The output first (a caller's allocator may hand it a buffer of that size), then the
    // work; all of it released on a failure.
    if (first * sizeof(double) > UINT32_MAX) {
        record(ctx, Msg::BrickTooLarge);
        return nullptr;
    }
    Buffers buf(ctx);
    if (!buf.get(0, m * sizeof(float)) ||
        (m < n && !(buf.get(1, first * sizeof(double)) && buf.get(2, first * sizeof(double)) &&
                    buf.get(3, row * sizeof(double)) && buf.get(4, row * sizeof(double))))) {
        record(ctx, Msg::OutOfMemory);
        return nullptr;
    }
    float *out = static_cast<float *>(buf.block[0]);
    buf.block[0] = nullptr;  // handed out from here on
    if (m == n) {            // level 0, or a brick already 1x1x1
        std::memcpy(out, values, static_cast<size_t>(n) * sizeof(float));
        return out;
    }

    double *const box0 = static_cast<double *>(buf.block[1]);
    double *const box1 = static_cast<double *>(buf.block[2]);
    double *dl = static_cast<double *>(buf.block[3]), *dr = static_cast<double *>(buf.block[4]);
    double *cur = nullptr, *next = box0;
    for (int k = 0; k < level && (box[0] > 1 || box[1] > 1 || box[2] > 1); ++k)
        for (int axis = 0; axis < 3; ++axis) {
            if (box[axis] <= 1)
                continue;
            if (cur == nullptr)
                low_step(values, axis, box, next, dl, dr);
            else
                low_step(cur, axis, box, next, dl, dr);
            cur = next;
            next = cur == box0 ? box1 : box0;
        }
    for (uint64_t j = 0; j < m; ++j)
        out[j] = static_cast<float>(cur[j]);
    return out;
}

}  // extern "C"
