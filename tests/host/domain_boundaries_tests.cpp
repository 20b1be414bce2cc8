// Face neighbours of structured blocks from their node index extents.
#include <avtDomainBoundaries.h>
#include <void_ref_ptr.h>

#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <vector>

namespace
{

using N = avtStructuredDomainBoundaries::Neighbor;
using Triple = std::tuple<int, int, int>;  // domain, axis, side

// Flattens the neighbours into tuples, which can be compared and sorted, and keeps the order in
// which they were returned.
std::vector<Triple> Neighbours(const avtStructuredDomainBoundaries &b, int d)
{
    std::vector<Triple> out;
    for (const N &n : b.GetNeighbors(d))
        out.emplace_back(n.domain, n.axis, n.side);
    return out;
}

// Each block is six node indices, a minimum and a maximum per axis. The number of domains has to
// be set first, since indices for a domain outside it are ignored.
void SetBlocks(avtStructuredDomainBoundaries &b, std::vector<std::vector<int>> blocks)
{
    b.SetNumDomains((int)blocks.size());
    for (size_t d = 0; d < blocks.size(); ++d)
        b.SetIndicesForRectGrid((int)d, blocks[d].data());
}

}  // namespace

TEST(DomainBoundaries, TwoByTwoByOneTiling)
{
    avtRectilinearDomainBoundaries b(true);
    SetBlocks(b, {{0, 10, 0, 10, 0, 5},
                  {10, 20, 0, 10, 0, 5},
                  {0, 10, 10, 20, 0, 5},
                  {10, 20, 10, 20, 0, 5}});
    EXPECT_FALSE(b.BoundariesCalculated());
    // Before the calculation the list is empty, not an error, so a caller has to look at
    // BoundariesCalculated to tell this from a block without neighbours.
    EXPECT_TRUE(b.GetNeighbors(0).empty());
    b.CalculateBoundaries();
    ASSERT_TRUE(b.BoundariesCalculated());
    // Diagonal blocks (0 and 3, 1 and 2) share only an edge line: no face.
    EXPECT_EQ(Neighbours(b, 0), (std::vector<Triple>{{1, 0, +1}, {2, 1, +1}}));
    // The same face seen from the other block: block 0 lists it on axis 0 with side +1, block 1
    // with side -1. Both ranges hold node 10 on that axis.
    EXPECT_EQ(Neighbours(b, 1), (std::vector<Triple>{{0, 0, -1}, {3, 1, +1}}));
    EXPECT_EQ(Neighbours(b, 2), (std::vector<Triple>{{0, 1, -1}, {3, 0, +1}}));
    EXPECT_EQ(Neighbours(b, 3), (std::vector<Triple>{{1, 1, -1}, {2, 0, -1}}));
}

TEST(DomainBoundaries, PairCases)
{
    struct Case {
        const char *what;
        std::vector<int> a, b;
        bool face;
    };
    // A face needs ranges that meet in one node on one axis and overlap by at least one cell on
    // the other two. In the partial case x meets at 10 while y shares 5 to 10 and z shares 3 to 4.
    // With y from 9 to 20 the shared part is 9 to 10, just enough; from 10 to 20 it shrinks to a
    // line and no face is left.
    const Case cases[] = {
        {"gap of one node", {0, 10, 0, 10, 0, 10}, {11, 20, 0, 10, 0, 10}, false},
        {"shared face, partial overlap", {0, 10, 0, 10, 0, 10}, {10, 20, 5, 15, 3, 4}, true},
        {"touch along an edge only", {0, 10, 0, 10, 0, 10}, {10, 20, 10, 20, 0, 10}, false},
        {"touch at a corner", {0, 10, 0, 10, 0, 10}, {10, 20, 10, 20, 10, 20}, false},
        {"overlapping volumes", {0, 10, 0, 10, 0, 10}, {5, 15, 0, 10, 0, 10}, false},
        {"face in z", {0, 10, 0, 10, 0, 10}, {0, 10, 0, 10, 10, 30}, true},
        {"face, other axes apart", {0, 10, 0, 10, 0, 10}, {10, 20, 11, 20, 0, 10}, false},
        {"face, one-node-wide overlap", {0, 10, 0, 10, 0, 10}, {10, 20, 9, 20, 0, 10}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Runs the pair both ways round, as the result must not depend on which block has the
        // lower number.
        for (int order = 0; order < 2; ++order) {
            avtStructuredDomainBoundaries b(true);
            SetBlocks(b, order ? std::vector<std::vector<int>>{c.b, c.a}
                               : std::vector<std::vector<int>>{c.a, c.b});
            b.CalculateBoundaries();
            EXPECT_EQ(b.GetNeighbors(0).size(), c.face ? 1u : 0u);
            EXPECT_EQ(b.GetNeighbors(1).size(), c.face ? 1u : 0u);
            // The size checks above do not stop the test, so this keeps the indexing below away
            // from an empty list.
            if (c.face && b.GetNeighbors(0).size() == 1 && b.GetNeighbors(1).size() == 1) {
                const N n0 = b.GetNeighbors(0)[0], n1 = b.GetNeighbors(1)[0];
                EXPECT_EQ(n0.domain, 1);
                EXPECT_EQ(n1.domain, 0);
                EXPECT_EQ(n0.axis, n1.axis);
                // In all face cases b lies on the upper side of a, so domain 0 sees side +1 in the
                // given order and -1 when swapped.
                EXPECT_EQ(n0.side, -n1.side);
                EXPECT_EQ(n0.side, order ? -1 : +1);
            }
        }
    }
}

// An uneven 4 x 3 x 2 tiling numbered in scrambled order: block (i, j, k) has exactly the
// face neighbours (i +- 1, j, k), (i, j +- 1, k), (i, j, k +- 1) that exist.
TEST(DomainBoundaries, UnevenTilingMatchesGridAdjacency)
{
    // Each axis has one cut more than it has blocks, and the spacing is uneven so that a block's
    // size cannot stand in for its position.
    const std::vector<int> cuts[3] = {{0, 7, 8, 20, 33}, {0, 4, 19, 20}, {0, 1, 9}};
    const int n[3] = {4, 3, 2};
    const int count = n[0] * n[1] * n[2];
    auto cell = [&](int d) {  // scrambled numbering
        // 7 and 24 have no common factor, so d * 7 modulo 24 meets every cell exactly once. Domain
        // 1 becomes cell 7, which is block (3, 1, 0).
        int c = (d * 7) % count;
        return std::array<int, 3>{c % n[0], (c / n[0]) % n[1], c / (n[0] * n[1])};
    };
    std::map<std::array<int, 3>, int> domainOf;
    avtStructuredDomainBoundaries b(true);
    b.SetNumDomains(count);
    for (int d = 0; d < count; ++d) {
        auto c = cell(d);
        domainOf[c] = d;
        int e[6];
        for (int axis = 0; axis < 3; ++axis) {
            // Adjoining blocks share a cut as maximum and minimum, which makes them touch. Block
            // (3, 1, 0) gets 20 to 33, 4 to 19 and 0 to 1.
            e[2 * axis] = cuts[axis][c[axis]];
            e[2 * axis + 1] = cuts[axis][c[axis] + 1];
        }
        b.SetIndicesForRectGrid(d, e);
    }
    b.CalculateBoundaries();
    for (int d = 0; d < count; ++d) {
        auto c = cell(d);
        std::set<Triple> expected;
        for (int axis = 0; axis < 3; ++axis)
            for (int side : {-1, +1}) {
                auto o = c;
                o[axis] += side;
                // Blocks on the rim of the tiling have no partner beyond it, so those steps are
                // left out.
                if (o[axis] >= 0 && o[axis] < n[axis])
                    expected.emplace(domainOf[o], axis, side);
            }
        auto got = Neighbours(b, d);
        // The neighbours must come sorted by domain, then axis, then side, whatever the numbering
        // of the blocks.
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << "domain " << d;
        EXPECT_EQ(std::set<Triple>(got.begin(), got.end()), expected) << "domain " << d;
        // Comparing sets would hide a neighbour listed twice; the count does not.
        EXPECT_EQ(got.size(), expected.size()) << "domain " << d;
    }
}

TEST(DomainBoundaries, RangeChecksAndRecalculation)
{
    avtStructuredDomainBoundaries b(true);
    b.SetNumDomains(2);
    int e0[6] = {0, 4, 0, 4, 0, 4};
    int e1[6] = {4, 8, 0, 4, 0, 4};
    // Recognisable values that must not turn up anywhere: the calls with domains 2 and -1 are
    // ignored, and so is the null array for domain 0.
    int stray[6] = {9, 9, 9, 9, 9, 9};
    b.SetIndicesForRectGrid(0, e0);
    b.SetIndicesForRectGrid(1, e1);
    b.SetIndicesForRectGrid(2, stray);
    b.SetIndicesForRectGrid(-1, stray);
    b.SetIndicesForRectGrid(0, nullptr);
    EXPECT_EQ(b.GetNumDomains(), 2);
    int got[6];
    ASSERT_TRUE(b.GetExtents(1, got));
    EXPECT_EQ(std::vector<int>(got, got + 6), std::vector<int>(e1, e1 + 6));
    EXPECT_FALSE(b.GetExtents(2, got));
    EXPECT_FALSE(b.GetExtents(-1, got));

    b.CalculateBoundaries();
    // Block 0 still finds its neighbour at node 4, so the ignored null call did not wipe its
    // extents.
    EXPECT_EQ(b.GetNeighbors(0).size(), 1u);
    EXPECT_TRUE(b.GetNeighbors(2).empty());
    EXPECT_TRUE(b.GetNeighbors(-1).empty());

    // Moving a block apart invalidates the result until it is worked out again.
    int moved[6] = {5, 8, 0, 4, 0, 4};
    // Block 1 now starts at node 5 while block 0 ends at 4. The gap removes the only face, but the
    // lists follow only after a new calculation.
    b.SetIndicesForRectGrid(1, moved);
    EXPECT_FALSE(b.BoundariesCalculated());
    b.CalculateBoundaries();
    EXPECT_TRUE(b.GetNeighbors(0).empty());
}

TEST(DomainBoundaries, WithoutExtentPermissionNoNeighboursAreDerived)
{
    // The two blocks share a full face at node 4, so only the false flag can explain the empty
    // list. The calculation still counts as done.
    avtStructuredDomainBoundaries b(false);
    SetBlocks(b, {{0, 4, 0, 4, 0, 4}, {4, 8, 0, 4, 0, 4}});
    b.CalculateBoundaries();
    EXPECT_TRUE(b.BoundariesCalculated());
    EXPECT_TRUE(b.GetNeighbors(0).empty());
}

TEST(DomainBoundaries, DestructDeletesThroughTheBase)
{
    // Under the sanitizers a wrong delete or a second one is reported.
    void_ref_ptr ref(new avtRectilinearDomainBoundaries(true),
                     avtStructuredDomainBoundaries::Destruct);
    // Both references share one object and one count. When the test ends, Destruct must run once,
    // as the second of them goes.
    void_ref_ptr copy(ref);
    EXPECT_EQ(copy.RefCount(), 2);
}
