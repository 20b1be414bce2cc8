// Boxes of the global grid assembled by the client library, against the same grid put
// together by hand from single-block reads, for one and several threads.
#include "client_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>

using clienttest::AssembleByHand;
using clienttest::CountNaN;
using clienttest::Cut;
using clienttest::FirstDifference;

namespace
{

struct BoxCase {
    const char *name;
    zem::Box box;
    std::array<int, 3> stride;
};

// Grid 13x7x5; block faces at x 5, 10; y 4; z 3.
const BoxCase kCases[] = {
    {"WholeGrid", {{{0, 0, 0}}, {{13, 7, 5}}}, {{1, 1, 1}}},
    {"AcrossEveryFace", {{{3, 2, 1}}, {{12, 6, 5}}}, {{1, 1, 1}}},
    {"InsideOneBlock", {{{6, 1, 0}}, {{9, 3, 2}}}, {{1, 1, 1}}},
    {"OneZone", {{{10, 4, 3}}, {{11, 5, 4}}}, {{1, 1, 1}}},
    {"StridedWhole", {{{0, 0, 0}}, {{13, 7, 5}}}, {{2, 3, 2}}},
    {"StridedOffsetAcrossFaces", {{{1, 1, 2}}, {{13, 7, 5}}}, {{3, 2, 2}}},
    {"StrideLargerThanBox", {{{4, 3, 2}}, {{13, 7, 5}}}, {{20, 20, 20}}},
    {"BeyondTheGrid", {{{-2, -1, 3}}, {{15, 9, 7}}}, {{1, 1, 1}}},
    {"BeyondTheGridStrided", {{{-3, -2, -1}}, {{16, 9, 7}}}, {{4, 3, 2}}},
};

class Boxes : public ::testing::TestWithParam<int>
{
};

}  // namespace

// Every case with every thread count, the hole at block position 4 (x 5..10, y 4..7,
// z 0..3) left uncovered: its zones must come back NaN.
TEST_P(Boxes, EqualTheBlocksAssembledByHand)
{
    const int threads = GetParam();
    clienttest::Written w = clienttest::Write(clienttest::UnevenBlocks(4));
    zem::Dataset d(w.ds.headerPath, ZEM_PLUGIN_PATH);
    ASSERT_EQ(d.Dims(), (std::array<int, 3>{{13, 7, 5}}));
    for (int ts : {0, 1}) {
        for (const std::string var : {"var", "delogify"}) {
            const std::vector<float> grid = AssembleByHand(d, ts, var);
            ASSERT_EQ(CountNaN(grid), 5 * 3 * 3) << "the hole of the fixture";
            for (const BoxCase &c : kCases) {
                SCOPED_TRACE(std::string(c.name) + " ts " + std::to_string(ts) + " " + var +
                             " threads " + std::to_string(threads));
                const std::vector<float> want = Cut(grid, d.Dims(), c.box, c.stride);
                std::vector<float> got(want.size(), 12345.0f);
                d.ReadBoxes(ts, var, {c.box}, c.stride, {got.data()}, threads);
                EXPECT_EQ(FirstDifference(got, want), -1);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, Boxes, ::testing::Values(1, 3, 8));

// Several boxes in one call, overlapping each other and sharing blocks: each gets what
// it would get alone.
TEST(BoxesTogether, ManyBoxesInOneCallEqualEachAlone)
{
    clienttest::Written w = clienttest::Write(clienttest::UnevenBlocks(-1));
    zem::Dataset d(w.ds.headerPath, ZEM_PLUGIN_PATH);
    const std::vector<float> grid = AssembleByHand(d, 1, "var");
    ASSERT_EQ(CountNaN(grid), 0);
    std::vector<zem::Box> boxes;
    for (const BoxCase &c : kCases)
        boxes.push_back(c.box);
    const std::array<int, 3> stride{{2, 1, 2}};
    std::vector<std::vector<float>> got;
    std::vector<float *> out;
    for (const zem::Box &b : boxes) {
        std::array<long, 3> n = zem::Dataset::OutSize(b, stride);
        got.emplace_back((size_t)(n[0] * n[1] * n[2]), -7.0f);
    }
    for (auto &g : got)
        out.push_back(g.data());
    d.ReadBoxes(1, "var", boxes, stride, out, 4);
    for (size_t k = 0; k < boxes.size(); ++k) {
        SCOPED_TRACE(kCases[k].name);
        EXPECT_EQ(FirstDifference(got[k], Cut(grid, d.Dims(), boxes[k], stride)), -1);
    }
}

// Blocks that overlap (a damaged or odd dataset): every thread count gives the same
// bits, and a zone held by two blocks comes from the higher numbered one.
TEST(BoxesTogether, OverlappingBlocksGiveTheHigherBlockForAnyThreadCount)
{
    std::vector<zemtest::BlockBox> blocks(3);
    blocks[0].xs = 8, blocks[0].ys = 6, blocks[0].zs = 4;
    blocks[1].xs = 5, blocks[1].ys = 4, blocks[1].zs = 3, blocks[1].x0 = 4, blocks[1].y0 = 3,
    blocks[1].z0 = 2;
    blocks[2].xs = 3, blocks[2].ys = 3, blocks[2].zs = 3, blocks[2].x0 = 2;
    clienttest::Written w = clienttest::Write(blocks);
    zem::Dataset d(w.ds.headerPath, ZEM_PLUGIN_PATH);
    ASSERT_EQ(d.Dims(), (std::array<int, 3>{{9, 7, 5}}));
    const std::vector<float> grid = AssembleByHand(d, 0, "var");  // later blocks overwrite
    const zem::Box whole{{{0, 0, 0}}, {{9, 7, 5}}};
    const std::vector<float> want = Cut(grid, d.Dims(), whole, {{1, 1, 1}});
    for (int threads : {1, 2, 3}) {
        SCOPED_TRACE(threads);
        std::vector<float> got(want.size());
        d.ReadBoxes(0, "var", {whole}, {{1, 1, 1}}, {got.data()}, threads);
        EXPECT_EQ(FirstDifference(got, want), -1);
    }
}

// With the header's stride the reader serves every s-th zone of each block; boxes on
// those zones read like the rest, other zones are refused with the reason.
TEST(BoxesHeaderStride, ServedZonesReadAndOthersAreRefused)
{
    // Blocks of 4x4x2 zones at stride 2 2 2: zones 0, 2 of each block along each axis,
    // so every even global index; the last block along x is 3 wide (zone 0 only... and
    // 3/2 = 1 value).
    std::vector<zemtest::BlockBox> blocks = zemtest::Tiling(2, 2, 2, 4, 4, 2);
    zemtest::BlockBox last;
    last.xs = 3, last.ys = 8, last.zs = 4, last.x0 = 8;
    blocks.push_back(last);
    clienttest::Written w = clienttest::Write(blocks, {"orvex_stride 2 2 2"});
    zem::Dataset d(w.ds.headerPath, ZEM_PLUGIN_PATH);
    ASSERT_EQ(d.Stride(), (std::array<int, 3>{{2, 2, 2}}));
    const std::vector<float> grid = AssembleByHand(d, 1, "var");

    struct Served {
        zem::Box box;
        std::array<int, 3> stride;
    } served[] = {
        {{{{0, 0, 0}}, {{9, 8, 4}}}, {{2, 2, 2}}},
        {{{{2, 2, 0}}, {{9, 7, 3}}}, {{2, 4, 2}}},
        {{{{4, 0, 2}}, {{5, 1, 3}}}, {{1, 1, 1}}},  // a single served zone
    };
    for (const Served &s : served) {
        std::vector<float> want = Cut(grid, d.Dims(), s.box, s.stride);
        ASSERT_EQ(CountNaN(want), 0);
        for (int threads : {1, 4}) {
            std::vector<float> got(want.size());
            d.ReadBoxes(1, "var", {s.box}, s.stride, {got.data()}, threads);
            EXPECT_EQ(FirstDifference(got, want), -1);
        }
    }

    struct Refused {
        const char *name;
        zem::Box box;
        std::array<int, 3> stride;
        const char *zone;  // the zone the message names
    } refused[] = {
        {"OddStart", {{{1, 0, 0}}, {{9, 8, 4}}}, {{2, 2, 2}}, "zone x=1 of block 0"},
        {"StrideOne", {{{0, 0, 0}}, {{4, 4, 2}}}, {{1, 2, 2}}, "zone x=1 of block 0"},
        {"OddStrideY", {{{0, 0, 0}}, {{4, 8, 2}}}, {{2, 3, 2}}, "zone y=3 of block 0"},
        {"PastTheLastServedZone",
         {{{10, 0, 0}}, {{11, 2, 2}}},
         {{1, 2, 2}},
         "zone x=10 of block 8"},
    };
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.name);
        std::array<long, 3> n = zem::Dataset::OutSize(r.box, r.stride);
        std::vector<float> got((size_t)(n[0] * n[1] * n[2]));
        try {
            d.ReadBoxes(1, "var", {r.box}, r.stride, {got.data()}, 2);
            ADD_FAILURE() << "not refused";
        } catch (const zem::Failure &f) {
            EXPECT_EQ(f.File(), w.ds.headerPath);
            EXPECT_NE(f.Reason().find(r.zone), std::string::npos) << f.Reason();
            EXPECT_NE(f.Reason().find("stride 2 2 2"), std::string::npos) << f.Reason();
        }
    }
}

TEST(BoxesSizes, OutSizeCountsTheThinnedZones)
{
    struct Case {
        zem::Box box;
        std::array<int, 3> stride;
        std::array<long, 3> size;
    } cases[] = {
        {{{{0, 0, 0}}, {{10, 7, 1}}}, {{1, 1, 1}}, {{10, 7, 1}}},
        {{{{0, 0, 0}}, {{10, 7, 1}}}, {{3, 2, 5}}, {{4, 4, 1}}},
        {{{{-5, 2, 3}}, {{5, 3, 3}}}, {{5, 1, 1}}, {{2, 1, 0}}},
        {{{{4, 9, 0}}, {{2, 2, 1}}}, {{1, 1, 1}}, {{0, 0, 1}}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(zem::Dataset::OutSize(c.box, c.stride), c.size);
}
