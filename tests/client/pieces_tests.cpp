// Pieces of a grid, regions of interest and the level a memory budget allows.
#include <zem_pieces.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using zem::Extent;

// An empty extent counts as 0 zones, so totals and overlaps can be summed without testing each
// extent first.
long Zones(const Extent &e) { return zem::ExtentEmpty(e) ? 0 : zem::ExtentZones(e); }

// Blocks of size b tiling n zones per axis (the last ones shorter).
std::vector<Extent> Lattice(const std::array<int, 3> &n, const std::array<int, 3> &b)
{
    std::vector<Extent> out;
    // x runs fastest, then y, then z, and a block's place in this order is the index BlocksMeeting
    // reports. The last block is cut at the grid's end: 50 zones in blocks of 7 end with the
    // single zone 49 to 50.
    for (int z = 0; z < n[2]; z += b[2])
        for (int y = 0; y < n[1]; y += b[1])
            for (int x = 0; x < n[0]; x += b[0])
                out.push_back(Extent{{x, std::min(x + b[0], n[0]), y, std::min(y + b[1], n[1]), z,
                                      std::min(z + b[2], n[2])}});
    return out;
}

// An Extent holds low and high bounds in pairs, x then y then z, so entry 2 * a + side is one end
// of axis a. Each of the six bounds must match a low or high bound of some block on the same axis;
// different bounds may match different blocks.
bool OnFaces(const Extent &piece, const std::vector<Extent> &blocks)
{
    for (int a = 0; a < 3; ++a)
        for (int side = 0; side < 2; ++side) {
            const int v = piece[(size_t)(2 * a + side)];
            bool found = false;
            for (const Extent &b : blocks)
                found = found || b[(size_t)(2 * a)] == v || b[(size_t)(2 * a + 1)] == v;
            if (!found)
                return false;
        }
    return true;
}

// A false `onFaces` or `even` claims nothing: the test then leaves that check out rather than
// expecting the opposite.
struct PieceCase {
    const char *name;
    Extent region;
    std::array<int, 3> grid, block;
    int pieces;
    bool onFaces;  // every cut can lie on a block face
    bool even;     // every piece holds the same zones
};

const PieceCase kPieces[] = {
    {"OnePiece", {{0, 64, 0, 64, 0, 64}}, {{64, 64, 64}}, {{16, 16, 16}}, 1, true, true},
    {"TwoOfACube", {{0, 64, 0, 64, 0, 64}}, {{64, 64, 64}}, {{16, 16, 16}}, 2, true, true},
    {"FourOfACube", {{0, 64, 0, 64, 0, 64}}, {{64, 64, 64}}, {{16, 16, 16}}, 4, true, true},
    {"EightOfACube", {{0, 64, 0, 64, 0, 64}}, {{64, 64, 64}}, {{16, 16, 16}}, 8, true, true},
    {"ThreeOfAnOblong", {{0, 96, 0, 32, 0, 32}}, {{96, 32, 32}}, {{16, 16, 16}}, 3, true, true},
    {"FiveUneven", {{0, 50, 0, 30, 0, 20}}, {{50, 30, 20}}, {{7, 6, 5}}, 5, true, false},
    {"ARegionAcrossBlocks", {{5, 40, 3, 30, 10, 20}}, {{64, 64, 64}}, {{16, 16, 16}}, 4, false,
     false},
    {"MorePiecesThanZones", {{0, 2, 0, 1, 0, 1}}, {{2, 1, 1}}, {{1, 1, 1}}, 5, false, false},
};

}  // namespace

// The shares are disjoint, cover the region, lie on block faces where the blocks allow it,
// and are as even as the blocks allow.
TEST(Pieces, TileTheRegionAlongBlockFaces)
{
    for (const PieceCase &c : kPieces) {
        SCOPED_TRACE(c.name);
        const std::vector<Extent> blocks = Lattice(c.grid, c.block);
        std::vector<Extent> parts;
        long total = 0;
        for (int p = 0; p < c.pieces; ++p) {
            // Each share is computed from its own number and the count alone, so the checks below
            // show that separate calls agree on one division.
            parts.push_back(zem::PieceExtent(c.region, blocks, p, c.pieces));
            total += Zones(parts.back());
            if (!zem::ExtentEmpty(parts.back())) {
                // Being unchanged by the intersection means the piece lies inside the region.
                // Empty pieces are left out, as their bounds carry no meaning here; two zones in
                // five pieces leave at least three empty.
                EXPECT_EQ(zem::ExtentIntersect(parts.back(), c.region), parts.back());
                if (c.onFaces) {
                    EXPECT_TRUE(OnFaces(parts.back(), blocks)) << "piece " << p;
                }
            }
        }
        // The total proves coverage only together with the other two checks: pieces inside the
        // region, without overlap, whose zones add up to the region's leave no zone out.
        EXPECT_EQ(total, Zones(c.region));
        for (size_t i = 0; i < parts.size(); ++i)
            for (size_t j = i + 1; j < parts.size(); ++j)
                EXPECT_EQ(Zones(zem::ExtentIntersect(parts[i], parts[j])), 0)
                    << "pieces " << i << " and " << j;
        if (c.even) {
            // The division is an integer one, so an `even` case needs a zone count that divides by
            // its pieces: 96 * 32 * 32 = 98304 zones in three pieces give 32768 each.
            for (const Extent &e : parts)
                EXPECT_EQ(Zones(e), Zones(c.region) / c.pieces);
        }
    }
}

TEST(Pieces, BlocksMeetingARegion)
{
    // Two blocks side by side along x: block 0 holds 0 to 16, block 1 holds 16 to 32.
    const std::vector<Extent> blocks = Lattice({{32, 16, 16}}, {{16, 16, 16}});
    EXPECT_EQ(zem::BlocksMeeting(blocks, Extent{{0, 32, 0, 16, 0, 16}}), (std::vector<int>{0, 1}));
    EXPECT_EQ(zem::BlocksMeeting(blocks, Extent{{16, 17, 0, 1, 0, 1}}), (std::vector<int>{1}));
    // Touching a face is not meeting: the zones are half-open.
    EXPECT_EQ(zem::BlocksMeeting(blocks, Extent{{0, 16, 0, 16, 0, 16}}), (std::vector<int>{0}));
    EXPECT_TRUE(zem::BlocksMeeting(blocks, Extent{{40, 50, 0, 16, 0, 16}}).empty());
}

// The region of interest comes in level-0 zones with both ends included, the result in half-open
// zones of the asked level. A high end below the low one on any axis selects the whole grid.
TEST(Pieces, RegionOfInterestAtALevel)
{
    const Extent whole0{{0, 100, 0, 40, 0, 30}};
    struct Case {
        const char *name;
        // Inclusive 3 to 9 is half-open 3 to 10; at level 2, where a zone spans 4, the low end
        // rounds down to 0 and the high end up to 3.
        std::array<int, 6> voi;
        int level;
        Extent whole, want;
    } cases[] = {
        {"UnsetIsWhole", {{0, -1, 0, -1, 0, -1}}, 0, whole0, whole0},
        {"OneAxisUnsetIsWhole", {{3, 9, 0, -1, 2, 4}}, 0, whole0, whole0},
        {"InclusiveAtLevel0", {{3, 9, 0, 0, 2, 4}}, 0, whole0, {{3, 10, 0, 1, 2, 5}}},
        {"ZonesHoldingItAtLevel2", {{3, 9, 0, 0, 2, 4}}, 2, {{0, 25, 0, 10, 0, 8}},
         {{0, 3, 0, 1, 0, 2}}},
        {"ClippedToTheGrid", {{90, 200, -5, 10, 0, 29}}, 0, whole0, {{90, 100, 0, 11, 0, 30}}},
        {"OutsideIsEmpty", {{150, 200, 0, 1, 0, 1}}, 0, whole0, {{150, 150, 0, 1, 0, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Extent got = zem::VoiAtLevel(c.voi, c.level, c.whole);
        // For an empty result only emptiness is compared, so the bounds written in the case are
        // just one way to express it.
        if (zem::ExtentEmpty(c.want)) {
            EXPECT_TRUE(zem::ExtentEmpty(got));
        } else {
            EXPECT_EQ(got, c.want);
        }
    }
}

TEST(Pieces, GrowAndScale)
{
    const Extent whole{{0, 20, 0, 10, 0, 5}};
    // Growing by 2 stops at the whole grid: x gives -2 to 12, clipped to 0 to 12, and z gives -1
    // to 7, clipped to 0 to 5.
    EXPECT_EQ(zem::ExtentGrow(Extent{{0, 10, 2, 8, 1, 5}}, 2, whole), (Extent{{0, 12, 0, 10, 0, 5}}));
    // Scaling rounds outward so that no zone is lost: 3 to 17 halves to 1.5 to 8.5 and becomes 1
    // to 9.
    EXPECT_EQ(zem::ExtentAtLevel(Extent{{3, 17, 0, 10, 1, 5}}, 1), (Extent{{1, 9, 0, 5, 0, 3}}));
    EXPECT_EQ(zem::ExtentAtLevel(Extent{{3, 17, 0, 10, 1, 5}}, 3), (Extent{{0, 3, 0, 2, 0, 1}}));
}

// The finest level whose piece fits: each level's size from PieceBytes of the scaled and
// grown piece; a budget of exactly that size picks it, one byte less the next level.
TEST(Pieces, BudgetPicksTheFinestLevelThatFits)
{
    const Extent whole0{{0, 96, 0, 64, 0, 40}};
    // The lower half along x, so ghost zones can be added only at its high x end; the other sides
    // lie on the grid's edge.
    const Extent piece0{{0, 48, 0, 64, 0, 40}};
    for (int ghosts : {0, 1}) {
        for (int vars : {1, 2}) {
            SCOPED_TRACE("ghosts " + std::to_string(ghosts) + " vars " + std::to_string(vars));
            std::vector<size_t> sizes;
            for (int k = 0; k < 5; ++k) {
                // The grid is scaled along with the piece, because growing clips against the
                // bounds of the same level.
                const Extent w = zem::ExtentAtLevel(whole0, k);
                sizes.push_back(
                    zem::PieceBytes(zem::ExtentGrow(zem::ExtentAtLevel(piece0, k), ghosts, w), vars,
                                    ghosts > 0));
            }
            // Four bytes per variable and zone, plus one byte per zone when there are ghosts. One
            // ghost layer and one variable give 49 * 64 * 40 * 5 = 627200 bytes.
            EXPECT_EQ(sizes[0], (size_t)(48 + ghosts) * 64 * 40 * (4 * vars + (ghosts ? 1 : 0)));
            for (int k = 0; k < 5; ++k) {
                zem::LevelChoice c = zem::ChooseLevel(piece0, whole0, ghosts, vars, 0, 5, sizes[(size_t)k]);
                EXPECT_EQ(c.level, k);
                EXPECT_TRUE(c.fits);
                EXPECT_EQ(c.bytes, sizes[(size_t)k]);
                // Level 4 is the last of the five, so there is no coarser one to fall to.
                if (k < 4) {
                    EXPECT_EQ(zem::ChooseLevel(piece0, whole0, ghosts, vars, 0, 5, sizes[(size_t)k] - 1)
                                  .level,
                              k + 1);
                }
            }
            // From a first level on; without a budget, that level; nothing fits: the last.
            EXPECT_EQ(zem::ChooseLevel(piece0, whole0, ghosts, vars, 2, 5, sizes[0]).level, 2);
            // A budget of 0 stands for no limit, not for zero bytes, which is why the case where
            // nothing fits uses 1 byte.
            EXPECT_EQ(zem::ChooseLevel(piece0, whole0, ghosts, vars, 1, 5, 0).level, 1);
            const zem::LevelChoice none = zem::ChooseLevel(piece0, whole0, ghosts, vars, 0, 5, 1);
            EXPECT_EQ(none.level, 4);
            // The level returned is valid even when it is over budget; only `fits` tells the two
            // apart.
            EXPECT_FALSE(none.fits);
        }
    }
}
