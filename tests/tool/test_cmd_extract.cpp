// zem extract: a box of the global grid, thinned by a stride, equals the blocks assembled
// by hand, in every output format.
#include "zem_tool_support.h"

#include <vtkCellData.h>
#include <vtkDataArray.h>
#include <vtkImageData.h>
#include <vtkRectilinearGrid.h>
#include <vtkSmartPointer.h>
#include <vtkXMLImageDataReader.h>
#include <vtkXMLRectilinearGridReader.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

namespace
{

using namespace zemtool;

// Runs the tool's extract command on a small multi-block data set and compares each output file,
// value by value, with an array picked by hand from the whole grid. The parameterised test takes a
// box and stride from a case, builds the expected values once, then loops over the four file
// extensions, reading each format back into a flat float vector with x varying fastest. Raw and
// npy files are read as bytes, the two VTK formats through VTK's own readers. A second test feeds
// in bad arguments and checks exit status, message and the absence of an output file.
std::vector<float> Floats(const std::string &bytes, size_t from)
{
    // The subtraction is unsigned, so from must not exceed the size. The division drops a last
    // partial value of fewer than four bytes.
    std::vector<float> v((bytes.size() - from) / 4);
    std::memcpy(v.data(), bytes.data() + from, v.size() * 4);
    return v;
}

// Zones the blocks do not reach: 3 x 2 x 2 blocks of 5 x 4 x 3 on a grid of 17 x 8 x 6.
zemtest::Dataset Dataset(const zemtest::ScratchDir &dir)
{
    zemtest::DatasetSpec plan;
    plan.dir = dir.path();
    plan.blocks = zemtest::Tiling(3, 2, 2, 5, 4, 3);
    plan.cycles = {3, 6};
    plan.varname = "q";
    // Each axis has its own decimal places, so a value tells which zone it came from and a swapped
    // axis shows up. Zone (14, 7, 5) at t = 1 gives 14 + 700 + 50000 + 0.5 = 50714.5, which a
    // float holds exactly.
    plan.field = [](int x, int y, int z, int t) {
        return 1.0f * x + 100.0f * y + 10000.0f * z + 0.5f * t;
    };
    // Three blocks of 5 zones cover x 0 to 14, so x 15 and 16 belong to no block and are expected
    // as NaN.
    plan.nx = 17;
    return zemtest::WriteDataset(plan);
}

struct ExtractCase {
    const char *name;
    std::string box;  // empty: the whole grid
    std::string stride;
    // Half-open like the text form, so 3 to 12 means zones 3 to 11. It repeats the box as numbers
    // so that the expected values don't depend on parsing the option.
    std::array<long, 6> zones;  // the box the case means: x0 x1 y0 y1 z0 z1
    std::array<int, 3> step;
};

// GoogleTest finds this by argument lookup and prints the case's name in failures instead of the
// struct's bytes.
void PrintTo(const ExtractCase &c, std::ostream *os) { *os << c.name; }

class ZemExtract : public ::testing::TestWithParam<ExtractCase>
{
};

TEST_P(ZemExtract, EqualsTheBlocksAssembledByHand)
{
    const ExtractCase &c = GetParam();
    zemtest::ScratchDir dir("zem-extract");
    zemtest::Dataset ds = Dataset(dir);
    const int ts = 1, nx = 17, ny = 8, nz = 6;
    HostDb db(ds.headerPath);
    ASSERT_EQ(db->GetMetaData(0)->GetMesh(0)->numBlocks, 12);

    // The whole grid by hand: each block's values at its origin, NaN elsewhere.
    const std::vector<float> whole = WholeGrid(db, ts, "q", nx, ny, nz);
    std::array<long, 3> shape;
    // Rounds up, because the first zone is always taken: x 3 to 12 by 2 gives (9 + 1) / 2 = 5
    // zones, namely 3, 5, 7, 9 and 11, while z 1 to 5 gives (4 + 1) / 2 = 2, namely 1 and 3.
    for (int a = 0; a < 3; ++a)
        shape[(size_t)a] =
            (c.zones[(size_t)(2 * a + 1)] - c.zones[(size_t)(2 * a)] + c.step[(size_t)a] - 1) /
            c.step[(size_t)a];
    std::vector<float> want;
    // The x loop must stay innermost, since the outputs are compared by position. Zone (3, 2, 1)
    // is read from index (1 * 8 + 2) * 17 + 3 = 173.
    for (long k = 0; k < shape[2]; ++k)
        for (long j = 0; j < shape[1]; ++j)
            for (long i = 0; i < shape[0]; ++i)
                want.push_back(whole[((size_t)(c.zones[4] + k * c.step[2]) * ny +
                                      (c.zones[2] + j * c.step[1])) *
                                         nx +
                                     (c.zones[0] + i * c.step[0])]);
    // NaN never compares equal to itself, so without the first test every uncovered zone would
    // count as a mismatch.
    auto same = [](float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; };

    for (const std::string ext : {".raw", ".npy", ".vti", ".vtr"}) {
        SCOPED_TRACE(ext);
        std::string out = dir / ("x" + ext);
        std::vector<std::string> args = {"extract", ds.headerPath, "--ts",     "1",
                                         "--out",   out,           "--stride", c.stride};
        // With no box in the case the option is left out altogether, which exercises the command's
        // default of the whole grid.
        if (!c.box.empty())
            args.insert(args.end(), {"--box", c.box});
        RunResult r = Zem(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<float> got;
        if (ext == ".raw") {
            got = Floats(zemtest::ReadFile(out), 0);
        } else if (ext == ".npy") {
            std::string bytes = zemtest::ReadFile(out);
            ASSERT_GT(bytes.size(), 10u);
            ASSERT_EQ(bytes.compare(0, 6, "\x93NUMPY"), 0);
            // The npy header length is two little-endian bytes after the magic and version. The
            // unsigned casts keep a byte above 127 from being sign-extended into the result.
            size_t len = (unsigned char)bytes[8] | (unsigned char)bytes[9] << 8;
            // The ten fixed bytes and the dictionary together must fill whole 64-byte units, for
            // example 10 + 118 = 128, so the values start aligned.
            EXPECT_EQ((10 + len) % 64, 0u);
            std::string dict = bytes.substr(10, len);
            char wantShape[64];
            // The slowest axis comes first, so 5 x 3 x 2 zones in x, y, z must read (2, 3, 5).
            std::snprintf(wantShape, sizeof wantShape, "'shape': (%ld, %ld, %ld)", shape[2],
                          shape[1], shape[0]);
            EXPECT_NE(dict.find(wantShape), std::string::npos) << dict;
            EXPECT_NE(dict.find("'descr': '<f4'"), std::string::npos) << dict;
            got = Floats(bytes, 10 + len);
        } else {
            vtkDataSet *data = nullptr;
            int e[6];
            // Both readers are declared outside the branches because data is a plain pointer to an
            // output the reader owns; a reader local to its branch would take the grid with it.
            vtkSmartPointer<vtkXMLImageDataReader> ir;
            vtkSmartPointer<vtkXMLRectilinearGridReader> rr;
            if (ext == ".vti") {
                ir = vtkSmartPointer<vtkXMLImageDataReader>::New();
                ir->SetFileName(out.c_str());
                ir->Update();
                ir->GetOutput()->GetExtent(e);
                data = ir->GetOutput();
                // The first node sits at the box's first zone.
                double p[3];
                ir->GetOutput()->GetPoint(0, p);
                for (int a = 0; a < 3; ++a)
                    EXPECT_EQ(p[a], (double)c.zones[(size_t)(2 * a)]);
            } else {
                rr = vtkSmartPointer<vtkXMLRectilinearGridReader>::New();
                rr->SetFileName(out.c_str());
                rr->Update();
                rr->GetOutput()->GetExtent(e);
                data = rr->GetOutput();
                EXPECT_EQ(rr->GetOutput()->GetXCoordinates()->GetComponent(0, 0),
                          (double)c.zones[0]);
                // Even a single zone has two nodes, so this second coordinate exists in each case.
                // With x from 3 and a stride of 2 it must be 5.
                EXPECT_EQ(rr->GetOutput()->GetXCoordinates()->GetComponent(1, 0),
                          (double)c.zones[0] + c.step[0]);
            }
            for (int a = 0; a < 3; ++a) {
                // Extents number nodes, and n zones have n + 1 nodes, so last minus first is the
                // zone count.
                EXPECT_EQ(e[2 * a + 1] - e[2 * a], shape[(size_t)a]);
                // Integer division: a box from x 3 with stride 2 starts at extent 1. The first
                // node is still expected at 3, not 1 * 2, so the image's origin has to carry the
                // remainder.
                EXPECT_EQ(e[2 * a],
                          c.zones[(size_t)(2 * a)] / c.step[(size_t)a]);  // the global place
            }
            // The values belong to zones, hence cell data. VTK numbers cells with x fastest, the
            // same order as the expected values.
            vtkDataArray *q = data->GetCellData()->GetArray("q");
            ASSERT_NE(q, nullptr);
            for (vtkIdType i = 0; i < q->GetNumberOfTuples(); ++i)
                got.push_back((float)q->GetComponent(i, 0));
        }
        // The sizes must agree before the loop, which indexes both vectors by the expected length.
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_TRUE(same(got[i], want[i]))
                << "value " << i << ": " << got[i] << " != " << want[i];
    }
}

// The box 3:12,2:7,1:5 crosses the block faces at x 5 and 10, y 4 and z 3, and a single stride
// number stands for all three axes. The one_zone case takes (14, 7, 5), the last zone a block
// covers. The names become test name suffixes, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZemExtract,
    ::testing::Values(
        ExtractCase{"whole_grid_with_uncovered_zones", "", "1", {{0, 17, 0, 8, 0, 6}}, {{1, 1, 1}}},
        ExtractCase{
            "box_across_block_faces", "3:12,2:7,1:5", "1", {{3, 12, 2, 7, 1, 5}}, {{1, 1, 1}}},
        ExtractCase{"box_across_faces_with_a_stride",
                    "3:12,2:7,1:5",
                    "2",
                    {{3, 12, 2, 7, 1, 5}},
                    {{2, 2, 2}}},
        ExtractCase{
            "strides_per_axis", "0:17,1:8,0:6", "3,2,4", {{0, 17, 1, 8, 0, 6}}, {{3, 2, 4}}},
        ExtractCase{"one_zone", "14:15,7:8,5:6", "1", {{14, 15, 7, 8, 5, 6}}, {{1, 1, 1}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ZemExtractErrors, BadBoxesStridesAndNamesAreUsageErrors)
{
    zemtest::ScratchDir dir("zem-extract-errors");
    zemtest::Dataset ds = Dataset(dir);
    struct Case {
        std::vector<std::string> extra;
        std::string out, message;
    };
    // The bad values sit close to valid ones: 0:18 is one past the 17 zones in x, 4:4 has both
    // ends equal, and "1,2" is neither one stride nor three.
    for (const Case &c :
         {Case{{}, "x.txt", "does not end in .npy, .raw, .vti or .vtr"},
          Case{{"--box", "0:5,0:4"}, "x.raw", "is not X0:X1,Y0:Y1,Z0:Z1"},
          Case{{"--box", "0:18,0:4,0:3"}, "x.raw", "x range 0:18 is not within 0:17"},
          Case{{"--box", "4:4,0:4,0:3"}, "x.raw", "or is empty"},
          Case{{"--stride", "0"}, "x.raw", "--stride"},
          Case{{"--stride", "1,2"}, "x.raw", "--stride"},
          Case{{"--ts", "-1"}, "x.raw", "must be 0 or more"}}) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = {"extract", ds.headerPath, "--out", dir / c.out};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        RunResult r = Zem(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // A refused command must leave no output file behind. The cases share a directory and
        // mostly the name x.raw, so a leftover would also trip the cases after it.
        EXPECT_FALSE(Exists(dir / c.out));
    }
}

}  // namespace
