// Bricks kept transformed for their levels of detail (BrickParams::preferLevels), and
// the level-weighted band steps every transformed brick now has: on a smooth field, a
// turbulent one (a random field whose energy falls with wavenumber as k^-5/3) and the same with
// 5 % noise, at a bound of 1e-3 of the range, every brick decodes within the bound; its
// stream is a zlib stream that zlib itself inflates, and the independent decoder gives,
// from those samples, bit for bit what zem2bof gives. The option keeps the transform on
// all three and pays at most kPreferLevelsCost of the size for it; white noise, whose
// transform costs more than that, stays untransformed. Outliers come through the same
// checks.
#include "writer_test_util.h"

#include "reference_decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace zemwriter;
using namespace wtest;

namespace
{

enum class Kind { Smooth, Turbulent, TurbulentNoisy, WhiteNoise, Spiky };

const char *Name(Kind k)
{
    switch (k) {
    case Kind::Smooth:
        return "smooth";
    case Kind::Turbulent:
        return "turbulent";
    case Kind::TurbulentNoisy:
        return "turbulent+noise";
    case Kind::WhiteNoise:
        return "white noise";
    case Kind::Spiky:
        return "smooth with spikes";
    }
    return "?";
}

struct Rng {
    uint32_t state;
    float Uniform()  // [0, 1)
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<float>(state >> 8) / 16777216.0f;
    }
    float Normal()
    {
        const float u = std::max(Uniform(), 1e-7f), v = Uniform();
        return std::sqrt(-2.0f * std::log(u)) * std::cos(6.2831853f * v);
    }
};

// n^3 samples. Turbulent: octaves of Gaussian white noise, octave o on a lattice of
// spacing 2^o trilinearly interpolated and weighted 2^(o/3), the increments of a field
// whose energy falls with wavenumber as k^-5/3; scaled to unit deviation.
std::vector<float> Make(Kind kind, int n)
{
    const size_t count = size_t(n) * n * n;
    std::vector<float> s(count, 0.0f);
    Rng rng{0x9e3779b9u};
    if (kind == Kind::WhiteNoise) {
        for (float &v : s)
            v = rng.Uniform();
        return s;
    }
    if (kind == Kind::Smooth || kind == Kind::Spiky) {
        for (int z = 0; z < n; ++z)
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x)
                    s[x + size_t(n) * (y + size_t(n) * z)] =
                        std::sin(0.11f * x) * std::cos(0.07f * y) + 0.3f * std::sin(0.05f * z);
        if (kind == Kind::Spiky)
            for (size_t i = 17; i < count; i += count / 9)
                s[i] += 40.0f;
        return s;
    }
    std::vector<double> acc(count, 0.0);
    for (int h = 1; h <= n; h *= 2) {
        const int m = n / h + 2;  // lattice points per axis
        std::vector<double> lattice(size_t(m) * m * m);
        for (double &v : lattice)
            v = rng.Normal();
        const double weight = std::cbrt(double(h));
        for (int z = 0; z < n; ++z)
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x) {
                    const int i = x / h, j = y / h, k = z / h;
                    const double fx = double(x % h) / h, fy = double(y % h) / h,
                                 fz = double(z % h) / h;
                    double v = 0.0;
                    for (int c = 0; c < 8; ++c) {
                        const int dx = c & 1, dy = (c >> 1) & 1, dz = c >> 2;
                        v += (dx ? fx : 1 - fx) * (dy ? fy : 1 - fy) * (dz ? fz : 1 - fz) *
                             lattice[(i + dx) + size_t(m) * ((j + dy) + size_t(m) * (k + dz))];
                    }
                    acc[x + size_t(n) * (y + size_t(n) * z)] += weight * v;
                }
    }
    double sum = 0.0, sum2 = 0.0;
    for (double v : acc) {
        sum += v;
        sum2 += v * v;
    }
    const double mean = sum / count, dev = std::sqrt(sum2 / count - mean * mean);
    for (size_t i = 0; i < count; ++i)
        s[i] = static_cast<float>((acc[i] - mean) / dev);
    if (kind == Kind::TurbulentNoisy)
        for (float &v : s)
            v += 0.05f * rng.Normal();
    return s;
}

double Range(const std::vector<float> &s)
{
    const auto mm = std::minmax_element(s.begin(), s.end());
    return double(*mm.second) - double(*mm.first);
}

struct Checked {
    bool transformed = false;
    size_t size = 0;
    int outliers = 0;
};

// Decodes the region three ways (zem2bof; zlib's inflate and the independent decoder),
// requires them to agree bit for bit and every sample to lie within the bound.
Checked CheckRegion(const EncodedBrick &e, const std::vector<float> &s, int n, double bound)
{
    Checked c;
    const Bytes &r = e.region;
    c.transformed = Be32(r, 8) >= 0;
    c.size = r.size();
    c.outliers = e.outliers;
    reference::BrickInput in;
    in.xs = Be16(r, 26);
    in.ys = Be16(r, 28);
    in.zs = Be16(r, 30);
    EXPECT_EQ(in.xs, n);
    in.notran = !c.transformed;
    in.v0 = BeF(r, 18);
    in.v1 = BeF(r, 22);
    const int bands =
        c.transformed ? static_cast<int>(reference::band_sizes(n, n, n).size()) : 1;
    EXPECT_EQ(e.bands, bands);
    const RegionView v = ViewRegion(r, bands);
    EXPECT_EQ(v.nout, e.outliers);
    in.samples = InflateSamples(r, v, s.size(), 15);
    EXPECT_EQ(in.samples.size(), s.size()) << "zlib does not inflate the stream";
    in.outliers = v.outliers;
    in.scales = v.scales;
    const std::optional<std::vector<float>> ref = reference::decode(in);
    EXPECT_TRUE(ref.has_value()) << "an escape without its outlier";
    const std::vector<float> d = Decode(r);
    EXPECT_EQ(d.size(), s.size());
    if (!ref || d.size() != s.size() || ref->size() != s.size())
        return c;
    EXPECT_EQ(std::memcmp(ref->data(), d.data(), d.size() * sizeof(float)), 0)
        << "the independent decoder and zem2bof differ";
    double largest = 0.0;
    for (size_t i = 0; i < s.size(); ++i)
        largest = std::max(largest, std::fabs(double(d[i]) - double(s[i])));
    EXPECT_LE(largest, bound);
    EXPECT_EQ(e.errorBound, largest);
    return c;
}

EncodedBrick Encode(const std::vector<float> &s, int n, double bound, bool preferLevels)
{
    BrickParams p;
    p.xs = p.ys = p.zs = n;
    p.ti = 3;
    p.errorBound = bound;
    p.preferLevels = preferLevels;
    return EncodeBrickWithBound(s.data(), p);
}

// The option's trade, per kind of field: whether the option keeps the transform, and
// whether the writer's own choice already does.
TEST(WriterLevels, OptionKeepsTheTransformWithinItsStatedCost)
{
    const int n = 48;
    struct Case {
        Kind kind;
        bool transformedWithout, transformedWith;
    };
    // Without the option the writer stores the turbulent bricks untransformed (they are
    // a few per cent smaller so); the option keeps their transform.
    const Case cases[] = {
        {Kind::Smooth, true, true},
        {Kind::Turbulent, false, true},
        {Kind::TurbulentNoisy, false, true},
        {Kind::WhiteNoise, false, false},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(Name(tc.kind));
        const std::vector<float> s = Make(tc.kind, n);
        const double bound = 1e-3 * Range(s);
        const Checked plain = CheckRegion(Encode(s, n, bound, false), s, n, bound);
        const Checked levels = CheckRegion(Encode(s, n, bound, true), s, n, bound);
        EXPECT_EQ(plain.transformed, tc.transformedWithout);
        EXPECT_EQ(levels.transformed, tc.transformedWith);
        // The option pays at most its stated share for the transform, and never drops one
        // the writer's own choice keeps.
        EXPECT_LE(double(levels.size), (1.0 + kPreferLevelsCost) * double(plain.size));
        if (plain.transformed) {
            EXPECT_TRUE(levels.transformed);
        }
    }
}

// Bounds from coarse to fine on the turbulent and spiky fields, with and without the
// option: every encoding path (transformed, untransformed, with outliers) passes the
// three-way check, the option never drops a transform the writer's own choice keeps, and
// the spiky field's spikes travel as outliers somewhere on the way.
TEST(WriterLevels, EveryPathDecodesAlikeWithinTheBound)
{
    const int n = 24;
    for (Kind kind : {Kind::Turbulent, Kind::Spiky}) {
        const std::vector<float> s = Make(kind, n);
        const double range = Range(s);
        int outliers = 0;
        for (double share : {1e-2, 1e-3, 1e-4, 0.0}) {
            SCOPED_TRACE(std::string(Name(kind)) + " bound " + std::to_string(share));
            const double bound = share * range;
            bool transformed = false;
            for (bool option : {false, true}) {
                SCOPED_TRACE(option ? "with the option" : "without the option");
                const EncodedBrick e = Encode(s, n, bound, option);
                const Checked c = CheckRegion(e, s, n, bound > 0 ? bound : e.errorBound);
                outliers += c.outliers;
                if (option) {
                    EXPECT_TRUE(c.transformed || !transformed);
                }
                transformed = c.transformed;
            }
        }
        if (kind == Kind::Spiky) {
            EXPECT_GT(outliers, 0);
        }
    }
}

}  // namespace
