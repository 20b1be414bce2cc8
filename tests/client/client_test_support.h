// Shared pieces of the client tests: small datasets written with the brick writer and
// the whole grid assembled by hand from single-block reads.
#ifndef ZEM_CLIENT_TEST_SUPPORT_H
#define ZEM_CLIENT_TEST_SUPPORT_H

#include <ZEMTestDataset.h>
#include <zem_client.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace clienttest
{

// Blocks of uneven sizes along each axis (x: 5 5 3, y: 4 3, z: 3 2), so that the grid
// 13x7x5 is no multiple of any block size; `skip` leaves one block position out (a hole
// that no block covers), -1 none.
inline std::vector<zemtest::BlockBox> UnevenBlocks(int skip)
{
    const int xs[3][2] = {{0, 5}, {5, 5}, {10, 3}};
    const int ys[2][2] = {{0, 4}, {4, 3}};
    const int zs[2][2] = {{0, 3}, {3, 2}};
    std::vector<zemtest::BlockBox> out;
    int position = 0;
    for (auto &z : zs)
        for (auto &y : ys)
            for (auto &x : xs) {
                if (position++ == skip)
                    continue;
                zemtest::BlockBox b;
                b.x0 = x[0], b.xs = x[1];
                b.y0 = y[0], b.ys = y[1];
                b.z0 = z[0], b.zs = z[1];
                out.push_back(b);
            }
    return out;
}

// A field whose values differ from zone to zone and from time state to time state.
inline float Wavy(int x, int y, int z, int ts)
{
    return (float)(std::sin(0.7 * x + 0.3 * ts) + 0.5 * std::cos(0.4 * y) + 0.25 * z * z);
}

// A dataset in its own scratch directory, kept alive with it.
struct Written {
    std::unique_ptr<zemtest::ScratchDir> dir;
    zemtest::Dataset ds;
};

inline Written Write(const std::vector<zemtest::BlockBox> &blocks,
                     const std::vector<std::string> &extraLines = {},
                     std::vector<int> cycles = {0, 10})
{
    Written w;
    w.dir = std::make_unique<zemtest::ScratchDir>("client");
    zemtest::DatasetSpec plan;
    plan.dir = w.dir->path();
    plan.blocks = blocks;
    plan.cycles = cycles;
    plan.extraHeaderLines = extraLines;
    plan.field = Wavy;
    w.ds = zemtest::WriteDataset(plan);
    return w;
}

// The whole grid of dims assembled from ReadBlock by the block table: each value at
// its block's origin plus its strided index times the header's stride; NaN where no
// block gives a value.
inline std::vector<float> AssembleByHand(zem::Dataset &d, int ts, const std::string &var)
{
    const std::array<int, 3> n = d.Dims();
    const std::array<int, 3> hs = d.Stride();
    std::vector<float> grid((size_t)n[0] * n[1] * n[2], std::numeric_limits<float>::quiet_NaN());
    for (const zem::BlockInfo &b : d.Blocks()) {
        std::vector<float> v = d.ReadBlock(b.index, ts, var);
        int c[3];
        for (int a = 0; a < 3; ++a)
            c[a] = std::max(1, b.size[a] / hs[a]);
        for (int k = 0; k < c[2]; ++k)
            for (int j = 0; j < c[1]; ++j)
                for (int i = 0; i < c[0]; ++i) {
                    const long x = b.origin[0] + (long)i * hs[0];
                    const long y = b.origin[1] + (long)j * hs[1];
                    const long z = b.origin[2] + (long)k * hs[2];
                    grid[(size_t)((z * n[1] + y) * n[0] + x)] =
                        v[(size_t)((k * c[1] + j) * c[0] + i)];
                }
    }
    return grid;
}

// The box of the hand-assembled grid thinned by stride, NaN outside the grid.
inline std::vector<float> Cut(const std::vector<float> &grid, const std::array<int, 3> &n,
                              const zem::Box &box, const std::array<int, 3> &stride)
{
    std::array<long, 3> o = zem::Dataset::OutSize(box, stride);
    std::vector<float> out((size_t)(o[0] * o[1] * o[2]), std::numeric_limits<float>::quiet_NaN());
    for (long k = 0; k < o[2]; ++k)
        for (long j = 0; j < o[1]; ++j)
            for (long i = 0; i < o[0]; ++i) {
                const long x = box.lo[0] + i * stride[0], y = box.lo[1] + j * stride[1],
                           z = box.lo[2] + k * stride[2];
                if (x < 0 || y < 0 || z < 0 || x >= n[0] || y >= n[1] || z >= n[2])
                    continue;
                out[(size_t)((k * o[1] + j) * o[0] + i)] =
                    grid[(size_t)((z * n[1] + y) * n[0] + x)];
            }
    return out;
}

// The index of the first value whose bits differ (-1: none), and the count of NaNs.
inline long FirstDifference(const std::vector<float> &a, const std::vector<float> &b)
{
    if (a.size() != b.size())
        return 0;
    for (size_t i = 0; i < a.size(); ++i) {
        uint32_t x, y;
        std::memcpy(&x, &a[i], 4);
        std::memcpy(&y, &b[i], 4);
        if (x != y)
            return (long)i;
    }
    return -1;
}

inline long CountNaN(const std::vector<float> &v)
{
    long n = 0;
    for (float f : v)
        n += std::isnan(f) ? 1 : 0;
    return n;
}

}  // namespace clienttest

#endif
