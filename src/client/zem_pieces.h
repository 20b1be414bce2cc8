// The pieces a parallel client cuts a grid into, the region of interest a reader is asked
// for, and the level of detail that a memory budget allows. Pure functions of the layout:
// every rank computes the same answers on its own, with no collective step.
//
// Extents here are node indices x0 x1 y0 y1 z0 z1 of the grid the reader serves (the
// strided grid of the level opened), as in zem_ghosted_read.h: zones x0 .. x1-1 and so on.
// An extent with x1 <= x0 (or the like on another axis) is empty.
//
// Thread safety: functions of their arguments alone, safe from any number of threads.
#ifndef ZEM_CLIENT_PIECES_H
#define ZEM_CLIENT_PIECES_H

#include "zem_ghosted_read.h"

#include <array>
#include <cstddef>
#include <vector>

namespace zem
{

bool ExtentEmpty(const Extent &e);
// The zones two extents share (empty when they share none).
Extent ExtentIntersect(const Extent &a, const Extent &b);
// e grown by layers zones on every side, clipped to within.
Extent ExtentGrow(const Extent &e, int layers, const Extent &within);

// The share of piece `piece` of `pieces` of region: the region cut into boxes by recursive
// halving across its longest axis, each cut moved to the nearest block face (of the given
// block extents) inside the part being cut, so that a block is read by one piece wherever
// the blocks allow it. Shares are disjoint and cover the region; when there are more
// pieces than zones along the cut axes, some shares are empty.
Extent PieceExtent(const Extent &region, const std::vector<Extent> &blocks, int piece, int pieces);

// The blocks whose extents meet region (ascending).
std::vector<int> BlocksMeeting(const std::vector<Extent> &blocks, const Extent &region);

// A region of interest given in zones of the full-resolution grid (inclusive zone indices
// i0 i1 j0 j1 k0 k1, as VTK's image readers take a VOI), as an extent of the grid of level
// `level` (zone i of level 0 lies in zone i >> level), clipped to whole. A VOI whose upper
// index is below its lower one on some axis stands for the whole grid.
Extent VoiAtLevel(const std::array<int, 6> &voi, int level, const Extent &whole);

// The extent of level `level` that holds the zones of extent0 of level 0 (each bound
// scaled by 2^-level, the upper one rounded up).
Extent ExtentAtLevel(const Extent &extent0, int level);

// The memory of a piece of extent read with `vars` variables as float32 and, with ghost
// layers, one ghost mark byte per zone, in bytes.
size_t PieceBytes(const Extent &extent, int vars, bool marks);

// The finest level, from `first` up to levels - 1, at which the piece fits in budget bytes:
// piece0 (an extent of level 0) is scaled to each level, grown by ghosts layers clipped to
// whole0 scaled alike, and priced by PieceBytes. fits is false (and level the coarsest
// offered) when even that does not fit. budget 0: no budget, the level is first.
struct LevelChoice {
    int level = 0;
    size_t bytes = 0;  // the piece's memory at that level
    bool fits = true;
};
LevelChoice ChooseLevel(const Extent &piece0, const Extent &whole0, int ghosts, int vars,
                        int first, int levels, size_t budget);

}  // namespace zem

#endif
