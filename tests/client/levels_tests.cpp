// A level of detail of a whole dataset through the client library: the grid, the block
// table and the box of the whole grid equal the blocks' coarse values (the codec's level
// decode of each block file) placed at their coarse offsets, for one and several threads;
// a level the blocks do not offer is refused with the reader's reason.
#include <ZEMTestDataset.h>
#include <level_decode.h>
#include <zem_client.h>
#include <zem_codec.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace
{

using zemtest::Coarse;
using zemtest::LevelOfFile;

zemtest::Dataset WriteBlocks(const std::string &dir, const std::vector<zemtest::BlockBox> &blocks)
{
    zemtest::DatasetSpec plan;
    plan.dir = dir;
    plan.blocks = blocks;
    plan.cycles = {0, 5};
    plan.dx = 2;
    plan.field = [](int x, int y, int z, int t) {
        return std::sin(0.21f * x + 0.1f * t) * std::cos(0.17f * y) + 0.05f * z;
    };
    return zemtest::WriteDataset(plan);
}

// Puts a block's coarse values `v` (its coarse size at `level`) at its coarse origin in
// `want`, the whole grid of `dims` zones at that level.
void PlaceAtCoarseOrigin(std::vector<float> &want, const std::array<int, 3> &dims,
                         const zemtest::BlockBox &k, int level, const std::vector<float> &v)
{
    const size_t nx = size_t(dims[0]), ny = size_t(dims[1]);
    const int X = Coarse(k.xs, level), Y = Coarse(k.ys, level), Z = Coarse(k.zs, level);
    for (int z = 0; z < Z; ++z)
        for (int y = 0; y < Y; ++y)
            for (int x = 0; x < X; ++x)
                want[size_t((k.x0 >> level) + x) +
                     nx * (size_t((k.y0 >> level) + y) + ny * size_t((k.z0 >> level) + z))] =
                    v[size_t(x + X * (y + Y * z))];
}

// The box of the whole grid read at time state `ts`, with one and with three threads,
// equals `want` bit for bit.
void ExpectWholeGrid(zem::Dataset &d, int ts, const std::vector<float> &want, int level)
{
    const std::array<int, 3> dims = d.Dims();
    for (int threads : {1, 3}) {
        zem::Box whole;
        whole.hi = {{dims[0], dims[1], dims[2]}};
        std::vector<float> got(want.size(), 7.0f);
        d.ReadBoxes(ts, "var", {whole}, {{1, 1, 1}}, {got.data()}, threads);
        EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0)
            << "level " << level << ", " << threads << " threads";
    }
}

}  // namespace

TEST(Levels, WholeGridIsTheBlocksCoarseValuesAtTheirCoarseOffsets)
{
    zemtest::ScratchDir dir("client_levels");
    // 20x13x6 in blocks of 8 (and 4) along x, 8 and 5 along y, one block along z; origins at
    // multiples of 8.
    const std::vector<zemtest::BlockBox> blocks = {{8, 8, 6, 0, 0, 0},  {8, 8, 6, 8, 0, 0},
                                                   {4, 8, 6, 16, 0, 0}, {8, 5, 6, 0, 8, 0},
                                                   {8, 5, 6, 8, 8, 0},  {4, 5, 6, 16, 8, 0}};
    const zemtest::Dataset ds = WriteBlocks(dir.path(), blocks);
    for (int level : {1, 2, 3}) {
        zem::Dataset d(ds.headerPath, ZEM_PLUGIN_PATH, level);
        EXPECT_EQ(d.Level(), level);
        EXPECT_EQ(d.LevelsOffered(), 4);  // origins 0, 8, 16: up to level 3, where 8x8x6 is 1x1x1
        const std::array<int, 3> dims = d.Dims();
        EXPECT_EQ(dims,
                  (std::array<int, 3>{{Coarse(20, level), Coarse(13, level), Coarse(6, level)}}));
        EXPECT_EQ(d.Spacing()[0], 2.0 * (1 << level));
        // By hand: each block's coarse values at its coarse origin.
        const size_t nx = size_t(dims[0]), ny = size_t(dims[1]);
        std::vector<float> want(nx * ny * size_t(dims[2]), NAN);
        for (size_t b = 0; b < blocks.size(); ++b) {
            const zemtest::BlockBox &k = blocks[b];
            const int X = Coarse(k.xs, level), Y = Coarse(k.ys, level), Z = Coarse(k.zs, level);
            const std::vector<float> v =
                LevelOfFile(ds.BlockPath(int(b), 5), level, size_t(X) * Y * Z);
            ASSERT_EQ(d.Blocks()[b].size, (std::array<int, 3>{{X, Y, Z}}));
            ASSERT_EQ(d.Blocks()[b].origin,
                      (std::array<int, 3>{{k.x0 >> level, k.y0 >> level, k.z0 >> level}}));
            PlaceAtCoarseOrigin(want, dims, k, level, v);
        }
        ExpectWholeGrid(d, 1, want, level);
    }
}

TEST(Levels, ALevelTheBlocksDoNotOfferIsRefused)
{
    zemtest::ScratchDir dir("client_levels_refused");
    const zemtest::Dataset ds = WriteBlocks(dir.path(), {{6, 4, 4, 0, 0, 0}, {6, 4, 4, 6, 0, 0}});
    zem::Dataset d(ds.headerPath, ZEM_PLUGIN_PATH, 2);
    try {
        d.Blocks();
        FAIL() << "level 2 was served";
    } catch (const zem::Failure &e) {
        EXPECT_NE(std::string(e.what()).find("the largest level this dataset offers is 1"),
                  std::string::npos)
            << e.what();
    }
    zem::Dataset full(ds.headerPath, ZEM_PLUGIN_PATH);
    EXPECT_EQ(full.LevelsOffered(), 2);
}

namespace
{

// The coarse values of a brick stored without transform as the reader must serve them:
// the full decode reduced by the codec's forward low-pass (checked against the encoder's
// lifting in the codec's tests).
std::vector<float> CoarsenedFile(const std::string &path, int level)
{
    const std::vector<unsigned char> bytes = zemtest::ReadFileBytes(path);
    zem_context *ctx = zem_create_context(nullptr, nullptr, nullptr);
    std::vector<float> out;
    zeminfo *info = zem_getzeminfo(ctx, bytes.data(), bytes.size());
    float *full = zem2bof(ctx, bytes.data(), bytes.size(), 0);
    EXPECT_NE(full, nullptr) << path << ": " << ctx->errmsg;
    if (info != nullptr && full != nullptr) {
        float *v = zem_coarsen(ctx, full, info->xs[0], info->ys[0], info->zs[0], level);
        EXPECT_NE(v, nullptr) << path << ": " << ctx->errmsg;
        int X = 0, Y = 0, Z = 0;
        zem_level_box(info->xs[0], info->ys[0], info->zs[0], level, &X, &Y, &Z);
        if (v != nullptr)
            out.assign(v, v + size_t(X) * Y * Z);
        ctx->free_fn(ctx->user_data, v);
    }
    ctx->free_fn(ctx->user_data, full);
    zem_freezeminfo(ctx, info);
    zem_destroy_context(ctx);
    return out;
}

bool StoredWithoutTransform(const std::string &path)
{
    const std::vector<unsigned char> bytes = zemtest::ReadFileBytes(path);
    zem_context *ctx = zem_create_context(nullptr, nullptr, nullptr);
    zeminfo *info = zem_getzeminfo(ctx, bytes.data(), bytes.size());
    EXPECT_NE(info, nullptr) << path;
    const bool notran = info != nullptr && info->notran[0] != 0;
    zem_freezeminfo(ctx, info);
    zem_destroy_context(ctx);
    return notran;
}

}  // namespace

// Written with an error bound, noisy blocks are stored without transform and smooth ones
// with it; every level the dataset offers reads, each block's coarse values (its level
// decode, or the forward low-pass of its full decode) at its coarse offset.
TEST(Levels, ADatasetMixingBricksWithAndWithoutTransformReadsAtEveryLevel)
{
    zemtest::ScratchDir dir("client_levels_notran");
    zemtest::DatasetSpec plan;
    plan.dir = dir.path();
    plan.blocks = {{32, 16, 16, 0, 0, 0},
                   {32, 16, 16, 32, 0, 0},
                   {32, 16, 16, 0, 16, 0},
                   {32, 16, 16, 32, 16, 0}};
    plan.cycles = {0};
    plan.field = [](int x, int y, int z, int) {
        if (x < 32)
            return std::sin(0.11f * x) * std::cos(0.13f * y) + 0.02f * z;
        uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(z) * 83492791u;
        h ^= h >> 13;
        h *= 0x5bd1e995u;
        h ^= h >> 15;
        return float(h % 100000u) / 100000.0f;
    };
    plan.brick.errorBound = 1e-3;
    const zemtest::Dataset ds = zemtest::WriteDataset(plan);
    int kinds[2] = {0, 0};
    for (int b = 0; b < 4; ++b)
        ++kinds[StoredWithoutTransform(ds.BlockPath(b, 0)) ? 1 : 0];
    ASSERT_GT(kinds[0], 0) << "no brick with transform";
    ASSERT_GT(kinds[1], 0) << "no brick without transform";

    const int offered = zem::Dataset(ds.headerPath, ZEM_PLUGIN_PATH).LevelsOffered();
    ASSERT_GE(offered, 4);
    std::pair<std::vector<float>, std::array<int, 3>> level1;
    for (int level = 1; level < offered; ++level) {
        zem::Dataset d(ds.headerPath, ZEM_PLUGIN_PATH, level);
        const std::array<int, 3> dims = d.Dims();
        const size_t nx = size_t(dims[0]), ny = size_t(dims[1]);
        std::vector<float> want(nx * ny * size_t(dims[2]), NAN);
        for (int b = 0; b < 4; ++b) {
            const zemtest::BlockBox &k = plan.blocks[size_t(b)];
            const int X = Coarse(k.xs, level), Y = Coarse(k.ys, level), Z = Coarse(k.zs, level);
            const std::string path = ds.BlockPath(b, 0);
            const std::vector<float> v = StoredWithoutTransform(path)
                                             ? CoarsenedFile(path, level)
                                             : LevelOfFile(path, level, size_t(X) * Y * Z);
            ASSERT_EQ(v.size(), size_t(X) * Y * Z) << path;
            PlaceAtCoarseOrigin(want, dims, k, level, v);
        }
        ExpectWholeGrid(d, 0, want, level);
        if (level == 1)
            level1 = {want, dims};
    }

    // The header's stride after the level: the zones served are every other one of level
    // 1 (its blocks have even sizes and origins), read with that stride, from both kinds of
    // bricks.
    plan.extraHeaderLines = {"orvex_stride 2 2 2"};
    zemtest::ScratchDir strided_dir("client_levels_notran_stride");
    plan.dir = strided_dir.path();
    const zemtest::Dataset sds = zemtest::WriteDataset(plan);
    zem::Dataset d(sds.headerPath, ZEM_PLUGIN_PATH, 1);
    const std::array<int, 3> fine = level1.second;
    ASSERT_EQ(d.Dims(), fine);
    const std::array<int, 3> dims = {{fine[0] / 2, fine[1] / 2, fine[2] / 2}};
    zem::Box whole;
    whole.hi = {{fine[0], fine[1], fine[2]}};
    std::vector<float> got(size_t(dims[0]) * dims[1] * dims[2], 7.0f);
    d.ReadBoxes(0, "var", {whole}, {{2, 2, 2}}, {got.data()}, 2);
    size_t differing = 0;
    for (int z = 0; z < dims[2]; ++z)
        for (int y = 0; y < dims[1]; ++y)
            for (int x = 0; x < dims[0]; ++x) {
                const float w =
                    level1
                        .first[size_t(2 * x) +
                               size_t(fine[0]) * (size_t(2 * y) + size_t(fine[1]) * size_t(2 * z))];
                const float g =
                    got[size_t(x) + size_t(dims[0]) * (size_t(y) + size_t(dims[1]) * z)];
                differing += std::memcmp(&w, &g, sizeof w) != 0;
            }
    EXPECT_EQ(differing, 0u);
}
