// How the blocks of one time state lie in the grid: pairs of blocks whose bricks share
// zones, and zones of the grid that no block covers. The grid is cut along every brick
// face into cells (a compressed grid), so the work follows the number of blocks, not the
// number of zones; a layout too irregular for a bounded cell count is not analysed.
#ifndef ZEM_CLIENT_CHECK_LAYOUT_H
#define ZEM_CLIENT_CHECK_LAYOUT_H

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace zem
{

// A brick in zones: size xs ys zs and first zone x0 y0 z0 (the dimension record's order).
struct BrickBox {
    int dims[6] = {0, 0, 0, 0, 0, 0};
    bool present = false;  // false: the block takes no part in the layout
};

// A half-open box of zones, lo[a] <= i < hi[a].
struct ZoneBox {
    std::array<long long, 3> lo{{0, 0, 0}}, hi{{0, 0, 0}};
    long long Zones() const;
    std::string Text() const;  // "x 0-31, y 0-31, z 0-15" (inclusive)
};

struct LayoutResult {
    bool analysed = false;  // false: too many cells (see limit)
    long long cells = 0;    // cells of the compressed grid
    long long uncoveredZones = 0;
    ZoneBox firstUncovered;  // the first uncovered cell, x fastest
};

// Calls overlap(a, b, shared) for every block b that shares zones with a lower-numbered
// block a that claimed them first, in the order of b, then of a; shared is the
// intersection of the two bricks within the grid. Bricks are clipped to the grid
// [0, n) on each axis; what lies outside is the caller's to report.
LayoutResult AnalyseLayout(const std::array<int, 3> &grid, const std::vector<BrickBox> &bricks,
                           const std::function<void(int a, int b, const ZoneBox &)> &overlap,
                           long long maxCells = 1LL << 23, long long maxSteps = 1LL << 26);

}  // namespace zem

#endif
