// zem2bof: examples, outliers, refusals, allocation order and failures, truncation, and
// bit-for-bit agreement with the reference transcription.
#include "codec_test_support.h"
#include "reference_decode.h"
#include "zem_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <array>
#include <random>

using namespace codec_test;

namespace
{

// The number of scales a brick needs: one without transform, otherwise one for each band into
// which the reference splits the three sides.
int band_count(const Brick &b)
{
    return b.notran ? 1 : int(reference::band_sizes(b.xs, b.ys, b.zs).size());
}

// A random brick: sizes given, random coefficients, scales, range and outliers.
Brick random_brick(std::mt19937 &rng, int xs, int ys, int zs, bool notran)
{
    // All draws come from rng in a fixed order, so a seed gives the same brick again. Adding,
    // removing or moving a draw changes this brick and those made after it from the same
    // generator.
    Brick b;
    b.xs = int16_t(xs);
    b.ys = int16_t(ys);
    b.zs = int16_t(zs);
    b.notran = notran;
    b.ti = int(rng() % 1000);
    b.bi = int(rng() % 1000);
    b.vi = int16_t(rng() % 10);
    std::uniform_real_distribution<float> range(-1000.0f, 1000.0f);
    b.v0 = range(rng);
    b.v1 = range(rng);
    std::uniform_real_distribution<float> scale(0.5f, 65536.0f);
    // Each magnitude is at least 0.5, so no quotient becomes infinite; about one scale in four is
    // negative.
    for (int j = 0, n = band_count(b); j < n; ++j)
        b.scales.push_back((rng() % 4 == 0 ? -1.0f : 1.0f) * scale(rng));
    const size_t n = size_t(xs) * ys * zs;
    // -32768 is left out because it marks an escape; only positions with an outlier get it,
    // further down.
    std::uniform_int_distribution<int> q(-32767, 32767);
    for (size_t k = 0; k < n; ++k)
        b.samples.push_back(int16_t(q(rng)));
    // Up to five outliers, or fewer when the brick has fewer samples. Shuffling all positions and
    // keeping the first nout makes them distinct; sorting puts them in the order in which the
    // decoder meets the escapes.
    const size_t nout = std::min<size_t>(n, rng() % 6);
    std::vector<int32_t> positions;
    for (size_t k = 0; k < n; ++k)
        positions.push_back(int32_t(k));
    std::shuffle(positions.begin(), positions.end(), rng);
    positions.resize(nout);
    std::sort(positions.begin(), positions.end());
    std::uniform_real_distribution<float> big(-1e6f, 1e6f);
    for (int32_t p : positions) {
        b.samples[p] = -32768;
        b.outliers.push_back({p, big(rng)});
    }
    return b;
}

// Decodes brick i of img (copied to an exact-size buffer) with a recording allocator.
using Decoded = DecodeResult;

Decoded decode(const Bytes &img, int i, size_t n_expected = 0)
{
    RecordingContext rc;
    // The copy ends where the image ends, so a read past the image also leaves the buffer. An
    // empty image is passed as a null pointer with size 0.
    Bytes exact(img);
    float *out = zem2bof(rc.ctx, exact.empty() ? nullptr : exact.data(), exact.size(), i);
    Decoded d = take_result(rc, out, n_expected);
    EXPECT_FALSE(rc.alloc.bad_free);
    return d;
}

Brick one_sample(int16_t q, float scale, float v0, float v1)
{
    Brick b;
    b.samples = {q};
    b.scales = {scale};
    b.v0 = v0;
    b.v1 = v1;
    return b;
}

}  // namespace

TEST(Decode, SingleSample)
{
    // A coefficient is q / scale, and the output is coefficient * f + v0 with f = 2 * (v1 - v0).
    // Here 16384 / 32768 = 0.5 and f = 2, so the result is 0.5 * 2 + 0 = 1. In the next case q is
    // 0, which leaves v0 itself.
    Decoded d = decode(single_container(one_sample(16384, 32768.0f, 0.0f, 1.0f)), 0, 1);
    ASSERT_TRUE(d.ok) << d.message;
    EXPECT_EQ(d.values[0], 1.0f);
    d = decode(single_container(one_sample(0, 3.0f, 3.7f, 100.0f)), 0, 1);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.values[0], 3.7f);
    // v0 == v1: every finite coefficient maps to v0.
    d = decode(single_container(one_sample(-1234, 7.0f, -2.5f, -2.5f)), 0, 1);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.values[0], -2.5f);
}

TEST(Decode, NotranBrickIsDequantisedAndMappedOnly)
{
    Brick b;
    b.xs = 3;
    b.ys = 2;
    b.notran = true;
    b.v0 = -1.0f;
    b.v1 = 3.0f;
    b.scales = {1000.0f};
    b.samples = {0, 1, -1, 500, 32767, -32767};
    Decoded d = decode(single_container(b), 0, 6);
    ASSERT_TRUE(d.ok) << d.message;
    // f is 2 * (3 - -1) = 8. Sample 500 gives 500 / 1000 = 0.5 and then 0.5 * 8 - 1 = 3, which is
    // v1. Sample 32767 gives about 261.1: the output is not clamped to the range.
    const float f = 8.0f;
    for (int k = 0; k < 6; ++k) {
        // The quotient is rounded to float before the mapping; the product and sum are then done
        // in double and rounded once. The exact comparison depends on this order.
        const float c = float(double(b.samples[k]) / 1000.0);
        EXPECT_EQ(d.values[k], float(double(c) * f + -1.0)) << k;
    }
}

TEST(Decode, OutliersAndEscapes)
{
    Brick b;
    b.xs = 10;
    b.notran = true;
    b.v0 = 0.0f;
    b.v1 = 0.5f;  // f = 1: the output is the coefficient
    b.scales = {4.0f};
    // Each -32768 takes the value of the next outlier, neither divided nor mapped. The rest are
    // divided by 4, so 4 becomes 1 and 32 becomes 8.
    b.samples = {4, 8, 12, -32768, 16, 20, 24, -32768, 28, 32};
    b.outliers = {{3, 123.5f}, {7, -9.25f}};
    Decoded d = decode(single_container(b), 0, 10);
    ASSERT_TRUE(d.ok) << d.message;
    EXPECT_EQ(d.values, (std::vector<float>{1, 2, 3, 123.5f, 4, 5, 6, -9.25f, 7, 8}));

    Brick at5 = b;
    // Sample 3 is now an ordinary one, so the outlier for position 3 is still pending when the
    // escape at 5 comes. The positions differ and the brick is refused.
    at5.samples[3] = 3;
    at5.samples[5] = -32768;  // escape where no outlier is due
    d = decode(single_container(at5), 0, 10);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.code, ZEM_CORRUPTED_DATA);
    EXPECT_EQ(d.leaked, 0u);

    Brick used_up = b;
    used_up.samples[9] = -32768;  // a third escape, two outliers
    d = decode(single_container(used_up), 0, 10);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.code, ZEM_CORRUPTED_DATA);

    Brick unused = b;
    // Sample 9 is 32 and no escape, so this outlier is not asked for and the sample decodes to 32
    // / 4 = 8.
    unused.outliers.push_back({9, 1.0f});  // outliers left over are ignored
    d = decode(single_container(unused), 0, 10);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.values[9], 8.0f);
}

TEST(Decode, MultiBrickContainerDecodesEachBrickFromItsRegion)
{
    std::mt19937 rng(11);
    std::vector<Brick> bricks = {random_brick(rng, 3, 4, 5, false),
                                 random_brick(rng, 1, 7, 2, true),
                                 random_brick(rng, 6, 5, 1, false)};
    Bytes img = multi_container(bricks);
    for (int i = 0; i < 3; ++i) {
        const Brick &b = bricks[i];
        Decoded d = decode(img, i, size_t(b.xs) * b.ys * b.zs);
        ASSERT_TRUE(d.ok) << d.message;
        EXPECT_TRUE(same_bits(d.values, *reference::decode(reference_input(b)))) << i;
    }
    // Brick 2 alone: the other bricks' streams may be garbage.
    std::vector<Brick> broken = bricks;
    // Streams of another length move the regions behind them, but the records are written to
    // match, so brick 2 is still found. Its 6 * 5 * 1 = 30 samples do not depend on its
    // neighbours.
    broken[0].stream = Bytes(20, 0xAB);
    broken[1].stream = Bytes(3, 0x00);
    Bytes img2 = multi_container(broken);
    Decoded d = decode(img2, 2, 30);
    ASSERT_TRUE(d.ok) << d.message;
    EXPECT_TRUE(same_bits(d.values, *reference::decode(reference_input(bricks[2]))));
    EXPECT_EQ(decode(img2, 0).code, ZEM_GZLIB_INFLATE_FAILED);
}

TEST(Decode, BrickIndexOutOfRange)
{
    std::mt19937 rng(5);
    Bytes img =
        multi_container({random_brick(rng, 2, 2, 2, false), random_brick(rng, 1, 1, 3, false)});
    // Two bricks make 0 and 1 valid. -1 and 2 are the nearest indices outside; the extremes would
    // show an index used in arithmetic before it is checked.
    for (int i : {-1, 2, INT32_MIN, INT32_MAX}) {
        Decoded d = decode(img, i);
        EXPECT_FALSE(d.ok);
        EXPECT_EQ(d.code, ZEM_BRICK_OUT_OF_RANGE);
        EXPECT_EQ(d.leaked, 0u);
    }
}

// A refused header leaves two messages, the parser's reason and then the decoder's summary;
// recent_code(1) is the newer. An allocation failure inside the parser gets the same summary, so
// only the older message tells the two causes apart.
TEST(Decode, HeaderRefusalAddsTheDecoderSummary)
{
    Bytes img = single_container(one_sample(1, 1.0f, 0.0f, 1.0f));
    img[3] = 'D';
    RecordingContext rc;
    EXPECT_EQ(zem2bof(rc.ctx, img.data(), img.size(), 0), nullptr);
    EXPECT_EQ(rc.ctx->nerrors, 2);
    EXPECT_EQ(rc.recent_code(1), ZEM_HEADER_REFUSED);
    EXPECT_EQ(rc.recent_code(2), ZEM_BAD_MAGIC);
    rc.alloc.reset(1);
    img[3] = 'C';
    EXPECT_EQ(zem2bof(rc.ctx, img.data(), img.size(), 0), nullptr);
    EXPECT_EQ(rc.recent_code(1), ZEM_HEADER_REFUSED);
    EXPECT_EQ(rc.recent_code(2), ZEM_OUT_OF_MEMORY);
    EXPECT_EQ(rc.leaked(), 0u);
}

TEST(Decode, CorruptBricksAreRefused)
{
    std::mt19937 rng(9);
    const Brick good = random_brick(rng, 4, 3, 2, false);
    // Each case gets its own copy of good with one change, so the expected code can come from that
    // change only.
    auto with = [&](auto change) {
        Brick b = good;
        change(b);
        return single_container(b);
    };
    Bytes past = single_container(good);
    // A single brick has its size at byte 4 and its region starts at 0, so one more than the
    // image's length is the smallest size that is too large.
    set_i32(past, 4, int32_t(past.size()) + 1);  // size one byte beyond the image
    Bytes negative_size = multi_container({good, good});
    set_i32(negative_size, ZEM_CONTAINER_HEAD + ZEM_RECORD_BYTES, -60);  // brick 1: negative size
    struct Case {
        const char *name;
        Bytes image;
        int brick;
        zem_result code;
    } cases[] = {
        {"region past image", past, 0, ZEM_REGION_PAST_END},
        {"negative size", negative_size, 1, ZEM_REGION_PAST_END},
        {"xs zero", with([](Brick &b) { b.xs = 0; }), 0, ZEM_BRICK_SIZE_REFUSED},
        {"zs negative", with([](Brick &b) { b.zs = -4; }), 0, ZEM_BRICK_SIZE_REFUSED},
        {"too many bands", with([](Brick &b) { b.xs = b.ys = b.zs = 16384; }), 0,
         ZEM_TOO_MANY_BANDS},
        {"too large", with([](Brick &b) {
             // 32767 * 32767 * 2 is 2147352578 samples, still below 2^31, but at four output bytes
             // each they do not fit a 32-bit size. notran keeps the brick at one band, so the band
             // limit is not what refuses it.
             b.xs = b.ys = 32767;
             b.zs = 2;
             b.notran = true;
         }),
         0, ZEM_BRICK_TOO_LARGE},
        {"tables past region", with([](Brick &b) {
             // Ends the region after the one-byte outlier count, the 8-byte outliers and five
             // scales. The brick has more bands than that, so the length left for the stream comes
             // out negative.
             b.stored_size = ZEM_REGION_HEAD + 1 + 8 * int(b.outliers.size()) + 4 * 5;
         }),
         0, ZEM_NEGATIVE_STREAM},
        {"no outlier count", with([](Brick &b) { b.stored_size = ZEM_REGION_HEAD; }), 0,
         ZEM_NEGATIVE_STREAM},
        {"short stream", with([](Brick &b) {
             // A valid stream of three samples where 4 * 3 * 2 = 24 are needed. It inflates
             // without error and is refused afterwards for its length.
             b.stream = zlib_stream(le_samples({1, 2, 3}));
         }),
         0, ZEM_SHORT_STREAM},
        {"long stream", with([](Brick &b) { b.stream = zlib_stream(Bytes(2 * 24 + 1, 0)); }), 0,
         ZEM_GZLIB_INFLATE_FAILED},
        {"bad stream", with([](Brick &b) { b.stream = Bytes(40, 0x55); }), 0,
         ZEM_GZLIB_INFLATE_FAILED},
        {"empty stream", with([](Brick &b) { b.stream = Bytes(); }), 0, ZEM_GZLIB_INFLATE_FAILED},
    };
    for (Case &k : cases) {
        Decoded d = decode(k.image, k.brick);
        EXPECT_FALSE(d.ok) << k.name;
        EXPECT_EQ(d.code, k.code) << k.name;
        EXPECT_EQ(d.leaked, 0u) << k.name;
    }
    // A truncated stream is refused too.
    Bytes cut = single_container(good);
    Bytes shorter(cut.begin(), cut.end() - 1);
    // The stored size has to shrink with the image; otherwise the region check would refuse the
    // brick first and the cut stream would not reach zlib.
    set_i32(shorter, 4, int32_t(shorter.size()));
    Decoded d = decode(shorter, 0);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.code, ZEM_GZLIB_INFLATE_FAILED);
}

TEST(Decode, AllocationOrder)
{
    std::mt19937 rng(21);
    for (bool notran : {false, true}) {
        const Brick b = random_brick(rng, 5, 3, 2, notran);
        const uint32_t n = 30;
        Bytes img = multi_container({b, b});
        RecordingContext rc;
        float *out = zem2bof(rc.ctx, img.data(), img.size(), 1);
        ASSERT_NE(out, nullptr) << rc.last();
        const auto &ev = rc.alloc.events;
        size_t k = 0;
        // The zeminfo record and its 14 arrays.
        ASSERT_TRUE(ev[k].alloc);
        EXPECT_EQ(ev[k++].size, sizeof(zeminfo));
        for (int a = 0; a < 14; ++a, ++k) {
            ASSERT_TRUE(ev[k].alloc);
            EXPECT_EQ(ev[k].size, 8u);
        }
        // The inflate object, the 16-bit samples, then zlib's memory.
        ASSERT_TRUE(ev[k].alloc);
        EXPECT_EQ(ev[k].size, sizeof(gzlib));
        void *gz = ev[k++].block;
        ASSERT_TRUE(ev[k].alloc);
        EXPECT_EQ(ev[k].size, 2 * n);
        void *samples = ev[k++].block;
        // zlib's memory comes and goes; it and the inflate object are released, and
        // the samples kept, before the output is requested.
        std::vector<void *> zlib_blocks, released;
        // zlib's own requests are not listed one by one. Events are collected until the first
        // request of 4n = 120 bytes, which is taken as the output, so the test needs zlib to make
        // no request of just that size.
        for (; k < ev.size() && !(ev[k].alloc && ev[k].size == 4 * n); ++k)
            (ev[k].alloc ? zlib_blocks : released).push_back(ev[k].block);
        EXPECT_FALSE(zlib_blocks.empty());
        auto was_released = [&](void *p) {
            return std::find(released.begin(), released.end(), p) != released.end();
        };
        EXPECT_TRUE(was_released(gz));
        EXPECT_TRUE(std::all_of(zlib_blocks.begin(), zlib_blocks.end(), was_released));
        EXPECT_FALSE(was_released(samples));
        // One release more than zlib has blocks, the inflate object's, means that nothing else was
        // freed in this stretch.
        EXPECT_EQ(released.size(), zlib_blocks.size() + 1);
        // The output: the first request of 4n bytes.
        ASSERT_LT(k, ev.size());
        EXPECT_EQ(ev[k].block, static_cast<void *>(out));
        ++k;
        // Nothing but the output (and the zeminfo, later) outlives the inflation.
        ASSERT_LT(k, ev.size());
        // The samples go back right after the output was requested and before the transform asks
        // for its work memory, so the two are not held together.
        EXPECT_FALSE(ev[k].alloc);
        EXPECT_EQ(ev[k++].block, samples);
        if (!notran) {
            std::vector<uint32_t> sizes;
            for (int a = 0; a < 5; ++a, ++k) {
                ASSERT_TRUE(ev[k].alloc);
                sizes.push_back(ev[k].size);
            }
            // These sizes belong to the 5x3x2 brick and have to change with it. The second block,
            // 4n bytes, is as large as the output. All five are freed in one run before the
            // zeminfo goes; a brick without transform requests none of them.
            EXPECT_EQ(sizes, (std::vector<uint32_t>{uint32_t(sizeof(zem_wavelet)), 4 * n,
                                                    (5 + 40) * 4, 20, 20}));
            for (int a = 0; a < 5; ++a, ++k)
                EXPECT_FALSE(ev[k].alloc);
        }
        // Then the zeminfo is released: 15 frees, and nothing else happens.
        EXPECT_EQ(ev.size() - k, 15u);
        for (; k < ev.size(); ++k)
            EXPECT_FALSE(ev[k].alloc);
        EXPECT_EQ(rc.leaked(), 1u);  // the output
        rc.ctx->free_fn(rc.ctx->user_data, out);
        EXPECT_EQ(rc.leaked(), 0u);
    }
}

TEST(Decode, EveryAllocationFailureIsCleanlyRefused)
{
    std::mt19937 rng(23);
    for (bool notran : {false, true}) {
        Bytes img = single_container(random_brick(rng, 4, 4, 3, notran));
        long total;
        {
            // A first run without failures counts the requests, so the loop below can fail each of
            // them in turn, zlib's included.
            RecordingContext rc;
            float *out = zem2bof(rc.ctx, img.data(), img.size(), 0);
            ASSERT_NE(out, nullptr);
            rc.ctx->free_fn(rc.ctx->user_data, out);
            total = rc.alloc.requests;
        }
        for (long k = 1; k <= total; ++k) {
            RecordingContext rc;
            rc.alloc.reset(k);
            EXPECT_EQ(zem2bof(rc.ctx, img.data(), img.size(), 0), nullptr) << k;
            const zem_result m = rc.code();
            // The code depends on who asked. A failure in the parser shows as the header summary
            // with out of memory behind it, the inflate object and zlib have codes of their own,
            // and the other requests give plain out of memory.
            EXPECT_TRUE(m == ZEM_OUT_OF_MEMORY || m == ZEM_GZLIB_CREATE_FAILED ||
                        m == ZEM_GZLIB_INFLATE_FAILED ||
                        (m == ZEM_HEADER_REFUSED && rc.recent_code(2) == ZEM_OUT_OF_MEMORY))
                << k << ": " << rc.last();
            EXPECT_EQ(rc.leaked(), 0u) << k;
            EXPECT_FALSE(rc.alloc.bad_free);
        }
    }
}

TEST(Decode, EveryPrefixIsRefusedOrDecodesACompleteBrick)
{
    std::mt19937 rng(29);
    std::vector<Brick> bricks = {random_brick(rng, 2, 3, 1, false),
                                 random_brick(rng, 1, 1, 1, true),
                                 random_brick(rng, 3, 1, 2, false)};
    const Bytes img = multi_container(bricks);
    zem_context *c = zem_create_context(nullptr, nullptr, nullptr);
    zeminfo *info = zem_getzeminfo(c, img.data(), img.size());
    ASSERT_NE(info, nullptr);
    // A brick needs the image up to the end of its own region and no further. The sum is taken in
    // 64 bits so that it cannot overflow.
    std::vector<int64_t> ends;
    for (int i = 0; i < 3; ++i)
        ends.push_back(int64_t(info->offset[i]) + info->size[i]);
    zem_freezeminfo(c, info);
    zem_destroy_context(c);
    for (size_t cut = 0; cut < img.size(); ++cut) {
        const Bytes prefix(img.begin(), img.begin() + cut);
        for (int i = 0; i < 3; ++i) {
            const Brick &b = bricks[i];
            Decoded d = decode(prefix, i, size_t(b.xs) * b.ys * b.zs);
            EXPECT_EQ(d.leaked, 0u) << cut << " " << i;
            // A cut at or after the region's end must decode even though later bricks are cut off,
            // since only the region of the requested brick is held against the image length. With
            // one byte less the brick must be refused.
            if (int64_t(cut) >= ends[i]) {
                ASSERT_TRUE(d.ok) << cut << " " << i << " " << d.message;
                EXPECT_TRUE(same_bits(d.values, *reference::decode(reference_input(b))));
            } else {
                EXPECT_FALSE(d.ok) << cut << " " << i;
                EXPECT_FALSE(d.message.empty());
            }
        }
    }
}

TEST(Decode, MatchesTheReferenceBitForBit)
{
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> side(1, 17);
    std::vector<std::array<int, 4>> shapes;  // xs, ys, zs, notran
    for (int t = 0; t < 300; ++t)
        shapes.push_back({side(rng), side(rng), side(rng), int(rng() % 5 == 0)});
    // Pairing x with 18 - x brings each side length from 1 to 17 into both directions whatever the
    // random shapes were; x = 5, for example, gives 5x13x1.
    for (int x = 1; x <= 17; ++x)
        shapes.push_back({x, 18 - x, (x % 5) + 1, 0});
    shapes.push_back({64, 33, 20, 0});
    shapes.push_back({100, 7, 3, 0});
    shapes.push_back({1, 1, 200, 0});
    shapes.push_back({31, 1, 45, 1});
    for (const auto &s : shapes) {
        Brick b = random_brick(rng, s[0], s[1], s[2], s[3] != 0);
        Decoded d = decode(single_container(b), 0, size_t(s[0]) * s[1] * s[2]);
        ASSERT_TRUE(d.ok) << d.message;
        auto ref = reference::decode(reference_input(b));
        ASSERT_TRUE(ref.has_value());
        EXPECT_TRUE(same_bits(d.values, *ref))
            << s[0] << "x" << s[1] << "x" << s[2] << " notran " << s[3];
    }
}

// Every kernel set this build and processor can run gives the reference's bits, on
// bricks that take each driver (staged, fused, the reference steps, notran) and sizes
// whose rows do not fill a vector.
TEST(Decode, EveryKernelSetMatchesTheReference)
{
    // A forced set stays in use for later decodes, so the one chosen at the start is kept to be
    // put back.
    const zem_internal::KernelSet chosen = zem_internal::kernel_set();
    const std::array<int, 4> shapes[] = {{64, 33, 20, 0}, {37, 29, 31, 0}, {2, 2, 40, 0},
                                         {128, 3, 1, 0},  {1, 50, 9, 0},   {5, 7, 3, 0},
                                         {33, 17, 9, 1},  {1, 1, 1, 0}};
    int sets = 0;
    for (zem_internal::KernelSet set :
         {zem_internal::KernelSet::Baseline, zem_internal::KernelSet::Avx2}) {
        // False means that this build or processor cannot run the set, which is then skipped and
        // not counted as a failure.
        if (!zem_internal::force_kernel_set(set))
            continue;
        ++sets;
        // Seeding inside the loop gives each set the same bricks.
        std::mt19937 rng(777);
        for (const auto &s : shapes) {
            Brick b = random_brick(rng, s[0], s[1], s[2], s[3] != 0);
            Decoded d = decode(single_container(b), 0, size_t(s[0]) * s[1] * s[2]);
            ASSERT_TRUE(d.ok) << d.message;
            EXPECT_TRUE(same_bits(d.values, *reference::decode(reference_input(b))))
                << "set " << static_cast<int>(set) << ": " << s[0] << "x" << s[1] << "x" << s[2];
        }
    }
    zem_internal::force_kernel_set(chosen);
    // Without this the test would pass when all sets were skipped and nothing was compared.
    EXPECT_GE(sets, 1);
}

TEST(Decode, ZeroScaleGivesIeeeResults)
{
    Brick b;
    b.xs = 2;
    b.notran = true;
    // A zero scale is not refused: 0 / 0 gives NaN and 5 / 0 infinity, and both come through the
    // mapping to the output.
    b.scales = {0.0f};
    b.samples = {0, 5};
    Decoded d = decode(single_container(b), 0, 2);
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(std::isnan(d.values[0]));
    EXPECT_TRUE(std::isinf(d.values[1]));
}

TEST(Inflate, GzlibObject)
{
    RecordingAllocator a;
    gzlib *gz = gzlib_create(RecordingAllocator::alloc, RecordingAllocator::release, &a);
    ASSERT_NE(gz, nullptr);
    EXPECT_EQ(gz->nerrors, 0);
    EXPECT_STREQ(gz->errmsg, "");
    EXPECT_EQ(gz->errcode, ZEM_OK);
    const Bytes data = le_samples({1, -2, 3, -4, 5});
    const Bytes z = zlib_stream(data);

    // Own buffer of the given capacity; the count produced comes back.
    void *out = nullptr;
    // size is the capacity on entry and the number of bytes produced on return, here 16 and then
    // 10. With out null the buffer is requested from the object's allocator, and the caller has to
    // free it.
    uint32_t size = 16;
    ASSERT_EQ(gzlib_inflate(gz, z.data(), uint32_t(z.size()), &out, &size), 0);
    EXPECT_EQ(size, data.size());
    EXPECT_EQ(Bytes(static_cast<uint8_t *>(out), static_cast<uint8_t *>(out) + size), data);
    RecordingAllocator::release(&a, out);
    EXPECT_EQ(a.live.size(), 1u);  // only the object: zlib's memory was returned

    struct Case {
        const char *name;
        Bytes stream;
        uint32_t capacity;
        // The request that fails, counting the caller's buffer as the first; 0 means none.
        long fail_at;
        zem_result code;
    } cases[] = {
        {"output larger than capacity", z, 9, 0, ZEM_INFLATE_FAILED},
        {"corrupt stream", Bytes(12, 0x42), 10, 0, ZEM_INFLATE_FAILED},
        {"truncated stream", Bytes(z.begin(), z.end() - 3), 10, 0, ZEM_INFLATE_FAILED},
        {"no memory for zlib's state", z, 10, 2, ZEM_INFLATE_INIT_FAILED},
    };
    for (const Case &k : cases) {
        // The caller's buffer is released on failure too.
        out = RecordingAllocator::alloc(&a, k.capacity);
        size = k.capacity;
        // a.requests already includes the caller's buffer, so a fail_at of 2 becomes requests + 1,
        // the first request made inside gzlib_inflate.
        a.fail_at = k.fail_at ? a.requests + k.fail_at - 1 : 0;
        const int before = gz->nerrors;
        EXPECT_EQ(gzlib_inflate(gz, k.stream.data(), uint32_t(k.stream.size()), &out, &size), -1)
            << k.name;
        EXPECT_EQ(gz->errcode, k.code) << k.name;
        EXPECT_STREQ(gz->errmsg, zem_result_text(k.code)) << k.name;
        EXPECT_EQ(gz->nerrors, before + 1);
        EXPECT_EQ(a.live.size(), 1u) << k.name;
        EXPECT_FALSE(a.bad_free);
        a.fail_at = 0;
    }
    out = nullptr;
    size = 10;
    // With out null the next request is the output buffer itself, so the failure is reported as
    // out of memory and not as zlib's.
    a.fail_at = a.requests + 1;
    EXPECT_EQ(gzlib_inflate(gz, z.data(), uint32_t(z.size()), &out, &size), -1);
    EXPECT_EQ(gz->errcode, ZEM_OUT_OF_MEMORY);
    a.fail_at = 0;
    gzlib_destroy(gz);
    EXPECT_TRUE(a.live.empty());

    // As with a context, one null callback selects both defaults, and the object is later released
    // through the default too.
    gzlib *d = gzlib_create(RecordingAllocator::alloc, nullptr, &a);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->alloc_fn, &zem_default_alloc);
    EXPECT_EQ(d->free_fn, &zem_default_free);
    gzlib_destroy(d);
}

// The quotient q/scale is defined as the double division rounded to float; the decoder
// divides in float. Every q (the escape apart) against a table of scales, including
// zero, denormals, infinities and NaN, through a brick stored without transform whose
// range maps coefficients onto themselves (f = 1, v0 = 0).
TEST(Decode, FloatDivisionGivesTheDoubleQuotientForEveryQ)
{
    const float denorm = std::numeric_limits<float>::denorm_min();
    const float scales[] = {1.0f,
                            3.0f,
                            7.0f,
                            0.1f,
                            1.0f / 3.0f,
                            1.0000001f,
                            32768.0f,
                            65535.0f,
                            16777215.0f,
                            1e-3f,
                            1e30f,
                            std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::min(),
                            std::nextafter(std::numeric_limits<float>::min(), 0.0f),
                            denorm,
                            denorm * 3.0f,
                            1e-40f,
                            0.0f,
                            -0.0f,
                            -2.5f,
                            -1e-41f,
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(),
                            12345.678f,
                            0.7071068f};
    // 64 * 32 * 32 = 65536 samples hold the 65535 values from -32767 to 32767 and one escape at
    // index 65535.
    Brick b;
    b.xs = 64;
    b.ys = 32;
    b.zs = 32;
    b.notran = true;
    b.v0 = 0.0f;
    b.v1 = 0.5f;
    // q is an int because an int16_t could not pass 32767 to end the loop.
    for (int q = -32767; q <= 32767; ++q)
        b.samples.push_back(int16_t(q));
    b.samples.push_back(-32768);  // the last sample is an escape
    b.outliers = {{65535, 2.0f}};
    const size_t n = b.samples.size();
    ASSERT_EQ(n, 65536u);
    for (float s : scales) {
        b.scales = {s};
        Decoded d = decode(single_container(b), 0, n);
        ASSERT_TRUE(d.ok) << s << ": " << d.message;
        size_t differ = 0;
        for (size_t k = 0; k + 1 < n; ++k) {
            const float quotient =
                static_cast<float>(static_cast<double>(b.samples[k]) / static_cast<double>(s));
            // Adding 0.0 matters: it turns a quotient of -0, such as -1 / infinity, into +0, and
            // the bytes are compared below.
            const float want = static_cast<float>(static_cast<double>(quotient) * 1.0 + 0.0);
            // A NaN only has to be a NaN, whatever its bits; other values must match bit for bit.
            const bool same = std::isnan(want) ? std::isnan(d.values[k])
                                               : std::memcmp(&want, &d.values[k], sizeof want) == 0;
            differ += !same;
        }
        EXPECT_EQ(differ, 0u) << "scale " << s;
        // The outlier is not divided, so it stays 2 even under a zero or NaN scale.
        EXPECT_EQ(d.values[n - 1], 2.0f) << "scale " << s;
    }
}
