// The ZEM brick encoder. Forward lifting, band quantisation with outliers, the stated
// error bound, the brick and container layouts.
#include "zem_encoder.h"

#include "zem_transform.h"

#include <zlib.h>
#if ZEM_WITH_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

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
constexpr double kMaxCoef = 1e15;  // |x| limit on normalised samples
// Each level above the finest gets a step kLevelWeight times finer than the one below it
// (up to kWeightedLevels levels up): the coarse bands are few, and their errors reach
// many samples through the inverse, so a finer step there lets the finest bands, which
// hold 7/8 of the coefficients, take a coarser one at the same decoded error. On
// turbulent and smooth fields at 1e-3 of the range this halves the smooth brick and
// brings the turbulent one within a few per cent of the untransformed size.
constexpr double kLevelWeight = 3.0;
constexpr int kWeightedLevels = 3;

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
// depth[j]: the level band j belongs to, 0 for the finest (the approximation counts as
// one level below the coarsest detail band).
bool LevelSizes(int xs, int ys, int zs, std::vector<int64_t> &sizes, std::vector<int> &depth)
{
    int64_t X = xs, Y = ys, Z = zs, D = X * Y * Z;
    std::vector<int64_t> fine;  // finest first
    std::vector<int> level;
    for (int l = 0;; ++l) {
        if (X > 1) {
            X = (X + 1) / 2;
            fine.push_back(D - X * Y * Z);
            level.push_back(l);
            D = X * Y * Z;
        } else if (Y <= 1 && Z <= 1)
            break;
        if (Y > 1) {
            Y = (Y + 1) / 2;
            fine.push_back(D - X * Y * Z);
            level.push_back(l);
            D = X * Y * Z;
        }
        if (Z > 1) {
            Z = (Z + 1) / 2;
            fine.push_back(D - X * Y * Z);
            level.push_back(l);
            D = X * Y * Z;
        }
    }
    if (fine.size() + 1 > static_cast<size_t>(kMaxBands))
        return false;
    sizes.assign(1, 1);
    sizes.insert(sizes.end(), fine.rbegin(), fine.rend());
    depth.assign(1, level.empty() ? 0 : level.back() + 1);
    depth.insert(depth.end(), level.rbegin(), level.rend());
    return true;
}

// ---- Per-thread memory ---------------------------------------------------------------

// What encoding a brick needs beyond its result, kept by each thread from brick to brick
// so that a thread touches fresh memory once, not once per brick.
struct Scratch {
    std::vector<double> c, tmp;  // coefficients; the forward transform's copy
    std::vector<char> isOut;     // outlier candidates
    std::vector<int16_t> q, best,
        other;                       // samples of the trial, the best so far, the other encoding
    std::vector<float> dec;          // a trial's decoded floats
    std::vector<unsigned char> raw;  // the samples as little-endian bytes
    std::vector<unsigned char> stream, stream2;  // compressed streams
    std::vector<std::pair<double, int64_t>> heap;
    zem_wavelet *w = nullptr;  // the inverse transform of the last brick size
#if ZEM_WITH_LIBDEFLATE
    libdeflate_compressor *comp[13] = {};
#endif
    Scratch() = default;
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    ~Scratch()
    {
        if (w)
            zem_wavelet_free(w);
#if ZEM_WITH_LIBDEFLATE
        for (libdeflate_compressor *c : comp)
            if (c)
                libdeflate_free_compressor(c);
#endif
    }
    zem_wavelet *Wavelet(int xs, int ys, int zs)
    {
        if (w && (w->nx != xs || w->ny != ys || w->nz != zs)) {
            zem_wavelet_free(w);
            w = nullptr;
        }
        if (!w)
            w = zem_wavelet_create(xs, ys, zs, nullptr, nullptr, nullptr);
        if (!w)
            throw std::bad_alloc();
        return w;
    }
};

// The encoders' memory, kept for the process: a brick takes one Scratch for its encoding
// and gives it back, so that the writing threads of one call and of later calls (new
// threads, as a write starts them) reuse memory already touched. At most kKeptScratch are
// kept; more concurrent encodings make their own and release them.
constexpr size_t kKeptScratch = 32;

class ScratchLease
{
  public:
    ScratchLease()
    {
        {
            std::lock_guard<std::mutex> lock(PoolMutex());
            auto &pool = Pool();
            if (!pool.empty()) {
                s_ = std::move(pool.back());
                pool.pop_back();
            }
        }
        if (!s_)
            s_.reset(new Scratch);
    }
    ~ScratchLease()
    {
        std::lock_guard<std::mutex> lock(PoolMutex());
        auto &pool = Pool();
        if (pool.size() < kKeptScratch)
            pool.push_back(std::move(s_));
    }
    ScratchLease(const ScratchLease &) = delete;
    ScratchLease &operator=(const ScratchLease &) = delete;
    Scratch &operator*() { return *s_; }

  private:
    static std::mutex &PoolMutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::unique_ptr<Scratch>> &Pool()
    {
        static std::vector<std::unique_ptr<Scratch>> pool;
        return pool;
    }
    std::unique_ptr<Scratch> s_;
};

// ---- Forward lifting -----------------------------------------------------------------

// d[m] = x[2m+1] - (x[2m] + x[2m+2]) / 2 (x[2m+2] as x[2m] past the end),
// s[m] = x[2m] + (d[m-1] + d[m]) / 4 (d outside 0..b-1 as 0), on lines of n samples.
// Along x a line is a row; along y and z the lines of a box run side by side, so one
// step works on whole rows (of `w` values: the lines' other coordinates) at once.

// Rows of the box: `lines` rows of n samples at in + r*n, low values to lo + r*a, high
// values to hi + r*b.
void LiftRows(const double *in, int64_t n, int64_t lines, double *lo, double *hi)
{
    const int64_t a = (n + 1) / 2, b = n / 2;
    for (int64_t r = 0; r < lines; ++r) {
        const double *x = in + r * n;
        double *s = lo + r * a, *d = hi + r * b;
        // The last odd sample of an even line has no right neighbour: x[2m] stands in.
        const int64_t inner = (n % 2 == 0) ? b - 1 : b;
        for (int64_t m = 0; m < inner; ++m)
            d[m] = x[2 * m + 1] - (x[2 * m] + x[2 * m + 2]) / 2;
        for (int64_t m = inner; m < b; ++m)
            d[m] = x[2 * m + 1] - (x[2 * m] + x[2 * m]) / 2;
        if (a > 0)
            s[0] = x[0] + (0.0 + (b > 0 ? d[0] : 0.0)) / 4;
        for (int64_t m = 1; m < b; ++m)
            s[m] = x[2 * m] + (d[m - 1] + d[m]) / 4;
        for (int64_t m = std::max<int64_t>(b, 1); m < a; ++m)
            s[m] = x[2 * m] + (d[m - 1] + 0.0) / 4;
    }
}

// One line set along a slower axis: sample j of every line is the row of w values at
// in + j*w; low row m goes to lo + m*w, high row m to hi + m*w.
void LiftPlanes(const double *in, int64_t n, int64_t w, double *lo, double *hi)
{
    const int64_t a = (n + 1) / 2, b = n / 2;
    for (int64_t m = 0; m < b; ++m) {
        const double *x0 = in + 2 * m * w, *x1 = x0 + w;
        const double *x2 = (2 * m + 2 < n) ? x0 + 2 * w : x0;
        double *d = hi + m * w;
        for (int64_t i = 0; i < w; ++i)
            d[i] = x1[i] - (x0[i] + x2[i]) / 2;
    }
    for (int64_t m = 0; m < a; ++m) {
        const double *x = in + 2 * m * w;
        double *s = lo + m * w;
        const double *dl = (m >= 1) ? hi + (m - 1) * w : nullptr;
        const double *dr = (m < b) ? hi + m * w : nullptr;
        if (dl && dr)
            for (int64_t i = 0; i < w; ++i)
                s[i] = x[i] + (dl[i] + dr[i]) / 4;
        else if (dl || dr) {
            const double *d = dl ? dl : dr;
            for (int64_t i = 0; i < w; ++i)
                s[i] = x[i] + d[i] / 4;
        } else
            for (int64_t i = 0; i < w; ++i)
                s[i] = x[i];
    }
}

// Level by level on the low box (X, Y, Z) at the front of c: per level x, then y, then z
// (axes of size > 1). Each step reads a copy of its box in tmp and writes the low box
// (the axis halved, rounded up) followed by the high box (halved, rounded down).
void ForwardTransform(double *c, int xs, int ys, int zs, double *tmp)
{
    int64_t X = xs, Y = ys, Z = zs;
    while (X > 1 || Y > 1 || Z > 1) {
        if (X > 1) {
            const int64_t a = (X + 1) / 2, total = X * Y * Z;
            std::memcpy(tmp, c, sizeof(double) * total);
            LiftRows(tmp, X, Y * Z, c, c + a * Y * Z);
            X = a;
        }
        if (Y > 1) {
            const int64_t a = (Y + 1) / 2, b = Y / 2, total = X * Y * Z;
            std::memcpy(tmp, c, sizeof(double) * total);
            for (int64_t z = 0; z < Z; ++z)
                LiftPlanes(tmp + z * X * Y, Y, X, c + z * X * a, c + X * a * Z + z * X * b);
            Y = a;
        }
        if (Z > 1) {
            const int64_t a = (Z + 1) / 2, total = X * Y * Z;
            std::memcpy(tmp, c, sizeof(double) * total);
            LiftPlanes(tmp, Z, X * Y, c, c + X * Y * a);
            Z = a;
        }
    }
}

// ---- Quantisation --------------------------------------------------------------------

struct Outlier {
    int32_t position;
    float value;
};

// A quantisation of the brick: its samples (in Scratch::best), outliers, scales, whether
// it is stored without transform, and the largest error of its decoded samples.
struct Quantised {
    std::vector<Outlier> outliers;  // by position
    std::vector<float> scales;
    float v0 = 0.0f, v1 = 0.0f;
    bool notran = false;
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

// The kMaxOutliers + 1 largest |c| of c[start .. start+len), largest first (earlier
// index first among equals), through a bounded min-heap: one comparison for most values.
void TopOfBand(const double *c, int64_t start, int64_t len, Scratch &s, std::vector<int64_t> &out)
{
    const size_t keep = static_cast<size_t>(std::min<int64_t>(len, kMaxOutliers + 1));
    auto &h = s.heap;
    h.clear();
    // Order: "greater" is larger magnitude, then earlier index; the heap's front is the
    // least of the kept.
    auto greater = [](const std::pair<double, int64_t> &p, const std::pair<double, int64_t> &q) {
        return p.first > q.first || (p.first == q.first && p.second < q.second);
    };
    for (int64_t i = start; i < start + len; ++i) {
        const double m = std::fabs(c[i]);
        if (h.size() < keep) {
            h.emplace_back(m, i);
            std::push_heap(h.begin(), h.end(), greater);
        } else if (m > h.front().first) {
            std::pop_heap(h.begin(), h.end(), greater);
            h.back() = {m, i};
            std::push_heap(h.begin(), h.end(), greater);
        }
    }
    std::sort(h.begin(), h.end(), greater);
    out.resize(h.size());
    for (size_t i = 0; i < h.size(); ++i)
        out[i] = h[i].second;
}

// Chooses the outliers, so that a few coefficients that dominate their band do not set
// its step: repeatedly takes the k largest remaining coefficients of one band when that cuts the
// band's remaining maximum at least by kDominance, preferring the move that lowers a maximum most
// per outlier, until 255 are taken or no move qualifies. A band gives at most 1/kOutlierShare of
// its coefficients (none when smaller) and always keeps quantised ones. Marks the taken ones in
// isOut, and sets each band's remaining maximum in bandMax and its whole maximum in fullMax.
void ChooseOutliers(const double *c, const std::vector<int64_t> &sizes, Scratch &s,
                    std::vector<double> &bandMax, std::vector<double> &fullMax)
{
    const size_t nb = sizes.size();
    std::vector<std::vector<int64_t>> top(nb);  // indices, largest |c| first
    std::vector<int> taken(nb, 0);
    int64_t start = 0;
    for (size_t j = 0; j < nb; ++j) {
        TopOfBand(c, start, sizes[j], s, top[j]);
        start += sizes[j];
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
            s.isOut[top[bestBand][taken[bestBand] + k]] = 1;
        taken[bestBand] += bestK;
        budget -= bestK;
    }
    bandMax.resize(nb);
    fullMax.resize(nb);
    for (size_t j = 0; j < nb; ++j) {
        bandMax[j] = top[j].empty() ? 0.0 : std::fabs(c[top[j][taken[j]]]);
        fullMax[j] = top[j].empty() ? 0.0 : std::fabs(c[top[j][0]]);
    }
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
// transformed coefficients (in Scratch::c), the outliers and each band's maxima.
struct Analysis {
    int64_t n = 0;
    std::vector<int64_t> sizes;
    std::vector<double> bandMax, fullMax;
    std::vector<int> bandSizes;  // the decoder's band table
    float lo = 0.0f, hi = 0.0f, f = 0.0f;
    double maxDev = 0.0, maxX = 0.0;
    double inv = 0.0;             // 1 / f (0 when f is 0): c = (s - lo) * inv
    bool outliersChosen = false;  // bandMax is fullMax until they are
    double minWhole = 0.0;        // the least BandScale(fullMax) over the bands
    std::vector<double> weight;   // band j's scale is at most cap * weight[j]
};

Analysis Analyse(const float *samples, const BrickParams &p, Scratch &s)
{
    CheckParams(samples, p);
    Analysis a;
    const int64_t n = int64_t(p.xs) * p.ys * p.zs;
    a.n = n;
    std::vector<int> depth(1, 0);
    if (p.notran)
        a.sizes.assign(1, n);
    else if (!LevelSizes(p.xs, p.ys, p.zs, a.sizes, depth))
        Refuse("brick needs more than 40 bands");
    a.weight.resize(depth.size());
    for (size_t j = 0; j < depth.size(); ++j)
        a.weight[j] = std::pow(kLevelWeight, std::min(depth[j], kWeightedLevels));
    a.bandSizes.assign(a.sizes.begin(), a.sizes.end());

    float lo = p.v0, hi = p.v1;
    {
        // One pass: whether every sample is finite (v - v is 0 exactly then), the first
        // least and the last largest sample.
        float mn = samples[0], mx = samples[0];
        bool finite = true;
        for (int64_t i = 0; i < n; ++i) {
            const float v = samples[i];
            finite &= (v - v) == 0.0f;
            mn = v < mn ? v : mn;
            mx = v >= mx ? v : mx;
        }
        if (!finite)
            for (int64_t i = 0; i < n; ++i)
                if (!std::isfinite(samples[i]))
                    Refuse("sample " + std::to_string(i) + " is not finite");
        if (p.autoRange) {
            lo = mn;
            hi = mx;
        }
    }
    if (!p.autoRange && (!std::isfinite(lo) || !std::isfinite(hi)))
        Refuse("value range is not finite");
    // The factor exactly as the decoder forms it.
    const float f = static_cast<float>((static_cast<double>(hi) - lo) * 2.0);
    if (!std::isfinite(f))
        Refuse("value range too wide for float");
    a.lo = lo;
    a.hi = hi;
    a.f = f;

    s.c.resize(n);
    double *c = s.c.data();
    double maxDev = 0.0, maxX = 0.0;
    const double dlo = lo, inv = f != 0.0f ? 1.0 / static_cast<double>(f) : 0.0;
    a.inv = inv;
    for (int64_t i = 0; i < n; ++i) {
        const double dev = static_cast<double>(samples[i]) - dlo;
        maxDev = std::max(maxDev, std::fabs(dev));
        c[i] = dev * inv;
        maxX = std::max(maxX, std::fabs(c[i]));
    }
    if (maxX > kMaxCoef)
        Refuse("samples lie too far outside the value range");
    a.maxDev = maxDev;
    a.maxX = maxX;
    if (!p.notran) {
        s.tmp.resize(n);
        ForwardTransform(c, p.xs, p.ys, p.zs, s.tmp.data());
    }
    // Each band's largest magnitude; the outliers are chosen only when a trial's cap
    // could use them (see Trial).
    a.fullMax.assign(a.sizes.size(), 0.0);
    a.minWhole = std::numeric_limits<double>::infinity();
    int64_t k = 0;
    for (size_t j = 0; j < a.sizes.size(); ++j) {
        double m = 0.0;
        for (int64_t e = k + a.sizes[j]; k < e; ++k)
            m = std::max(m, std::fabs(c[k]));
        a.fullMax[j] = m;
        a.minWhole = std::min(a.minWhole, static_cast<double>(BandScale(m)) / a.weight[j]);
    }
    a.bandMax = a.fullMax;
    return a;
}

// round-to-nearest-even of |x| < 2^51 in the default rounding mode, as nearbyint gives
// it, without a library call.
inline double RoundEven(double x)
{
    const double big = 6755399441055744.0;  // 1.5 * 2^52
    return (x + big) - big;
}

// The largest |decoded - sample| over the brick, NaN counted as infinite.
double MaxError(const float *dec, const float *samples, int64_t n)
{
    double e = 0.0;
    bool bad = false;
    for (int64_t i = 0; i < n; ++i) {
        const double d = std::fabs(static_cast<double>(dec[i]) - static_cast<double>(samples[i]));
        e = d > e ? d : e;
        bad |= !(d == d);
    }
    return bad ? std::numeric_limits<double>::infinity() : e;
}

// Chooses the outliers the first time a cap could use them: when some band's whole
// range would set a scale below the cap.
void OutliersFor(Analysis &a, double cap, Scratch &s)
{
    if (a.outliersChosen || !(cap > a.minWhole))
        return;
    s.isOut.assign(a.n, 0);
    ChooseOutliers(s.c.data(), a.sizes, s, a.bandMax, a.fullMax);
    a.outliersChosen = true;
}

// One quantisation of the brick, decoded as the decoder does it. Transformed: each band's
// scale is the finest its coefficients allow, at most cap; a band takes its outliers only
// when its whole maximum would set a scale below cap (otherwise they buy nothing).
// Without transform (asNotran, from the samples themselves): one band, one scale. The
// samples go to s.q; returns the largest error of the decoded samples, and fills out.
double Trial(Analysis &a, const float *samples, const BrickParams &p, double cap, bool asNotran,
             Scratch &s, Quantised &out)
{
    const int64_t n = a.n;
    out.outliers.clear();
    out.v0 = a.lo;
    out.v1 = a.hi;
    out.notran = asNotran || p.notran;
    s.q.resize(n);
    s.dec.resize(n);
    int16_t *q = s.q.data();
    float *dec = s.dec.data();
    if (asNotran) {
        // c = (s - lo) / f, as in the analysis, band of all samples.
        float scale = a.f != 0.0f ? BandScale(a.maxX) : 1.0f;
        if (static_cast<double>(scale) > cap)
            scale = static_cast<float>(cap);
        out.scales.assign(1, scale);
        const double dlo = a.lo, ds = scale;
        for (int64_t k = 0; k < n; ++k) {
            const double c = (static_cast<double>(samples[k]) - dlo) * a.inv;
            const int16_t v = static_cast<int16_t>(RoundEven(c * ds));
            q[k] = v;
            dec[k] = static_cast<float>(v) / scale;
        }
        zem_internal::TransformPlan plan;  // MapOnly
        zem_internal::inverse_transform(plan, nullptr, dec, n, a.f, a.lo);
        return MaxError(dec, samples, n);
    }
    zem_internal::TransformPlan plan;
    zem_internal::plan_transform(p.xs, p.ys, p.zs, p.notran, a.bandSizes.data(),
                                 static_cast<int>(a.bandSizes.size()), &plan);
    OutliersFor(a, cap, s);
    const double *c = s.c.data();
    const char *isOut = s.isOut.data();
    out.scales.resize(a.sizes.size());
    int64_t k = 0;
    for (size_t j = 0; j < a.sizes.size(); ++j) {
        const double capj = cap * a.weight[j];
        const float whole = BandScale(a.fullMax[j]);
        const bool outliers = static_cast<double>(whole) < capj;
        float scale = outliers ? BandScale(a.bandMax[j]) : whole;
        if (static_cast<double>(scale) > capj)
            scale = static_cast<float>(capj);
        out.scales[j] = scale;
        const double ds = scale;
        const int64_t end = k + a.sizes[j];
        while (k < end) {
            long runEnd = static_cast<long>(end);
            long d = static_cast<long>(k);
            if (plan.driver == zem_internal::Driver::Staged)
                d = zem_internal::staged_dest(plan.layout, static_cast<long>(k), &runEnd);
            const int64_t len = std::min<int64_t>(runEnd, end) - k;
            float *o = dec + d;
            for (int64_t i = 0; i < len; ++i) {
                const int16_t v = static_cast<int16_t>(RoundEven(c[k + i] * ds));
                q[k + i] = v;
                o[i] = static_cast<float>(v) / scale;
            }
            if (outliers)
                for (int64_t i = 0; i < len; ++i)
                    if (isOut[k + i]) {
                        const float value = static_cast<float>(c[k + i]);
                        q[k + i] = -32768;
                        o[i] = value;
                        out.outliers.push_back({static_cast<int32_t>(k + i), value});
                    }
            k += len;
        }
    }
    zem_wavelet *w = s.Wavelet(p.xs, p.ys, p.zs);
    zem_internal::inverse_transform(plan, w, dec, n, a.f, a.lo);
    return MaxError(dec, samples, n);
}

constexpr double kNoCap = std::numeric_limits<double>::infinity();
constexpr double kMinScale = 1e-30;
constexpr int kBoundTries = 8;    // quantisations tried on the way to a requested bound
constexpr double kAim = 0.93;     // aim at this share of the bound
constexpr double kAimNotran = 0.995;  // and at this one without transform
// Stop at a trial that uses at least this much of the bound: the first guess mostly lands
// between 0.75 and 1, so one trial usually does; a brick kept transformed for its levels
// goes on to 0.85, where its size is what the choice weighs.
constexpr double kEnough = 0.8;
constexpr double kEnoughLevels = 0.85;

// The first cap Search tries for a bound want > 0 (see there).
double FirstCap(const Analysis &a, double want, bool asNotran)
{
    const double af = std::fabs(static_cast<double>(a.f));
    return asNotran ? 0.5 * af / (kAimNotran * want) : 1.2 * af / (kAim * want);
}

// The coarsest quantisation found whose decoded samples all lie within want, in a few
// trials (each a quantisation and a decode, no compression); the error of a quantisation
// with step 1/cap grows about as 1/cap, so each trial moves the cap by the ratio of the
// error found to the error aimed at. asNotran chooses the encoding without transform.
// With want <= 0 the finest quantisation. Returns false (with the finest quantisation's
// error in *finest) when even the finest misses want.
bool Search(Analysis &a, const float *samples, const BrickParams &p, double want, bool asNotran,
            Scratch &s, Quantised &best, double *finest)
{
    Quantised trial;
    auto keep = [&](double err) {
        best = trial;
        best.bound = err;
        s.best.swap(s.q);
    };
    if (!(want > 0.0) || a.f == 0.0f) {
        const double err = Trial(a, samples, p, kNoCap, asNotran, s, trial);
        keep(err);
        *finest = err;
        return !(want > 0.0) || err <= want;
    }

    // First guess: an error of |f| / (2 cap) without transform (the rounding error alone,
    // so it aims close to the bound), about 2.4 times that with it (many quantisation
    // errors carried through the inverse, mostly of the finest bands).
    double cap = FirstCap(a, want, asNotran);
    if (!asNotran)
        OutliersFor(a, cap, s);
    // The finest scale of any band: caps at or above it change nothing (outliers chosen
    // later may raise it; the finest quantisation is then tried a little early).
    double top = 0.0;
    if (asNotran)
        top = BandScale(a.maxX);
    else
        for (size_t j = 0; j < a.sizes.size(); ++j)
            top = std::max(top, static_cast<double>(BandScale(a.bandMax[j])) / a.weight[j]);
    double bestCap = kNoCap, failCap = 0.0;
    bool found = false, triedFinest = false;
    for (int t = 0; t < kBoundTries; ++t) {
        if (cap >= top) {
            if (triedFinest)
                break;
            cap = kNoCap;
            triedFinest = true;
        }
        cap = std::max(cap, kMinScale);
        const double err = Trial(a, samples, p, cap, asNotran, s, trial);
        if (err <= want) {
            if (cap < bestCap) {
                keep(err);
                bestCap = cap;
                found = true;
            }
            if (err >= (p.preferLevels && !asNotran ? kEnoughLevels : kEnough) * want)
                break;
        } else {
            if (cap == kNoCap) {
                *finest = err;
                return false;
            }
            failCap = std::max(failCap, cap);
        }
        if (cap == kNoCap)
            break;  // the finest passed; coarser ones were tried before it
        double next = err > 0.0 ? cap * err / (kAim * want) : cap / 4.0;
        if (next <= failCap || next >= bestCap)
            next = bestCap == kNoCap ? std::max(next, failCap * 1.5)
                                     : std::sqrt(std::max(failCap, kMinScale) * bestCap);
        if (found && !(next < bestCap * 0.99 && next > failCap * 1.01))
            break;
        cap = next;
    }
    if (!found) {
        const double err = Trial(a, samples, p, kNoCap, asNotran, s, trial);
        if (!(err <= want)) {
            *finest = err;
            return false;
        }
        keep(err);
    }
    return true;
}

// Zeroth-order entropy, in bits, of the low and the high bytes of the samples: what a
// deflate stream of them costs about, without the matches.
double ByteEntropy(const std::vector<int16_t> &q)
{
    uint32_t lo[256] = {}, hi[256] = {};
    for (int16_t v : q) {
        const uint16_t u = static_cast<uint16_t>(v);
        ++lo[u & 255];
        ++hi[u >> 8];
    }
    double bits = 0.0;
    const double n = static_cast<double>(q.size());
    for (int i = 0; i < 256; ++i) {
        if (lo[i])
            bits -= lo[i] * std::log2(lo[i] / n);
        if (hi[i])
            bits -= hi[i] * std::log2(hi[i] / n);
    }
    return bits;
}

constexpr double kTryOther = 1.02;        // compress both when their statistics are this close
constexpr double kClearlySmaller = 0.97;  // and only the untransformed one below this
constexpr double kRuleOut = 0.95;  // estimated this much smaller: no transformed trial

// ByteEntropy of the samples stored without transform at the given scale (at most the
// finest the range allows), without a decode.
double NotranEntropy(const Analysis &a, const float *samples, double cap, Scratch &s)
{
    // Every fourth sample: an estimate is all it is for.
    float scale = BandScale(a.maxX);
    if (static_cast<double>(scale) > cap)
        scale = static_cast<float>(cap);
    s.q.resize((a.n + 3) / 4);
    const double dlo = a.lo, ds = scale;
    for (int64_t k = 0; k < a.n; k += 4)
        s.q[k / 4] =
            static_cast<int16_t>(RoundEven((static_cast<double>(samples[k]) - dlo) * a.inv * ds));
    return ByteEntropy(s.q) * static_cast<double>(a.n) / static_cast<double>(s.q.size());
}

// ByteEntropy of the transformed coefficients quantised at the given cap (each band's
// scale as a trial sets it, outliers left aside), without a decode: every fourth
// coefficient of each band.
double TransformedEntropy(const Analysis &a, double cap, Scratch &s)
{
    s.q.clear();
    const double *c = s.c.data();
    int64_t k = 0;
    for (size_t j = 0; j < a.sizes.size(); ++j) {
        float scale = BandScale(a.fullMax[j]);
        if (static_cast<double>(scale) > cap * a.weight[j])
            scale = static_cast<float>(cap * a.weight[j]);
        const double ds = scale;
        const int64_t end = k + a.sizes[j];
        for (int64_t i = k; i < end; i += 4)
            s.q.push_back(static_cast<int16_t>(RoundEven(c[i] * ds)));
        k = end;
    }
    return ByteEntropy(s.q) * static_cast<double>(a.n) / static_cast<double>(s.q.size());
}

// ---- Compression ---------------------------------------------------------------------

// The default compression: libdeflate's level 1 gives about the size of zlib's level 6 on
// these samples at a small fraction of its time (see docs/performance.md).
constexpr int kDefaultLevel = 1;
constexpr size_t kSmallInput = 16384;  // bytes of samples
constexpr int kRunsLevel = 6;
constexpr double kFewBits = 2.5;  // per sample

void SampleBytes(const std::vector<int16_t> &q, std::vector<unsigned char> &raw)
{
    raw.resize(q.size() * 2);
    for (size_t i = 0; i < q.size(); ++i) {
        const uint16_t u = static_cast<uint16_t>(q[i]);
        raw[2 * i] = static_cast<unsigned char>(u);
        raw[2 * i + 1] = static_cast<unsigned char>(u >> 8);
    }
}

// One zlib stream (header, deflate data, Adler-32) of raw into out.
// bits: the samples' ByteEntropy per sample, which picks the default level.
void ZlibStream(const std::vector<unsigned char> &raw, int level, double bits, Scratch &s,
                std::vector<unsigned char> &out)
{
#if ZEM_WITH_LIBDEFLATE
    // Small inputs: the fast levels may store them nearly raw, and the thorough level
    // costs next to nothing there. Nearly constant samples (long runs of zeros): level 6
    // finds the runs at about the speed of level 1 and halves the stream.
    const int l = level >= 0                 ? level
                  : raw.size() < kSmallInput ? 12
                  : bits < kFewBits          ? kRunsLevel
                                             : kDefaultLevel;
    if (!s.comp[l])
        s.comp[l] = libdeflate_alloc_compressor(l);
    if (!s.comp[l])
        throw std::bad_alloc();
    out.resize(libdeflate_zlib_compress_bound(s.comp[l], raw.size()));
    const size_t len =
        libdeflate_zlib_compress(s.comp[l], raw.data(), raw.size(), out.data(), out.size());
    if (len == 0)
        Refuse("zlib compression failed");
    out.resize(len);
#else
    (void)s;
    (void)bits;
    uLongf len = compressBound(static_cast<uLong>(raw.size()));
    out.resize(len);
    const int rc = compress2(out.data(), &len, raw.data(), static_cast<uLong>(raw.size()),
                             level < 0 ? 1 : level);
    if (rc != Z_OK)
        Refuse("zlib compression failed (" + std::to_string(rc) + ")");
    out.resize(len);
#endif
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

// The brick's chosen quantisation and its compressed stream (in s.stream).
Quantised Encode(const float *samples, const BrickParams &p, Scratch &s)
{
    Analysis a = Analyse(samples, p, s);
    const signed char version = static_cast<signed char>(p.version);
    // bits: the samples' ByteEntropy, which picks the compression level.
    auto compress = [&](const std::vector<int16_t> &q, double bits,
                        std::vector<unsigned char> &out) {
        SampleBytes(q, s.raw);
        if (version > 'B')
            ZlibStream(s.raw, p.level, bits / static_cast<double>(q.size()), s, out);
        else
            out = GzipImage(s.raw, p.level);
    };
    // With a bound to meet, the same brick without transform may be smaller (white noise,
    // where the transform spreads each sample's error over its neighbours). The byte
    // statistics of both, estimated without a decode, rule out the transformed trials
    // when the untransformed samples are clearly smaller, and the untransformed trial
    // when they are clearly larger; otherwise both are made, both are compressed when
    // their statistics are close, and the smaller is kept. preferLevels counts the
    // untransformed brick (1 + kPreferLevelsCost) times its size, so that it is kept
    // only when the transform costs more than that share.
    const bool weighBoth = !p.notran && p.errorBound > 0.0 && a.f != 0.0f;
    const double weigh = p.preferLevels ? 1.0 + kPreferLevelsCost : 1.0;
    double notranEstimate = 0.0;
    if (weighBoth) {
        // The samples without transform at the step that would just meet the bound.
        const double step = 2.0 * p.errorBound / std::fabs(static_cast<double>(a.f));
        notranEstimate = NotranEntropy(a, samples, 1.0 / step, s);
        const double transformedEstimate =
            TransformedEntropy(a, FirstCap(a, p.errorBound, false), s);
        Quantised alt;
        double altFinest = 0.0;
        if (weigh * notranEstimate < kRuleOut * transformedEstimate &&
            Search(a, samples, p, p.errorBound, true, s, alt, &altFinest)) {
            compress(s.best, ByteEntropy(s.best), s.stream);
            return alt;
        }
    }
    Quantised qz;
    double finest = 0.0;
    if (!Search(a, samples, p, p.errorBound, false, s, qz, &finest))
        throw BoundError(finest, p.errorBound);
    const double transformed = ByteEntropy(s.best);
    if (weighBoth && weigh * notranEstimate < kTryOther * transformed) {
        s.other.swap(s.best);  // the transformed samples
        Quantised alt;
        double altFinest = 0.0;
        const bool altOk = Search(a, samples, p, p.errorBound, true, s, alt, &altFinest);
        const double other = altOk ? ByteEntropy(s.best) : 0.0;
        if (altOk && weigh * other < kClearlySmaller * transformed) {
            compress(s.best, other, s.stream);
            return alt;
        }
        if (altOk && weigh * other < kTryOther * transformed) {
            compress(s.other, transformed, s.stream);
            compress(s.best, other, s.stream2);
            if (weigh * static_cast<double>(s.stream2.size() + 4 * alt.scales.size()) <
                static_cast<double>(s.stream.size() + 4 * qz.scales.size() +
                                    8 * qz.outliers.size())) {
                s.stream.swap(s.stream2);
                return alt;
            }
            return qz;
        }
        s.other.swap(s.best);
    }
    compress(s.best, transformed, s.stream);
    return qz;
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
    ScratchLease lease;
    Scratch &s = *lease;
    const Quantised qz = Encode(samples, p, s);
    const std::vector<unsigned char> &stream = s.stream;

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
    const int32_t tiField = qz.notran ? ~p.ti : p.ti;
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
    return EncodeBrickWithBound(samples, params).errorBound;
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
