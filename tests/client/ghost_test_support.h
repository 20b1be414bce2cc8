// Shared pieces of the ghosted-read tests: the strided global grid assembled by hand from
// single-block reads at the blocks' extents, and the check of one ghosted block against it.
#ifndef ZEM_CLIENT_GHOST_TEST_SUPPORT_H
#define ZEM_CLIENT_GHOST_TEST_SUPPORT_H

#include "client_test_support.h"

#include <zem_ghosted_read.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace clienttest
{

// The strided global grid (the whole extent's zones, x fastest): each block's ReadBlock
// values placed at its extent; NaN where no block gives a value, or a block in `skip`.
struct StridedGrid {
    zem::Extent whole{};
    std::vector<float> values;
    float At(int x, int y, int z) const
    {
        const long nx = whole[1] - whole[0], ny = whole[3] - whole[2];
        return values[(size_t)(((z - whole[4]) * ny + (y - whole[2])) * nx + (x - whole[0]))];
    }
};

inline StridedGrid AssembleStrided(zem::Dataset &d, zem::GhostedReader &g, int ts,
                                   const std::string &var, const std::set<int> &skip = {})
{
    StridedGrid s;
    s.whole = g.Whole();
    s.values.assign((size_t)zem::ExtentZones(s.whole), std::numeric_limits<float>::quiet_NaN());
    const long nx = s.whole[1] - s.whole[0], ny = s.whole[3] - s.whole[2];
    for (size_t b = 0; b < g.Extents().size(); ++b) {
        if (skip.count((int)b))
            continue;
        const zem::Extent &e = g.Extents()[b];
        const std::vector<float> v = d.ReadBlock((int)b, ts, var);
        size_t i = 0;
        for (int z = e[4]; z < e[5]; ++z)
            for (int y = e[2]; y < e[3]; ++y)
                for (int x = e[0]; x < e[1]; ++x)
                    s.values[(size_t)(((z - s.whole[4]) * ny + (y - s.whole[2])) * nx +
                                      (x - s.whole[0]))] = v.at(i++);
    }
    return s;
}

// The first thing wrong with a ghosted block (empty: nothing): its own extent, the
// extent within the grown one, every value bit for bit the grid's (and none NaN), and
// the ghost marks.
inline std::string GhostedProblem(const zem::GhostedBlock &b, const zem::Extent &own,
                                  const zem::Extent &grown, const StridedGrid &grid, int layers)
{
    auto text = [](const zem::Extent &e) {
        std::string s;
        for (int i = 0; i < 6; ++i)
            s += (i ? " " : "") + std::to_string(e[(size_t)i]);
        return s;
    };
    const std::string at = "block " + std::to_string(b.block) + ": ";
    if (!b.ok)
        return at + "not read: " + b.error.reason;
    if (b.own != own)
        return at + "own extent " + text(b.own) + ", expected " + text(own);
    for (int a = 0; a < 3; ++a)
        if (b.extent[2 * a] > own[2 * a] || b.extent[2 * a + 1] < own[2 * a + 1] ||
            b.extent[2 * a] < grown[2 * a] || b.extent[2 * a + 1] > grown[2 * a + 1])
            return at + "extent " + text(b.extent) + " not between " + text(own) + " and " +
                   text(grown);
    const long n = zem::ExtentZones(b.extent);
    if (layers > 0 && (long)b.ghost.size() != n)
        return at + std::to_string(b.ghost.size()) + " ghost marks for " + std::to_string(n) +
               " zones";
    if (layers == 0 && !b.ghost.empty())
        return at + "ghost marks without layers";
    for (size_t v = 0; v < b.values.size(); ++v) {
        long i = 0;
        for (int z = b.extent[4]; z < b.extent[5]; ++z)
            for (int y = b.extent[2]; y < b.extent[3]; ++y)
                for (int x = b.extent[0]; x < b.extent[1]; ++x, ++i) {
                    const float want = grid.At(x, y, z), got = b.values[v][i];
                    uint32_t wb, gb;
                    std::memcpy(&wb, &want, 4);
                    std::memcpy(&gb, &got, 4);
                    const std::string zone = "zone " + std::to_string(x) + "," + std::to_string(y) +
                                             "," + std::to_string(z);
                    if (std::isnan(got))
                        return at + zone + " is NaN";
                    if (wb != gb)
                        return at + zone + " is " + std::to_string(got) + ", the grid has " +
                               std::to_string(want);
                    const bool inside = x >= own[0] && x < own[1] && y >= own[2] && y < own[3] &&
                                        z >= own[4] && z < own[5];
                    if (layers > 0 && b.ghost[(size_t)i] != (inside ? 0 : zem::kGhostZone))
                        return at + zone + " has ghost mark " + std::to_string(b.ghost[(size_t)i]);
                }
    }
    return "";
}

// Room for a ghosted read of the given blocks, one variable.
struct GhostedOutputs {
    std::vector<std::vector<float>> storage;
    std::vector<zem::GhostedBlock> blocks;
    GhostedOutputs(zem::GhostedReader &g, const std::vector<int> &which, int layers,
                   size_t vars = 1)
    {
        storage.reserve(which.size() * vars);
        for (int b : which) {
            zem::GhostedBlock gb;
            gb.block = b;
            for (size_t v = 0; v < vars; ++v) {
                storage.emplace_back((size_t)zem::ExtentZones(g.Grown(b, layers)), -7.0f);
                gb.values.push_back(storage.back().data());
            }
            blocks.push_back(gb);
        }
    }
};

}  // namespace clienttest

#endif
