// The error bound a caller asks for: on smooth, moderate, noisy and adversarial fields and
// for bounds from a tenth of the range down to the finest the 16-bit samples allow, every
// sample decoded by the codec's own zem2bof lies within the bound, the bound the writer
// states is exactly the largest error of its decoded samples, and where the data allow
// the writer uses most of the budget. A brick of white noise is stored without transform,
// a smooth one with it, and every stream is a zlib stream that zlib itself inflates.
#include "writer_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

using namespace zemwriter;
using namespace wtest;

namespace
{

enum class Kind { Smooth, Moderate, Noisy, Checker, Step, Spikes, Offset, Constant };

struct FieldCase {
    Kind kind;
    const char *name;
    bool budgetUsed;  // the largest error reaches 0.8 of a bound well above the finest
};

const FieldCase kFields[] = {
    {Kind::Smooth, "smooth", true},  {Kind::Moderate, "moderate", true},
    {Kind::Noisy, "noisy", true},    {Kind::Checker, "checkerboard", false},
    {Kind::Step, "step", false},     {Kind::Spikes, "spikes", false},
    {Kind::Offset, "offset", false}, {Kind::Constant, "constant", false},
};

std::vector<float> Make(Kind k, int xs, int ys, int zs)
{
    std::vector<float> s(size_t(xs) * ys * zs);
    uint32_t state = 2463534242u;
    auto uniform = [&state]() {  // in [-0.5, 0.5)
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
    };
    for (int z = 0; z < zs; ++z)
        for (int y = 0; y < ys; ++y)
            for (int x = 0; x < xs; ++x) {
                const float wave =
                    std::sin(0.11f * x) * std::cos(0.07f * y) + 0.3f * std::sin(0.05f * z);
                float v = wave;
                switch (k) {
                case Kind::Smooth:
                    break;
                case Kind::Moderate:
                    v += 2e-3f * uniform();
                    break;
                case Kind::Noisy:
                    v += 0.2f * uniform();
                    break;
                case Kind::Checker:  // the highest frequency on every axis
                    v = ((x + y + z) & 1) ? 1.0f : -1.0f;
                    break;
                case Kind::Step:
                    v = (x + y > xs / 2) ? 10.0f + wave : wave;
                    break;
                case Kind::Spikes:
                    if ((x * 7 + y * 13 + z * 29) % 97 == 0)
                        v += 400.0f;
                    break;
                case Kind::Offset:  // a small range far from zero
                    v = 1.0e5f + 0.05f * wave;
                    break;
                case Kind::Constant:
                    v = 3.25f;
                    break;
                }
                s[x + size_t(xs) * (y + size_t(ys) * z)] = v;
            }
    return s;
}

double Range(const std::vector<float> &s)
{
    const auto mm = std::minmax_element(s.begin(), s.end());
    return double(*mm.second) - double(*mm.first);
}

double LargestError(const std::vector<float> &s, const std::vector<float> &d)
{
    double e = 0.0;
    for (size_t i = 0; i < s.size(); ++i) {
        const double err = std::fabs(double(d[i]) - double(s[i]));
        e = err > e || std::isnan(err) ? (std::isnan(err) ? INFINITY : err) : e;
    }
    return e;
}

struct Shape {
    int xs, ys, zs;
};

TEST(WriterBound, HeldForEveryZoneAndStatedExactly)
{
    const Shape shapes[] = {{32, 24, 20}, {17, 9, 5}};
    const double shares[] = {1e-1, 1e-2, 1e-3, 1e-4};
    for (const Shape &sh : shapes)
        for (const FieldCase &fc : kFields) {
            const std::vector<float> s = Make(fc.kind, sh.xs, sh.ys, sh.zs);
            BrickParams p;
            p.xs = sh.xs;
            p.ys = sh.ys;
            p.zs = sh.zs;
            const EncodedBrick finest = EncodeBrickWithBound(s.data(), p);
            const double range = Range(s);
            std::vector<double> bounds;
            for (double share : shares)
                bounds.push_back(range > 0 ? share * range : share);
            bounds.push_back(finest.errorBound);  // the finest itself must be accepted
            for (double bound : bounds) {
                SCOPED_TRACE(std::string(fc.name) + " " + std::to_string(sh.xs) + "x" +
                             std::to_string(sh.ys) + "x" + std::to_string(sh.zs) + " bound " +
                             std::to_string(bound));
                p.errorBound = bound;
                if (bound < finest.errorBound) {
                    EXPECT_THROW(EncodeBrickWithBound(s.data(), p), BoundError);
                    continue;
                }
                const EncodedBrick e = EncodeBrickWithBound(s.data(), p);
                const std::vector<float> d = Decode(e.region);
                ASSERT_EQ(d.size(), s.size());
                const double largest = LargestError(s, d);
                EXPECT_LE(largest, bound);
                EXPECT_EQ(e.errorBound, largest);
                EXPECT_EQ(ErrorBound(s.data(), p), largest);
                if (fc.budgetUsed && bound >= 4.0 * finest.errorBound) {
                    EXPECT_GE(largest, 0.8 * bound);
                }
                // zlib itself inflates the stream to exactly the brick's samples.
                const bool notran = Be32(e.region, 8) < 0;
                const RegionView v = ViewRegion(e.region, notran ? 1 : e.bands);
                EXPECT_EQ(InflateSamples(e.region, v, s.size(), 15).size(), s.size());
            }
        }
}

// White noise gains nothing from the transform: at a coarse bound the writer stores it
// without (the time index complemented, one band); a smooth field keeps the transform.
// Both decode within the bound.
TEST(WriterBound, NoiseIsStoredWithoutTransformAndSmoothWithIt)
{
    const int n = 32;
    struct Case {
        Kind kind;
        bool notran;
    };
    for (const Case c : {Case{Kind::Noisy, true}, Case{Kind::Smooth, false}}) {
        std::vector<float> s = Make(c.kind, n, n, n);
        if (c.kind == Kind::Noisy) {  // the noise alone
            uint32_t state = 12345u;
            for (float &v : s) {
                state = state * 1664525u + 1013904223u;
                v = static_cast<float>(state >> 8) / 16777216.0f;
            }
        }
        BrickParams p;
        p.xs = p.ys = p.zs = n;
        p.ti = 5;
        p.errorBound = 0.01 * Range(s);
        const EncodedBrick e = EncodeBrickWithBound(s.data(), p);
        SCOPED_TRACE(c.notran ? "noise" : "smooth");
        EXPECT_EQ(Be32(e.region, 8), c.notran ? ~5 : 5);
        EXPECT_EQ(e.bands, c.notran ? 1 : 16);
        const std::vector<float> d = Decode(e.region);
        ASSERT_EQ(d.size(), s.size());
        EXPECT_LE(LargestError(s, d), p.errorBound);
    }
}

}  // namespace

namespace
{

// The encoder keeps its memory from brick to brick and thread to thread; what it wrote
// before never shows in a region: the same brick gives the same bytes after bricks of
// other sizes and kinds, and on another thread.
TEST(WriterBound, RegionsDoNotDependOnEarlierBricks)
{
    const std::vector<float> a = Make(Kind::Noisy, 32, 24, 20);
    const std::vector<float> b = Make(Kind::Spikes, 17, 9, 5);
    BrickParams pa;
    pa.xs = 32;
    pa.ys = 24;
    pa.zs = 20;
    pa.errorBound = 0.01;
    BrickParams pb;
    pb.xs = 17;
    pb.ys = 9;
    pb.zs = 5;
    const Bytes first = EncodeBrick(a.data(), pa);
    EncodeBrick(b.data(), pb);
    EXPECT_EQ(EncodeBrick(a.data(), pa), first);
    Bytes onThread;
    std::thread t([&] {
        EncodeBrick(b.data(), pb);
        onThread = EncodeBrick(a.data(), pa);
    });
    t.join();
    EXPECT_EQ(onThread, first);
}

}  // namespace
