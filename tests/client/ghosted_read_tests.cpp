// Ghosted block reads: every block grown by its neighbours' zones equals the box cut from
// the strided global grid assembled by hand (interior, faces, edges, corners, header
// strides, uneven blocks, holes), an unreadable neighbour cuts the extent back on its
// side only, and the thread budget and block memory behind the clients' arrays.
#include "ghost_test_support.h"

#include <zem_block_memory.h>
#include <zem_threads.h>

#include <gtest/gtest.h>

#include <vtkFloatArray.h>
#include <vtkUnsignedCharArray.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sched.h>

namespace
{

using clienttest::GhostedOutputs;
using clienttest::GhostedProblem;

std::vector<int> All(zem::GhostedReader &g)
{
    std::vector<int> v;
    for (size_t b = 0; b < g.Extents().size(); ++b)
        v.push_back((int)b);
    return v;
}

struct Case {
    const char *name;
    std::vector<zemtest::BlockBox> blocks;
    std::vector<std::string> header;
    int layers;
};

}  // namespace

TEST(GhostedRead, EveryBlockEqualsTheCutOfTheStridedGrid)
{
    const std::vector<Case> cases = {
        {"3x3x3 blocks, one layer", zemtest::Tiling(3, 3, 3, 4, 3, 5), {}, 1},
        {"3x3x3 blocks, two layers", zemtest::Tiling(3, 3, 3, 4, 3, 5), {}, 2},
        {"layers deeper than a block", zemtest::Tiling(3, 3, 3, 4, 3, 5), {}, 4},
        {"header stride 2", zemtest::Tiling(3, 2, 2, 6, 6, 4), {"orvex_stride 2 2 2"}, 1},
        {"header stride 3 on blocks of 5",
         zemtest::Tiling(3, 2, 2, 5, 7, 5),
         {"orvex_stride 3 2 3"},
         2},
        {"uneven blocks", clienttest::UnevenBlocks(-1), {}, 1},
        {"no layers", zemtest::Tiling(2, 2, 2, 3, 3, 3), {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clienttest::Written w = clienttest::Write(c.blocks, c.header);
        zem::Dataset d(w.ds.headerPath, ZEM_PLUGIN_PATH);
        zem::GhostedReader g(d);
        const clienttest::StridedGrid grid = clienttest::AssembleStrided(d, g, 1, "var");
        for (int threads : {1, 3}) {
            GhostedOutputs o(g, All(g), c.layers);
            zem::GhostedReader::Request r;
            r.ts = 1;
            r.vars = {"var"};
            r.layers = c.layers;
            r.threads = threads;
            g.Read(r, o.blocks);
            for (const zem::GhostedBlock &b : o.blocks) {
                const zem::Extent grown = g.Grown(b.block, c.layers);
                EXPECT_EQ(GhostedProblem(b, g.Extents()[(size_t)b.block], grown, grid, c.layers),
                          "");
                EXPECT_EQ(b.extent, grown) << "block " << b.block;
                EXPECT_TRUE(b.lenders.empty());
            }
        }
    }
}

TEST(GhostedRead, TheOwnZonesAreTheBlocksOwnValuesForBothVariables)
{
    clienttest::Written w = clienttest::Write(zemtest::Tiling(2, 2, 1, 4, 4, 4));
    zem::Dataset d(w.ds.headerPath, ZEM_PLUGIN_PATH);
    zem::GhostedReader g(d);
    GhostedOutputs o(g, {3, 0}, 1, 2);
    zem::GhostedReader::Request r;
    r.ts = 0;
    r.vars = {"var", "delogify"};
    r.layers = 1;
    g.Read(r, o.blocks);
    for (const zem::GhostedBlock &b : o.blocks)
        for (size_t v = 0; v < 2; ++v) {
            const std::vector<float> own = d.ReadBlock(b.block, 0, r.vars[v]);
            std::vector<float> got;
            long i = 0;
            for (int z = b.extent[4]; z < b.extent[5]; ++z)
                for (int y = b.extent[2]; y < b.extent[3]; ++y)
                    for (int x = b.extent[0]; x < b.extent[1]; ++x, ++i)
                        if (b.ghost[(size_t)i] == 0)
                            got.push_back(b.values[v][i]);
            EXPECT_EQ(clienttest::FirstDifference(got, own), -1) << b.block << " " << r.vars[v];
        }
}

// Blocks that cannot be read, or zones no block covers: the neighbours keep only the
// ghost zones that readable blocks give, cut back on the side of the missing zones.
TEST(GhostedRead, MissingNeighboursCutTheExtentBackOnTheirSide)
{
    // 3x3x3 blocks of 4 zones; block 13 is the centre, 4 lies below it in z, 0 is a corner.
    clienttest::Written w = clienttest::Write(zemtest::Tiling(3, 3, 3, 4, 4, 4));
    ASSERT_EQ(std::remove(w.ds.BlockPath(4, 10).c_str()), 0);
    {
        std::ofstream cut(w.ds.BlockPath(0, 10), std::ios::binary | std::ios::trunc);
        cut << "ZEM";
    }
    zem::Dataset d(w.ds.headerPath, ZEM_PLUGIN_PATH);
    zem::GhostedReader g(d);
    const clienttest::StridedGrid grid = clienttest::AssembleStrided(d, g, 1, "var", {0, 4});
    GhostedOutputs o(g, All(g), 1);
    zem::GhostedReader::Request r;
    r.ts = 1;
    r.layers = 1;
    g.Read(r, o.blocks);

    EXPECT_FALSE(o.blocks[4].ok);
    EXPECT_EQ(o.blocks[4].error.file, w.ds.BlockPath(4, 10));
    EXPECT_FALSE(o.blocks[0].ok);
    EXPECT_EQ(o.blocks[0].error.file, w.ds.BlockPath(0, 10));
    for (const zem::GhostedBlock &b : o.blocks) {
        if (b.ok) {
            EXPECT_EQ(GhostedProblem(b, g.Extents()[(size_t)b.block], g.Grown(b.block, 1), grid, 1),
                      "");
        }
    }
    // The centre: cut on its lower z side only (which also drops the corner's zones).
    zem::Extent centre = g.Grown(13, 1);
    centre[4] = 4;
    EXPECT_EQ(o.blocks[13].extent, centre);
    ASSERT_EQ(o.blocks[13].lenders.size(), 2u);
    // Block 1 (x 4..8, y 0..4, z 0..4): 0 lies below it in x, 4 above it in y.
    EXPECT_EQ(o.blocks[1].extent, (zem::Extent{{4, 9, 0, 4, 0, 5}}));
    // Far from both: untouched.
    EXPECT_EQ(o.blocks[26].extent, g.Grown(26, 1));
    EXPECT_TRUE(o.blocks[26].lenders.empty());

    // The marks made into memory of the caller's, on the read's threads: those of the
    // cut-back extents, as the read made them in `ghost`.
    GhostedOutputs given(g, All(g), 1);
    std::vector<std::vector<unsigned char>> marks;
    marks.reserve(given.blocks.size());
    for (zem::GhostedBlock &b : given.blocks) {
        marks.emplace_back((size_t)zem::ExtentZones(g.Grown(b.block, 1)), 0xAB);
        b.marks = marks.back().data();
    }
    r.threads = 3;
    g.Read(r, given.blocks);
    for (size_t k = 0; k < given.blocks.size(); ++k) {
        const zem::GhostedBlock &b = given.blocks[k];
        ASSERT_EQ(b.ok, o.blocks[k].ok) << b.block;
        if (!b.ok)
            continue;
        EXPECT_TRUE(b.ghost.empty()) << b.block;
        ASSERT_EQ(b.extent, o.blocks[k].extent) << b.block;
        EXPECT_TRUE(std::equal(o.blocks[k].ghost.begin(), o.blocks[k].ghost.end(),
                               marks[k].begin()))
            << b.block;
    }
}

TEST(GhostedRead, ACornerAloneCostsTheSmallestSlab)
{
    clienttest::Written w = clienttest::Write(zemtest::Tiling(3, 3, 3, 4, 4, 4));
    ASSERT_EQ(std::remove(w.ds.BlockPath(0, 10).c_str()), 0);
    zem::Dataset d(w.ds.headerPath, ZEM_PLUGIN_PATH);
    zem::GhostedReader g(d);
    const clienttest::StridedGrid grid = clienttest::AssembleStrided(d, g, 1, "var", {0});
    GhostedOutputs o(g, {13, 1}, 1);
    zem::GhostedReader::Request r;
    r.ts = 1;
    r.layers = 1;
    g.Read(r, o.blocks);
    for (const zem::GhostedBlock &b : o.blocks)
        EXPECT_EQ(GhostedProblem(b, g.Extents()[(size_t)b.block], g.Grown(b.block, 1), grid, 1),
                  "");
    // 13's grown box is 6x6x6; the corner meets it in one zone; one 1x6x6 slab goes.
    EXPECT_EQ(zem::ExtentZones(o.blocks[0].extent), 6 * 6 * 6 - 36);
    // 1 has 0 as its face neighbour below in x: that face goes, nothing else.
    EXPECT_EQ(o.blocks[1].extent, (zem::Extent{{4, 9, 0, 5, 0, 5}}));
}

TEST(GhostedRead, AHoleInTheGridIsCutAroundLikeAnUnreadableBlock)
{
    // Position 4 of the uneven blocks (x 5..10, y 4..7, z 0..3) is covered by no block.
    clienttest::Written w = clienttest::Write(clienttest::UnevenBlocks(4));
    zem::Dataset d(w.ds.headerPath, ZEM_PLUGIN_PATH);
    zem::GhostedReader g(d);
    const clienttest::StridedGrid grid = clienttest::AssembleStrided(d, g, 0, "var");
    GhostedOutputs o(g, All(g), 2);
    zem::GhostedReader::Request r;
    r.layers = 2;
    g.Read(r, o.blocks);
    int cut = 0;
    for (const zem::GhostedBlock &b : o.blocks) {
        EXPECT_EQ(GhostedProblem(b, g.Extents()[(size_t)b.block], g.Grown(b.block, 2), grid, 2),
                  "");
        cut += b.extent != g.Grown(b.block, 2);
    }
    EXPECT_GT(cut, 0);
}

TEST(GhostedRead, RequestsOutsideTheDatasetAreRefused)
{
    clienttest::Written w = clienttest::Write(zemtest::Tiling(2, 1, 1, 3, 3, 3));
    zem::Dataset d(w.ds.headerPath, ZEM_PLUGIN_PATH);
    zem::GhostedReader g(d);
    zem::GhostedReader::Request r;
    r.layers = 1;
    std::vector<float> room(100);
    auto one = [&](int block, size_t outputs) {
        std::vector<zem::GhostedBlock> v(1);
        v[0].block = block;
        v[0].values.assign(outputs, room.data());
        g.Read(r, v);
    };
    EXPECT_THROW(one(2, 1), zem::Failure);  // no such block
    EXPECT_THROW(one(0, 2), zem::Failure);  // two outputs for one variable
    r.ts = 5;
    EXPECT_THROW(one(0, 1), zem::Failure);  // no such time state
    r.ts = 0;
    r.vars = {"nothing"};
    EXPECT_THROW(one(0, 1), zem::Failure);
    r.vars = {};
    EXPECT_NO_THROW(one(1, 1));
}

TEST(ThreadBudget, OneProcessTakesItsUsableCores)
{
    const zem::ThreadBudget &b = zem::RankThreads();
    EXPECT_EQ(b.threads, zem::UsableCores());
    EXPECT_EQ(b.localRanks, 1);
    EXPECT_TRUE(b.warning.empty());
    EXPECT_EQ(zem::ThreadsFor(3), 3);
    EXPECT_EQ(zem::ThreadsFor(0), b.threads);
}

namespace
{

bool Mapped(const void *p)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const uintptr_t a = (uintptr_t)p;
    while (std::getline(maps, line)) {
        unsigned long lo = 0, hi = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx", &lo, &hi) == 2 && a >= lo && a < hi)
            return true;
    }
    return false;
}

}  // namespace

TEST(BlockMemory, ArraysBorrowOneMappingReleasedWithTheLastOfThem)
{
    auto m = zem::BlockMemory::Make({1000, 5, 300000}, "the values of blocks 0 to 2");
    ASSERT_EQ(m->Parts(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((uintptr_t)m->Part(i) % 64, 0u);
        for (long j = 0; j < m->Capacity(i); ++j)
            m->Part(i)[j] = (float)(i * 1000000 + j);
    }
    float *first = m->Part(0);
    vtkFloatArray *a = m->Array(0, "a", 1000);
    // Part 1 as bytes (room for 20): the ghost marks of a 3x2x3 grown block.
    const zem::Extent own{{1, 2, 0, 2, 1, 2}}, grown{{0, 3, 0, 2, 0, 3}};
    zem::GhostMarks(own, grown, m->Bytes(1));
    vtkUnsignedCharArray *marks = m->ByteArray(1, "vtkGhostType", 18);
    ASSERT_EQ(marks->GetNumberOfTuples(), 18);
    for (int i = 0; i < 18; ++i)
        EXPECT_EQ(marks->GetValue(i), (i == 7 || i == 10) ? 0 : zem::kGhostZone) << i;
    marks->Delete();
    vtkFloatArray *c = m->Array(2, "c", 299999);  // fewer tuples than room
    m.reset();  // the owner lets go first: the arrays keep the memory
    EXPECT_TRUE(Mapped(first));
    EXPECT_EQ(a->GetNumberOfTuples(), 1000);
    EXPECT_EQ(a->GetValue(999), 999.0f);
    EXPECT_EQ(c->GetValue(299998), 2000000.0f + 299998);
    EXPECT_STREQ(c->GetName(), "c");
    a->Delete();
    EXPECT_TRUE(Mapped(first));
    c->Delete();
    EXPECT_FALSE(Mapped(first));
}

// A reader's next time state takes over the mapping of the one before once the last
// array over it is freed (its pages in place, holding what they held); a mapping of
// another size, or the holder's end, gives the waiting one back to the system.
TEST(BlockMemory, TheNextTimeStateTakesOverTheMappingOnceItsArraysAreFreed)
{
    const std::vector<long> counts{1000, 300000};
    auto reuse = std::make_unique<zem::BlockMemoryReuse>();
    auto m = zem::BlockMemory::Make(counts, "time state 0", reuse.get());
    float *first = m->Part(1);
    first[299999] = 42.0f;
    vtkFloatArray *a = m->Array(1, "a", 300000);
    m.reset();
    EXPECT_EQ(reuse->Waiting(), 0u) << "an array still holds the memory";
    a->Delete();
    ASSERT_GT(reuse->Waiting(), 0u);
    EXPECT_TRUE(Mapped(first));

    auto next = zem::BlockMemory::Make(counts, "time state 1", reuse.get());
    EXPECT_EQ(next->Part(1), first);
    EXPECT_EQ(next->Part(1)[299999], 42.0f);
    EXPECT_EQ(reuse->Waiting(), 0u);
    next.reset();
    ASSERT_GT(reuse->Waiting(), 0u);

    // Another size: the waiting mapping goes back before the new one is made.
    auto other = zem::BlockMemory::Make({5}, "time state 2, fewer blocks", reuse.get());
    EXPECT_EQ(reuse->Waiting(), 0u);
    float *small = other->Part(0);
    vtkFloatArray *b = other->Array(0, "b", 5);
    other.reset();
    // The holder ends while an array is alive: the array's release unmaps it.
    reuse.reset();
    EXPECT_TRUE(Mapped(small));
    b->Delete();
    EXPECT_FALSE(Mapped(small));

    // Without a holder nothing waits: the memory goes back with its last array.
    auto plain = zem::BlockMemory::Make(counts, "no reuse");
    float *p = plain->Part(0);
    plain.reset();
    EXPECT_FALSE(Mapped(p));
}

TEST(BlockMemory, MemoryThatCannotBeHadIsAFailureNamingWhatAndHowMuch)
{
    try {
        zem::BlockMemory::Make({1L << 60}, "the values of blocks 0 to 63 of time state 2");
        FAIL() << "no failure";
    } catch (const zem::Failure &f) {
        EXPECT_EQ(f.File(), "the values of blocks 0 to 63 of time state 2");
        EXPECT_NE(f.Reason().find("out of memory"), std::string::npos) << f.Reason();
        // The amount asked for (2^60 floats), in the one byte-size text.
        EXPECT_NE(f.Reason().find(zem::HumanBytes((1LL << 60) * (long long)sizeof(float))),
                  std::string::npos)
            << f.Reason();
    }
}
