// The fast drivers of the inverse transform and their kernels, behind one entry
// (inverse_transform, chosen by plan_transform; see zem_transform.h). They compute every
// sample from the same operands with the same operations and roundings as the reference
// steps zem_unlift_levels, _z, _y and _x (zem_wavelet.cpp), so the results are the same
// bit for bit; only the order in which memory is visited differs. The cases:
//
//   MapOnly  a brick stored without transform (notran): the coefficients are only
//            mapped onto the value range (map_range).
//   Staged   a brick whose sizes are all above 1, when the coarser levels and the slice
//            buffers fit the work buffer (always, except for very flat bricks such as
//            2x2xN): the decoder stores the coefficients in the staged layout, the
//            coarser levels are gathered into the work buffer and rebuilt there by the
//            fused driver, and the finest level is rebuilt slice by slice from the
//            inputs each slice holds in its own slots (staged_levels), mapping as it
//            writes.
//   Fused    every other transformed brick (a size of 1, or a staged layout that does
//            not fit): coefficients in array order; each level copies the front of its
//            box to the work buffer, rebuilds the coarser levels there and the level
//            slice by slice (fused_levels), mapping with the finest x step. A level
//            whose x size is 1, or whose copy and slice buffers do not fit the scratch
//            it is given, is rebuilt by the reference steps instead (plain_levels).
//
// With GCC on x86-64 the kernels are built for the baseline and for AVX2 (ZEM_KERNEL_SET,
// see zem_internal.h); every set gives the same bits. kernel_set, at the end, is the one
// place where the set is chosen.
#include "zem_transform.h"
#include "zem_internal.h"
#include "zem_lifting.h"

#include <atomic>
#include <cstring>

using namespace zem_internal;

namespace
{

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
void plain_levels(zem_wavelet *w, float *box, int X, int Y, int Z, float *scratch, double f,
                  double v0)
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

// The kernels of the fused levels, one build per kernel set (ZEM_KERNEL_SET, see
// zem_internal.h); every set performs the same operations with the same roundings.

// Even z-step slice: n values, out = lo - (h_this + h_prev) * 0.25 (null: zero rows of `row`).
inline void kernel_even_slice_body(const float *lo, const float *h_this, const float *h_prev,
                                   long n, long row, const float *zeros, float *out)
{
    even_rows(lo, h_this, h_prev, n, row, zeros, out);
}
ZEM_KERNEL_SET(kernel_even_slice,
               (const float *lo, const float *h_this, const float *h_prev, long n, long row,
                const float *zeros, float *out),
               (lo, h_this, h_prev, n, row, zeros, out))

// Odd z-step slice: n values, out = hi + (e_prev + e_next) * 0.5.
inline void kernel_odd_slice_body(const float *hi, const float *e_prev, const float *e_next, long n,
                                  float *out)
{
    odd_row(hi, e_prev, e_next, n, out);
}
ZEM_KERNEL_SET(kernel_odd_slice,
               (const float *hi, const float *e_prev, const float *e_next, long n, float *out),
               (hi, e_prev, e_next, n, out))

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
    const float *yhigh;  // the slice's y high rows (a, hy)
    const float *xhigh;  // the x high values of the slice's first row (b per row)
    float *ys;           // scratch for the y step's output (a, Y)
    float *out;          // the slice's first output row (X per row)
    bool last;           // the slice holds the box's last row
    bool map;
    double f, v0;
};

inline void kernel_slice_yx_body(const SliceJob *j, const float *zs)
{
    zem_wavelet *w = j->w;
    const long a = j->a, b = j->b;
    const float *lo_rows = zs;
    if (j->Y > 1) {
        const float *hs = j->yhigh;
        float *ys = j->ys;
        for (long m = 0; m < j->Yh; ++m)
            even_row(zs + a * m, m < j->hy ? hs + a * m : w->zeros,
                     m > 0 ? hs + a * (m - 1) : w->zeros, a, ys + a * (2 * m));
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
            unlift_line_direct<true>(lo_rows + a * y, hi, j->X, w->row_lo, j->out + y * j->X, j->f,
                                     j->v0);
        else
            unlift_line_direct<false>(lo_rows + a * y, hi, j->X, w->row_lo, j->out + y * j->X, 0.0,
                                      0.0);
    }
}

ZEM_KERNEL_SET(kernel_slice_yx, (const SliceJob *j, const float *zs), (j, zs))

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
    fused_levels<false>(w, F, static_cast<int>(a), static_cast<int>(Yh), static_cast<int>(Zh), box,
                        front, 0.0, 0.0);

    float *zbuf[3] = {F + front, F + front + zslice, F + front + 2 * zslice};
    const float *zlow = F;                 // (a, Yh, Zh): the rebuilt coarser levels
    const float *zhigh = F + zslice * Zh;  // (a, Yh, hz)
    const float *yhigh = F + a * Yh * Z;   // (a, hy, Z)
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
        finish_slice(0, zlow);  // no z step: the y step's low rows are the coarser levels
        return;
    }
    walk_z_slices(
        Z, Zh, hz, zslice, zbuf, even_slice,
        [&](long m) -> const float * { return zhigh + zslice * m; }, finish_slice);
}

// The finest level (Map on) of a brick whose coefficients are in the staged layout (see
// StagedLayout): the coarser levels are gathered into the front of `work` and rebuilt
// there, then each slice is rebuilt from them and the inputs held in its own slots.
void staged_levels(zem_wavelet *w, float *box, const zem_internal::StagedLayout &L, double f,
                   double v0)
{
    const long a = L.a, Yh = L.Yh, hy = L.hy, Zh = L.Zh, hz = L.hz, Y = L.Y, Z = L.Z;
    const long XY = L.X * Y, zslice = a * Yh, n = XY * Z;
    float *F = w->work;
    for (long m = 0; m < Zh; ++m)
        std::memcpy(F + zslice * m, box + 2 * m * XY, sizeof(float) * static_cast<size_t>(zslice));
    fused_levels<false>(w, F, static_cast<int>(a), static_cast<int>(Yh), static_cast<int>(Zh),
                        F + L.coarse, n - L.coarse, 0.0, 0.0);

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
    job.last = true;  // every slice's last row covers its own x high values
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
        kernel_even_slice(F + zslice * m, m < hz ? zhigh(m) : nullptr,
                          m > 0 ? zhigh(m - 1) : nullptr, zslice, a, w->zeros, dst);
    };
    // Slice z's slots are written only after every input they hold was read: the z band
    // slice m in slot 2m+1 is last read by even slice m+1, formed before slice 2m+1 is
    // written.
    walk_z_slices(Z, Zh, hz, zslice, zbuf, even_slice, zhigh, finish_slice);
}

// The staged layout of a brick of sizes (xs, ys, zs); L->on says whether it fits the
// transform's work buffer (otherwise the coefficients stay in array order).
void staged_layout(int xs, int ys, int zs, zem_internal::StagedLayout *L)
{
    *L = zem_internal::StagedLayout();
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

// x*f + v0 over the n values (map_values, built as a kernel).
inline void map_range_body(float *__restrict out, long n, float f, float v0)
{
    map_values(out, n, f, v0);
}
ZEM_KERNEL_SET(map_range, (float *__restrict out, long n, float f, float v0), (out, n, f, v0))

}  // namespace

namespace zem_internal
{

void plan_transform(int xs, int ys, int zs, bool notran, const int *sizes, int nbands,
                    TransformPlan *plan)
{
    *plan = TransformPlan();
    if (notran)
        return;
    plan->driver = Driver::Fused;
    StagedLayout L;
    staged_layout(xs, ys, zs, &L);
    // The finest level's three bands (z, y, x) close the band table.
    if (L.on && nbands >= 4 && sizes[nbands - 3] == L.zband_end - L.coarse &&
        sizes[nbands - 2] == L.yband_end - L.zband_end &&
        sizes[nbands - 1] == L.X * L.Y * L.Z - L.yband_end) {
        plan->driver = Driver::Staged;
        plan->layout = L;
    }
}

void inverse_transform(const TransformPlan &plan, zem_wavelet *w, float *data, long n, float f,
                       float v0)
{
    switch (plan.driver) {
    case Driver::MapOnly:
        map_range(data, n, f, v0);
        break;
    case Driver::Staged:
        staged_levels(w, data, plan.layout, f, v0);
        break;
    case Driver::Fused:
        fused_levels<true>(w, data, w->nx, w->ny, w->nz, w->work, n, f, v0);
        break;
    }
}

namespace
{

int detect_kernel_set()
{
#if ZEM_KERNEL_SETS
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        return static_cast<int>(KernelSet::Avx2);
#endif
    return static_cast<int>(KernelSet::Baseline);
}

std::atomic<int> &chosen_set()
{
    static std::atomic<int> set{detect_kernel_set()};
    return set;
}

}  // namespace

KernelSet kernel_set()
{
    return static_cast<KernelSet>(chosen_set().load(std::memory_order_relaxed));
}

bool kernel_set_available(KernelSet set)
{
    if (set == KernelSet::Baseline)
        return true;
#if ZEM_KERNEL_SETS
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

bool force_kernel_set(KernelSet set)
{
    if (!kernel_set_available(set))
        return false;
    chosen_set().store(static_cast<int>(set), std::memory_order_relaxed);
    return true;
}

}  // namespace zem_internal
