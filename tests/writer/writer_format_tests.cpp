// The bytes the brick writer produces, read back without the codec: preamble and
// record, outlier table, band scales, the compressed stream of each version, the
// multi-brick container, and the parameters it refuses.
#include "writer_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace zemwriter;
using namespace wtest;

namespace
{

// Sets only the three sizes and leaves the other fields at their BrickParams defaults. The tests
// below lean on those defaults: several expect a "zemC" region, or a range taken from the samples,
// without asking for either.
BrickParams Params(int xs, int ys, int zs)
{
    BrickParams p;
    p.xs = xs;
    p.ys = ys;
    p.zs = zs;
    return p;
}

}  // namespace

TEST(WriterFormat, PreambleAndRecordHoldTheParameters)
{
    // (5, 3, 1) has the band table 1, 1, 2, 2, 3, 6.
    BrickParams p = Params(5, 3, 1);
    // Origins may be negative, and 32767 is the largest one accepted;
    // RefusesParametersTheFormatCannotHold shows 32768 being refused.
    p.x0 = -3;
    p.y0 = 7;
    p.z0 = 32767;
    p.ti = 5;
    p.bi = -9;
    p.vi = -2;
    std::vector<float> s(15);
    // 7 and 15 share no factor, so (i * 7) % 15 takes each value from 0 to 14 once. The minimum is
    // -4.5 at i = 0 and the maximum 6.0 at i = 2. Multiples of 0.75 this small are exact in float,
    // so the range can be compared with EXPECT_EQ.
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = -4.5f + 0.75f * static_cast<float>((i * 7) % 15);
    const EncodedBrick e = EncodeBrickWithBound(s.data(), p);
    const Bytes &r = e.region;
    // An ASSERT, because the reads below use fixed offsets and would run past a shorter region.
    // The fields checked here end at byte 38; the minimum adds one more byte and a 4-byte scale
    // for each of the 6 bands.
    ASSERT_GE(r.size(), 39u + 4 * 6);
    EXPECT_EQ(std::string(r.begin(), r.begin() + 4), "zemC");
    // The stored size counts the whole region, the four magic bytes and the size field itself
    // included.
    EXPECT_EQ(Be32(r, 4), static_cast<int32_t>(r.size()));
    EXPECT_EQ(Be32(r, 8), 5);
    EXPECT_EQ(Be32(r, 12), -9);
    EXPECT_EQ(Be16(r, 16), -2);
    EXPECT_EQ(BeF(r, 18), -4.5f);  // autoRange: minimum and maximum
    EXPECT_EQ(BeF(r, 22), -4.5f + 0.75f * 14);
    EXPECT_EQ(Be16(r, 26), 5);
    EXPECT_EQ(Be16(r, 28), 3);
    EXPECT_EQ(Be16(r, 30), 1);
    EXPECT_EQ(Be16(r, 32), -3);
    EXPECT_EQ(Be16(r, 34), 7);
    EXPECT_EQ(Be16(r, 36), 32767);
    EXPECT_EQ(e.bands, 6);

    const RegionView v = ViewRegion(r, 6);
    EXPECT_EQ(v.nout, e.outliers);
    // The first 15 is the sample count, 5 * 3 * 1. The second is zlib's window size in bits, which
    // selects a plain zlib stream; the gzip versions are read with 31 instead.
    const std::vector<int16_t> q = InflateSamples(r, v, 15, 15);
    ASSERT_EQ(q.size(), 15u) << "the stream must be one zlib stream of exactly 30 bytes";
    // Each band's scale takes its largest coefficient to the edge of the 16-bit range.
    const int bandSizes[] = {1, 1, 2, 2, 3, 6};
    // k is not reset between bands, since the coefficients lie band after band: band 2 is q[2] and
    // q[3], band 5 is q[9] to q[14].
    size_t k = 0;
    for (int j = 0; j < 6; ++j) {
        // The escape value -32768 marks an outlier kept in the table, so it says nothing about the
        // band's scale and is left out of the maximum.
        int biggest = 0;
        for (int i = 0; i < bandSizes[j]; ++i, ++k)
            if (q[k] != -32768)
                biggest = std::max(biggest, std::abs(int(q[k])));
        // 32766 rather than 32767 leaves room for one step of rounding when the largest
        // coefficient is scaled.
        if (biggest != 0)
            EXPECT_GE(biggest, 32766) << "band " << j;
        else
            EXPECT_EQ(v.scales[j], 1.0f) << "an all-zero band has scale 1";
    }
}

TEST(WriterFormat, NotranStoresComplementedTimeAndOneBandInSampleOrder)
{
    // Zero is the case that needs a complement instead of a minus sign: ~0 is -1, while -0 would
    // look like an ordinary time index. 1 becomes -2 and 41 becomes -42, so a negative field
    // always means notran.
    for (int ti : {0, 1, 41}) {
        BrickParams p = Params(4, 3, 2);
        p.notran = true;
        p.ti = ti;
        // The samples run from 10 to 33, so neighbours end up about 32767 / 23, or 1424, steps
        // apart and rounding cannot merge them.
        std::vector<float> s(24);
        for (size_t i = 0; i < s.size(); ++i)
            s[i] = 10.0f + static_cast<float>(i);  // increasing in array order
        const EncodedBrick e = EncodeBrickWithBound(s.data(), p);
        const Bytes &r = e.region;
        EXPECT_EQ(Be32(r, 8), ~ti) << "notran: the time index is stored complemented";
        EXPECT_LT(Be32(r, 8), 0);
        EXPECT_EQ(e.bands, 1);
        const RegionView v = ViewRegion(r, 1);
        // An outlier would leave an escape of -32768 among the samples and break the ordering
        // checks below.
        ASSERT_EQ(v.nout, 0);
        const std::vector<int16_t> q = InflateSamples(r, v, 24, 15);
        ASSERT_EQ(q.size(), 24u);
        // v0 maps to 0, v1 to the middle of the coefficient range (0.5) at full scale.
        EXPECT_EQ(q.front(), 0);
        EXPECT_EQ(q.back(), 32767);
        EXPECT_TRUE(std::is_sorted(q.begin(), q.end()));
        // No equal neighbours, together with is_sorted, means strictly increasing: the samples
        // were stored in array order, none moved or repeated.
        EXPECT_EQ(std::adjacent_find(q.begin(), q.end()), q.end());
    }
}

TEST(WriterFormat, DominatingCoefficientsBecomeOutliersBehindTheEscape)
{
    struct Case {
        int n;
        bool notran;
        int spikes;
    };
    // A few spikes; then, without transform (one outlier per spike), exactly as many as
    // the table holds, and one more: 256 equal spikes cannot all go, so none do.
    for (const Case c : {Case{16, false, 3}, Case{16, true, 3}, Case{24, false, 10},
                         Case{24, true, 255}, Case{24, true, 256}}) {
        SCOPED_TRACE(testing::Message()
                     << c.n << "^3 notran " << c.notran << " spikes " << c.spikes);
        BrickParams p = Params(c.n, c.n, c.n);
        p.notran = c.notran;
        std::vector<float> s = MakeField(Field::Smooth, c.n, c.n, c.n);
        // 7919 is prime and divides neither 16^3 nor 24^3, so no position repeats while i is below
        // the sample count. In the 24^3 brick the first three are 101, 8020 and 2115.
        for (int i = 0; i < c.spikes; ++i)  // distinct positions
            s[(size_t(i) * 7919 + 101) % s.size()] += 1.0e4f;
        const EncodedBrick e = EncodeBrickWithBound(s.data(), p);
        const int nb = e.bands;
        const RegionView v = ViewRegion(e.region, nb);
        EXPECT_EQ(v.nout, e.outliers);
        // With the transform a spike spreads over several coefficients, so more outliers than
        // spikes are expected. Without it the two counts match, up to the 255 the table can hold.
        if (c.spikes == 256)
            EXPECT_EQ(v.nout, 0);
        else if (c.notran)
            EXPECT_EQ(v.nout, c.spikes);
        else
            EXPECT_GT(v.nout, c.spikes);
        const std::vector<int16_t> q = InflateSamples(e.region, v, s.size(), 15);
        ASSERT_EQ(q.size(), s.size());
        // Exactly the outliers' positions hold the escape, in increasing order.
        std::vector<int32_t> escapes;
        for (size_t i = 0; i < q.size(); ++i)
            if (q[i] == -32768)
                escapes.push_back(static_cast<int32_t>(i));
        // The escapes were gathered by rising index, so comparing the lists as they stand also
        // checks the order of the table, and catches an escape without an entry or an entry
        // without an escape.
        std::vector<int32_t> positions;
        for (const auto &o : v.outliers)
            positions.push_back(o.first);
        EXPECT_EQ(escapes, positions);
        if (c.notran) {
            // Without transform an outlier is the sample's own coefficient.
            const float f = static_cast<float>((double(BeF(e.region, 22)) - BeF(e.region, 18)) * 2);
            // A coefficient is (sample - v0) / (2 * (v1 - v0)), which puts v1 at 0.5. Multiplying
            // by f and adding v0, read from offset 18, undoes that, and the result must lie within
            // the bound the encoder reported.
            for (const auto &o : v.outliers)
                EXPECT_NEAR(static_cast<float>(o.second * double(f) + BeF(e.region, 18)),
                            s[o.first], e.errorBound);
        }
    }
}

TEST(WriterFormat, VersionBHoldsAGzipImageOfTheSameSamples)
{
    const std::vector<float> s = MakeField(Field::Rough, 9, 5, 3);
    BrickParams p = Params(9, 5, 3);
    const EncodedBrick c = EncodeBrickWithBound(s.data(), p);
    for (char version : {'B', 'A'}) {
        p.version = version;
        const EncodedBrick b = EncodeBrickWithBound(s.data(), p);
        EXPECT_EQ(b.region[3], static_cast<unsigned char>(version));
        EXPECT_EQ(Be32(b.region, 4), static_cast<int32_t>(b.region.size()));
        // Record fields after the size are the same as for 'C'.
        EXPECT_TRUE(std::equal(b.region.begin() + 8, b.region.begin() + 38, c.region.begin() + 8));
        const RegionView vb = ViewRegion(b.region, b.bands);
        const RegionView vc = ViewRegion(c.region, c.bands);
        // Ten bytes is the length of a fixed gzip header, and this keeps the two reads of the gzip
        // magic inside the stream.
        ASSERT_GE(vb.streamLength, 10u);
        EXPECT_EQ(b.region[vb.streamAt], 0x1f);
        EXPECT_EQ(b.region[vb.streamAt + 1], 0x8b);
        // 31 is zlib's 15 window bits plus 16, which makes it expect a gzip wrapper. The
        // compressed bytes differ between versions, so the inflated samples are compared.
        EXPECT_EQ(InflateSamples(b.region, vb, s.size(), 31),
                  InflateSamples(c.region, vc, s.size(), 15));
        // Two empty results would also have compared equal above.
        EXPECT_FALSE(InflateSamples(b.region, vb, s.size(), 31).empty());
        EXPECT_EQ(b.errorBound, c.errorBound);
    }
}

TEST(WriterFormat, ExplicitRangeIsStoredAsGivenAndEqualBoundsGiveZeros)
{
    BrickParams p = Params(3, 2, 2);
    p.autoRange = false;
    p.v0 = -1.0f;
    p.v1 = 4.0f;
    std::vector<float> s(12, 1.5f);
    s[5] = 7.0f;  // outside the range: allowed
    Bytes r = EncodeBrick(s.data(), p);
    EXPECT_EQ(BeF(r, 18), -1.0f);
    EXPECT_EQ(BeF(r, 22), 4.0f);

    // With v0 equal to v1 the range has no width to divide by, so every coefficient is stored as
    // zero. The farthest sample is s[5], at 7 - 2 = 5; the others are only 0.5 away.
    p.v0 = p.v1 = 2.0f;
    const EncodedBrick e = EncodeBrickWithBound(s.data(), p);
    const RegionView v = ViewRegion(e.region, e.bands);
    EXPECT_EQ(v.nout, 0);
    const std::vector<int16_t> q = InflateSamples(e.region, v, 12, 15);
    ASSERT_EQ(q.size(), 12u);
    EXPECT_TRUE(std::all_of(q.begin(), q.end(), [](int16_t x) { return x == 0; }));
    // Everything decodes to v0, so the bound is the farthest sample from it.
    EXPECT_EQ(e.errorBound, 5.0);
}

TEST(WriterFormat, RefusesParametersTheFormatCannotHold)
{
    // Each edit spoils one aspect of a brick that is otherwise valid, and says is a word the error
    // text must contain, so a refusal for some other reason fails the test.
    struct Case {
        const char *name;
        void (*edit)(BrickParams &, std::vector<float> &);
        const char *says;
    };
    const Case cases[] = {
        {"zero size", [](BrickParams &p, std::vector<float> &) { p.xs = 0; }, "size"},
        {"size over 16 bits", [](BrickParams &p, std::vector<float> &) { p.ys = 32768; }, "size"},
        {"negative size", [](BrickParams &p, std::vector<float> &) { p.zs = -1; }, "size"},
        {"origin over 16 bits", [](BrickParams &p, std::vector<float> &) { p.x0 = 32768; },
         "origin"},
        {"origin under 16 bits", [](BrickParams &p, std::vector<float> &) { p.z0 = -32769; },
         "origin"},
        {"vi over 16 bits", [](BrickParams &p, std::vector<float> &) { p.vi = 40000; },
         "variable index"},
        {"negative ti", [](BrickParams &p, std::vector<float> &) { p.ti = -1; }, "time index"},
        {"version D", [](BrickParams &p, std::vector<float> &) { p.version = 'D'; }, "version"},
        {"level 10", [](BrickParams &p, std::vector<float> &) { p.level = 10; }, "level"},
        {"NaN sample",
         [](BrickParams &, std::vector<float> &s) {
             s[3] = std::numeric_limits<float>::quiet_NaN();
         },
         "not finite"},
        {"infinite sample",
         [](BrickParams &, std::vector<float> &s) {
             s[0] = -std::numeric_limits<float>::infinity();
         },
         "not finite"},
        {"infinite range",
         [](BrickParams &p, std::vector<float> &) {
             // The bounds given here count only with autoRange off; otherwise they are taken from
             // the samples.
             p.autoRange = false;
             p.v1 = std::numeric_limits<float>::infinity();
         },
         "range"},
        {"range too wide",
         [](BrickParams &p, std::vector<float> &) {
             p.autoRange = false;
             // Both bounds are finite floats, but their difference, 6e38, is beyond the float
             // maximum of about 3.4e38.
             p.v0 = -3e38f;
             p.v1 = 3e38f;
         },
         "range"},
        {"samples far outside the range",
         [](BrickParams &p, std::vector<float> &s) {
             p.autoRange = false;
             p.v0 = 0;
             p.v1 = 1e-30f;
             // The sample is finite, yet relative to a range of 1e-30 it is about 1e50, too large
             // for a float coefficient.
             s[1] = 1e20f;
         },
         "outside"},
        {"decoded brick over 2^31 bytes",
         [](BrickParams &p, std::vector<float> &) {
             // Each size fits in 16 bits; only the product is too big, about 1.07e12 samples of 4
             // bytes.
             p.xs = p.ys = 32767;
             p.zs = 1000;
         },
         "too large"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BrickParams p = Params(2, 2, 2);
        // There are always 8 samples, even where the edit asks for far more, so such sizes have to
        // be refused before any sample is read.
        std::vector<float> s(8, 1.0f);
        c.edit(p, s);
        try {
            EncodeBrick(s.data(), p);
            ADD_FAILURE() << "EncodeBrick accepted it";
        } catch (const WriterError &err) {
            EXPECT_NE(std::string(err.what()).find(c.says), std::string::npos) << err.what();
        }
        // ErrorBound must refuse the same parameters as EncodeBrick.
        EXPECT_THROW(ErrorBound(s.data(), p), WriterError);
    }
    EXPECT_THROW(EncodeBrick(nullptr, Params(1, 1, 1)), WriterError);
}

TEST(WriterFormat, ContainerHasHeaderRecordsThenRegions)
{
    std::vector<Bytes> regions;
    // The regions differ in size, and the middle one is notran, so a container may mix transformed
    // and untransformed bricks.
    for (int i = 0; i < 3; ++i) {
        BrickParams p = Params(2 + i, 3, 1 + 2 * i);
        p.bi = 10 + i;
        p.notran = i == 1;
        const std::vector<float> s = MakeField(Field::Rough, p.xs, p.ys, p.zs, i + 1);
        regions.push_back(EncodeBrick(s.data(), p));
    }
    const Bytes one = MakeContainer({regions[1]});
    EXPECT_EQ(one, regions[1]) << "a single region is its own container";

    const Bytes c = MakeContainer(regions);
    EXPECT_EQ(std::string(c.begin(), c.begin() + 4), "zemC");
    // The count is stored negated, in the place where a single region holds its positive size, so
    // the sign tells the two layouts apart.
    EXPECT_EQ(Be32(c, 4), -3);
    // Regions start after the 8-byte header and three 34-byte records, at byte 110. Each record
    // repeats bytes 4 to 37 of its region, and the region then follows whole, with its own magic.
    size_t at = 8 + 34 * 3;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(
            std::equal(regions[i].begin() + 4, regions[i].begin() + 38, c.begin() + 8 + 34 * i))
            << "record " << i;
        ASSERT_LE(at + regions[i].size(), c.size());
        EXPECT_TRUE(std::equal(regions[i].begin(), regions[i].end(), c.begin() + at))
            << "region " << i;
        at += regions[i].size();
    }
    // Nothing may follow the last region.
    EXPECT_EQ(at, c.size());
}

TEST(WriterFormat, ContainerRefusesWhatIsNotAMatchingSetOfRegions)
{
    const std::vector<float> s(4, 1.0f);
    BrickParams p = Params(2, 2, 1);
    const Bytes c = EncodeBrick(s.data(), p);
    p.version = 'B';
    const Bytes b = EncodeBrick(s.data(), p);
    // One byte short, so the size stored in the region no longer matches its length.
    Bytes cut(c.begin(), c.end() - 1);
    Bytes badMagic = c;
    badMagic[1] = 'x';
    EXPECT_THROW(MakeContainer({}), WriterError);
    // In the pairs the first region is valid, so the refusal comes from the second: here another
    // version, below a wrong length.
    EXPECT_THROW(MakeContainer({c, b}), WriterError);
    EXPECT_THROW(MakeContainer({c, cut}), WriterError);
    // A lone region is checked too, although a valid one is returned unchanged.
    EXPECT_THROW(MakeContainer({badMagic}), WriterError);
    // Ten bytes cannot hold even the 38 bytes of magic and record.
    EXPECT_THROW(MakeContainer({c, Bytes(10, 0)}), WriterError);
}
