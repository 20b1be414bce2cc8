// Band tables and the inverse transform's small examples.
#include "codec_test_support.h"
#include "reference_decode.h"

#include <gtest/gtest.h>

#include <random>

using namespace codec_test;

// The expected tables run from the one-sample approximation to the finest band. Each split takes
// the box from n to ceil(n/2) along one axis, and its band is the number of samples dropped. For
// 5x3x1 the box goes 15, 9, 6, 4, 2, 1, so the bands dropped are 6, 3, 2, 2, 1, and reversing them
// after the leading 1 gives the first row.
TEST(Wavelet, BandTables)
{
    struct Case {
        int xs, ys, zs;
        std::vector<int> sizes;
    } cases[] = {
        {5, 3, 1, {1, 1, 2, 2, 3, 6}},
        {8, 8, 8, {1, 1, 2, 4, 8, 16, 32, 64, 128, 256}},
        {1, 1, 5, {1, 1, 1, 2}},
        {1, 1, 1, {1}},
        {2, 1, 1, {1, 1}},
        {1, 4, 1, {1, 1, 2}},
    };
    for (const Case &k : cases) {
        int sizes[ZEM_MAX_BANDS];
        int count = -1;
        ASSERT_EQ(zem_level_sizes(k.xs, k.ys, k.zs, sizes, &count), 0);
        // Only the first count entries are compared; nothing is assumed about the rest of the
        // table.
        EXPECT_EQ(std::vector<int>(sizes, sizes + count), k.sizes)
            << k.xs << "x" << k.ys << "x" << k.zs;
    }
    // Tables add up to the sample count and agree with the reference for many sizes.
    for (int x = 1; x <= 17; ++x)
        for (int y = 1; y <= 17; y += 4)
            for (int z = 1; z <= 17; z += 3) {
                int sizes[ZEM_MAX_BANDS], count = 0;
                ASSERT_EQ(zem_level_sizes(x, y, z, sizes, &count), 0);
                std::vector<long> ref = reference::band_sizes(x, y, z);
                ASSERT_EQ(std::vector<long>(sizes, sizes + count), ref);
            }
}

TEST(Wavelet, BandTableRefusals)
{
    // count starts at a nonzero value so that the check after the first call proves a refusal
    // clears it.
    int sizes[ZEM_MAX_BANDS], count = 7;
    EXPECT_EQ(zem_level_sizes(0, 1, 1, sizes, &count), -1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(zem_level_sizes(4, -2, 1, sizes, &count), -1);
    // 3 * 14 halvings: 43 bands.
    EXPECT_EQ(zem_level_sizes(16384, 16384, 16384, sizes, &count), -1);
    // 39 detail bands is the most a table holds: 13 + 13 + 13.
    EXPECT_EQ(zem_level_sizes(8192, 8192, 2, sizes, &count), 0);
    // One approximation, 13 halvings for each 8192 axis and one for the axis of size 2: 28 bands.
    EXPECT_EQ(count, 1 + 13 + 13 + 1);
}

namespace
{

// Takes data by value because the transform works in place, which leaves the caller's coefficients
// intact for comparison.
std::vector<float> inverse(std::vector<float> data, int X, int Y, int Z)
{
    zem_wavelet *w = zem_wavelet_create(X, Y, Z, nullptr, nullptr, nullptr);
    zem_wavelet_inverse(w, data.data());
    zem_wavelet_free(w);
    return data;
}

// Rounds a double expression to float once per lifting step, as the reference does. Rounding at
// any other point could change the last bit and break the exact comparisons below.
float f(double v) { return static_cast<float>(v); }

}  // namespace

TEST(Wavelet, SmallBricks)
{
    EXPECT_EQ(inverse({7.25f}, 1, 1, 1), std::vector<float>{7.25f});

    const float L0 = 1.7f, H0 = -0.3f;
    // With a single high sample the missing left neighbour counts as zero, and the odd sample uses
    // e twice because no even sample follows it. Here e is about 1.775 and the second output about
    // 1.475.
    const float e = f(double(L0) - double(H0) * 0.25);
    EXPECT_EQ(inverse({L0, H0}, 2, 1, 1),
              (std::vector<float>{e, f(double(H0) + (double(e) + double(e)) * 0.5)}));

    // zem_unlift_x on (L0, L1, H0).
    const float L1 = 2.9f;
    zem_wavelet *w = zem_wavelet_create(3, 1, 1, nullptr, nullptr, nullptr);
    std::vector<float> d = {L0, L1, H0};
    zem_unlift_x(w, d.data(), 3, 1, 1);
    const float E0 = f(double(L0) - double(H0) * 0.25), E1 = f(double(L1) - double(H0) * 0.25);
    EXPECT_EQ(d, (std::vector<float>{E0, f(double(H0) + (double(E0) + double(E1)) * 0.5), E1}));

    // A whole 3x1x1 brick (A, H1, H0) in two levels.
    const float A = 0.9f, H1 = 0.4f;
    // The first level rebuilds two low samples from (A, H1), about 0.8 and 1.2, and leaves H0 in
    // place. The second level combines them with H0 into about 0.875, 0.775 and 1.275.
    d = {A, H1, H0};
    zem_wavelet_inverse(w, d.data());
    zem_wavelet_free(w);
    const float l0 = f(double(A) - double(H1) * 0.25);
    const float l1 = f(double(H1) + (double(l0) + double(l0)) * 0.5);
    const float e0 = f(double(l0) - double(H0) * 0.25), e1 = f(double(l1) - double(H0) * 0.25);
    EXPECT_EQ(d, (std::vector<float>{e0, f(double(H0) + (double(e0) + double(e1)) * 0.5), e1}));
}

TEST(Wavelet, SingleAxisBricksMatchTheReference)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-10.0f, 10.0f);
    for (auto dims : {std::array<int, 3>{1, 1, 5}, {1, 4, 1}, {6, 1, 1}, {1, 7, 1}, {1, 1, 16}}) {
        const size_t n = size_t(dims[0]) * dims[1] * dims[2];
        std::vector<float> c(n);
        for (float &v : c)
            v = u(rng);
        std::vector<float> got = inverse(c, dims[0], dims[1], dims[2]);
        std::vector<float> ref = c;
        reference::unlift_levels(ref, dims[0], dims[1], dims[2]);
        // Compares bytes, not values within a tolerance, so a difference in rounding order fails
        // too.
        EXPECT_EQ(std::memcmp(got.data(), ref.data(), n * 4), 0);
    }
}

TEST(Wavelet, UndoesForwardLifting)
{
    // Forward lifting level by level (x, y, z on the low box), then the inverse.
    auto forward_line = [](std::vector<double> x) {
        const size_t n = x.size(), a = (n + 1) / 2, b = n / 2;
        std::vector<double> d(b), s(a);
        // With an even length the last odd sample has no right neighbour, so the left one is used
        // twice, mirroring the inverse.
        for (size_t m = 0; m < b; ++m)
            d[m] = x[2 * m + 1] - (x[2 * m] + (2 * m + 2 < n ? x[2 * m + 2] : x[2 * m])) / 2;
        for (size_t m = 0; m < a; ++m)
            s[m] = x[2 * m] + ((m >= 1 ? d[m - 1] : 0) + (m < b ? d[m] : 0)) / 4;
        s.insert(s.end(), d.begin(), d.end());
        return s;
    };
    const int X0 = 7, Y0 = 6, Z0 = 5;
    std::vector<double> data(X0 * Y0 * Z0);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (double &v : data)
        v = u(rng);
    const std::vector<double> original = data;
    auto split = [&](std::array<int, 3> dims, int axis) {
        std::array<int, 3> low = dims, high = dims;
        low[axis] = (dims[axis] + 1) / 2;
        high[axis] = dims[axis] / 2;
        auto idx = [](std::array<int, 3> d, int x, int y, int z) {
            return x + d[0] * (y + d[1] * z);
        };
        // Lines are read from this copy because the writes into data land on positions that later
        // lines still need.
        std::vector<double> copy(data.begin(), data.begin() + dims[0] * dims[1] * dims[2]);
        std::array<int, 3> other = dims;
        other[axis] = 1;
        for (int c = 0; c < other[2]; ++c)
            for (int b = 0; b < other[1]; ++b)
                for (int a = 0; a < other[0]; ++a) {
                    std::vector<double> line;
                    for (int t = 0; t < dims[axis]; ++t) {
                        std::array<int, 3> p{a, b, c};
                        p[axis] = t;
                        line.push_back(copy[idx(dims, p[0], p[1], p[2])]);
                    }
                    std::vector<double> out = forward_line(line);
                    for (int t = 0; t < dims[axis]; ++t) {
                        std::array<int, 3> p{a, b, c};
                        bool lo = t < low[axis];
                        p[axis] = lo ? t : t - low[axis];
                        // The high box follows the whole low box. Splitting 7x6x5 along x gives a
                        // low box of 4x6x5, so the first high sample goes to index 120.
                        size_t at =
                            lo ? idx(low, p[0], p[1], p[2])
                               : size_t(low[0]) * low[1] * low[2] + idx(high, p[0], p[1], p[2]);
                        data[at] = out[t];
                    }
                }
    };
    int X = X0, Y = Y0, Z = Z0;
    // Each split sees the sizes already halved in the same round: 7x6x5, then 4x6x5, then 4x3x5.
    // The inverse undoes them in exactly the reverse order, so changing the order here breaks the
    // round trip.
    while (X > 1 || Y > 1 || Z > 1) {
        if (X > 1) {
            split({X, Y, Z}, 0);
            X = (X + 1) / 2;
        }
        if (Y > 1) {
            split({X, Y, Z}, 1);
            Y = (Y + 1) / 2;
        }
        if (Z > 1) {
            split({X, Y, Z}, 2);
            Z = (Z + 1) / 2;
        }
    }
    // The coefficients are rounded to float here, so the result is checked within a tolerance, not
    // bit for bit.
    std::vector<float> coeffs(data.begin(), data.end());
    std::vector<float> back = inverse(coeffs, X0, Y0, Z0);
    for (size_t k = 0; k < back.size(); ++k)
        EXPECT_NEAR(back[k], original[k], 1e-5) << k;
}

TEST(Wavelet, CreateReleasesEverythingOnEachFailure)
{
    // Creation makes five requests, listed below, so k makes each of them fail in turn.
    for (long k = 1; k <= 5; ++k) {
        RecordingAllocator a;
        a.reset(k);
        EXPECT_EQ(
            zem_wavelet_create(5, 3, 2, RecordingAllocator::alloc, RecordingAllocator::release, &a),
            nullptr);
        EXPECT_TRUE(a.live.empty()) << k;
    }
    RecordingAllocator a;
    zem_wavelet *w =
        zem_wavelet_create(5, 3, 2, RecordingAllocator::alloc, RecordingAllocator::release, &a);
    ASSERT_NE(w, nullptr);
    std::vector<uint32_t> sizes;
    for (auto &e : a.events)
        sizes.push_back(e.size);
    // The order is checked as well as the sizes. The third request, 45 floats, has the same length
    // as the run of zeros read below.
    EXPECT_EQ(sizes, (std::vector<uint32_t>{uint32_t(sizeof(zem_wavelet)), 5 * 3 * 2 * 4,
                                            (5 + 40) * 4, 20, 20}));
    for (int k = 0; k < 45; ++k)
        EXPECT_EQ(w->zeros[k], 0.0f);
    zem_wavelet_free(w);
    EXPECT_TRUE(a.live.empty());
}
