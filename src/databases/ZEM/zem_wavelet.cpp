// Band tables and the inverse 5/3 lifting transform, in place in the brick's array.
//
// Arithmetic: every rebuilt sample is evaluated in double precision from its float
// operands and rounded to float once; missing neighbours at the borders are read as 0.0
// (from the zero row), never skipped, so that results do not depend on loop structure.
#include "zem_codec.h"
#include "zem_internal.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Halvings needed to bring s down to 1: ceil(log2 s) for s >= 1.
int halvings(int s)
{
    int k = 0;
    while (s > 1) {
        s = (s + 1) / 2;
        ++k;
    }
    return k;
}

// The even samples of a line of n >= 2 from its a low and b high values, into e[0 .. a-1]:
// e[m] = lo[m] - (hi[m] + hi[m-1]) * 0.25, a missing high value read as +0.0 (added,
// not skipped, so that the sign of a zero result is that of the full expression).
inline void unlift_even(const float *__restrict lo, const float *__restrict hi, int a, int b,
                        float *__restrict e)
{
    e[0] = static_cast<float>(static_cast<double>(lo[0]) -
                              (static_cast<double>(b > 0 ? hi[0] : 0.0f) + 0.0) * 0.25);
    for (int m = 1; m < b; ++m)
        e[m] = static_cast<float>(static_cast<double>(lo[m]) -
                                  (static_cast<double>(hi[m]) + static_cast<double>(hi[m - 1])) * 0.25);
    if (a > b && a > 1) // odd n: the last even sample has no high value of its own
        e[a - 1] = static_cast<float>(static_cast<double>(lo[a - 1]) -
                                      (0.0 + static_cast<double>(hi[a - 2])) * 0.25);
}

// x*f + v0 over n values, in double from the float operands, rounded to float once.
inline void map_values(float *__restrict v, long n, double f, double v0)
{
    for (long m = 0; m < n; ++m)
        v[m] = static_cast<float>(static_cast<double>(v[m]) * f + v0);
}

// out[2m] = e[m], out[2m+1] = o[m] for m < b.
inline void interleave(const float *__restrict e, const float *__restrict o, int b,
                       float *__restrict out)
{
    int m = 0;
#if defined(__SSE2__)
    for (; m + 4 <= b; m += 4) {
        const __m128 ev = _mm_loadu_ps(e + m);
        const __m128 ov = _mm_loadu_ps(o + m);
        _mm_storeu_ps(out + 2 * m, _mm_unpacklo_ps(ev, ov));
        _mm_storeu_ps(out + 2 * m + 4, _mm_unpackhi_ps(ev, ov));
    }
#endif
    for (; m < b; ++m) {
        out[2 * m] = e[m];
        out[2 * m + 1] = o[m];
    }
}

// One line of n >= 2 samples from its a low values lo[] and b high values hi[] into
// out[0 .. n-1]; e is scratch for the a even samples and o for the b odd ones (o may be
// hi itself; nothing else may overlap). The interior runs without branches; the first
// and last samples are done apart. With Map, every sample is then mapped to x*f + v0
// (the decoder's last step, done here while the row is in cache).
template <bool Map>
inline void unlift_line(const float *__restrict lo, const float *hi, int n,
                        float *__restrict e, float *o, float *__restrict out, double f, double v0)
{
    const int a = (n + 1) / 2;
    const int b = n / 2;
    unlift_even(lo, hi, a, b, e);
    // Odd samples whose right neighbour exists: m + 1 < a.
    const int inner = (a > b) ? b : b - 1;
    for (int m = 0; m < inner; ++m)
        o[m] = static_cast<float>(static_cast<double>(hi[m]) +
                                  (static_cast<double>(e[m]) + static_cast<double>(e[m + 1])) * 0.5);
    if (a == b) { // even n: the last odd sample takes its left neighbour twice
        const int m = b - 1;
        o[m] = static_cast<float>(static_cast<double>(hi[m]) +
                                  (static_cast<double>(e[m]) + static_cast<double>(e[m])) * 0.5);
    }
    if (Map) {
        map_values(e, a, f, v0);
        map_values(o, b, f, v0);
    }
    interleave(e, o, b, out);
    if (a > b)
        out[2 * (a - 1)] = e[a - 1];
}

// The same line as unlift_line, with the odd samples formed, mapped (with Map) and
// stored interleaved in one pass after the even ones: out[2m] = E[m], out[2m+1] = O[m].
// Nothing may overlap (the caller copies high values that out would cover aside); e holds
// a + 1 floats.
template <bool Map>
inline void unlift_line_direct(const float *__restrict lo, const float *__restrict hi, int n,
                               float *__restrict e, float *__restrict out, double f, double v0)
{
    const int a = (n + 1) / 2;
    const int b = n / 2;
    unlift_even(lo, hi, a, b, e);
    auto put = [&](float v) {
        return Map ? static_cast<float>(static_cast<double>(v) * f + v0) : v;
    };
    // Even n: the last odd sample takes its left neighbour twice; e[a] (e holds a + 1
    // floats) repeats it, so that one loop without a remainder covers every odd sample.
    if (a == b)
        e[a] = e[a - 1];
    for (int m = 0; m < b; ++m) {
        const float o = static_cast<float>(static_cast<double>(hi[m]) +
                                           (static_cast<double>(e[m]) + static_cast<double>(e[m + 1])) * 0.5);
        out[2 * m] = put(e[m]);
        out[2 * m + 1] = put(o);
    }
    if (a > b)
        out[2 * (a - 1)] = put(e[a - 1]);
}

// The x step (see zem_unlift_x), optionally mapping every sample it writes.
template <bool Map>
void unlift_x_rows(zem_wavelet *w, float *data, int X, int Y, int Z, double f, double v0)
{
    const long a = (X + 1) / 2;
    const long b = X / 2;
    const long rows = static_cast<long>(Y) * Z;
    std::memcpy(w->work, data, sizeof(float) * static_cast<size_t>(a * rows));
    // Row r is written to [r*X, r*X + X) and its high values lie at a*rows + r*b: they
    // overlap only for the last row, whose high values are copied aside first. The low
    // values come from the copy in work; row_lo holds the even samples and row_hi the
    // odd ones (for the last row, formed in place of its copied high values).
    for (long r = 0; r < rows; ++r) {
        const float *hi = data + a * rows + r * b;
        if (r == rows - 1) {
            std::memcpy(w->row_hi, hi, sizeof(float) * static_cast<size_t>(b));
            hi = w->row_hi;
        }
        unlift_line<Map>(w->work + r * a, hi, X, w->row_lo, w->row_hi, data + r * X, f, v0);
    }
}

// One rebuilt even row of the y or z step: out = lo - (h_this + h_prev) * 0.25.
inline void even_row(const float *__restrict lo, const float *__restrict h_this,
                     const float *__restrict h_prev, long n, float *__restrict out)
{
    for (long x = 0; x < n; ++x)
        out[x] = static_cast<float>(static_cast<double>(lo[x]) -
                                    (static_cast<double>(h_this[x]) + static_cast<double>(h_prev[x])) * 0.25);
}

// One rebuilt odd row: out = hi + (e_prev + e_next) * 0.5 (e_next may be e_prev).
inline void odd_row(const float *__restrict hi, const float *e_prev, const float *e_next, long n,
                    float *__restrict out)
{
    for (long x = 0; x < n; ++x)
        out[x] = static_cast<float>(static_cast<double>(hi[x]) +
                                    (static_cast<double>(e_prev[x]) + static_cast<double>(e_next[x])) * 0.5);
}

// One level of the transform on the box (X, Y, Z) in `box`, fused: the z, y and x steps
// of the level run slice by slice, each slice passing from step to step in small buffers
// while it is in cache, instead of one pass over the box per step. Every sample is
// computed from the same operands with the same operations as by zem_unlift_z, _y and _x,
// so the results are the same bit for bit.
//
// `scratch` holds `cap` floats apart from the box. The front of the box (the low part of
// its x step, a*Y*Z floats: the coarser levels and the z and y high bands) is copied
// there first; the coarser levels are then rebuilt in that copy, with the (now free)
// front of the box as their scratch; then each slice is rebuilt from the copy and the x
// high band, which stays in the box (rebuilding row r overwrites no high value of a
// later row). With Map every sample is mapped to x*f + v0 as it is written.
template <bool Map>
void fused_levels(zem_wavelet *w, float *box, int X, int Y, int Z, float *scratch, long cap,
                  double f, double v0);

// The reference order of steps for a level, with `scratch` (at least the box) as work.
template <bool Map>
void plain_levels(zem_wavelet *w, float *box, int X, int Y, int Z, float *scratch, double f, double v0)
{
    zem_wavelet view = *w;
    view.work = scratch;
    if (X <= 1) {
        zem_unlift_levels(&view, box, X, Y, Z);
        if (Map)
            map_values(box, static_cast<long>(X) * Y * Z, f, v0);
        return;
    }
    const int Xh = (X + 1) / 2;
    const int Yh = Y > 1 ? (Y + 1) / 2 : Y;
    const int Zh = Z > 1 ? (Z + 1) / 2 : Z;
    zem_unlift_levels(&view, box, Xh, Yh, Zh);
    if (Z > 1)
        zem_unlift_z(&view, box, Xh, Yh, Z);
    if (Y > 1)
        zem_unlift_y(&view, box, Xh, Y, Z);
    unlift_x_rows<Map>(&view, box, X, Y, Z, f, v0);
}

// Even rows (or slices) of n values: out = lo - (h_this + h_prev) * 0.25, a missing high
// row (null) read from the zero row, `row` values at a time.
inline void even_rows(const float *lo, const float *h_this, const float *h_prev, long n, long row,
                      const float *zeros, float *out)
{
    if (h_this != nullptr && h_prev != nullptr) {
        even_row(lo, h_this, h_prev, n, out);
        return;
    }
    for (long s = 0; s < n; s += row)
        even_row(lo + s, h_this ? h_this + s : zeros, h_prev ? h_prev + s : zeros, row, out + s);
}

// The kernels of the fused levels. With GCC on x86-64 each is built twice, for the
// baseline (SSE2) and for AVX2, and the loader picks the one the processor runs (the
// helpers are inlined into both, so their loops are vectorised 4 doubles wide in the
// AVX2 clone). The operations are the same in both: no fused multiply-add is formed
// (-ffp-contract=off), and the roundings are the same, so both give the same bits.
// (ZEM_KERNEL: see zem_internal.h.)

// Even z-step slice: n values, out = lo - (h_this + h_prev) * 0.25 (null: zero rows of `row`).
ZEM_KERNEL void kernel_even_slice(const float *lo, const float *h_this, const float *h_prev, long n,
                                  long row, const float *zeros, float *out)
{
    even_rows(lo, h_this, h_prev, n, row, zeros, out);
}

// Odd z-step slice: n values, out = hi + (e_prev + e_next) * 0.5.
ZEM_KERNEL void kernel_odd_slice(const float *hi, const float *e_prev, const float *e_next, long n,
                                 float *out)
{
    odd_row(hi, e_prev, e_next, n, out);
}

// The z step of one level, slice by slice in output order: even slice 2m, then odd
// slice 2m+1, which needs even slice 2m+2. even(m, dst) forms even slice 2m into dst,
// zhigh(m) is the z high slice m, finish(z, slice) takes slice z once it is formed.
// The three slice buffers rotate, so each slice is formed exactly once.
template <class Even, class High, class Finish>
inline void walk_z_slices(long Z, long Zh, long hz, long zslice, float *const zbuf[3], Even even,
                          High zhigh, Finish finish)
{
    float *ecur = zbuf[0], *enext = zbuf[1], *odd = zbuf[2];
    even(0, ecur);
    for (long m = 0; m < Zh; ++m) {
        finish(2 * m, ecur);
        if (m < hz) {
            const bool has_next = 2 * m + 2 < Z;
            if (has_next)
                even(m + 1, enext);
            kernel_odd_slice(zhigh(m), ecur, has_next ? enext : ecur, zslice, odd);
            finish(2 * m + 1, odd);
        }
        float *t = ecur;
        ecur = enext;
        enext = t;
    }
}

// The y and x steps of one slice of a level.
struct SliceJob {
    zem_wavelet *w;
    int X, Y;
    long a, b, Yh, hy;
    const float *yhigh; // the slice's y high rows (a, hy)
    const float *xhigh; // the x high values of the slice's first row (b per row)
    float *ys;          // scratch for the y step's output (a, Y)
    float *out;         // the slice's first output row (X per row)
    bool last;          // the slice holds the box's last row
    bool map;
    double f, v0;
};

ZEM_KERNEL void kernel_slice_yx(const SliceJob *j, const float *zs)
{
    zem_wavelet *w = j->w;
    const long a = j->a, b = j->b;
    const float *lo_rows = zs;
    if (j->Y > 1) {
        const float *hs = j->yhigh;
        float *ys = j->ys;
        for (long m = 0; m < j->Yh; ++m)
            even_row(zs + a * m, m < j->hy ? hs + a * m : w->zeros, m > 0 ? hs + a * (m - 1) : w->zeros, a,
                     ys + a * (2 * m));
        for (long m = 0; m < j->hy; ++m) {
            const long r = 2 * m + 1;
            const float *e_prev = ys + a * (r - 1);
            const float *e_next = (r + 1 < j->Y) ? ys + a * (r + 1) : e_prev;
            odd_row(hs + a * m, e_prev, e_next, a, ys + a * r);
        }
        lo_rows = ys;
    }
    for (long y = 0; y < j->Y; ++y) {
        const float *hi = j->xhigh + y * b;
        if (j->last && y == j->Y - 1) {
            std::memcpy(w->row_hi, hi, sizeof(float) * static_cast<size_t>(b));
            hi = w->row_hi;
        }
        if (j->map)
            unlift_line_direct<true>(lo_rows + a * y, hi, j->X, w->row_lo, j->out + y * j->X, j->f, j->v0);
        else
            unlift_line_direct<false>(lo_rows + a * y, hi, j->X, w->row_lo, j->out + y * j->X, 0.0, 0.0);
    }
}

template <bool Map>
void fused_levels(zem_wavelet *w, float *box, int X, int Y, int Z, float *scratch, long cap,
                  double f, double v0)
{
    if (X <= 1 && Y <= 1 && Z <= 1) {
        if (Map)
            map_values(box, 1, f, v0);
        return;
    }
    const long a = (X + 1) / 2, b = X / 2;
    const long Yh = Y > 1 ? (Y + 1) / 2 : Y, hy = Y > 1 ? Y / 2 : 0;
    const long Zh = Z > 1 ? (Z + 1) / 2 : Z, hz = Z > 1 ? Z / 2 : 0;
    const long front = a * Y * Z;
    const long zslice = a * Yh, yslice = a * Y;
    // The copy of the front, three z-step slices (two even, one odd) and one y-step slice.
    if (X <= 1 || front + 3 * zslice + yslice > cap) {
        plain_levels<Map>(w, box, X, Y, Z, scratch, f, v0);
        return;
    }
    float *F = scratch;
    std::memcpy(F, box, sizeof(float) * static_cast<size_t>(front));
    // Coarser levels, in place in the copy, with the front of the box as their scratch.
    fused_levels<false>(w, F, static_cast<int>(a), static_cast<int>(Yh), static_cast<int>(Zh), box, front,
                        0.0, 0.0);

    float *zbuf[3] = {F + front, F + front + zslice, F + front + 2 * zslice};
    const float *zlow = F;                // (a, Yh, Zh): the rebuilt coarser levels
    const float *zhigh = F + zslice * Zh; // (a, Yh, hz)
    const float *yhigh = F + a * Yh * Z;  // (a, hy, Z)
    SliceJob job;
    job.w = w;
    job.X = X;
    job.Y = Y;
    job.a = a;
    job.b = b;
    job.Yh = Yh;
    job.hy = hy;
    job.ys = F + front + 3 * zslice;
    job.map = Map;
    job.f = f;
    job.v0 = v0;
    auto finish_slice = [&](long z, const float *zs) {
        job.yhigh = yhigh + a * hy * z;
        job.xhigh = box + front + b * Y * z;
        job.out = box + static_cast<long>(X) * Y * z;
        job.last = z == Z - 1;
        kernel_slice_yx(&job, zs);
    };
    auto even_slice = [&](long m, float *dst) {
        kernel_even_slice(zlow + zslice * m, m < hz ? zhigh + zslice * m : nullptr,
                          m > 0 ? zhigh + zslice * (m - 1) : nullptr, zslice, a, w->zeros, dst);
    };

    if (Z <= 1) {
        finish_slice(0, zlow); // no z step: the y step's low rows are the coarser levels
        return;
    }
    walk_z_slices(Z, Zh, hz, zslice, zbuf, even_slice,
                  [&](long m) -> const float * { return zhigh + zslice * m; }, finish_slice);
}

// The finest level (Map on) of a brick whose coefficients are in the staged layout (see
// StagedLayout): the coarser levels are gathered into the front of `work` and rebuilt
// there, then each slice is rebuilt from them and the inputs held in its own slots.
void staged_levels(zem_wavelet *w, float *box, const zem_internal::StagedLayout &L, double f, double v0)
{
    const long a = L.a, Yh = L.Yh, hy = L.hy, Zh = L.Zh, hz = L.hz, Y = L.Y, Z = L.Z;
    const long XY = L.X * Y, zslice = a * Yh, n = XY * Z;
    float *F = w->work;
    for (long m = 0; m < Zh; ++m)
        std::memcpy(F + zslice * m, box + 2 * m * XY, sizeof(float) * static_cast<size_t>(zslice));
    fused_levels<false>(w, F, static_cast<int>(a), static_cast<int>(Yh), static_cast<int>(Zh), F + L.coarse,
                        n - L.coarse, 0.0, 0.0);

    float *zbuf[3] = {F + L.coarse, F + L.coarse + zslice, F + L.coarse + 2 * zslice};
    SliceJob job;
    job.w = w;
    job.X = static_cast<int>(L.X);
    job.Y = static_cast<int>(Y);
    job.a = a;
    job.b = L.b;
    job.Yh = Yh;
    job.hy = hy;
    job.ys = F + L.coarse + 3 * zslice;
    job.last = true; // every slice's last row covers its own x high values
    job.map = true;
    job.f = f;
    job.v0 = v0;
    auto zhigh = [&](long m) -> const float * { return box + (2 * m + 1) * XY; };
    auto finish_slice = [&](long z, const float *zs) {
        job.yhigh = box + z * XY + zslice;
        job.xhigh = box + z * XY + a * Y;
        job.out = box + z * XY;
        kernel_slice_yx(&job, zs);
    };
    auto even_slice = [&](long m, float *dst) {
        kernel_even_slice(F + zslice * m, m < hz ? zhigh(m) : nullptr, m > 0 ? zhigh(m - 1) : nullptr, zslice, a,
                          w->zeros, dst);
    };
    // Slice z's slots are written only after every input they hold was read: the z band
    // slice m in slot 2m+1 is last read by even slice m+1, formed before slice 2m+1 is
    // written.
    walk_z_slices(Z, Zh, hz, zslice, zbuf, even_slice, zhigh, finish_slice);
}

} // namespace

namespace zem_internal {

void staged_layout(int xs, int ys, int zs, StagedLayout *L)
{
    *L = StagedLayout();
    if (xs <= 1 || ys <= 1 || zs <= 1)
        return;
    L->X = xs;
    L->Y = ys;
    L->Z = zs;
    L->a = (xs + 1) / 2;
    L->b = xs / 2;
    L->Yh = (ys + 1) / 2;
    L->hy = ys / 2;
    L->Zh = (zs + 1) / 2;
    L->hz = zs / 2;
    L->coarse = L->a * L->Yh * L->Zh;
    L->zband_end = L->coarse + L->a * L->Yh * L->hz;
    L->yband_end = L->zband_end + L->a * L->hy * L->Z;
    const long n = L->X * L->Y * L->Z;
    // work holds the coarser levels (with their own scratch behind them, at least as
    // large) and then three z-step slices and one y-step slice.
    L->on = L->coarse + 3 * L->a * L->Yh + L->a * L->Y <= n && 2 * L->coarse <= n;
}

void wavelet_inverse_staged(zem_wavelet *w, float *data, const StagedLayout &L, float f, float v0)
{
    staged_levels(w, data, L, f, v0);
}

int band_count(int xs, int ys, int zs)
{
    return 1 + halvings(xs) + halvings(ys) + halvings(zs);
}

// zem_wavelet_inverse followed by x*f + v0 (double, rounded once) over every sample;
// the mapping rides along with the finest x step when there is one.
void wavelet_inverse_mapped(zem_wavelet *w, float *data, float f, float v0)
{
    const long n = static_cast<long>(w->nx) * w->ny * w->nz;
    fused_levels<true>(w, data, w->nx, w->ny, w->nz, w->work, n, f, v0);
}

} // namespace zem_internal

extern "C" {

int zem_level_sizes(int xs, int ys, int zs, int *sizes, int *count)
{
    *count = 0;
    if (xs <= 0 || ys <= 0 || zs <= 0)
        return -1;
    if (zem_internal::band_count(xs, ys, zs) > ZEM_MAX_BANDS)
        return -1;
    if (static_cast<int64_t>(xs) * ys * zs > INT32_MAX)
        return -1;
    int list[ZEM_MAX_BANDS];
    int len = 0;
    int64_t X = xs, Y = ys, Z = zs;
    int64_t D = X * Y * Z;
    for (;;) {
        if (X > 1) {
            X = (X + 1) / 2;
            list[len++] = static_cast<int>(D - X * Y * Z);
            D = X * Y * Z;
        } else if (Y <= 1 && Z <= 1) {
            break;
        }
        if (Y > 1) {
            Y = (Y + 1) / 2;
            list[len++] = static_cast<int>(D - X * Y * Z);
            D = X * Y * Z;
        }
        if (Z > 1) {
            Z = (Z + 1) / 2;
            list[len++] = static_cast<int>(D - X * Y * Z);
            D = X * Y * Z;
        }
    }
    sizes[0] = 1;
    for (int k = 0; k < len; ++k)
        sizes[1 + k] = list[len - 1 - k];
    *count = len + 1;
    return 0;
}

zem_wavelet *zem_wavelet_create(int nx, int ny, int nz, zem_alloc_fn alloc_fn,
                                zem_free_fn free_fn, void *user_data)
{
    if (alloc_fn == nullptr || free_fn == nullptr) {
        alloc_fn = zem_default_alloc;
        free_fn = zem_default_free;
    }
    if (nx <= 0 || ny <= 0 || nz <= 0)
        return nullptr;
    const uint64_t n = static_cast<uint64_t>(nx) * static_cast<uint64_t>(ny) * static_cast<uint64_t>(nz);
    if (n * sizeof(float) > UINT32_MAX)
        return nullptr;
    zem_wavelet *w = static_cast<zem_wavelet *>(
        alloc_fn(user_data, static_cast<uint32_t>(sizeof(zem_wavelet))));
    if (w == nullptr)
        return nullptr;
    w->alloc_fn = alloc_fn;
    w->free_fn = free_fn;
    w->user_data = user_data;
    w->nx = nx;
    w->ny = ny;
    w->nz = nz;
    w->work = nullptr;
    w->zeros = nullptr;
    w->row_lo = nullptr;
    w->row_hi = nullptr;
    const uint32_t row = static_cast<uint32_t>(nx) * sizeof(float);
    w->work = static_cast<float *>(alloc_fn(user_data, static_cast<uint32_t>(n * sizeof(float))));
    if (w->work != nullptr)
        w->zeros = static_cast<float *>(
            alloc_fn(user_data, static_cast<uint32_t>((static_cast<uint64_t>(nx) + 40) * sizeof(float))));
    if (w->zeros != nullptr)
        w->row_lo = static_cast<float *>(alloc_fn(user_data, row));
    if (w->row_lo != nullptr)
        w->row_hi = static_cast<float *>(alloc_fn(user_data, row));
    if (w->row_hi == nullptr) {
        zem_wavelet_free(w);
        return nullptr;
    }
    for (int k = 0; k < nx + 40; ++k)
        w->zeros[k] = 0.0f;
    return w;
}

void zem_wavelet_free(zem_wavelet *w)
{
    if (w == nullptr)
        return;
    if (w->row_hi != nullptr)
        w->free_fn(w->user_data, w->row_hi);
    if (w->row_lo != nullptr)
        w->free_fn(w->user_data, w->row_lo);
    if (w->zeros != nullptr)
        w->free_fn(w->user_data, w->zeros);
    if (w->work != nullptr)
        w->free_fn(w->user_data, w->work);
    w->free_fn(w->user_data, w);
}

void zem_wavelet_inverse(zem_wavelet *w, float *data)
{
    zem_unlift_levels(w, data, w->nx, w->ny, w->nz);
}

void zem_unlift_levels(zem_wavelet *w, float *data, int X, int Y, int Z)
{
    if (X <= 1 && Y <= 1 && Z <= 1)
        return;
    const int Xh = X > 1 ? (X + 1) / 2 : X;
    const int Yh = Y > 1 ? (Y + 1) / 2 : Y;
    const int Zh = Z > 1 ? (Z + 1) / 2 : Z;
    zem_unlift_levels(w, data, Xh, Yh, Zh);
    if (Z > 1)
        zem_unlift_z(w, data, Xh, Yh, Z);
    if (Y > 1)
        zem_unlift_y(w, data, Xh, Y, Z);
    if (X > 1)
        zem_unlift_x(w, data, X, Y, Z);
}

void zem_unlift_x(zem_wavelet *w, float *data, int X, int Y, int Z)
{
    unlift_x_rows<false>(w, data, X, Y, Z, 0.0, 0.0);
}

void zem_unlift_y(zem_wavelet *w, float *data, int X, int Y, int Z)
{
    const long c = (Y + 1) / 2;
    const long h = Y / 2;
    const long x_n = X;
    const long box = x_n * Y * Z;
    std::memcpy(w->work, data, sizeof(float) * static_cast<size_t>(box));
    const float *low = w->work;
    const float *high = w->work + x_n * c * Z;
    // Each slice z reads and writes only its own rows: its even rows, then its odd rows,
    // one slice after the other while the slice is in cache.
    for (long z = 0; z < Z; ++z) {
        for (long m = 0; m < c; ++m) {
            const float *h_this = (m < h) ? high + x_n * (m + h * z) : w->zeros;
            const float *h_prev = (m > 0) ? high + x_n * (m - 1 + h * z) : w->zeros;
            even_row(low + x_n * (m + c * z), h_this, h_prev, x_n, data + x_n * (2 * m + Y * z));
        }
        for (long m = 0; m < h; ++m) {
            const long j = 2 * m + 1;
            const float *e_prev = data + x_n * (j - 1 + Y * z);
            const float *e_next = (j + 1 < Y) ? data + x_n * (j + 1 + Y * z) : e_prev;
            odd_row(high + x_n * (m + h * z), e_prev, e_next, x_n, data + x_n * (j + Y * z));
        }
    }
}

void zem_unlift_z(zem_wavelet *w, float *data, int X, int Y, int Z)
{
    const long c = (Z + 1) / 2;
    const long h = Z / 2;
    const long x_n = X;
    const long slice = x_n * Y;
    std::memcpy(w->work, data, sizeof(float) * static_cast<size_t>(slice * Z));
    const float *low = w->work;
    const float *high = w->work + slice * c;
    // Odd slice m needs the rebuilt even slices m and m+1 only: it is rebuilt right after
    // even slice m+1, while both are in cache.
    auto odd_slice = [&](long m) {
        const long k = 2 * m + 1;
        for (long y = 0; y < Y; ++y) {
            const float *e_prev = data + slice * (k - 1) + x_n * y;
            const float *e_next = (k + 1 < Z) ? data + slice * (k + 1) + x_n * y : e_prev;
            odd_row(high + slice * m + x_n * y, e_prev, e_next, x_n, data + slice * k + x_n * y);
        }
    };
    for (long m = 0; m < c; ++m) {
        for (long y = 0; y < Y; ++y) {
            const float *h_this = (m < h) ? high + slice * m + x_n * y : w->zeros;
            const float *h_prev = (m > 0) ? high + slice * (m - 1) + x_n * y : w->zeros;
            even_row(low + slice * m + x_n * y, h_this, h_prev, x_n, data + slice * (2 * m) + x_n * y);
        }
        if (m > 0 && m - 1 < h)
            odd_slice(m - 1);
    }
    if (h == c) // even Z: the last odd slice has no even slice after it
        odd_slice(h - 1);
}

} // extern "C"
