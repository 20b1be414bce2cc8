// Overlaps and holes of a block layout on a compressed grid.
#include "zem_check_layout.h"

#include <algorithm>
#include <cstdint>

namespace zem
{

// An axis with hi below lo counts as zero, so an inverted box has no zones instead of a negative
// or falsely positive product.
long long ZoneBox::Zones() const
{
    long long n = 1;
    for (int a = 0; a < 3; ++a)
        n *= std::max(0LL, hi[a] - lo[a]);
    return n;
}

// hi is exclusive but the text is inclusive, hence the minus one: lo 0 and hi 32 read "0-31".
std::string ZoneBox::Text() const
{
    static const char *names[3] = {"x", "y", "z"};
    std::string s;
    for (int a = 0; a < 3; ++a) {
        if (a > 0)
            s += ", ";
        s += std::string(names[a]) + " " + std::to_string(lo[a]) + "-" + std::to_string(hi[a] - 1);
    }
    return s;
}

namespace
{

// The brick's zones within [0, n) on axis a: lo, hi (hi <= lo when it has none).
void Clip(const BrickBox &b, const std::array<int, 3> &grid, int a, long long &lo, long long &hi)
{
    // Widened to long long so that origin plus size cannot overflow. Origin -2 with size 5 on a
    // grid of 10 gives 0 to 3.
    lo = std::max<long long>(0, b.dims[3 + a]);
    hi = std::min<long long>(grid[a], static_cast<long long>(b.dims[3 + a]) + b.dims[a]);
}

bool HasZones(const BrickBox &b, const std::array<int, 3> &grid)
{
    if (!b.present)
        return false;
    for (int a = 0; a < 3; ++a) {
        long long lo, hi;
        Clip(b, grid, a, lo, hi);
        if (hi <= lo)
            return false;
    }
    return true;
}

// Exact only for a v present in coords; AnalyseLayout looks up the same clipped faces it inserted
// earlier.
size_t Index(const std::vector<long long> &coords, long long v)
{
    return static_cast<size_t>(std::lower_bound(coords.begin(), coords.end(), v) - coords.begin());
}

}  // namespace

LayoutResult AnalyseLayout(const std::array<int, 3> &grid, const std::vector<BrickBox> &bricks,
                           const std::function<void(int, int, const ZoneBox &)> &overlap,
                           long long maxCells, long long maxSteps)
{
    LayoutResult r;
    std::array<std::vector<long long>, 3> coords;
    // The grid's own edges are always cuts, so zones beyond the outermost bricks form cells too
    // and can be found uncovered.
    for (int a = 0; a < 3; ++a) {
        coords[a].push_back(0);
        coords[a].push_back(std::max(0, grid[a]));
    }
    for (const BrickBox &b : bricks) {
        if (!HasZones(b, grid))
            continue;
        for (int a = 0; a < 3; ++a) {
            long long lo, hi;
            Clip(b, grid, a, lo, hi);
            coords[a].push_back(lo);
            coords[a].push_back(hi);
        }
    }
    long long cells = 1;
    std::array<long long, 3> n{};
    for (int a = 0; a < 3; ++a) {
        std::sort(coords[a].begin(), coords[a].end());
        // With duplicates gone, each cell has a positive width. On an axis of 8 zones, bricks 0-3
        // and 2-5 give cuts 0 2 4 6 8, hence four cells: the first brick takes cells 0 and 1, the
        // second cells 1 and 2, and cell 3 stays uncovered.
        coords[a].erase(std::unique(coords[a].begin(), coords[a].end()), coords[a].end());
        n[a] = static_cast<long long>(coords[a].size()) - 1;
        if (n[a] <= 0)
            return r;  // an empty grid
        // cells <= maxCells before and n[a] <= 2 * blocks + 1: no overflow.
        cells *= n[a];
        r.cells = cells;
        if (cells > maxCells)
            return r;
    }

    // Holds the index of the first brick to claim each cell, or -1. It is allocated only after the
    // cell count has passed the limit.
    std::vector<int32_t> owner(static_cast<size_t>(cells), -1);
    std::vector<int32_t> others;
    long long steps = 0;
    for (size_t bi = 0; bi < bricks.size(); ++bi) {
        const BrickBox &b = bricks[bi];
        if (!HasZones(b, grid))
            continue;
        std::array<size_t, 3> from{}, to{};
        long long count = 1;
        for (int a = 0; a < 3; ++a) {
            long long lo, hi;
            Clip(b, grid, a, lo, hi);
            from[a] = Index(coords[a], lo);
            to[a] = Index(coords[a], hi);
            count *= static_cast<long long>(to[a] - from[a]);
        }
        // Adds up the cells the bricks cover, repeats included, which bounds the time when many
        // large bricks overlap. Overlaps of earlier bricks have already been passed on when this
        // limit stops the run.
        steps += count;
        if (steps > maxSteps)
            return r;  // not analysed: the bricks overlap too much to go through
        others.clear();
        for (size_t k = from[2]; k < to[2]; ++k)
            for (size_t j = from[1]; j < to[1]; ++j) {
                size_t c = static_cast<size_t>((static_cast<long long>(k) * n[1] + j) * n[0]);
                for (size_t i = from[0]; i < to[0]; ++i) {
                    // A claimed cell keeps its first owner. Three identical bricks 0, 1 and 2
                    // therefore report the pairs 0-1 and 0-2, but not 1-2.
                    int32_t &o = owner[c + i];
                    if (o < 0)
                        o = static_cast<int32_t>(bi);
                    else if (others.empty() || others.back() != o)
                        others.push_back(o);
                }
            }
        // The test against back() only drops repeats in a row; an owner met again later is removed
        // here, so each pair is reported once and in ascending order.
        std::sort(others.begin(), others.end());
        others.erase(std::unique(others.begin(), others.end()), others.end());
        for (int32_t a : others) {
            ZoneBox shared;
            // The box comes from the two clipped bricks, not from the cells found, so it can
            // include zones that an even earlier brick claimed.
            for (int ax = 0; ax < 3; ++ax) {
                long long alo, ahi, blo, bhi;
                Clip(bricks[static_cast<size_t>(a)], grid, ax, alo, ahi);
                Clip(b, grid, ax, blo, bhi);
                shared.lo[ax] = std::max(alo, blo);
                shared.hi[ax] = std::min(ahi, bhi);
            }
            overlap(a, static_cast<int>(bi), shared);
        }
    }

    // Neighbouring uncovered cells are not merged, so firstUncovered may be just one piece of a
    // larger hole, while uncoveredZones sums them all.
    bool first = true;
    for (long long k = 0; k < n[2]; ++k)
        for (long long j = 0; j < n[1]; ++j)
            for (long long i = 0; i < n[0]; ++i) {
                if (owner[static_cast<size_t>((k * n[1] + j) * n[0] + i)] >= 0)
                    continue;
                ZoneBox cell;
                const long long idx[3] = {i, j, k};
                for (int a = 0; a < 3; ++a) {
                    cell.lo[a] = coords[a][static_cast<size_t>(idx[a])];
                    cell.hi[a] = coords[a][static_cast<size_t>(idx[a]) + 1];
                }
                r.uncoveredZones += cell.Zones();
                if (first)
                    r.firstUncovered = cell;
                first = false;
            }
    // Set only at the very end, so an early return for an empty grid or an exceeded limit leaves
    // it false.
    r.analysed = true;
    return r;
}

}  // namespace zem
