// A level of detail of a whole dataset through the client library: the grid, the block
// table and the box of the whole grid equal the blocks' coarse values (the codec's level
// decode of each block file) placed at their coarse offsets, for one and several threads;
// a level the blocks do not offer is refused with the reader's reason.
#include <ZEMTestDataset.h>
#include <zem_client.h>
#include <zem_codec.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace
{

int Coarse(int size, int level)
{
    for (int k = 0; k < level; ++k)
        size = size > 1 ? (size + 1) / 2 : size;
    return size;
}

std::vector<float> LevelOfFile(const std::string &path, int level, size_t n)
{
    const std::vector<unsigned char> bytes = zemtest::ReadFileBytes(path);
    zem_context *ctx = zem_create_context(nullptr, nullptr, nullptr);
    float *v = zem2bof_level(ctx, bytes.data(), bytes.size(), 0, level);
    EXPECT_NE(v, nullptr) << path << ": " << ctx->errmsg;
    std::vector<float> out;
    if (v != nullptr)
        out.assign(v, v + n);
    ctx->free_fn(ctx->user_data, v);
    zem_destroy_context(ctx);
    return out;
}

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
            for (int z = 0; z < Z; ++z)
                for (int y = 0; y < Y; ++y)
                    for (int x = 0; x < X; ++x)
                        want[size_t((k.x0 >> level) + x) +
                             nx *
                                 (size_t((k.y0 >> level) + y) + ny * size_t((k.z0 >> level) + z))] =
                            v[size_t(x + X * (y + Y * z))];
        }
        for (int threads : {1, 3}) {
            zem::Box whole;
            whole.hi = {{dims[0], dims[1], dims[2]}};
            std::vector<float> got(want.size(), 7.0f);
            d.ReadBoxes(1, "var", {whole}, {{1, 1, 1}}, {got.data()}, threads);
            EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0)
                << "level " << level << ", " << threads << " threads";
        }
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
