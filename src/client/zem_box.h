// Assembly of boxes of the global grid from blocks: which zones of which block go where.
// Internal to the client library.
#ifndef ZEM_CLIENT_BOX_H
#define ZEM_CLIENT_BOX_H

#include "zem_client.h"

#include <array>
#include <string>
#include <vector>

namespace zem
{
namespace box
{

// A part of one output box that one block fills: output zones lo[a] <= i < hi[a] of
// box `box`; output zone i on axis a comes from the block's value at strided index
// first[a] + (i - start[a]) * step[a].
struct Piece {
    int box = 0;
    std::array<long, 3> lo{{0, 0, 0}}, hi{{0, 0, 0}};
    std::array<long, 3> start{{0, 0, 0}};
    std::array<long, 3> first{{0, 0, 0}};
    std::array<long, 3> step{{1, 1, 1}};
};

// A part of an output box that no block covers.
struct Gap {
    int box = 0;
    std::array<long, 3> lo{{0, 0, 0}}, hi{{0, 0, 0}};
};

// What a read of boxes does: the blocks to read (ascending), for each the pieces it
// fills, and the gaps to fill with NaN. Where blocks overlap, the zone comes from the
// block with the highest number. ordered: the pieces could not be made disjoint within
// the planner's bounds, so every piece covers the block's whole part of the box and the
// blocks must be copied one after the other in ascending order (later ones overwrite),
// on a box first filled with NaN.
struct Plan {
    std::vector<int> blocks;
    std::vector<std::vector<Piece>> pieces;  // parallel to blocks
    std::vector<Gap> gaps;
    bool ordered = false;
};

// Plans the read of boxes thinned by stride from blocks whose values the reader gives
// at the header's stride headerStride. A Failure on header when a box asks for a zone
// that the reader does not serve.
// maxCells bounds the compressed grid of one box (the cells between the blocks' faces)
// above which that box is planned as ordered.
Plan MakePlan(const std::string &header, const std::vector<BlockInfo> &blocks,
              const std::array<int, 3> &headerStride, const std::vector<Box> &boxes,
              const std::array<int, 3> &stride, long maxCells = 1L << 22);

// The number of values the reader gives for a block at the header's stride, per axis.
std::array<long, 3> StridedCount(const BlockInfo &block, const std::array<int, 3> &headerStride);

// Copies piece p of a block's values (strided counts count) into out, an output box of
// size size; Fill writes NaN over lo..hi of a box of size size. stream: the output is
// much larger than the caches, so rows are written past them (non-temporal stores),
// which spares reading every output line before it is overwritten.
void Copy(const Piece &p, const float *values, const std::array<long, 3> &count, float *out,
          const std::array<long, 3> &size, bool stream);
// Whether an output box of this size is written with Copy's stream.
bool StreamOutput(const std::array<long, 3> &size);
void Fill(const std::array<long, 3> &lo, const std::array<long, 3> &hi, float *out,
          const std::array<long, 3> &size);

// Maps every page of a large output box before it is filled, in one call per piece on
// up to `threads` threads: the pages (huge ones where the memory asks for them) are then
// had at once, not one fault at a time between decodes, which made the same read vary
// by 2x from run to run. Pages already there are left as they are; a kernel without the
// call leaves them to the fill.
void MapOutputPages(float *out, const std::array<long, 3> &size, int threads);

}  // namespace box
}  // namespace zem

#endif
