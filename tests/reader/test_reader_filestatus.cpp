// What the reader tells about one block file without decoding it (the domain file
// status): the file's length, the container's version, brick count and needed length,
// whether every brick lies inside the file, brick 0's range and recorded indices, and
// the verdict, which must be the one the block table applies. Also the bounded load of a
// file far longer than its container needs.
#include "avtZEMFileFormat.h"
#include "avtZEMReaderInternal.h"
#include "ZEMTestDataset.h"
#include "writer_brick.h"
#include "zem_codec.h"

#include <vtkDataArray.h>
#include <vtkSmartPointer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{

using Bytes = zemwriter::Bytes;

using zemtest::BrickAt;

std::vector<float> Wave(size_t n, float shift = 0.0f)
{
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = std::sin(0.37f * static_cast<float>(i)) * 4.0f + shift;
    return v;
}

Bytes Region(const zemwriter::BrickParams &p, float shift = 0.0f)
{
    return zemwriter::EncodeBrick(Wave(static_cast<size_t>(p.xs) * p.ys * p.zs, shift).data(), p);
}

Bytes Cut(Bytes b, size_t keep)
{
    b.resize(keep);
    return b;
}

Bytes Padded(Bytes b, size_t extra)
{
    b.insert(b.end(), extra, 0);
    return b;
}

// The container header as the codec parses it from the whole file: the oracle for the
// fields the status copies from brick 0.
struct Parsed {
    bool ok = false;
    int version = 0, numzem = 0, ti = 0, bi = 0;
    float v0 = 0, v1 = 0;
    long long needed = 0;
};

Parsed ParseWhole(const Bytes &b)
{
    Parsed r;
    zem_context *ctx = zem_create_context(nullptr, nullptr, nullptr);
    zeminfo *info = zem_getzeminfo(ctx, b.data(), b.size());
    if (info != nullptr && info->numzem > 0) {
        r.ok = true;
        r.version = info->version;
        r.numzem = info->numzem;
        r.ti = info->ti[0];
        r.bi = info->bi[0];
        r.v0 = info->v0[0];
        r.v1 = info->v1[0];
        for (int i = 0; i < info->numzem; ++i)
            r.needed = std::max(r.needed, static_cast<long long>(info->offset[i]) + info->size[i]);
    }
    zem_freezeminfo(ctx, info);
    zem_destroy_context(ctx);
    return r;
}

struct StatusCase {
    const char *name;
    std::function<Bytes()> file;  // the block file's bytes (nothing written when empty)
    // Expected: parsed header, usable for the block table, every brick inside the file,
    // and a piece of the reason ("" when usable).
    bool parsed, usable, inside;
    const char *reason;
    // The full container the file was cut from (empty: the file itself), for the
    // needed length.
    std::function<Bytes()> whole;
    // The codec's result code behind the reason (ZEM_OK: the codec refused nothing).
    zem_result code = ZEM_OK;
};
void PrintTo(const StatusCase &c, std::ostream *os) { *os << c.name; }

Bytes Single() { return Region(BrickAt(6, 5, 4, 8, 0, 4, 3, 2)); }
Bytes TwoBricks()
{
    return zemwriter::MakeContainer(
        {Region(BrickAt(6, 5, 4, 8, 0, 4, 1, 2)), Region(BrickAt(3, 3, 3, 0, 0, 0, 1, 2), 9.0f)});
}
Bytes TwentyBricks()
{
    std::vector<Bytes> regions;
    for (int i = 0; i < 20; ++i)
        regions.push_back(Region(BrickAt(2, 2, 1, 2 * i, 0, 0, 0, i)));
    return zemwriter::MakeContainer(regions);
}

const StatusCase kCases[] = {
    {"single_brick", Single, true, true, true, "", nullptr},
    {"legacy_version", [] { return Region(BrickAt(4, 4, 4, 0, 0, 0, 7, 1, 'B')); }, true, true,
     true, "", nullptr},
    {"two_bricks", TwoBricks, true, true, true, "", nullptr},
    {"second_brick_cut_short", [] { return Cut(TwoBricks(), TwoBricks().size() - 7); }, true, true,
     false, "", TwoBricks},
    {"single_brick_cut_to_100_bytes", [] { return Cut(Single(), 100); }, true, true, false, "",
     Single},
    {"trailing_bytes", [] { return Padded(Single(), 1000); }, true, true, true, "", Single},
    {"negative_origin", [] { return Region(BrickAt(4, 4, 4, 0, -4, 0)); }, true, false, true,
     "negative size or origin", nullptr},
    {"header_longer_than_the_block_table_reads", TwentyBricks, true, false, true, "needs 688 bytes",
     nullptr},
    {"not_a_container", [] { return Bytes(300, 'x'); }, false, false, false, "cannot be parsed",
     nullptr, ZEM_BAD_MAGIC},
    {"cut_inside_the_records", [] { return Cut(TwentyBricks(), 600); }, false, false, false,
     "cannot be parsed", nullptr, ZEM_IMAGE_TOO_SHORT},
    {"empty_file", [] { return Bytes(); }, false, false, false, "cannot be parsed", nullptr,
     ZEM_IMAGE_TOO_SHORT},
};

class FileStatus : public ::testing::TestWithParam<StatusCase>
{
  protected:
    void SetUp() override
    {
        header = dir / "h.txt";
        zemtest::WriteTextFile(header, "nx 64\nny 8\nnz 8\ndx 1\ndy 1\ndz 1\ntopdirmod 1\n"
                                       "numblocks 2\nfilenamepat " +
                                           dir.path() +
                                           "/b%d_c%d_%d_%d_%d.zem\norvex_times 1 0 1 0 1\n");
        reader = std::make_unique<avtZEMFileFormat>(header.c_str());
        char p[2000];
        reader->GetFilenameForDomain(p, sizeof p, 0, 0);
        path = p;
    }
    zemtest::ScratchDir dir{"zemfilestatus"};
    std::string header, path;
    std::unique_ptr<avtZEMFileFormat> reader;
};

TEST_P(FileStatus, TellsTheContainerAndGivesTheBlockTablesVerdict)
{
    const StatusCase &c = GetParam();
    const Bytes bytes = c.file();
    zemtest::WriteFileBytes(path, bytes);
    const Parsed whole = ParseWhole(c.whole ? c.whole() : bytes);

    avtDomainFileStatus st;
    ASSERT_TRUE(reader->GetDomainFileStatus(0, 0, st));
    EXPECT_EQ(st.path, path);
    EXPECT_TRUE(st.readable);
    EXPECT_EQ(st.fileLength, static_cast<long long>(bytes.size()));
    EXPECT_EQ(st.parsed, c.parsed) << st.reason;
    EXPECT_EQ(st.usable, c.usable) << st.reason;
    EXPECT_EQ(st.bricksInside, c.inside);
    if (c.usable)
        EXPECT_EQ(st.reason, "");
    else
        EXPECT_NE(st.reason.find(c.reason), std::string::npos) << st.reason;
    EXPECT_EQ(st.code, c.code) << st.reason;
    if (c.code != ZEM_OK) {  // the codec's text is the one of its code
        EXPECT_NE(st.reason.find(std::string("(") + zem_result_text(c.code) + ")"),
                  std::string::npos)
            << st.reason;
    }
    if (c.parsed) {
        ASSERT_TRUE(whole.ok);
        EXPECT_EQ(st.version, whole.version);
        EXPECT_EQ(st.brickCount, whole.numzem);
        EXPECT_EQ(st.neededLength, whole.needed);
        EXPECT_EQ(st.valueMin, whole.v0);
        EXPECT_EQ(st.valueMax, whole.v1);
        EXPECT_EQ(st.timeIndex, whole.ti);
        EXPECT_EQ(st.blockNumber, whole.bi);
        // The needed length is what an intact container occupies.
        if (!c.whole && c.inside) {
            EXPECT_LE(st.neededLength, st.fileLength);
        }
    }

    // One verdict: the block table accepts the file exactly when the status says usable.
    int dims[6] = {0, 0, 0, 0, 0, 0};
    const bool read = reader->ReadSingleBOFDimensions(0, 0, dims);
    EXPECT_EQ(read && ZEMRecordIsUsable(dims), st.usable);
    if (read) {
        EXPECT_TRUE(std::equal(dims, dims + 6, st.dims));
    }
}

INSTANTIATE_TEST_SUITE_P(Files, FileStatus, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StatusCase> &i) {
                             return std::string(i.param.name);
                         });

TEST_F(FileStatus, MissingFileAndFileThatIsADirectory)
{
    avtDomainFileStatus st;
    ASSERT_TRUE(reader->GetDomainFileStatus(0, 0, st));
    EXPECT_FALSE(st.readable);
    EXPECT_FALSE(st.usable);
    EXPECT_EQ(st.fileLength, -1);
    EXPECT_NE(st.reason.find("cannot be opened"), std::string::npos) << st.reason;

    std::filesystem::create_directory(path);
    ASSERT_TRUE(reader->GetDomainFileStatus(0, 0, st));
    EXPECT_FALSE(st.readable);
    EXPECT_NE(st.reason.find("cannot be opened"), std::string::npos) << st.reason;
}

// A block file whose length far exceeds what its container needs (a sparse 3 GiB file
// holding one brick) is read only as far as the container needs: the variable is that of
// the brick, and no load of the whole length is logged.
TEST_F(FileStatus, FileFarLongerThanItsContainerIsNotLoadedWhole)
{
    const zemwriter::BrickParams p = BrickAt(32, 24, 16, 0, 0, 0);
    const std::vector<float> samples = Wave(32 * 24 * 16);
    const Bytes region = zemwriter::EncodeBrick(samples.data(), p);
    ASSERT_GT(region.size(), kZEMHeaderBytes);
    zemtest::WriteFileBytes(path, region);
    const long long huge = 3LL << 30;
    ASSERT_EQ(truncate(path.c_str(), huge), 0);

    // The oracle: the codec's decode of the brick alone.
    std::vector<float> expected;
    {
        zem_context *ctx = zem_create_context(nullptr, nullptr, nullptr);
        float *v = zem2bof(ctx, region.data(), region.size(), 0);
        ASSERT_NE(v, nullptr);
        expected.assign(v, v + samples.size());
        ctx->free_fn(ctx->user_data, v);
        zem_destroy_context(ctx);
    }

    reader->GetNTimesteps();
    zemtest::LogCapture log(4);
    vtkSmartPointer<vtkDataArray> a =
        vtkSmartPointer<vtkDataArray>::Take(reader->GetVar(0, 0, "v"));
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->GetNumberOfTuples(), static_cast<vtkIdType>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(a->GetComponent(static_cast<vtkIdType>(i), 0), expected[i]) << i;
    const std::string P = "avtZEMFileFormat::GetZEMBytesForDomainAtTime: ";
    EXPECT_TRUE(log.HasLine(P + "Determined the file is " + std::to_string(huge) + " bytes long"))
        << log.Text();
    EXPECT_TRUE(log.HasLine(P + "Allocating " + std::to_string(region.size()) + " bytes."))
        << log.Text();
    EXPECT_FALSE(log.HasLine(P + "Allocating " + std::to_string(huge) + " bytes."));

    avtDomainFileStatus st;
    ASSERT_TRUE(reader->GetDomainFileStatus(0, 0, st));
    EXPECT_EQ(st.fileLength, huge);
    EXPECT_EQ(st.neededLength, static_cast<long long>(region.size()));
    EXPECT_TRUE(st.usable);
    EXPECT_TRUE(st.bricksInside);
}

}  // namespace
