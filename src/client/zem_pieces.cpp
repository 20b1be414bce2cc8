// Pieces, regions of interest and the level a budget allows (see zem_pieces.h).
#include "zem_pieces.h"

#include <algorithm>
#include <cstdlib>
#include <set>

namespace zem
{

bool ExtentEmpty(const Extent &e)
{
    // One axis without zones is enough to make the whole box empty.
    return e[1] <= e[0] || e[3] <= e[2] || e[5] <= e[4];
}

Extent ExtentIntersect(const Extent &a, const Extent &b)
{
    Extent r{};
    for (int ax = 0; ax < 3; ++ax) {
        r[2 * ax] = std::max(a[2 * ax], b[2 * ax]);
        r[2 * ax + 1] = std::min(a[2 * ax + 1], b[2 * ax + 1]);
        // Disjoint ranges are closed to zero width instead of a negative one: 0..4 and 6..9 give
        // 6..6.
        if (r[2 * ax + 1] < r[2 * ax])
            r[2 * ax + 1] = r[2 * ax];
    }
    return r;
}

Extent ExtentGrow(const Extent &e, int layers, const Extent &within)
{
    // An empty extent stays empty; widening it would give it zones that nobody asked for.
    if (ExtentEmpty(e))
        return e;
    Extent g = e;
    for (int ax = 0; ax < 3; ++ax) {
        g[2 * ax] = std::max(within[2 * ax], e[2 * ax] - layers);
        g[2 * ax + 1] = std::min(within[2 * ax + 1], e[2 * ax + 1] + layers);
    }
    return g;
}

namespace
{

// The cut of [lo, hi) into a low part of about `share` of it: the block face nearest to
// the even cut, strictly inside, else the even cut itself.
int CutAt(int lo, int hi, double share, const std::set<int> &faces)
{
    // Adding 0.5 rounds to the nearest node: a third of [0, 100) cuts at 33.
    const int even = lo + (int)((hi - lo) * share + 0.5);
    int best = even;
    long bestDist = -1;
    // upper_bound skips a face at lo and the loop stops before hi, so a chosen face leaves zones
    // on both sides. On a tie the lower face stays, as only a smaller distance replaces it: with
    // an even cut of 50, faces 40 and 60 give 40.
    for (auto it = faces.upper_bound(lo); it != faces.end() && *it < hi; ++it) {
        const long d = std::labs((long)*it - even);
        if (bestDist < 0 || d < bestDist) {
            bestDist = d;
            best = *it;
        }
    }
    return std::min(std::max(best, lo), hi);
}

}  // namespace

Extent PieceExtent(const Extent &region, const std::vector<Extent> &blocks, int piece, int pieces)
{
    std::set<int> faces[3];
    for (const Extent &b : blocks)
        for (int ax = 0; ax < 3; ++ax) {
            faces[ax].insert(b[2 * ax]);
            faces[ax].insert(b[2 * ax + 1]);
        }
    Extent part = region;
    int first = 0, count = std::max(pieces, 1);
    // An out-of-range piece number is clamped to the first or last piece.
    piece = std::min(std::max(piece, 0), count - 1);
    // Each turn halves the group of pieces first .. first + count - 1 and keeps the side that
    // holds piece. All callers must pass the same region and blocks, or their cuts differ and the
    // shares no longer fit together.
    while (count > 1) {
        int ax = 0;
        for (int a = 1; a < 3; ++a)
            if (part[2 * a + 1] - part[2 * a] > part[2 * ax + 1] - part[2 * ax])
                ax = a;
        // An odd count splits unevenly and the cut follows: for 3 pieces of 90 zones, low is 1 and
        // the even cut is at 30, leaving 60 zones to the other two.
        const int low = count / 2;
        const int cut = CutAt(part[2 * ax], part[2 * ax + 1], (double)low / count, faces[ax]);
        if (piece < first + low) {
            part[2 * ax + 1] = cut;
            count = low;
        } else {
            part[2 * ax] = cut;
            first += low;
            count -= low;
        }
    }
    return part;
}

std::vector<int> BlocksMeeting(const std::vector<Extent> &blocks, const Extent &region)
{
    std::vector<int> out;
    // A block that only touches region at a face has a zero-width intersection and is left out.
    for (size_t b = 0; b < blocks.size(); ++b)
        if (!ExtentEmpty(ExtentIntersect(blocks[b], region)))
            out.push_back((int)b);
    return out;
}

Extent VoiAtLevel(const std::array<int, 6> &voi, int level, const Extent &whole)
{
    for (int ax = 0; ax < 3; ++ax)
        if (voi[2 * ax + 1] < voi[2 * ax])
            return whole;
    Extent e{};
    for (int ax = 0; ax < 3; ++ax) {
        e[2 * ax] = voi[2 * ax] >> level;
        // The VOI's upper index is inclusive and the extent's bound is one past it, hence + 1
        // after the shift: zones 5 to 9 at level 1 become 2..5, that is zones 2 to 4.
        e[2 * ax + 1] = (voi[2 * ax + 1] >> level) + 1;
    }
    return ExtentIntersect(e, whole);
}

Extent ExtentAtLevel(const Extent &extent0, int level)
{
    Extent e{};
    const long step = 1L << level;
    for (int ax = 0; ax < 3; ++ax) {
        e[2 * ax] = (int)(extent0[2 * ax] / step);
        // Rounding up keeps a coarse zone that is only partly covered: 3..9 at level 1 becomes
        // 1..5.
        e[2 * ax + 1] = (int)((extent0[2 * ax + 1] + step - 1) / step);
    }
    return e;
}

size_t PieceBytes(const Extent &extent, int vars, bool marks)
{
    if (ExtentEmpty(extent))
        return 0;
    const size_t zones = (size_t)ExtentZones(extent);
    // For 1000 zones, 2 variables and marks this is 1000 * (4 * 2 + 1) = 9000 bytes.
    return zones * (sizeof(float) * (size_t)std::max(vars, 0) + (marks ? 1 : 0));
}

LevelChoice ChooseLevel(const Extent &piece0, const Extent &whole0, int ghosts, int vars,
                        int first, int levels, size_t budget)
{
    LevelChoice c;
    first = std::max(first, 0);
    // last is at least first, so the loop runs once or more and c is always filled in.
    const int last = std::max(levels - 1, first);
    for (int k = first; k <= last; ++k) {
        const Extent whole = ExtentAtLevel(whole0, k);
        // The piece is scaled before it grows, so the ghost layers are counted in zones of level
        // k.
        const Extent piece = ExtentGrow(ExtentAtLevel(piece0, k), ghosts, whole);
        c.level = k;
        c.bytes = PieceBytes(piece, vars, ghosts > 0);
        c.fits = budget == 0 || c.bytes <= budget;
        if (c.fits)
            return c;
    }
    // Nothing fitted: c still describes the last level tried, with fits false.
    return c;
}

}  // namespace zem
