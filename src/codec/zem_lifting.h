// The lifting arithmetic shared by the reference steps of the inverse transform
// (zem_wavelet.cpp) and its fast drivers (zem_transform.cpp): one line, one row, the x
// step over a box. Every rebuilt sample is evaluated in double precision from its float
// operands and rounded to float once; missing neighbours at the borders are read as 0.0
// (from the zero row), never skipped, so that results do not depend on loop structure.
#ifndef ZEM_LIFTING_H
#define ZEM_LIFTING_H

#include "zem_codec.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zem_internal
{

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
                                  (static_cast<double>(hi[m]) + static_cast<double>(hi[m - 1])) *
                                      0.25);
    if (a > b && a > 1)  // odd n: the last even sample has no high value of its own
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
inline void unlift_line(const float *__restrict lo, const float *hi, int n, float *__restrict e,
                        float *o, float *__restrict out, double f, double v0)
{
    const int a = (n + 1) / 2;
    const int b = n / 2;
    unlift_even(lo, hi, a, b, e);
    // Odd samples whose right neighbour exists: m + 1 < a.
    const int inner = (a > b) ? b : b - 1;
    for (int m = 0; m < inner; ++m)
        o[m] =
            static_cast<float>(static_cast<double>(hi[m]) +
                               (static_cast<double>(e[m]) + static_cast<double>(e[m + 1])) * 0.5);
    if (a == b) {  // even n: the last odd sample takes its left neighbour twice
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
        const float o =
            static_cast<float>(static_cast<double>(hi[m]) +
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
        out[x] = static_cast<float>(
            static_cast<double>(lo[x]) -
            (static_cast<double>(h_this[x]) + static_cast<double>(h_prev[x])) * 0.25);
}

// One rebuilt odd row: out = hi + (e_prev + e_next) * 0.5 (e_next may be e_prev).
inline void odd_row(const float *__restrict hi, const float *e_prev, const float *e_next, long n,
                    float *__restrict out)
{
    for (long x = 0; x < n; ++x)
        out[x] = static_cast<float>(
            static_cast<double>(hi[x]) +
            (static_cast<double>(e_prev[x]) + static_cast<double>(e_next[x])) * 0.5);
}

}  // namespace zem_internal

#endif
