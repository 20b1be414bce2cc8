// zem2bof_level: the coarse box of a brick, bit for bit against a step-by-step
// reconstruction from the reference transcription, at every level; refusals at every
// level; allocation order and failures; the legacy path.
#include "codec_test_support.h"
#include "reference_decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>

using namespace codec_test;

namespace
{

using Box3 = std::array<int, 3>;

// The box of level k by halving (rounded up) each size above 1, k times.
std::array<long, 3> box_of(const Brick &b, int level)
{
    std::array<long, 3> s = {b.xs, b.ys, b.zs};
    for (int k = 0; k < level; ++k)
        for (long &v : s)
            v = v > 1 ? (v + 1) / 2 : v;
    return s;
}

// The reference inverse, undoing the levels coarsest first as the full decode does, with
// the front box of level `keep` taken out the moment that box is rebuilt (before any
// finer level touches it). A brick that reaches 1x1x1 before that level gives its
// approximation value.
void unlift_and_keep(std::vector<float> &data, long X, long Y, long Z, int depth, int keep,
                     std::vector<float> *kept)
{
    if (X <= 1 && Y <= 1 && Z <= 1) {
        if (depth <= keep)
            kept->assign(data.begin(), data.begin() + 1);
        return;
    }
    const long Xh = X > 1 ? (X + 1) / 2 : X, Yh = Y > 1 ? (Y + 1) / 2 : Y,
               Zh = Z > 1 ? (Z + 1) / 2 : Z;
    unlift_and_keep(data, Xh, Yh, Zh, depth + 1, keep, kept);
    if (depth < keep)
        return;  // the finer levels are not needed
    if (Z > 1)
        reference::unlift_axis(data, {Xh, Yh, Z}, 2);
    if (Y > 1)
        reference::unlift_axis(data, {Xh, Y, Z}, 1);
    if (X > 1)
        reference::unlift_axis(data, {X, Y, Z}, 0);
    if (depth == keep)
        kept->assign(data.begin(), data.begin() + X * Y * Z);
}

// Level k of a brick, step by step: every sample dequantised with its band's scale (or
// replaced by its outlier), the inverse run coarsest first and the level's box taken
// before the finer levels, then the mapping. Nothing when an escape inside the box has
// no outlier.
std::optional<std::vector<float>> reconstruct(const Brick &b, int level)
{
    const std::array<long, 3> box = box_of(b, level);
    const long n = box[0] * box[1] * box[2];
    const std::vector<long> bands = reference::band_sizes(b.xs, b.ys, b.zs);
    std::vector<float> x(size_t(b.xs) * b.ys * b.zs, 0.0f);
    long k = 0;
    size_t l = 0;
    for (size_t j = 0; j < bands.size() && k < n; ++j)
        for (long s = 0; s < bands[j] && k < n; ++s, ++k) {
            const int16_t q = b.samples[size_t(k)];
            if (q != -32768)
                x[size_t(k)] = static_cast<float>(double(q) / double(b.scales[j]));
            else if (l < b.outliers.size() && b.outliers[l].first == k)
                x[size_t(k)] = b.outliers[l++].second;
            else
                return std::nullopt;
        }
    std::vector<float> kept;
    unlift_and_keep(x, b.xs, b.ys, b.zs, 0, level, &kept);
    const float f = static_cast<float>((double(b.v1) - double(b.v0)) * 2.0);
    for (float &v : kept)
        v = static_cast<float>(double(v) * double(f) + double(b.v0));
    return kept;
}

// A random brick of the given sizes with outliers at the first and the last sample (one
// inside every level's box, one outside every coarse box) and a few in between.
Brick random_brick(std::mt19937 &rng, int xs, int ys, int zs)
{
    Brick b;
    b.xs = int16_t(xs);
    b.ys = int16_t(ys);
    b.zs = int16_t(zs);
    b.ti = int(rng() % 100);
    b.bi = int(rng() % 100);
    std::uniform_real_distribution<float> range(-100.0f, 100.0f);
    b.v0 = range(rng);
    b.v1 = range(rng);
    std::uniform_real_distribution<float> scale(1.0f, 40000.0f);
    for (size_t j = 0; j < reference::band_sizes(xs, ys, zs).size(); ++j)
        b.scales.push_back(scale(rng));
    const size_t n = size_t(xs) * ys * zs;
    std::uniform_int_distribution<int> q(-32767, 32767);
    for (size_t k = 0; k < n; ++k)
        b.samples.push_back(int16_t(q(rng)));
    std::vector<int32_t> positions = {0};
    for (size_t k = 1; k + 1 < n && positions.size() < ZEM_MAX_OUTLIERS - 1; ++k)
        if (rng() % 7 == 0)
            positions.push_back(int32_t(k));
    if (n > 1)
        positions.push_back(int32_t(n - 1));
    std::uniform_real_distribution<float> big(-1e5f, 1e5f);
    for (int32_t p : positions) {
        b.samples[size_t(p)] = -32768;
        b.outliers.push_back({p, big(rng)});
    }
    return b;
}

using Result = DecodeResult;

Result decode_level(const Bytes &img, int i, int level, size_t n = 0)
{
    RecordingContext rc;
    float *out = zem2bof_level(rc.ctx, img.data(), img.size(), i, level);
    Result r = take_result(rc, out, n);
    EXPECT_FALSE(rc.alloc.bad_free);
    return r;
}

const std::array<int, 3> kSizes[] = {
    {1, 1, 1}, {2, 1, 1}, {5, 3, 1},  {8, 8, 8},   {7, 6, 5},    {1, 1, 5},
    {1, 4, 1}, {9, 1, 7}, {16, 3, 2}, {33, 17, 9}, {64, 64, 64},
};

}  // namespace

TEST(Level, BoxesAndCounts)
{
    int X, Y, Z;
    ASSERT_EQ(zem_level_box(5, 3, 1, 1, &X, &Y, &Z), 0);
    EXPECT_EQ((Box3{X, Y, Z}), (Box3{3, 2, 1}));
    ASSERT_EQ(zem_level_box(5, 3, 1, 2, &X, &Y, &Z), 0);
    EXPECT_EQ((Box3{X, Y, Z}), (Box3{2, 1, 1}));
    ASSERT_EQ(zem_level_box(5, 3, 1, 9, &X, &Y, &Z), 0);
    EXPECT_EQ((Box3{X, Y, Z}), (Box3{1, 1, 1}));
    EXPECT_EQ(zem_level_count(5, 3, 1), 3);
    EXPECT_EQ(zem_level_count(64, 64, 64), 6);
    EXPECT_EQ(zem_level_count(65, 2, 1), 7);
    EXPECT_EQ(zem_level_count(1, 1, 1), 0);
    EXPECT_EQ(zem_level_count(0, 4, 4), -1);
    EXPECT_EQ(zem_level_box(4, 4, 4, -1, &X, &Y, &Z), -1);
    EXPECT_EQ(zem_level_box(4, -4, 4, 1, &X, &Y, &Z), -1);
}

// Every level of bricks of odd and even sizes, flat axes included, down to 1x1x1 and one
// beyond, with outliers inside and outside the coarse boxes: bit for bit the reference's
// values for the box before the finer levels. Level 0 is the whole decode.
TEST(Level, EqualsTheStepByStepReconstructionAtEveryLevel)
{
    std::mt19937 rng(1919);
    for (const auto &s : kSizes)
        for (char version : {'C', 'B'}) {
            if (version == 'B' && s[0] * s[1] * s[2] > 1000)
                continue;  // gunzip per level: the small bricks show the legacy path
            EnvGuard guard("ZEM_TMPDIR");
            TempDir dir;
            setenv("ZEM_TMPDIR", dir.path.c_str(), 1);
            const Brick b = random_brick(rng, s[0], s[1], s[2]);
            const Bytes img = single_container(b, version);
            const int count = zem_level_count(b.xs, b.ys, b.zs);
            for (int level = 0; level <= count + 1; ++level) {
                const std::array<long, 3> box = box_of(b, level);
                const size_t n = size_t(box[0] * box[1] * box[2]);
                const std::optional<std::vector<float>> want = reconstruct(b, level);
                ASSERT_TRUE(want.has_value());
                const Result r = decode_level(img, 0, level, n);
                ASSERT_TRUE(r.ok) << s[0] << "x" << s[1] << "x" << s[2] << " level " << level << " "
                                  << version << ": " << zem_result_text(r.code);
                EXPECT_TRUE(same_bits(r.values, *want))
                    << s[0] << "x" << s[1] << "x" << s[2] << " level " << level << " " << version;
                EXPECT_EQ(r.leaked, 0u);
                if (level == 0) {
                    RecordingContext rc;
                    float *full = zem2bof(rc.ctx, img.data(), img.size(), 0);
                    ASSERT_NE(full, nullptr);
                    EXPECT_TRUE(same_bits(std::vector<float>(full, full + n), r.values));
                    rc.ctx->free_fn(rc.ctx->user_data, full);
                }
            }
            EXPECT_TRUE(dir.entries().empty());
        }
}

// The level path inflates the deflate data raw after checking the zlib header itself:
// streams of every window size decode as in the full path, a header that zlib refuses
// (a preset dictionary, a bad check value) is refused.
TEST(Level, ZlibHeadersAsZlibTakesThem)
{
    std::mt19937 rng(17);
    Brick b = random_brick(rng, 24, 20, 6);
    for (int bits : {9, 12, 15}) {
        b.stream = deflate_bytes(le_samples(b.samples), bits);
        const Bytes img = single_container(b);
        for (int level : {0, 1, 2}) {
            const std::array<long, 3> box = box_of(b, level);
            const Result r = decode_level(img, 0, level, size_t(box[0] * box[1] * box[2]));
            ASSERT_TRUE(r.ok) << bits << " " << level << ": " << zem_result_text(r.code);
            EXPECT_TRUE(same_bits(r.values, *reconstruct(b, level))) << bits << " " << level;
        }
    }
    Bytes stream = zlib_stream(le_samples(b.samples));
    for (auto change : {+[](Bytes &z) { z[1] ^= 0x20; },    // FDICT (check bits then wrong too)
                        +[](Bytes &z) { z[1] ^= 0x01; },    // check value
                        +[](Bytes &z) { z[0] = 0x87; }}) {  // window of 64 KiB
        b.stream = stream;
        change(*b.stream);
        const Bytes img = single_container(b);
        for (int level : {0, 1, 2})
            EXPECT_EQ(decode_level(img, 0, level).code, ZEM_GZLIB_INFLATE_FAILED) << level;
    }
}

// A brick of a multi-brick container decodes its own level from its own region.
TEST(Level, BrickOfAContainer)
{
    std::mt19937 rng(7);
    const std::vector<Brick> bricks = {random_brick(rng, 6, 6, 6), random_brick(rng, 9, 4, 3),
                                       random_brick(rng, 2, 2, 2)};
    const Bytes img = multi_container(bricks);
    for (int i = 0; i < 3; ++i)
        for (int level = 1; level <= 2; ++level) {
            const std::array<long, 3> box = box_of(bricks[size_t(i)], level);
            const Result r = decode_level(img, i, level, size_t(box[0] * box[1] * box[2]));
            ASSERT_TRUE(r.ok) << i << " " << level;
            EXPECT_TRUE(same_bits(r.values, *reconstruct(bricks[size_t(i)], level)));
        }
}

// An escape without its outlier is corruption at every level whose box holds it; a level
// whose box does not reach it never reads that sample.
TEST(Level, EscapesInsideAndOutsideTheBox)
{
    std::mt19937 rng(3);
    Brick b = random_brick(rng, 8, 8, 8);
    b.outliers.clear();
    for (int16_t &q : b.samples)
        if (q == -32768)
            q = 1;
    b.samples[0] = -32768;  // the approximation value: in every box
    b.outliers.push_back({0, 2.5f});
    // An escape in the finest level's bands (beyond the 4x4x4 box of level 1), without an
    // outlier.
    b.samples[100] = -32768;
    const Bytes img = single_container(b);
    EXPECT_EQ(decode_level(img, 0, 0).code, ZEM_CORRUPTED_DATA);
    for (int level = 1; level <= 4; ++level) {
        const Result r = decode_level(img, 0, level, 1);
        EXPECT_TRUE(r.ok) << level << ": " << zem_result_text(r.code);
    }
    // The same escape inside the box of level 1 (sample 40 < 64) fails at levels 0 and 1,
    // decodes at level 2 (8 samples).
    b.samples[100] = 1;
    b.samples[40] = -32768;
    const Bytes img2 = single_container(b);
    EXPECT_EQ(decode_level(img2, 0, 0).code, ZEM_CORRUPTED_DATA);
    EXPECT_EQ(decode_level(img2, 0, 1).code, ZEM_CORRUPTED_DATA);
    const Result r2 = decode_level(img2, 0, 2, 8);
    ASSERT_TRUE(r2.ok);
    EXPECT_TRUE(same_bits(r2.values, *reconstruct(b, 2)));
}

// Refused containers and bricks: the same code at every level as in the full decode, for
// everything the header, the records and the payload tables say, and for stream damage
// inside the part a level inflates. A notran brick has no coarser level; a negative
// level is out of range.
TEST(Level, RefusalsAtEveryLevel)
{
    std::mt19937 rng(11);
    const Brick good = random_brick(rng, 8, 6, 4);
    auto with = [&](auto change) {
        Brick b = good;
        change(b);
        return single_container(b);
    };
    Bytes past = single_container(good);
    set_i32(past, 4, int32_t(past.size()) + 1);
    Bytes bad_magic = single_container(good);
    bad_magic[0] = 'x';
    struct Case {
        const char *name;
        Bytes image;
        int brick;
        zem_result code;
    } cases[] = {
        {"bad magic", bad_magic, 0, ZEM_HEADER_REFUSED},
        {"brick index", single_container(good), 1, ZEM_BRICK_OUT_OF_RANGE},
        {"region past image", past, 0, ZEM_REGION_PAST_END},
        {"xs zero", with([](Brick &b) { b.xs = 0; }), 0, ZEM_BRICK_SIZE_REFUSED},
        {"too many bands", with([](Brick &b) { b.xs = b.ys = b.zs = 16384; }), 0,
         ZEM_TOO_MANY_BANDS},
        {"tables past region", with([](Brick &b) { b.stored_size = ZEM_REGION_HEAD + 1 + 8; }), 0,
         ZEM_NEGATIVE_STREAM},
        {"stream of no sample", with([](Brick &b) { b.stream = zlib_stream(Bytes()); }), 0,
         ZEM_SHORT_STREAM},
        {"not a stream", with([](Brick &b) { b.stream = Bytes(40, 0x55); }), 0,
         ZEM_GZLIB_INFLATE_FAILED},
        {"empty stream", with([](Brick &b) { b.stream = Bytes(); }), 0, ZEM_GZLIB_INFLATE_FAILED},
    };
    for (const Case &k : cases)
        for (int level = 0; level <= 4; ++level) {
            const Result r = decode_level(k.image, k.brick, level);
            EXPECT_FALSE(r.ok) << k.name << " level " << level;
            EXPECT_EQ(r.code, k.code) << k.name << " level " << level;
            EXPECT_EQ(r.leaked, 0u) << k.name << " level " << level;
        }

    Brick notran = random_brick(rng, 4, 4, 4);
    notran.notran = true;
    notran.scales.resize(1);
    const Bytes flat = single_container(notran);
    EXPECT_TRUE(decode_level(flat, 0, 0).ok);
    for (int level = 1; level <= 3; ++level)
        EXPECT_EQ(decode_level(flat, 0, level).code, ZEM_NO_COARSER_LEVEL) << level;
    EXPECT_EQ(decode_level(single_container(good), 0, -1).code, ZEM_LEVEL_OUT_OF_RANGE);

    // A stream that ends after the 24 samples of level 1 (4x3x2 of 8x6x4): level 1 and
    // the coarser ones decode, the full decode is refused.
    Brick cut = good;
    const Bytes all = le_samples(good.samples);
    cut.stream = zlib_stream(Bytes(all.begin(), all.begin() + 2 * 24));
    const Bytes cutimg = single_container(cut);
    EXPECT_EQ(decode_level(cutimg, 0, 0).code, ZEM_SHORT_STREAM);
    for (int level = 1; level <= 3; ++level) {
        const std::array<long, 3> box = box_of(good, level);
        const Result r = decode_level(cutimg, 0, level, size_t(box[0] * box[1] * box[2]));
        ASSERT_TRUE(r.ok) << level;
        EXPECT_TRUE(same_bits(r.values, *reconstruct(good, level))) << level;
    }
}

// The requests follow the full decode's order with the level's sizes: the zeminfo, the
// gzlib, the samples of the box, zlib's memory, the output, the transform's buffers; every
// failure among them is refused cleanly.
TEST(Level, AllocationOrderAndFailures)
{
    std::mt19937 rng(5);
    const Brick b = random_brick(rng, 10, 7, 6);
    const Bytes img = single_container(b);
    const uint32_t n = 5 * 4 * 3;  // level 1
    RecordingContext rc;
    float *out = zem2bof_level(rc.ctx, img.data(), img.size(), 0, 1);
    ASSERT_NE(out, nullptr);
    std::vector<uint32_t> sizes;
    for (const auto &e : rc.alloc.events)
        if (e.alloc)
            sizes.push_back(e.size);
    ASSERT_GT(sizes.size(), 15u + 1u + 1u + 1u + 5u);
    EXPECT_EQ(sizes[15], sizeof(gzlib));
    EXPECT_EQ(sizes[16], 2 * n);  // the samples of the box only
    const auto output = std::find(sizes.begin() + 17, sizes.end(), 4 * n);
    ASSERT_NE(output, sizes.end());
    ASSERT_LT(output + 2, sizes.end());
    EXPECT_EQ(*(output + 1), sizeof(zem_wavelet));
    EXPECT_EQ(*(output + 2), 4 * n);  // the transform's work buffer: the box's size
    rc.ctx->free_fn(rc.ctx->user_data, out);
    const long total = rc.alloc.requests;

    for (long k = 1; k <= total; ++k) {
        RecordingContext f;
        f.alloc.reset(k);
        EXPECT_EQ(zem2bof_level(f.ctx, img.data(), img.size(), 0, 1), nullptr) << k;
        const zem_result m = f.code();
        EXPECT_TRUE(m == ZEM_OUT_OF_MEMORY || m == ZEM_GZLIB_CREATE_FAILED ||
                    m == ZEM_GZLIB_INFLATE_FAILED || m == ZEM_HEADER_REFUSED)
            << k << ": " << f.last();
        EXPECT_EQ(f.leaked(), 0u) << k;
        EXPECT_FALSE(f.alloc.bad_free);
    }
}

// A caller that holds only the first bytes of the image: for every cut, either "more of
// the image is needed" or exactly what the whole image gives (values or refusal), at every
// level; for good, legacy and damaged bricks.
TEST(Level, HeldPrefixGivesTheWholeImagesResultOrAsksForMore)
{
    std::mt19937 rng(23);
    const Brick good = random_brick(rng, 12, 10, 6);
    Brick corrupt = good;
    corrupt.samples[3] = -32768;  // an escape without its outlier, inside every box but 1x1x1
    corrupt.outliers.erase(corrupt.outliers.begin() + 1, corrupt.outliers.end());
    Brick short_stream = good;
    const Bytes all = le_samples(good.samples);
    short_stream.stream = zlib_stream(Bytes(all.begin(), all.begin() + 2 * 20));
    const std::vector<std::pair<const char *, Bytes>> images = {
        {"good", single_container(good)},
        {"legacy", single_container(good, 'B')},
        {"two bricks", multi_container({good, corrupt})},
        {"corrupt", single_container(corrupt)},
        {"short stream", single_container(short_stream)},
    };
    EnvGuard guard("ZEM_TMPDIR");
    TempDir dir;
    setenv("ZEM_TMPDIR", dir.path.c_str(), 1);
    for (const auto &img : images)
        for (int brick = 0; brick < (img.first == std::string("two bricks") ? 2 : 1); ++brick)
            for (int level = 1; level <= 4; ++level) {
                const std::array<long, 3> box = box_of(good, level);
                const size_t n = size_t(box[0] * box[1] * box[2]);
                const Result whole = decode_level(img.second, brick, level, n);
                bool served = false;
                for (size_t held = 0; held <= img.second.size(); ++held) {
                    RecordingContext rc;
                    Bytes prefix(img.second.begin(), img.second.begin() + long(held));
                    float *out = zem2bof_level_held(rc.ctx, prefix.data(), held, img.second.size(),
                                                    brick, level);
                    const zem_result code = rc.code();
                    if (out == nullptr && code == ZEM_MORE_IMAGE_NEEDED) {
                        EXPECT_FALSE(served) << img.first << " level " << level << " held " << held
                                             << ": asked for more after serving";
                        continue;
                    }
                    served = true;
                    ASSERT_EQ(out != nullptr, whole.ok)
                        << img.first << " level " << level << " held " << held << ": "
                        << zem_result_text(code);
                    EXPECT_EQ(code, whole.code)
                        << img.first << " level " << level << " held " << held;
                    if (out != nullptr) {
                        EXPECT_TRUE(same_bits(std::vector<float>(out, out + n), whole.values))
                            << img.first << " level " << level << " held " << held;
                        rc.ctx->free_fn(rc.ctx->user_data, out);
                    }
                    EXPECT_EQ(rc.leaked(), 0u);
                    if (img.first == std::string("legacy") && out != nullptr) {
                        EXPECT_EQ(held, img.second.size());  // gunzip takes the whole stream
                    }
                }
                EXPECT_TRUE(served) << img.first << " level " << level;
            }
    EXPECT_TRUE(dir.entries().empty());
}
