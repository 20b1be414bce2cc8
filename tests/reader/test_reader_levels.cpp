// Levels of detail through the reader: the read option, the coarse block table and
// boundaries, the meshes at the coarse spacing, the variables equal to the codec's level
// decode of each block file, a level with the header's stride, the metadata's count, and
// the refusal of a level the blocks' origins do not allow.
#include "connectivity_log.h"

#include <ZEMTestDataset.h>
#include <level_decode.h>
#include <avtZEMFileFormat.h>
#include <zem_codec.h>

#include <DatabasePluginInfo.h>
#include <OrvexException.h>
#include <avtDatabase.h>
#include <avtDatabaseMetaData.h>
#include <avtDomainBoundaries.h>
#include <avtVariableCache.h>

#include <vtkDataArray.h>
#include <vtkFloatArray.h>
#include <vtkRectilinearGrid.h>
#include <vtkSmartPointer.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace
{

using zemtest::BlockBox;

const char *const kBndType = AUXILIARY_DATA_DOMAIN_BOUNDARY_INFORMATION;

using zemtest::Coarse;
using zemtest::LevelOfFile;

class LevelTest : public ::testing::Test
{
  protected:
    zemtest::Dataset Write(const std::vector<BlockBox> &blocks,
                           const std::vector<std::string> &extra = {})
    {
        zemtest::DatasetSpec plan;
        plan.dir = dir.path();
        plan.blocks = blocks;
        plan.cycles = {0, 10};
        plan.dx = 3;
        plan.dy = 2;
        plan.dz = 1;
        plan.extraHeaderLines = extra;
        plan.field = [](int x, int y, int z, int t) {
            return std::sin(0.3f * x) + std::cos(0.2f * y) * 0.5f + 0.01f * z + 0.1f * t;
        };
        return zemtest::WriteDataset(plan);
    }

    // A database whose reader serves the level (through the read options, as a host
    // sets them).
    std::unique_ptr<avtGenericDatabase> Open(const zemtest::Dataset &ds, int level)
    {
        DBOptionsAttributes options;
        options.SetInt("Level", level);
        auto *reader = new avtZEMFileFormat(ds.headerPath.c_str(), &options);
        return std::make_unique<avtGenericDatabase>(new avtMTMDFileFormatInterface(reader));
    }

    zemtest::ScratchDir dir{"zemlevels"};
};

}  // namespace

// Blocks of odd and even sizes (flat along z) at origins that are multiples of 4: at
// levels 1 and 2 the block table, the boundaries, the meshes and the values are those
// of the coarse grid; the values are the codec's level decode, block by block.
TEST_F(LevelTest, CoarseTableMeshesAndValues)
{
    const std::vector<BlockBox> blocks = {
        {12, 8, 1, 0, 0, 0}, {7, 8, 1, 12, 0, 0}, {12, 5, 1, 0, 8, 0}, {7, 5, 1, 12, 8, 0}};
    const zemtest::Dataset ds = Write(blocks);
    for (int level : {0, 1, 2}) {
        std::unique_ptr<avtGenericDatabase> db = Open(ds, level);
        db->ActivateTimestep(1);
        auto *reader = static_cast<avtZEMFileFormat *>(db->GetFormat());
        EXPECT_EQ(reader->GetLevel(), level);
        // 12 = 4*3 and 8: every origin is a multiple of 4 but not of 8 (block 1 at 12).
        EXPECT_EQ(reader->GetLevelsOffered(), 3);
        const int *table = reader->GetBOFDimensions();
        ASSERT_NE(table, nullptr);
        void_ref_ptr ref = db->GetAuxiliaryData("any_mesh", kBndType, -1, -1);
        ASSERT_FALSE(ref.IsNull());
        auto *bnd = static_cast<avtStructuredDomainBoundaries *>(*ref);
        for (int d = 0; d < 4; ++d) {
            const BlockBox &b = blocks[size_t(d)];
            const int X = Coarse(b.xs, level), Y = Coarse(b.ys, level), Z = Coarse(b.zs, level);
            const int x0 = b.x0 >> level, y0 = b.y0 >> level;
            EXPECT_EQ(std::vector<int>(table + 6 * d, table + 6 * d + 6),
                      (std::vector<int>{X, Y, Z, x0, y0, 0}))
                << "level " << level << " block " << d;
            int e[6];
            ASSERT_TRUE(bnd->GetExtents(d, e));
            EXPECT_EQ(std::vector<int>(e, e + 6), (std::vector<int>{x0, x0 + X, y0, y0 + Y, 0, Z}))
                << "level " << level << " block " << d;

            vtkSmartPointer<vtkRectilinearGrid> mesh;
            mesh.TakeReference(vtkRectilinearGrid::SafeDownCast(db->GetMesh(1, d, "mesh")));
            ASSERT_NE(mesh, nullptr);
            int dims[3];
            mesh->GetDimensions(dims);
            EXPECT_EQ(std::vector<int>(dims, dims + 3), (std::vector<int>{X + 1, Y + 1, Z + 1}));
            // Spacing 3, 2, 1 times 2^level, from the block's own corner.
            const double step = double(1 << level);
            EXPECT_EQ(mesh->GetXCoordinates()->GetTuple1(0), 3.0 * b.x0);
            EXPECT_EQ(mesh->GetXCoordinates()->GetTuple1(1), 3.0 * b.x0 + 3.0 * step);
            EXPECT_EQ(mesh->GetXCoordinates()->GetTuple1(X), 3.0 * b.x0 + 3.0 * step * X);
            EXPECT_EQ(mesh->GetYCoordinates()->GetTuple1(Y), 2.0 * b.y0 + 2.0 * step * Y);

            vtkSmartPointer<vtkDataArray> var;
            var.TakeReference(db->GetVar(1, d, "var"));
            ASSERT_NE(var, nullptr) << "level " << level << " block " << d;
            const size_t n = size_t(X) * Y * Z;
            ASSERT_EQ(size_t(var->GetNumberOfTuples()), n);
            const std::vector<float> want = LevelOfFile(ds.BlockPath(d, 10), level, n);
            auto *f = vtkFloatArray::SafeDownCast(var);
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(std::memcmp(f->GetPointer(0), want.data(), n * sizeof(float)), 0)
                << "level " << level << " block " << d;
        }
    }
}

// The level applies first, then the header's stride (on the coarse block).
TEST_F(LevelTest, LevelThenStride)
{
    const std::vector<BlockBox> blocks = {{16, 12, 8, 0, 0, 0}, {16, 12, 8, 16, 0, 0}};
    const zemtest::Dataset ds = Write(blocks, {"orvex_stride 2 3 1"});
    std::unique_ptr<avtGenericDatabase> db = Open(ds, 1);
    db->ActivateTimestep(0);
    vtkSmartPointer<vtkDataArray> var;
    var.TakeReference(db->GetVar(0, 1, "var"));
    ASSERT_NE(var, nullptr);
    // Level 1: 8x6x4; stride 2, 3, 1: 4x2x4.
    ASSERT_EQ(var->GetNumberOfTuples(), 4 * 2 * 4);
    const std::vector<float> coarse = LevelOfFile(ds.BlockPath(1, 0), 1, 8 * 6 * 4);
    auto *f = vtkFloatArray::SafeDownCast(var);
    long o = 0;
    for (int z = 0; z < 4; ++z)
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 4; ++x, ++o)
                EXPECT_EQ(f->GetValue(o), coarse[size_t(2 * x + 8 * (3 * y + 6 * z))]);
    void_ref_ptr ref = db->GetAuxiliaryData("any_mesh", kBndType, -1, -1);
    int e[6];
    ASSERT_TRUE(static_cast<avtStructuredDomainBoundaries *>(*ref)->GetExtents(1, e));
    EXPECT_EQ(std::vector<int>(e, e + 6), (std::vector<int>{4, 8, 0, 2, 0, 4}));
}

// A level the origins do not allow is refused at activation, naming the largest level
// offered and the block that bars it; no block table is left behind. A negative level is
// refused when the reader is made.
TEST_F(LevelTest, RefusesALevelTheBlocksDoNotOffer)
{
    const std::vector<BlockBox> blocks = {{6, 8, 8, 0, 0, 0}, {10, 8, 8, 6, 0, 0}};
    const zemtest::Dataset ds = Write(blocks);
    // A level past any int power of two is named as a power, not cut to 2^30.
    const std::pair<int, const char *> refusals[] = {
        {2, "level of detail 2 cannot be served (block 1 starts at zone 6 along x, not a "
            "multiple of 4); the largest level this dataset offers is 1"},
        {31, "level of detail 31 cannot be served (block 1 starts at zone 6 along x, not a "
             "multiple of 2^31)"},
    };
    std::unique_ptr<avtGenericDatabase> db;
    for (const auto &refusal : refusals) {
        db = Open(ds, refusal.first);
        try {
            db->ActivateTimestep(0);
            ADD_FAILURE() << "level " << refusal.first << " was served";
        } catch (const InvalidFilesException &e) {
            const std::string m = e.Message();
            EXPECT_NE(m.find(refusal.second), std::string::npos) << m;
        }
    }
    auto *reader = static_cast<avtZEMFileFormat *>(db->GetFormat());
    EXPECT_EQ(reader->GetBOFDimensions(), nullptr);
    EXPECT_EQ(db->GetMesh(0, 0, "mesh"), nullptr);

    // Level 1 is offered; beyond the level where every brick is one zone nothing is.
    std::unique_ptr<avtGenericDatabase> one = Open(ds, 1);
    EXPECT_NO_THROW(one->ActivateTimestep(0));
    const std::vector<BlockBox> single = {{8, 4, 2, 0, 0, 0}};
    zemtest::ScratchDir other{"zemlevels1"};
    zemtest::DatasetSpec plan;
    plan.dir = other.path();
    plan.blocks = single;
    const zemtest::Dataset ds1 = zemtest::WriteDataset(plan);
    std::unique_ptr<avtGenericDatabase> deep = Open(ds1, 4);
    try {
        deep->ActivateTimestep(0);
        FAIL() << "level 4 was served";
    } catch (const InvalidFilesException &e) {
        EXPECT_NE(std::string(e.Message())
                      .find("every brick is one zone from level 3 on); the "
                            "largest level this dataset offers is 3"),
                  std::string::npos)
            << e.Message();
    }

    DBOptionsAttributes negative;
    negative.SetInt("Level", -1);
    EXPECT_THROW(avtZEMFileFormat(ds.headerPath.c_str(), &negative), InvalidFilesException);
}

// The metadata's count: the header grid's bound before the blocks are known, the
// blocks' own count after activation.
TEST_F(LevelTest, MetadataSaysHowManyLevels)
{
    const zemtest::Dataset ds = Write({{6, 8, 8, 0, 0, 0}, {10, 8, 8, 6, 0, 0}});
    auto *reader = new avtZEMFileFormat(ds.headerPath.c_str());
    avtGenericDatabase db(new avtMTMDFileFormatInterface(reader));
    // 16x8x8: four halvings to one zone.
    EXPECT_EQ(db.GetMetaData()->GetMesh(0)->levelsOfDetail, 5);
    db.ActivateTimestep(0);
    EXPECT_EQ(reader->GetLevelsOffered(), 2);
    avtDatabaseMetaData md;
    reader->PopulateDatabaseMetaData(&md, 0);
    EXPECT_EQ(md.GetMesh(0)->levelsOfDetail, 2);
}

// A level reads the head of each block file; when the level's samples need more (here
// blocks whose coarse box is noise and whose finer bands are all but empty, so the head
// of the stream is nearly all of it), the rest is read and the values are the same.
TEST_F(LevelTest, ReadsMoreOfTheFileWhenTheLevelNeedsIt)
{
    // Random values at even zones, linear in between: the finest details vanish.
    auto noise = [](int x, int y, int z) {
        uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(z) * 83492791u;
        h ^= h >> 13;
        h *= 0x5bd1e995u;
        return float(h % 10000u) / 10000.0f;
    };
    auto field = [noise](int x, int y, int z, int) {
        const int bs = 64;
        int lo[3] = {x, y, z}, hi[3] = {x, y, z};
        for (int a = 0; a < 3; ++a)
            if (lo[a] % 2 == 1) {
                lo[a] -= 1;
                hi[a] = lo[a] + 2 < bs ? lo[a] + 2 : lo[a];
            }
        float sum = 0.0f;
        for (int c = 0; c < 8; ++c)
            sum += noise(c & 1 ? hi[0] : lo[0], c & 2 ? hi[1] : lo[1], c & 4 ? hi[2] : lo[2]);
        return sum / 8.0f;
    };
    zemtest::DatasetSpec plan;
    plan.dir = dir.path();
    plan.blocks = {{64, 64, 64, 0, 0, 0}};
    plan.field = field;
    plan.brick.errorBound = 1e-3;  // the empty details quantise to 0
    const zemtest::Dataset ds = zemtest::WriteDataset(plan);
    for (int level : {1, 2, 3}) {
        std::unique_ptr<avtGenericDatabase> db = Open(ds, level);
        db->ActivateTimestep(0);
        zemtest::HookedLog log;
        vtkSmartPointer<vtkDataArray> var;
        var.TakeReference(db->GetVar(0, 0, "var"));
        ASSERT_NE(var, nullptr) << log.Text();
        // Level 1: the head read first is a quarter of the file, the coarse box needs more;
        // level 3 (1/512 of the zones) is served from the head.
        const bool more = log.Text().find("level " + std::to_string(level) + " needs more of") !=
                          std::string::npos;
        if (level == 1) {
            EXPECT_TRUE(more) << log.Text();
        }
        if (level == 3) {
            EXPECT_FALSE(more) << log.Text();
        }
        const int X = Coarse(64, level);
        const size_t n = size_t(X) * X * X;
        const std::vector<float> want = LevelOfFile(ds.BlockPath(0, 0), level, n);
        auto *f = vtkFloatArray::SafeDownCast(var);
        ASSERT_EQ(size_t(f->GetNumberOfTuples()), n);
        EXPECT_EQ(std::memcmp(f->GetPointer(0), want.data(), n * sizeof(float)), 0);
    }
}
