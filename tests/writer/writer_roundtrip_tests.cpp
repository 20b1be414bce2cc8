// Round trips: bricks written by the writer and decoded by the codec's zem2bof, every
// sample held to the writer's ErrorBound; sizes from 1 to 17 along each axis and in
// mixed shapes, a 64^3 brick, smooth, rough and spiky fields, notran, multi-brick
// containers, and versions 'C' and 'B' (the latter through the external gunzip).
#include "writer_test_util.h"
#include "zem_codec.h"

#include <zem_test_util.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace zemwriter;
using namespace wtest;

namespace
{

struct Errors {
    double maxError = 0.0;  // largest |decoded - sample|
    size_t worst = 0;
    bool bitExact = true;
};

Errors Compare(const std::vector<float> &s, const std::vector<float> &d)
{
    Errors e;
    for (size_t i = 0; i < s.size() && i < d.size(); ++i) {
        const double err = std::fabs(double(d[i]) - double(s[i]));
        if (!(err <= e.maxError))  // also catches NaN
        {
            e.maxError = std::isnan(err) ? INFINITY : err;
            e.worst = i;
        }
        if (d[i] != s[i])
            e.bitExact = false;
    }
    return e;
}

// Writes, decodes and checks every sample against the writer's bound; returns the
// encoded brick so that callers can look further.
EncodedBrick RoundTrip(const std::vector<float> &s, const BrickParams &p,
                       double *maxError = nullptr)
{
    const EncodedBrick e = EncodeBrickWithBound(s.data(), p);
    EXPECT_EQ(e.errorBound, ErrorBound(s.data(), p));
    const std::vector<float> d = Decode(e.region);
    EXPECT_EQ(d.size(), s.size());
    const Errors err = Compare(s, d);
    EXPECT_LE(err.maxError, e.errorBound)
        << "sample " << err.worst << ": " << s.at(err.worst) << " came back as "
        << (err.worst < d.size() ? d[err.worst] : NAN);
    if (maxError)
        *maxError = err.maxError;
    return e;
}

BrickParams Params(int xs, int ys, int zs, bool notran = false, char version = 'C')
{
    BrickParams p;
    p.xs = xs;
    p.ys = ys;
    p.zs = zs;
    p.notran = notran;
    p.version = version;
    return p;
}

double MaxAbs(const std::vector<float> &s)
{
    double m = 0;
    for (float v : s)
        m = std::max(m, std::fabs(double(v)));
    return m;
}

double Range(const std::vector<float> &s)
{
    const auto mm = std::minmax_element(s.begin(), s.end());
    return double(*mm.second) - double(*mm.first);
}

// ---- The size table ------------------------------------------------------------------

struct Shape {
    int xs, ys, zs;
};

std::vector<Shape> SizeTable()
{
    std::vector<Shape> t;
    for (int n = 1; n <= 17; ++n) {
        t.push_back({n, 1, 1});
        t.push_back({1, n, 1});
        t.push_back({1, 1, n});
        t.push_back({n, n, n});
        t.push_back({n, 18 - n, 1 + n % 5});  // mixed: one axis grows, one shrinks
        t.push_back({1 + (n * 5) % 17, n, 1 + (n * 11) % 17});
    }
    // Each shape once.
    std::vector<Shape> unique;
    for (const Shape &s : t)
        if (std::none_of(unique.begin(), unique.end(), [&s](const Shape &u) {
                return u.xs == s.xs && u.ys == s.ys && u.zs == s.zs;
            }))
            unique.push_back(s);
    return unique;
}

using Case = std::tuple<Shape, Field, bool>;

class RoundTripSizes : public testing::TestWithParam<Case>
{
};

TEST_P(RoundTripSizes, EverySampleWithinTheBound)
{
    const auto [shape, field, notran] = GetParam();
    const std::vector<float> s =
        MakeField(field, shape.xs, shape.ys, shape.zs, shape.xs * 1000 + shape.ys * 31 + shape.zs);
    BrickParams p = Params(shape.xs, shape.ys, shape.zs, notran);
    p.ti = shape.xs;
    p.bi = shape.ys;
    p.vi = shape.zs;
    double err = 0;
    const EncodedBrick e = RoundTrip(s, p, &err);
    // The bound is a small fraction of the range (rough fields have no smoothness to
    // exploit, and a 1-sample brick decodes to its value exactly).
    // (plus a few float steps of the values when they sit far from zero).
    if (s.size() > 1)
        EXPECT_LT(e.errorBound, 1e-3 * Range(s) + 1e-6 * MaxAbs(s));
    else
        EXPECT_EQ(err, 0.0);
}

std::string CaseName(const testing::TestParamInfo<Case> &info)
{
    const auto [shape, field, notran] = info.param;
    return std::to_string(shape.xs) + "x" + std::to_string(shape.ys) + "x" +
           std::to_string(shape.zs) + "_" + FieldName(field) + (notran ? "_notran" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Writer, RoundTripSizes,
    testing::Combine(testing::ValuesIn(SizeTable()),
                     testing::Values(Field::Smooth, Field::Rough, Field::Spiky), testing::Bool()),
    CaseName);

// ---- Larger bricks and the usefulness of the bound -----------------------------------

TEST(RoundTrip, Brick64CubedSmoothAndRough)
{
    for (Field f : {Field::Smooth, Field::Rough}) {
        SCOPED_TRACE(FieldName(f));
        const std::vector<float> s = MakeField(f, 64, 64, 64);
        double err = 0;
        const EncodedBrick e = RoundTrip(s, Params(64, 64, 64), &err);
        EXPECT_LT(e.errorBound, 1e-3 * Range(s));
        RecordProperty(std::string("bound_") + FieldName(f), std::to_string(e.errorBound));
        RecordProperty(std::string("error_") + FieldName(f), std::to_string(err));
    }
}

TEST(RoundTrip, SmoothBrickComesBackToATinyFractionOfItsRange)
{
    const std::vector<float> s = MakeField(Field::Smooth, 32, 32, 32);
    double err = 0;
    const EncodedBrick e = RoundTrip(s, Params(32, 32, 32), &err);
    const double range = Range(s);
    EXPECT_LT(e.errorBound / range, 1e-4);
    EXPECT_GT(e.errorBound, 0.0);
    std::cout << "32^3 smooth: range " << range << ", bound " << e.errorBound << " ("
              << e.errorBound / range << " of the range), measured " << err << ", "
              << e.region.size() << " bytes\n";
}

TEST(RoundTrip, SpikesAreCarriedByOutliers)
{
    const std::vector<float> calm = MakeField(Field::Smooth, 20, 16, 12);
    std::vector<float> s = calm;
    const size_t spikes[] = {5, 1234, 3333};
    for (size_t at : spikes)
        s[at] = -2.0e4f;

    // Wavelet, range from the samples: the spikes' coefficients dominate the fine bands.
    EncodedBrick e = RoundTrip(s, Params(20, 16, 12));
    EXPECT_GT(int(e.region.at(38)), 0) << "nout in the bytes";
    EXPECT_LT(e.errorBound, 1e-5 * Range(s));
    std::cout << "wavelet spiky 20x16x12: range " << Range(s) << ", bound " << e.errorBound
              << ", outliers " << e.outliers << "\n";

    // Without transform, with the range of the calm part: only the spikes fall outside,
    // and as outliers they leave the others the precision of the calm field.
    BrickParams p = Params(20, 16, 12, true);
    p.autoRange = false;
    const auto mm = std::minmax_element(calm.begin(), calm.end());
    p.v0 = *mm.first;
    p.v1 = *mm.second;
    double err = 0;
    e = RoundTrip(s, p, &err);
    EXPECT_EQ(int(e.region.at(38)), 3);
    EXPECT_LT(e.errorBound, 1e-4 * Range(calm) + 1e-6 * MaxAbs(s));
    std::cout << "notran spiky 20x16x12, calm range " << Range(calm) << ": bound " << e.errorBound
              << ", measured " << err << "\n";
}

TEST(RoundTrip, ConstantAndDegenerateRanges)
{
    // All samples equal: autoRange gives v0 == v1 and an exact decode.
    const std::vector<float> flat(7 * 3 * 5, -12.25f);
    double err = -1;
    EncodedBrick e = RoundTrip(flat, Params(7, 3, 5), &err);
    EXPECT_EQ(err, 0.0);
    EXPECT_EQ(e.errorBound, 0.0);

    // An explicit range wider than the data, and one narrower (samples outside it).
    std::vector<float> s = MakeField(Field::Smooth, 9, 9, 9);
    for (auto [v0, v1] :
         {std::pair<float, float>{-1000.0f, 1000.0f}, {299.0f, 300.5f}, {310.0f, 290.0f}}) {
        SCOPED_TRACE(testing::Message() << v0 << ".." << v1);
        BrickParams p = Params(9, 9, 9);
        p.autoRange = false;
        p.v0 = v0;
        p.v1 = v1;
        RoundTrip(s, p);
    }
    // Explicit v0 == v1: every sample decodes to v0, within the stated bound.
    BrickParams p = Params(9, 9, 9);
    p.autoRange = false;
    p.v0 = p.v1 = 300.0f;
    e = RoundTrip(s, p, &err);
    EXPECT_EQ(err, e.errorBound);
}

// ---- Containers ----------------------------------------------------------------------

TEST(RoundTrip, EveryBrickOfAContainerDecodesLikeItsOwnRegion)
{
    struct Brick {
        BrickParams p;
        std::vector<float> s;
    };
    std::vector<Brick> bricks;
    const Shape shapes[] = {{5, 3, 1}, {8, 8, 8}, {1, 1, 5}, {17, 2, 9}};
    for (int i = 0; i < 4; ++i) {
        Brick b;
        b.p = Params(shapes[i].xs, shapes[i].ys, shapes[i].zs, i == 2);
        b.p.ti = 3;
        b.p.bi = 100 + i;
        b.p.vi = -i;
        b.p.x0 = 10 * i;
        b.p.y0 = -5 * i;
        b.p.z0 = 32767 - i;
        b.s = MakeField(i == 3 ? Field::Spiky : Field::Rough, b.p.xs, b.p.ys, b.p.zs, i + 7);
        bricks.push_back(std::move(b));
    }
    std::vector<Bytes> regions;
    for (const Brick &b : bricks)
        regions.push_back(EncodeBrick(b.s.data(), b.p));
    const Bytes c = MakeContainer(regions);

    Context ctx(zem_create_context(nullptr, nullptr, nullptr));
    zeminfo *info = zem_getzeminfo(ctx.get(), c.data(), c.size());
    ASSERT_NE(info, nullptr) << ctx->errmsg;
    ASSERT_EQ(info->numzem, 4);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const BrickParams &p = bricks[i].p;
        EXPECT_EQ(info->size[i], static_cast<int32_t>(regions[i].size()));
        EXPECT_EQ(info->notran[i], p.notran ? 1 : 0);
        EXPECT_EQ(info->ti[i], p.ti);
        EXPECT_EQ(info->bi[i], p.bi);
        EXPECT_EQ(info->vi[i], p.vi);
        EXPECT_EQ(info->xs[i], p.xs);
        EXPECT_EQ(info->ys[i], p.ys);
        EXPECT_EQ(info->zs[i], p.zs);
        EXPECT_EQ(info->x0[i], p.x0);
        EXPECT_EQ(info->y0[i], p.y0);
        EXPECT_EQ(info->z0[i], p.z0);

        const std::vector<float> fromContainer = Decode(c, i);
        const std::vector<float> alone = Decode(regions[i], 0);
        ASSERT_EQ(fromContainer.size(), bricks[i].s.size());
        EXPECT_EQ(fromContainer, alone) << "brick " << i << " decoded alone differs";
        EXPECT_LE(Compare(bricks[i].s, fromContainer).maxError, ErrorBound(bricks[i].s.data(), p));
    }
    zem_freezeminfo(ctx.get(), info);
}

// ---- Version 'B': the gzip image through gunzip --------------------------------------

bool GunzipOnPath()
{
    const char *path = std::getenv("PATH");
    std::string rest = path ? path : "";
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find(':', start);
        if (end == std::string::npos)
            end = rest.size();
        const std::string dir = end > start ? rest.substr(start, end - start) : ".";
        if (::access((dir + "/gunzip").c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

class VersionB : public testing::Test
{
  protected:
    void SetUp() override
    {
        if (!GunzipOnPath())
            GTEST_SKIP() << "gunzip is not on PATH";
        dir = std::make_unique<zemtest::ScratchDir>("zem_writer_scratch");
        env = std::make_unique<zemtest::ScopedEnv>(
            std::map<std::string, std::string>{{"ZEM_TMPDIR", dir->path()}});
    }
    void TearDown() override
    {
        env.reset();
        dir.reset();
    }
    std::unique_ptr<zemtest::ScratchDir> dir;
    std::unique_ptr<zemtest::ScopedEnv> env;
};

TEST_F(VersionB, DecodesLikeVersionC)
{
    const Shape shapes[] = {{1, 1, 1}, {2, 1, 1}, {13, 7, 3}, {16, 16, 16}};
    for (const Shape &sh : shapes)
        for (bool notran : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << sh.xs << "x" << sh.ys << "x" << sh.zs << (notran ? " notran" : ""));
            const std::vector<float> s = MakeField(Field::Spiky, sh.xs, sh.ys, sh.zs);
            const EncodedBrick b = RoundTrip(s, Params(sh.xs, sh.ys, sh.zs, notran, 'B'));
            EXPECT_EQ(b.region[3], 'B');
            const EncodedBrick c =
                EncodeBrickWithBound(s.data(), Params(sh.xs, sh.ys, sh.zs, notran));
            // Same quantised samples, so the same floats, bit for bit.
            EXPECT_EQ(Decode(b.region), Decode(c.region));
        }
    // A 'B' container of several bricks, brick 1 alone.
    std::vector<Bytes> regions;
    std::vector<std::vector<float>> fields;
    for (int i = 0; i < 3; ++i) {
        fields.push_back(MakeField(Field::Rough, 4 + i, 3, 2, i + 1));
        BrickParams p = Params(4 + i, 3, 2, false, 'B');
        p.bi = i;
        regions.push_back(EncodeBrick(fields.back().data(), p));
    }
    const Bytes c = MakeContainer(regions);
    EXPECT_EQ(Decode(c, 1), Decode(regions[1]));
}

}  // namespace

// ---- A requested error bound -----------------------------------------------------------

// For bounds from the finest one up to far coarser ones, every decoded sample is within
// the bound asked for, the bound the writer states is within it too, and a bound well
// above the finest gives a smaller brick. A bound below the finest is refused, stating it.
TEST(RoundTrip, RequestedErrorBoundIsMetEverywhere)
{
    struct Brick {
        Shape shape;
        bool notran;
    };
    const Brick bricks[] = {{{17, 9, 5}, false}, {{32, 32, 32}, false}, {{16, 16, 4}, true}};
    const double multiples[] = {1.0, 3.0, 30.0, 1000.0, 1e6};
    for (const Brick &b : bricks)
        for (Field f : {Field::Smooth, Field::Rough, Field::Spiky}) {
            const std::vector<float> s = MakeField(f, b.shape.xs, b.shape.ys, b.shape.zs, 3);
            BrickParams p = Params(b.shape.xs, b.shape.ys, b.shape.zs, b.notran);
            const EncodedBrick finest = EncodeBrickWithBound(s.data(), p);
            for (double k : multiples) {
                SCOPED_TRACE(std::string(FieldName(f)) + " " + std::to_string(b.shape.xs) + "x" +
                             std::to_string(b.shape.ys) + "x" + std::to_string(b.shape.zs) +
                             (b.notran ? " notran" : "") + " bound x" + std::to_string(k));
                p.errorBound = finest.errorBound * k;
                const EncodedBrick e = EncodeBrickWithBound(s.data(), p);
                EXPECT_LE(e.errorBound, p.errorBound);
                EXPECT_EQ(e.errorBound, ErrorBound(s.data(), p));
                const std::vector<float> d = Decode(e.region);
                ASSERT_EQ(d.size(), s.size());
                const Errors err = Compare(s, d);
                EXPECT_LE(err.maxError, p.errorBound) << "sample " << err.worst;
                if (k >= 30.0) {
                    EXPECT_LT(e.region.size(), finest.region.size());
                }
            }
            p.errorBound = finest.errorBound * 0.5;
            try {
                EncodeBrickWithBound(s.data(), p);
                ADD_FAILURE() << "a bound below the finest was accepted";
            } catch (const BoundError &e) {
                EXPECT_EQ(e.finest, finest.errorBound);
                EXPECT_EQ(e.requested, p.errorBound);
                EXPECT_NE(std::string(e.what()).find("cannot be met"), std::string::npos);
            }
        }
}
