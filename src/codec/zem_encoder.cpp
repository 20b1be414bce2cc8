// The ZEM brick encoder. Forward lifting, band quantisation with outliers, the stated
// error bound, the brick and container layouts.
#include "zem_encoder.h"

#include <zlib.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace zemwriter
{
namespace
{

constexpr int kMaxBands = 40;
constexpr int kMaxOutliers = 255;
constexpr int kOutlierShare = 16;    // a band gives at most 1/16 of it to outliers
constexpr double kDominance = 0.25;  // and only to cut its remaining maximum by 4
constexpr int kPreamble = 38;        // "zem", version, 34-byte record
constexpr int kRecord = 34;
constexpr double kMaxCoef = 1e15;                 // |x| limit on normalised samples
constexpr double kU = 1.0 / 16777216.0;           // 2^-24: float rounding
constexpr double kUd = 1.0 / 1125899906842624.0;  // 2^-50: double margin
constexpr double kTiny = 1.5e-45;                 // float subnormal spacing

[[noreturn]] void Refuse(const std::string &why) { throw WriterError("zem writer: " + why); }

// ---- Big-endian and little-endian fields --------------------------------------------

void Put32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
void Put16(unsigned char *p, int v)
{
    const uint16_t u = static_cast<uint16_t>(v);
    p[0] = static_cast<unsigned char>(u >> 8);
    p[1] = static_cast<unsigned char>(u);
}
void PutF(unsigned char *p, float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    Put32(p, u);
}
int32_t Get32(const unsigned char *p)
{
    const uint32_t u =
        (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
    int32_t v;
    std::memcpy(&v, &u, 4);
    return v;
}

// ---- Band table (the decoder's order) ------------------------------------------------

// Approximation first, then detail bands coarsest to finest; within a level z, y, x.
// Returns false when the brick needs more than kMaxBands bands.
bool LevelSizes(int xs, int ys, int zs, std::vector<int64_t> &sizes)
{
    int64_t X = xs, Y = ys, Z = zs, D = X * Y * Z;
    std::vector<int64_t> fine;  // finest first
    for (;;) {
        if (X > 1) {
            X = (X + 1) / 2;
            fine.push_back(D - X * Y * Z);
            D = X * Y * Z;
        } else if (Y <= 1 && Z <= 1)
            break;
        if (Y > 1) {
            Y = (Y + 1) / 2;
            fine.push_back(D - X * Y * Z);
            D = X * Y * Z;
        }
        if (Z > 1) {
            Z = (Z + 1) / 2;
            fine.push_back(D - X * Y * Z);
            D = X * Y * Z;
        }
    }
    if (fine.size() + 1 > static_cast<size_t>(kMaxBands))
        return false;
    sizes.assign(1, 1);
    sizes.insert(sizes.end(), fine.rbegin(), fine.rend());
    return true;
}

// ---- Forward lifting -----------------------------------------------------------------

// One axis of one level on the compact box (X, Y, Z) at the front of data. The lines run
// along the axis with stride `step`; `count` lines, line l starting at base(l). The low
// values go to a compact box with the axis halved (rounded up) at the front, the high
// values to the box with the axis halved (rounded down) right after it.
struct Box {
    int64_t X, Y, Z;
};

// Index of (x, y, z) in a compact box.
inline int64_t At(const Box &b, int64_t x, int64_t y, int64_t z) { return x + b.X * (y + b.Y * z); }

// Line geometry of axis `axis` (0 x, 1 y, 2 z) in box b: for line number l (the other
// two coordinates), where sample j of the line sits in the full box, in the low box and
// in the high box (offset included).
struct AxisGeometry {
    Box full, low, high;
    int64_t highOffset, n, lines;
    int axis;

    AxisGeometry(const Box &b, int ax) : full(b), low(b), high(b), axis(ax)
    {
        n = ax == 0 ? b.X : ax == 1 ? b.Y : b.Z;
        const int64_t a = (n + 1) / 2, h = n / 2;
        if (ax == 0) {
            low.X = a;
            high.X = h;
        }
        if (ax == 1) {
            low.Y = a;
            high.Y = h;
        }
        if (ax == 2) {
            low.Z = a;
            high.Z = h;
        }
        highOffset = low.X * low.Y * low.Z;
        lines = b.X * b.Y * b.Z / n;
    }
    // The two other coordinates of line l, and the index of sample j in box bx.
    int64_t Index(const Box &bx, int64_t l, int64_t j) const
    {
        if (axis == 0)
            return At(bx, j, l % full.Y, l / full.Y);
        if (axis == 1)
            return At(bx, l % full.X, j, l / full.X);
        return At(bx, l % full.X, l / full.X, j);
    }
};

// d[m] = x[2m+1] - (x[2m] + x[2m+2]) / 2 (x[2m+2] as x[2m] past the end),
// s[m] = x[2m] + (d[m-1] + d[m]) / 4 (d outside 0..b-1 as 0).
void LiftLine(const double *x, int64_t n, double *s, double *d)
{
    const int64_t a = (n + 1) / 2, b = n / 2;
    for (int64_t m = 0; m < b; ++m) {
        const double right = (2 * m + 2 < n) ? x[2 * m + 2] : x[2 * m];
        d[m] = x[2 * m + 1] - (x[2 * m] + right) / 2;
    }
    for (int64_t m = 0; m < a; ++m) {
        const double dl = (m >= 1) ? d[m - 1] : 0.0;
        const double dr = (m < b) ? d[m] : 0.0;
        s[m] = x[2 * m] + (dl + dr) / 4;
    }
}

void ForwardAxis(std::vector<double> &data, const Box &box, int axis, std::vector<double> &tmp,
                 double &maxMagnitude)
{
    const AxisGeometry g(box, axis);
    const int64_t n = g.n, a = (n + 1) / 2, b = n / 2;
    std::vector<double> line(n), s(a), d(b);
    const int64_t total = box.X * box.Y * box.Z;
    tmp.assign(data.begin(), data.begin() + total);
    for (int64_t l = 0; l < g.lines; ++l) {
        for (int64_t j = 0; j < n; ++j)
            line[j] = tmp[g.Index(g.full, l, j)];
        LiftLine(line.data(), n, s.data(), d.data());
        for (int64_t m = 0; m < a; ++m) {
            data[g.Index(g.low, l, m)] = s[m];
            maxMagnitude = std::max(maxMagnitude, std::fabs(s[m]));
        }
        for (int64_t m = 0; m < b; ++m) {
            data[g.highOffset + g.Index(g.high, l, m)] = d[m];
            maxMagnitude = std::max(maxMagnitude, std::fabs(d[m]));
        }
    }
}

// Level by level on the low box: per level x, then y, then z (axes of size > 1).
void ForwardTransform(std::vector<double> &data, int xs, int ys, int zs, double &maxMag)
{
    std::vector<double> tmp;
    Box b{xs, ys, zs};
    while (b.X > 1 || b.Y > 1 || b.Z > 1) {
        if (b.X > 1) {
            ForwardAxis(data, b, 0, tmp, maxMag);
            b.X = (b.X + 1) / 2;
        }
        if (b.Y > 1) {
            ForwardAxis(data, b, 1, tmp, maxMag);
            b.Y = (b.Y + 1) / 2;
        }
        if (b.Z > 1) {
            ForwardAxis(data, b, 2, tmp, maxMag);
            b.Z = (b.Z + 1) / 2;
        }
    }
}

// ---- Error propagation through the inverse -------------------------------------------

// The inverse of one axis on box (the decoder's unlift step), carrying for every element
// its value y (the exact inverse of the dequantised coefficients, in double) and a bound
// e on |decoded float - exact sample|. Each produced value adds the float rounding of
// the step (2^-24 of its magnitude, decoded magnitude bounded by |y| + e) and a margin
// for the double evaluation (2^-50 of its operands).
void UnliftAxisBound(std::vector<double> &y, std::vector<double> &e, const Box &box, int axis,
                     std::vector<double> &ty, std::vector<double> &te)
{
    const AxisGeometry g(box, axis);
    const int64_t n = g.n, a = (n + 1) / 2, b = n / 2;
    const int64_t total = box.X * box.Y * box.Z;
    ty.assign(y.begin(), y.begin() + total);
    te.assign(e.begin(), e.begin() + total);
    std::vector<double> Ly(a), Le(a), Hy(b), He(b), Ey(a), Ee(a);
    for (int64_t l = 0; l < g.lines; ++l) {
        for (int64_t m = 0; m < a; ++m) {
            const int64_t k = g.Index(g.low, l, m);
            Ly[m] = ty[k];
            Le[m] = te[k];
        }
        for (int64_t m = 0; m < b; ++m) {
            const int64_t k = g.highOffset + g.Index(g.high, l, m);
            Hy[m] = ty[k];
            He[m] = te[k];
        }
        for (int64_t m = 0; m < a; ++m) {
            const double h0y = (m < b) ? Hy[m] : 0.0, h0e = (m < b) ? He[m] : 0.0;
            const double h1y = (m >= 1) ? Hy[m - 1] : 0.0, h1e = (m >= 1) ? He[m - 1] : 0.0;
            const double v = Ly[m] - (h0y + h1y) * 0.25;
            const double carried = Le[m] + (h0e + h1e) * 0.25;
            const double operands =
                std::fabs(Ly[m]) + Le[m] + (std::fabs(h0y) + h0e + std::fabs(h1y) + h1e) * 0.25;
            Ey[m] = v;
            Ee[m] = carried + kU * (std::fabs(v) + carried) + kUd * operands + kTiny;
            const int64_t k = g.Index(g.full, l, 2 * m);
            y[k] = Ey[m];
            e[k] = Ee[m];
        }
        for (int64_t m = 0; m < b; ++m) {
            const int64_t r = (2 * m + 2 < n) ? m + 1 : m;
            const double v = Hy[m] + (Ey[m] + Ey[r]) * 0.5;
            const double carried = He[m] + (Ee[m] + Ee[r]) * 0.5;
            const double operands = std::fabs(Hy[m]) + He[m] +
                                    (std::fabs(Ey[m]) + Ee[m] + std::fabs(Ey[r]) + Ee[r]) * 0.5;
            const int64_t k = g.Index(g.full, l, 2 * m + 1);
            y[k] = v;
            e[k] = carried + kU * (std::fabs(v) + carried) + kUd * operands + kTiny;
        }
    }
}

void UnliftLevelsBound(std::vector<double> &y, std::vector<double> &e, const Box &b,
                       std::vector<double> &ty, std::vector<double> &te)
{
    if (b.X <= 1 && b.Y <= 1 && b.Z <= 1)
        return;
    const Box c{b.X > 1 ? (b.X + 1) / 2 : b.X, b.Y > 1 ? (b.Y + 1) / 2 : b.Y,
                b.Z > 1 ? (b.Z + 1) / 2 : b.Z};
    UnliftLevelsBound(y, e, c, ty, te);
    if (b.Z > 1)
        UnliftAxisBound(y, e, Box{c.X, c.Y, b.Z}, 2, ty, te);
    if (b.Y > 1)
        UnliftAxisBound(y, e, Box{c.X, b.Y, b.Z}, 1, ty, te);
    if (b.X > 1)
        UnliftAxisBound(y, e, b, 0, ty, te);
}

// ---- Quantisation --------------------------------------------------------------------

struct Outlier {
    int32_t position;
    float value;
};

struct Quantised {
    std::vector<int16_t> q;
    std::vector<Outlier> outliers;  // by position
    std::vector<float> scales;
    float v0 = 0.0f, v1 = 0.0f;
    double bound = 0.0;
};

// The largest scale (as float) with |c| * scale <= 32767 for every |c| <= m.
float BandScale(double m)
{
    if (!(m > 0.0))
        return 1.0f;
    double want = 32767.0 / m;
    if (want > static_cast<double>(FLT_MAX))
        want = static_cast<double>(FLT_MAX);
    float s = static_cast<float>(want);
    while (m * static_cast<double>(s) > 32767.0)
        s = std::nextafter(s, 0.0f);
    return s;
}

// Chooses the outliers, so that a few coefficients that dominate their band do not set
// its step: repeatedly takes the k largest remaining coefficients of one band when that cuts the
// band's remaining maximum at least by kDominance, preferring the move that lowers a maximum most
// per outlier, until 255 are taken or no move qualifies. A band gives at most 1/kOutlierShare of
// its coefficients (none when smaller) and always keeps quantised ones. Marks the taken ones in
// isOut, and sets each band's remaining maximum in bandMax.
void ChooseOutliers(const std::vector<double> &c, const std::vector<int64_t> &sizes,
                    std::vector<char> &isOut, std::vector<double> &bandMax)
{
    const size_t nb = sizes.size();
    std::vector<std::vector<int64_t>> top(nb);  // indices, largest |c| first
    std::vector<int> taken(nb, 0);
    int64_t start = 0;
    for (size_t j = 0; j < nb; ++j) {
        const int64_t len = sizes[j];
        const int64_t keep = std::min<int64_t>(len, kMaxOutliers + 1);
        std::vector<int64_t> idx(len);
        for (int64_t i = 0; i < len; ++i)
            idx[i] = start + i;
        auto larger = [&c](int64_t p, int64_t q) {
            const double a = std::fabs(c[p]), b = std::fabs(c[q]);
            return a > b || (a == b && p < q);
        };
        std::partial_sort(idx.begin(), idx.begin() + keep, idx.end(), larger);
        idx.resize(keep);
        top[j] = std::move(idx);
        start += len;
    }
    int budget = kMaxOutliers;
    while (budget > 0) {
        double best = 0.0;
        size_t bestBand = 0;
        int bestK = 0;
        for (size_t j = 0; j < nb; ++j) {
            const int p = taken[j];
            const int64_t cap = std::min<int64_t>(sizes[j] / kOutlierShare,
                                                  static_cast<int64_t>(top[j].size()) - 1);
            const int64_t avail = cap - p;
            const double mp = std::fabs(c[top[j][p]]);
            if (mp == 0.0)
                continue;
            const int kmax = static_cast<int>(std::min<int64_t>(avail, budget));
            for (int k = 1; k <= kmax; ++k) {
                const double mk = std::fabs(c[top[j][p + k]]);
                if (mk > kDominance * mp)
                    continue;
                const double gain = (mp - mk) / k;
                if (gain > best) {
                    best = gain;
                    bestBand = j;
                    bestK = k;
                }
            }
        }
        if (bestK == 0)
            break;
        for (int k = 0; k < bestK; ++k)
            isOut[top[bestBand][taken[bestBand] + k]] = 1;
        taken[bestBand] += bestK;
        budget -= bestK;
    }
    bandMax.resize(nb);
    for (size_t j = 0; j < nb; ++j)
        bandMax[j] = top[j].empty() ? 0.0 : std::fabs(c[top[j][taken[j]]]);
}

void CheckParams(const float *samples, const BrickParams &p)
{
    if (!samples)
        Refuse("no samples");
    auto size_ok = [](int s) { return s >= 1 && s <= 32767; };
    if (!size_ok(p.xs) || !size_ok(p.ys) || !size_ok(p.zs))
        Refuse("brick size " + std::to_string(p.xs) + "x" + std::to_string(p.ys) + "x" +
               std::to_string(p.zs) + " outside 1..32767");
    auto i16 = [](int v) { return v >= -32768 && v <= 32767; };
    if (!i16(p.x0) || !i16(p.y0) || !i16(p.z0))
        Refuse("brick origin outside -32768..32767");
    if (!i16(p.vi))
        Refuse("variable index " + std::to_string(p.vi) + " outside -32768..32767");
    if (p.ti < 0)
        Refuse("negative time index " + std::to_string(p.ti));
    if (static_cast<signed char>(p.version) > 'C')
        Refuse("version letter above 'C'");
    if (p.level < -1 || p.level > 9)
        Refuse("compression level " + std::to_string(p.level) + " outside -1..9");
    const int64_t n = int64_t(p.xs) * p.ys * p.zs;
    if (n * 4 > INT32_MAX)
        Refuse("brick of " + std::to_string(n) + " samples is too large");
}

// What quantisation needs of a brick, worked out once: the band table, the range, the
// transformed coefficients, the outliers and each band's remaining maximum.
struct Analysis {
    int64_t n = 0;
    std::vector<int64_t> sizes;
    std::vector<double> c;
    std::vector<char> isOut;
    std::vector<double> bandMax;
    float lo = 0.0f, hi = 0.0f, f = 0.0f;
    double maxDev = 0.0, maxMag = 0.0;
};

Analysis Analyse(const float *samples, const BrickParams &p)
{
    CheckParams(samples, p);
    Analysis a;
    const int64_t n = int64_t(p.xs) * p.ys * p.zs;
    a.n = n;
    if (p.notran)
        a.sizes.assign(1, n);
    else if (!LevelSizes(p.xs, p.ys, p.zs, a.sizes))
        Refuse("brick needs more than 40 bands");

    float lo = p.v0, hi = p.v1;
    for (int64_t i = 0; i < n; ++i)
        if (!std::isfinite(samples[i]))
            Refuse("sample " + std::to_string(i) + " is not finite");
    if (p.autoRange) {
        const auto mm = std::minmax_element(samples, samples + n);
        lo = *mm.first;
        hi = *mm.second;
    } else if (!std::isfinite(lo) || !std::isfinite(hi))
        Refuse("value range is not finite");
    // The factor exactly as the decoder forms it.
    const float f = static_cast<float>((static_cast<double>(hi) - lo) * 2.0);
    if (!std::isfinite(f))
        Refuse("value range too wide for float");
    a.lo = lo;
    a.hi = hi;
    a.f = f;

    a.c.assign(n, 0.0);
    double maxX = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        a.maxDev = std::max(a.maxDev, std::fabs(static_cast<double>(samples[i]) - lo));
        if (f != 0.0f)
            a.c[i] = (static_cast<double>(samples[i]) - lo) / f;
        maxX = std::max(maxX, std::fabs(a.c[i]));
    }
    if (maxX > kMaxCoef)
        Refuse("samples lie too far outside the value range");

    a.maxMag = maxX;
    if (!p.notran)
        ForwardTransform(a.c, p.xs, p.ys, p.zs, a.maxMag);

    a.isOut.assign(n, 0);
    ChooseOutliers(a.c, a.sizes, a.isOut, a.bandMax);
    return a;
}

// Quantises the analysed coefficients with each band's scale at most scaleCap (the
// finest scale a band allows when the cap is larger) and works out the bound.
Quantised QuantiseWith(const Analysis &a, const float *samples, const BrickParams &p,
                       double scaleCap)
{
    const int64_t n = a.n;
    Quantised out;
    out.v0 = a.lo;
    out.v1 = a.hi;
    // Quantise, and take every coefficient's actual error as the decoder will see it.
    out.q.resize(n);
    out.scales.resize(a.sizes.size());
    std::vector<double> y(n), e(n);
    const double forwardMargin = a.maxMag * (1.0 / 4398046511104.0);  // 2^-42
    int64_t k = 0;
    for (size_t j = 0; j < a.sizes.size(); ++j) {
        float scale = BandScale(a.bandMax[j]);
        if (static_cast<double>(scale) > scaleCap)
            scale = static_cast<float>(scaleCap);
        out.scales[j] = scale;
        for (int64_t i = 0; i < a.sizes[j]; ++i, ++k) {
            float chat;
            if (a.isOut[k]) {
                chat = static_cast<float>(a.c[k]);
                out.q[k] = -32768;
                out.outliers.push_back({static_cast<int32_t>(k), chat});
            } else {
                const double qd = std::nearbyint(a.c[k] * static_cast<double>(scale));
                out.q[k] = static_cast<int16_t>(qd);
                chat = static_cast<float>(qd / static_cast<double>(scale));
            }
            y[k] = chat;
            e[k] = std::fabs(static_cast<double>(chat) - a.c[k]) * (1.0 + kUd) + forwardMargin;
        }
    }

    if (a.f == 0.0f) {
        // Every coefficient is 0 and every sample decodes to v0 exactly.
        out.bound = a.maxDev;
        return out;
    }
    if (!p.notran) {
        std::vector<double> ty, te;
        UnliftLevelsBound(y, e, Box{p.xs, p.ys, p.zs}, ty, te);
    }
    // Mapping x*f + v0, evaluated in double and rounded to float: the carried error
    // times |f|, the float rounding of the result and a margin for the double steps
    // (including the normalisation (s - v0) / f).
    const double af = std::fabs(static_cast<double>(a.f));
    double bound = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        const double s = std::fabs(static_cast<double>(samples[i]));
        const double carried = af * e[i];
        const double b = carried + kU * (s + carried) +
                         kUd * (s + 2.0 * std::fabs(static_cast<double>(a.lo)) + carried) + kTiny;
        bound = std::max(bound, b);
    }
    out.bound = bound;
    return out;
}

constexpr double kNoCap = std::numeric_limits<double>::infinity();
constexpr double kMinScale = 1e-30;
constexpr int kBoundTries = 6;  // quantisations tried on the way to a requested bound

// The finest quantisation; with a requested bound, the coarsest common cap on the band
// scales found in a few steps whose bound still meets it (the finest when none does
// better). Throws BoundError when even the finest misses the requested bound.
Quantised Quantise(const float *samples, const BrickParams &p)
{
    const Analysis a = Analyse(samples, p);
    Quantised finest = QuantiseWith(a, samples, p, kNoCap);
    const double want = p.errorBound;
    if (!(want > 0.0))
        return finest;
    if (!(finest.bound <= want))
        throw BoundError(finest.bound, want);
    if (a.f == 0.0f)
        return finest;
    // The bound grows about as 1/cap once the cap is below the scales it limits; each
    // try moves the cap by the ratio of the bound found to the bound wanted, aiming a
    // little finer than that so that the last step tends to land inside.
    double top = 0.0;
    for (float s : finest.scales)
        top = std::max(top, static_cast<double>(s));
    Quantised best = std::move(finest);
    double bestCap = top, failCap = 0.0;  // coarsest cap that met it, finest that missed
    double cap = top * best.bound / want;
    for (int t = 0; t < kBoundTries; ++t) {
        if (failCap > 0.0 && (cap <= failCap || cap >= bestCap))
            cap = std::sqrt(failCap * bestCap);
        cap = std::max(cap, kMinScale);
        if (!(cap < bestCap * 0.99) || !(cap > failCap * 1.01))
            break;
        Quantised trial = QuantiseWith(a, samples, p, cap);
        const double ratio = trial.bound / want;
        if (trial.bound <= want) {
            best = std::move(trial);
            bestCap = cap;
            if (ratio > 0.97)
                break;
        } else
            failCap = std::max(failCap, cap);
        cap *= ratio * 1.02;
    }
    return best;
}

// ---- Compression ---------------------------------------------------------------------

Bytes SampleBytes(const std::vector<int16_t> &q)
{
    Bytes raw(q.size() * 2);
    for (size_t i = 0; i < q.size(); ++i) {
        const uint16_t u = static_cast<uint16_t>(q[i]);
        raw[2 * i] = static_cast<unsigned char>(u);
        raw[2 * i + 1] = static_cast<unsigned char>(u >> 8);
    }
    return raw;
}

Bytes ZlibStream(const Bytes &raw, int level)
{
    uLongf len = compressBound(static_cast<uLong>(raw.size()));
    Bytes out(len);
    const int rc = compress2(out.data(), &len, raw.data(), static_cast<uLong>(raw.size()), level);
    if (rc != Z_OK)
        Refuse("zlib compression failed (" + std::to_string(rc) + ")");
    out.resize(len);
    return out;
}

Bytes GzipImage(const Bytes &raw, int level)
{
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (deflateInit2(&zs, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        Refuse("gzip compression could not start");
    Bytes out(deflateBound(&zs, static_cast<uLong>(raw.size())) + 64);
    zs.next_in = const_cast<Bytef *>(raw.data());
    zs.avail_in = static_cast<uInt>(raw.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    const uLong produced = zs.total_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END)
        Refuse("gzip compression failed (" + std::to_string(rc) + ")");
    out.resize(produced);
    return out;
}

}  // namespace

// ---- Public interface ----------------------------------------------------------------

namespace
{
std::string BoundText(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3g", v);
    return buf;
}
}  // namespace

BoundError::BoundError(double finestBound, double requestedBound)
    : WriterError("zem writer: error bound " + BoundText(requestedBound) +
                  " cannot be met; the finest 16-bit samples allow here is " +
                  BoundText(finestBound)),
      finest(finestBound),
      requested(requestedBound)
{
}

EncodedBrick EncodeBrickWithBound(const float *samples, const BrickParams &p)
{
    const Quantised qz = Quantise(samples, p);
    const Bytes raw = SampleBytes(qz.q);
    const signed char version = static_cast<signed char>(p.version);
    const Bytes stream = version > 'B' ? ZlibStream(raw, p.level) : GzipImage(raw, p.level);

    const int64_t nout = static_cast<int64_t>(qz.outliers.size());
    const int64_t nbands = static_cast<int64_t>(qz.scales.size());
    const int64_t total =
        kPreamble + 1 + 8 * nout + 4 * nbands + static_cast<int64_t>(stream.size());
    if (total > INT32_MAX)
        Refuse("brick region over 2^31 - 1 bytes");

    EncodedBrick r;
    Bytes &b = r.region;
    b.assign(static_cast<size_t>(total), 0);
    unsigned char *w = b.data();
    w[0] = 'z';
    w[1] = 'e';
    w[2] = 'm';
    w[3] = static_cast<unsigned char>(p.version);
    Put32(w + 4, static_cast<uint32_t>(total));
    const int32_t tiField = p.notran ? ~p.ti : p.ti;
    Put32(w + 8, static_cast<uint32_t>(tiField));
    Put32(w + 12, static_cast<uint32_t>(p.bi));
    Put16(w + 16, p.vi);
    PutF(w + 18, qz.v0);
    PutF(w + 22, qz.v1);
    Put16(w + 26, p.xs);
    Put16(w + 28, p.ys);
    Put16(w + 30, p.zs);
    Put16(w + 32, p.x0);
    Put16(w + 34, p.y0);
    Put16(w + 36, p.z0);
    w += kPreamble;
    *w++ = static_cast<unsigned char>(nout);
    for (const Outlier &o : qz.outliers) {
        Put32(w, static_cast<uint32_t>(o.position));
        PutF(w + 4, o.value);
        w += 8;
    }
    for (float s : qz.scales) {
        PutF(w, s);
        w += 4;
    }
    std::memcpy(w, stream.data(), stream.size());

    r.errorBound = qz.bound;
    r.outliers = static_cast<int>(nout);
    r.bands = static_cast<int>(nbands);
    return r;
}

Bytes EncodeBrick(const float *samples, const BrickParams &params)
{
    return EncodeBrickWithBound(samples, params).region;
}

double ErrorBound(const float *samples, const BrickParams &params)
{
    return Quantise(samples, params).bound;
}

Bytes MakeContainer(const std::vector<Bytes> &regions)
{
    if (regions.empty())
        Refuse("a container needs at least one brick");
    for (size_t i = 0; i < regions.size(); ++i) {
        const Bytes &r = regions[i];
        if (r.size() < static_cast<size_t>(kPreamble) || r[0] != 'z' || r[1] != 'e' ||
            r[2] != 'm' || Get32(r.data() + 4) != static_cast<int64_t>(r.size()))
            Refuse("region " + std::to_string(i) + " is not a brick region");
        if (r[3] != regions[0][3])
            Refuse("regions of different versions");
    }
    if (regions.size() == 1)
        return regions[0];
    const int64_t n = static_cast<int64_t>(regions.size());
    int64_t total = 8 + kRecord * n;
    for (const Bytes &r : regions)
        total += static_cast<int64_t>(r.size());
    if (n > INT32_MAX || total > INT32_MAX)
        Refuse("container over 2^31 - 1 bytes");
    Bytes out;
    out.reserve(static_cast<size_t>(total));
    out.push_back('z');
    out.push_back('e');
    out.push_back('m');
    out.push_back(regions[0][3]);
    out.resize(8);
    Put32(out.data() + 4, static_cast<uint32_t>(-static_cast<int32_t>(n)));
    for (const Bytes &r : regions)
        out.insert(out.end(), r.begin() + 4, r.begin() + kPreamble);
    for (const Bytes &r : regions)
        out.insert(out.end(), r.begin(), r.end());
    return out;
}

}  // namespace zemwriter
