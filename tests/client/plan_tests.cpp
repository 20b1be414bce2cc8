// The box planner on its own, over synthetic block values: disjoint pieces (any copy
// order) and the ordered plan (copies in ascending block order) give every zone from the
// highest numbered block that holds it, NaN where none does.
#include <pattern_directory_cases.h>
#include <zem_box.h>
#include <zem_even_grid.h>
#include <zem_paths.h>
#include <zem_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>

namespace
{

// A value that tells block and global zone apart.
float Value(int block, long x, long y, long z)
{
    return (float)(block * 1000000 + z * 10000 + y * 100 + x);
}

// The values the reader would give for block b at header stride 1.
std::vector<float> BlockValues(const zem::BlockInfo &b)
{
    std::vector<float> v;
    for (int k = 0; k < b.size[2]; ++k)
        for (int j = 0; j < b.size[1]; ++j)
            for (int i = 0; i < b.size[0]; ++i)
                v.push_back(Value(b.index, b.origin[0] + i, b.origin[1] + j, b.origin[2] + k));
    return v;
}

std::vector<float> BruteForce(const std::vector<zem::BlockInfo> &blocks, const zem::Box &box,
                              const std::array<int, 3> &stride)
{
    std::array<long, 3> n = zem::Dataset::OutSize(box, stride);
    std::vector<float> out((size_t)(n[0] * n[1] * n[2]), std::numeric_limits<float>::quiet_NaN());
    for (long k = 0; k < n[2]; ++k)
        for (long j = 0; j < n[1]; ++j)
            for (long i = 0; i < n[0]; ++i) {
                const long g[3] = {box.lo[0] + i * stride[0], box.lo[1] + j * stride[1],
                                   box.lo[2] + k * stride[2]};
                for (const zem::BlockInfo &b : blocks) {  // the last holder wins
                    bool in = true;
                    for (int a = 0; a < 3; ++a)
                        in = in && g[a] >= b.origin[a] && g[a] < b.origin[a] + b.size[a];
                    if (in)
                        out[(size_t)((k * n[1] + j) * n[0] + i)] = Value(b.index, g[0], g[1], g[2]);
                }
            }
    return out;
}

std::vector<float> Execute(const zem::box::Plan &plan, const std::vector<zem::BlockInfo> &blocks,
                           const zem::Box &box, const std::array<int, 3> &stride, bool reverse)
{
    std::array<long, 3> n = zem::Dataset::OutSize(box, stride);
    std::vector<float> out((size_t)(n[0] * n[1] * n[2]), -1.0f);
    for (const zem::box::Gap &g : plan.gaps)
        zem::box::Fill(g.lo, g.hi, out.data(), n);
    const std::array<int, 3> one{{1, 1, 1}};
    for (size_t q = 0; q < plan.blocks.size(); ++q) {
        const size_t i = reverse ? plan.blocks.size() - 1 - q : q;
        const zem::BlockInfo &b = blocks[(size_t)plan.blocks[i]];
        std::vector<float> v = BlockValues(b);
        for (const zem::box::Piece &p : plan.pieces[i])
            zem::box::Copy(p, v.data(), zem::box::StridedCount(b, one), out.data(), n, q % 2 == 1);
    }
    return out;
}

bool SameBits(const std::vector<float> &a, const std::vector<float> &b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
}

}  // namespace

TEST(BoxPlan, DisjointAndOrderedPlansGiveTheHighestBlockEverywhere)
{
    std::mt19937 rng(12345);
    // Wide rows along x, so that the non-temporal row copy runs too (16 floats or more).
    std::uniform_int_distribution<int> origin(-3, 14), size(1, 9), wide(1, 24);
    const std::array<int, 3> one{{1, 1, 1}};
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE(trial);
        std::vector<zem::BlockInfo> blocks(6);
        for (int b = 0; b < 6; ++b) {
            blocks[(size_t)b].index = b;
            for (int a = 0; a < 3; ++a) {
                blocks[(size_t)b].origin[a] = std::max(0, origin(rng));
                blocks[(size_t)b].size[a] = a == 0 ? wide(rng) : size(rng);
            }
        }
        const zem::Box box{{{-1, 0, 2}}, {{37, 15, 16}}};
        const std::array<int, 3> stride{{1 + trial % 2, 1 + trial % 3, 1}};
        const std::vector<float> want = BruteForce(blocks, box, stride);

        zem::box::Plan disjoint = zem::box::MakePlan("h", blocks, one, {box}, stride);
        ASSERT_FALSE(disjoint.ordered);
        // Disjoint pieces: the copy order does not matter.
        EXPECT_TRUE(SameBits(Execute(disjoint, blocks, box, stride, false), want));
        EXPECT_TRUE(SameBits(Execute(disjoint, blocks, box, stride, true), want));

        zem::box::Plan ordered = zem::box::MakePlan("h", blocks, one, {box}, stride, 1);
        ASSERT_TRUE(ordered.ordered);
        EXPECT_TRUE(SameBits(Execute(ordered, blocks, box, stride, false), want));
    }
}

TEST(PatternDirectory, TheDirectoryADatasetHoldsIsTheWritersToo)
{
    for (const zemtest::PatternDirectoryCase &c : zemtest::PatternDirectoryCases())
        EXPECT_EQ(zem::PatternDirectory(c.pattern), c.directory) << c.pattern;
}

TEST(EvenGrid, NodesEvenlySpacedUpToTheMeshesFloatRounding)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Nodes 40, 46.67, 53.33, 60 as the reader's float meshes give them (stride 3 over
    // 10 zones of 2).
    const std::vector<double> strided = {40.0, (double)46.666668f, (double)53.333332f, 60.0};
    struct Case {
        const char *what;
        std::vector<double> nodes;
        long first;
        bool even;
        double origin, spacing;
    };
    const std::vector<Case> cases = {
        {"plain", {0, 2, 4, 6}, 0, true, 0, 2},
        {"from node 5", {10, 12, 14}, 5, true, 0, 2},
        {"float-rounded", strided, 0, true, 40, 20.0 / 3},
        {"a node off by a thousandth of a step", {0, 2, 4.002, 6}, 0, false, 0, 2},
        {"a gap inside", {0, 2, nan, 6}, 0, false, 0, 2},
        {"a gap at the end", {0, 2, 4, nan}, 0, false, 0, 2},
        {"a stretched last zone", {0, 2, 4, 7}, 0, false, 0, 7.0 / 3},
    };
    for (const Case &c : cases) {
        const zem::EvenAxis a = zem::EvenlySpaced(c.nodes, c.first);
        EXPECT_TRUE(a.known) << c.what;
        EXPECT_EQ(a.even, c.even) << c.what;
        EXPECT_NEAR(a.spacing, c.spacing, 1e-5 * c.spacing) << c.what;
        EXPECT_NEAR(a.origin, c.origin, 1e-4) << c.what;
    }
    // A gap does not break the grid when the caller places every known node on it.
    EXPECT_TRUE(zem::EvenlySpaced({0, nan, 4, 6}, 0, false).even);
    EXPECT_FALSE(zem::EvenlySpaced({nan, nan}, 0).known);
}

// Mapping an output box's pages before the fill keeps what the memory holds, for boxes
// below and above the size it acts on, at odd offsets from a page and on several threads.
TEST(BoxPlan, MappingTheOutputPagesKeepsItsValues)
{
    struct Case {
        std::array<long, 3> size;
        size_t offset;  // floats from the allocation's start
        int threads;
    };
    const Case cases[] = {
        {{{16, 16, 16}}, 0, 1},       // too small to act on
        {{{256, 256, 48}}, 3, 1},     // 12 MiB, not page-aligned
        {{{512, 256, 80}}, 1, 4},     // 40 MiB on four threads
    };
    for (const Case &c : cases) {
        const size_t n = size_t(c.size[0]) * c.size[1] * c.size[2];
        SCOPED_TRACE(std::to_string(n) + " floats at offset " + std::to_string(c.offset));
        std::vector<float> mem(n + c.offset);
        for (size_t i = 0; i < mem.size(); ++i)
            mem[i] = static_cast<float>(i % 65521) - 7.5f;
        const std::vector<float> want = mem;
        zem::box::MapOutputPages(mem.data() + c.offset, c.size, c.threads);
        EXPECT_EQ(std::memcmp(mem.data(), want.data(), mem.size() * sizeof(float)), 0);
    }
}

// Whether a file lies under the header's directory is judged on disk: through links at any
// depth, for files and directories that do not exist, and with "." and ".." in the path.
// The cases are asked in one order through one checker, so that a directory remembered
// for one file does not decide a link below it for the next.
TEST(DirectoryCheck, FilesAreJudgedWhereTheyLieOnDisk)
{
    namespace fs = std::filesystem;
    zemtest::ScratchDir dir("dircheck");
    const fs::path root = fs::path(dir.path()) / "dataset";
    const fs::path away = fs::path(dir.path()) / "elsewhere";
    fs::create_directories(root / "blocks" / "deep" / "plain");
    fs::create_directories(away / "sub");
    fs::create_symlink(away, root / "blocks" / "deep" / "out");  // a link out, deep down
    fs::create_symlink(root / "blocks", root / "in");            // a link within
    fs::create_symlink(root / "blocks", away / "back");          // a link back in
    fs::create_symlink(away, root / "out");                      // a link out, at the top
    struct Case {
        std::string path;
        bool inside;
    };
    const std::vector<Case> cases = {
        {(root / "blocks/deep/plain/f.zem").string(), true},
        {(root / "blocks/deep/out/sub/f.zem").string(), false},
        {(root / "blocks/deep/out/f.zem").string(), false},
        {(root / "blocks/deep/plain/f2.zem").string(), true},
        {(root / "in/deep/plain/f.zem").string(), true},
        {(root / "in/deep/out/f.zem").string(), false},
        {(root / "out/sub/f.zem").string(), false},
        {(away / "back/deep/plain/f.zem").string(), true},
        {(away / "sub/f.zem").string(), false},
        {(root / "missing/deeper/f.zem").string(), true},
        {(root / "blocks/../../elsewhere/sub/f.zem").string(), false},
        {(root / "blocks/./deep/plain/f.zem").string(), true},
    };
    zem::DirectoryCheck check(fs::canonical(root).string());
    for (const Case &c : cases)
        EXPECT_EQ(check.Inside(c.path), c.inside) << c.path;
}
