// The inverse transform's one dispatch point, as the decoder sees it: plan_transform
// picks the driver for a brick (and with it where the dequantised coefficients are
// stored), inverse_transform runs it and maps the result onto the value range. The
// drivers and their kernels are in zem_transform.cpp, whose head lists them.
#ifndef ZEM_TRANSFORM_H
#define ZEM_TRANSFORM_H

#include "zem_codec.h"

namespace zem_internal
{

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

enum class Driver {
    MapOnly,  // a brick stored without transform: the mapping alone
    Fused,    // coefficients in array order, levels rebuilt by the fused driver
    Staged,   // coefficients in the staged layout, finest level rebuilt from it
};

struct TransformPlan {
    Driver driver = Driver::MapOnly;
    StagedLayout layout;  // on exactly when driver is Staged
};

// The plan for a brick of positive sizes whose band table is sizes[0 .. nbands-1].
void plan_transform(int xs, int ys, int zs, bool notran, const int *sizes, int nbands,
                    TransformPlan *plan);

// Where the coefficient of stream index k is stored in the output.
inline long coefficient_slot(const TransformPlan &plan, long k)
{
    long run_end;
    return plan.driver == Driver::Staged ? staged_dest(plan.layout, k, &run_end) : k;
}

// Rebuilds the n samples of data from the coefficients stored as the plan says, then
// maps each to x*f + v0 (double from the float operands, rounded once). w is the
// brick's transform object (unused, and may be null, for MapOnly).
void inverse_transform(const TransformPlan &plan, zem_wavelet *w, float *data, long n, float f,
                       float v0);

}  // namespace zem_internal

#endif
