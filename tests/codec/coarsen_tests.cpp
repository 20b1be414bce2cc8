// zem_coarsen: the level of a brick stored without transform, computed from its full
// decode by the forward low-pass. Checked bit for bit against a plain transcription of
// the encoder's forward lifting (whole brick, both bands, level by level), for odd, even
// and flat sizes and every level past 1x1x1; the refusals, allocations and failures.
#include "codec_test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

using namespace codec_test;

namespace
{

// One forward lifting step along `axis` of the box (X, Y, Z) held at the front of c in
// array order (x fastest): every line of the axis becomes its low values followed by its
// high values, then the low box is gathered at the front. d[m] = x[2m+1] - (x[2m] +
// x[2m+2])/2 (x[2m+2] as x[2m] past the end), s[m] = x[2m] + (d[m-1] + d[m])/4 (a
// missing d left out).
void lift_axis(std::vector<double> &c, std::array<long, 3> &box, int axis)
{
    const long X = box[0], Y = box[1], Z = box[2];
    const long n = box[size_t(axis)], a = (n + 1) / 2, b = n / 2;
    const long stride = axis == 0 ? 1 : axis == 1 ? X : X * Y;
    std::array<long, 3> low = box;
    low[size_t(axis)] = a;
    std::vector<double> out(size_t(low[0] * low[1] * low[2]));
    for (long z = 0; z < (axis == 2 ? 1 : Z); ++z)
        for (long y = 0; y < (axis == 1 ? 1 : Y); ++y)
            for (long x = 0; x < (axis == 0 ? 1 : X); ++x) {
                const long start = x + X * (y + Y * z);
                std::vector<double> line(static_cast<size_t>(n)), d(static_cast<size_t>(b));
                for (long j = 0; j < n; ++j)
                    line[size_t(j)] = c[size_t(start + j * stride)];
                for (long m = 0; m < b; ++m) {
                    const double right =
                        2 * m + 2 < n ? line[size_t(2 * m + 2)] : line[size_t(2 * m)];
                    d[size_t(m)] = line[size_t(2 * m + 1)] - (line[size_t(2 * m)] + right) / 2;
                }
                for (long m = 0; m < a; ++m) {
                    double s = line[size_t(2 * m)];
                    if (m >= 1 && m < b)
                        s += (d[size_t(m - 1)] + d[size_t(m)]) / 4;
                    else if (m >= 1)
                        s += d[size_t(m - 1)] / 4;
                    else if (m < b)
                        s += d[size_t(m)] / 4;
                    std::array<long, 3> p = {x, y, z};
                    p[size_t(axis)] = m;
                    out[size_t(p[0] + low[0] * (p[1] + low[1] * p[2]))] = s;
                }
            }
    c = out;
    box = low;
}

std::vector<float> reference_level(const std::vector<float> &v, int xs, int ys, int zs, int level)
{
    std::vector<double> c(v.begin(), v.end());
    std::array<long, 3> box = {xs, ys, zs};
    for (int k = 0; k < level; ++k)
        for (int axis = 0; axis < 3; ++axis)
            if (box[size_t(axis)] > 1)
                lift_axis(c, box, axis);
    return std::vector<float>(c.begin(), c.end());
}

std::vector<float> random_values(std::mt19937 &rng, size_t n)
{
    std::uniform_real_distribution<float> u(-50.0f, 80.0f);
    std::vector<float> v(n);
    for (float &x : v)
        x = u(rng);
    return v;
}

bool same_bits(const float *a, const std::vector<float> &b)
{
    return std::memcmp(a, b.data(), b.size() * sizeof(float)) == 0;
}

}  // namespace

TEST(Coarsen, EqualsTheForwardLowPassAtEveryLevel)
{
    std::mt19937 rng(3);
    const std::array<int, 3> sizes[] = {{8, 6, 4},  {7, 5, 3}, {1, 9, 1}, {5, 1, 1},  {1, 1, 6},
                                        {17, 2, 9}, {2, 2, 2}, {1, 1, 1}, {33, 1, 12}};
    for (const auto &s : sizes) {
        const std::vector<float> v = random_values(rng, size_t(s[0]) * s[1] * s[2]);
        const int count = zem_level_count(s[0], s[1], s[2]);
        for (int level = 0; level <= count + 1; ++level) {
            int X, Y, Z;
            ASSERT_EQ(zem_level_box(s[0], s[1], s[2], level, &X, &Y, &Z), 0);
            const std::vector<float> want = reference_level(v, s[0], s[1], s[2], level);
            ASSERT_EQ(want.size(), size_t(X) * Y * Z);
            RecordingContext rc;
            float *out = zem_coarsen(rc.ctx, v.data(), s[0], s[1], s[2], level);
            ASSERT_NE(out, nullptr) << rc.last();
            EXPECT_TRUE(same_bits(out, want))
                << s[0] << "x" << s[1] << "x" << s[2] << " level " << level;
            rc.ctx->free_fn(rc.ctx->user_data, out);
            EXPECT_EQ(rc.leaked(), 0u);
        }
    }
}

// A brick stored without transform: zem2bof_level refuses its coarser levels, and
// zem_coarsen of its full decode gives them.
TEST(Coarsen, ServesTheLevelsOfABrickStoredWithoutTransform)
{
    std::mt19937 rng(8);
    Brick b;
    b.xs = 9;
    b.ys = 6;
    b.zs = 5;
    b.notran = true;
    b.v0 = -3.0f;
    b.v1 = 11.0f;
    b.scales = {30000.0f};
    std::uniform_int_distribution<int> q(-32767, 32767);
    for (int k = 0; k < 9 * 6 * 5; ++k)
        b.samples.push_back(int16_t(q(rng)));
    const Bytes img = single_container(b);
    RecordingContext rc;
    float *full = zem2bof(rc.ctx, img.data(), img.size(), 0);
    ASSERT_NE(full, nullptr) << rc.last();
    const std::vector<float> v(full, full + 9 * 6 * 5);
    rc.ctx->free_fn(rc.ctx->user_data, full);
    for (int level = 1; level <= zem_level_count(9, 6, 5); ++level) {
        EXPECT_EQ(zem2bof_level(rc.ctx, img.data(), img.size(), 0, level), nullptr);
        EXPECT_EQ(rc.code(), ZEM_NO_COARSER_LEVEL);
        float *out = zem_coarsen(rc.ctx, v.data(), 9, 6, 5, level);
        ASSERT_NE(out, nullptr) << rc.last();
        EXPECT_TRUE(same_bits(out, reference_level(v, 9, 6, 5, level))) << level;
        rc.ctx->free_fn(rc.ctx->user_data, out);
    }
    EXPECT_EQ(rc.leaked(), 0u);
}

TEST(Coarsen, RefusalsAndAllocationFailures)
{
    const std::vector<float> v(6 * 5 * 4, 1.5f);
    struct Case {
        const char *name;
        const float *values;
        int xs, ys, zs, level;
        zem_result code;
    } cases[] = {
        {"no samples", nullptr, 6, 5, 4, 1, ZEM_BRICK_SIZE_REFUSED},
        {"xs zero", v.data(), 0, 5, 4, 1, ZEM_BRICK_SIZE_REFUSED},
        {"zs negative", v.data(), 6, 5, -4, 1, ZEM_BRICK_SIZE_REFUSED},
        {"negative level", v.data(), 6, 5, 4, -1, ZEM_LEVEL_OUT_OF_RANGE},
        {"too large", v.data(), 32767, 32767, 2, 1, ZEM_BRICK_TOO_LARGE},
    };
    for (const Case &k : cases) {
        RecordingContext rc;
        EXPECT_EQ(zem_coarsen(rc.ctx, k.values, k.xs, k.ys, k.zs, k.level), nullptr) << k.name;
        EXPECT_EQ(rc.code(), k.code) << k.name;
        EXPECT_EQ(rc.alloc.requests, 0) << k.name;
    }

    // The output is the first request (level 1 of 6x5x4: 3x3x2 floats); every failure
    // among the requests leaves nothing allocated.
    RecordingContext rc;
    float *out = zem_coarsen(rc.ctx, v.data(), 6, 5, 4, 1);
    ASSERT_NE(out, nullptr);
    for (size_t j = 0; j < 18; ++j)
        EXPECT_EQ(out[j], 1.5f);  // a constant stays itself
    rc.ctx->free_fn(rc.ctx->user_data, out);
    ASSERT_FALSE(rc.alloc.events.empty());
    EXPECT_EQ(rc.alloc.events.front().size, 18 * sizeof(float));
    const long total = rc.alloc.requests;
    EXPECT_EQ(total, 5);
    for (long k = 1; k <= total; ++k) {
        RecordingContext f;
        f.alloc.reset(k);
        EXPECT_EQ(zem_coarsen(f.ctx, v.data(), 6, 5, 4, 1), nullptr) << k;
        EXPECT_EQ(f.code(), ZEM_OUT_OF_MEMORY) << k;
        EXPECT_EQ(f.leaked(), 0u) << k;
        EXPECT_FALSE(f.alloc.bad_free);
    }
}
