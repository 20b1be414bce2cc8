// GetVar: the decoded variable on the direct and strided paths against the codec's own
// decode of the same file, delogify, and the refusals with their level-1 lines.
#include "avtZEMFileFormat.h"
#include "ZEMTestDataset.h"
#include "zem_test_util.h"
#include "zem_codec.h"

#include <gtest/gtest.h>
#include <vtkDataArray.h>
#include <vtkFloatArray.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// Checks GetVar by writing small ZEM datasets to a scratch directory, reading them back through
// the reader and comparing the result with the codec's own decode of the same block file. Reads
// cover the direct path, the path that copies a strided subset, the "delogify" conversion and the
// reads that must be refused with a null result and one level-1 line. Time states are passed to
// GetVar as indexes, while block files are named by cycle, so index 1 of cycles {0, 10} is the
// file of cycle 10. Log captures are opened just before the read they judge. TestReader replaces
// the block table, six ints per block: three sizes, then three origins.
class TestReader : public avtZEMFileFormat
{
  public:
    using avtZEMFileFormat::avtZEMFileFormat;
    // Sets the block table as the connectivity would (6 ints per block).
    void SetBlockTable(const std::vector<int> &rows)
    {
        // Frees the table already held, because the fit test sets one row after another on the
        // same reader.
        delete[] bofDimensions;
        bofDimensions = new int[rows.size()];
        std::copy(rows.begin(), rows.end(), bofDimensions);
    }
};

// VTK objects are reference counted and released through Delete(), so a plain unique_ptr would
// destroy them the wrong way. With this deleter a test drops the reference it got from GetVar even
// when an ASSERT leaves early.
struct ArrayDeleter {
    void operator()(vtkDataArray *a) const
    {
        if (a)
            a->Delete();
    }
};
using ArrayPtr = std::unique_ptr<vtkDataArray, ArrayDeleter>;

// The codec's decode of brick 0 of the file, with its default allocator.
std::vector<float> Reference(const std::string &path)
{
    std::vector<unsigned char> bytes = zemtest::ReadFileBytes(path);
    zem_context *ctx = zem_create_context(nullptr, nullptr, nullptr);
    zeminfo *info = zem_getzeminfo(ctx, bytes.data(), bytes.size());
    // EXPECT rather than ASSERT: a fatal assertion expands to a bare return, which does not
    // compile in a function that returns a value. A failure therefore goes on and yields an empty
    // vector, which the callers' size checks catch.
    EXPECT_NE(info, nullptr) << path;
    std::vector<float> out;
    if (info) {
        // The sample count comes from the file's header, not from the test's plan. Casting the
        // first factor makes the whole product size_t.
        size_t n = static_cast<size_t>(info->xs[0]) * info->ys[0] * info->zs[0];
        float *v = zem2bof(ctx, bytes.data(), bytes.size(), 0);
        EXPECT_NE(v, nullptr) << path;
        // The samples are copied out here because the codec's buffer is released just below.
        if (v)
            out.assign(v, v + n);
        // The buffer came from this context's allocator, so it goes back through the same
        // context's free function, before the context is destroyed.
        ctx->free_fn(ctx->user_data, v);
        zem_freezeminfo(ctx, info);
    }
    zem_destroy_context(ctx);
    return out;
}

// The message the codec records when decoding brick 0 of the file fails.
std::string CodecMessage(const std::string &path)
{
    std::vector<unsigned char> bytes = zemtest::ReadFileBytes(path);
    zem_context *ctx = zem_create_context(nullptr, nullptr, nullptr);
    float *v = zem2bof(ctx, bytes.data(), bytes.size(), 0);
    EXPECT_EQ(v, nullptr);
    ctx->free_fn(ctx->user_data, v);
    // Copied into a string while the context still exists, since the message belongs to it.
    std::string msg = ctx->errmsg;
    zem_destroy_context(ctx);
    return msg;
}

// Copies the array out as plain floats so results can be compared as vectors. An array that is
// null or not of type float fails the test and gives an empty vector.
std::vector<float> Values(vtkDataArray *a)
{
    vtkFloatArray *f = vtkFloatArray::SafeDownCast(a);
    EXPECT_NE(f, nullptr);
    if (!f)
        return {};
    // With one component per tuple the tuple count is also the number of floats, which the pointer
    // range below relies on.
    EXPECT_EQ(f->GetNumberOfComponents(), 1);
    return std::vector<float>(f->GetPointer(0), f->GetPointer(0) + f->GetNumberOfTuples());
}

// Bit-for-bit equality (NaN and signed zero included).
::testing::AssertionResult SameBits(const std::vector<float> &got, const std::vector<float> &want)
{
    // Sizes are compared first, so the loop can index both vectors by the same i.
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "size " << got.size() << " vs " << want.size();
    // Comparing bytes matters: with == a NaN would differ from itself, and -0.0 would equal 0.0.
    for (size_t i = 0; i < got.size(); ++i)
        if (std::memcmp(&got[i], &want[i], sizeof(float)) != 0)
            return ::testing::AssertionFailure()
                   << "at " << i << ": " << got[i] << " vs " << want[i];
    return ::testing::AssertionSuccess();
}

// One 5x4x3 block at cycles 0 and 10, wavelet-coded, with an optional stride.
zemtest::Dataset SmallDataset(const zemtest::ScratchDir &dir, const std::string &stride = "")
{
    zemtest::DatasetSpec plan;
    plan.dir = dir.path();
    plan.blocks = zemtest::Tiling(1, 1, 1, 5, 4, 3);
    plan.cycles = {0, 10};
    plan.varname = "density";
    // Adding ts makes the two time states differ, so reading the wrong block file shows up as
    // wrong values.
    plan.field = [](int x, int y, int z, int ts) {
        return static_cast<float>(std::sin(0.7 * x + 0.3 * y) + 0.25 * z * z + ts);
    };
    // Without a stride the header gets no stride line at all, and the reader takes the direct
    // path.
    if (!stride.empty())
        plan.extraHeaderLines.push_back("orvex_stride " + stride);
    return zemtest::WriteDataset(plan);
}

TEST(GetVarDirect, EqualsTheCodecsDecodeAtEveryTimeState)
{
    zemtest::ScratchDir dir("zemvar");
    zemtest::Dataset ds = SmallDataset(dir);
    avtZEMFileFormat reader(ds.headerPath.c_str());
    for (int ts = 0; ts < 2; ++ts) {
        std::vector<float> want = Reference(ds.BlockPath(0, ds.plan.cycles[ts]));
        // 5 * 4 * 3 = 60 samples. Without this check, two empty results would compare as equal.
        ASSERT_EQ(want.size(), 60u);
        // A name other than the plan's "density" gives the same data, and the capitalised
        // "Delogify" must not trigger the conversion.
        for (const char *name : {"density", "anything", "Delogify"}) {
            // A new capture for each name, so a line logged by an earlier read cannot satisfy the
            // checks.
            zemtest::LogCapture log(4);
            ArrayPtr a(reader.GetVar(ts, 0, name));
            ASSERT_NE(a, nullptr) << name;
            EXPECT_TRUE(SameBits(Values(a.get()), want)) << "ts " << ts << " " << name;
            EXPECT_TRUE(log.HasLine(
                "avtZEMFileFormat::GetVar: Setting up buffer for direct decompression"));
            EXPECT_TRUE(log.Matching("Copying strided data").empty());
            EXPECT_TRUE(log.Matching("Delogifying").empty());
        }
        // Within the writer's bound of its input.
        std::vector<float> input = ds.Samples(0, ts);
        // The decode is lossy, so the original samples are compared within the writer's error
        // bound, unlike the bit-exact comparison with the codec.
        double bound = ds.ErrorBound(0, ts);
        for (size_t i = 0; i < input.size(); ++i)
            EXPECT_LE(std::fabs(double(input[i]) - want[i]), bound) << i;
    }
}

TEST(GetVarDirect, TraceLines)
{
    zemtest::ScratchDir dir("zemvar");
    zemtest::Dataset ds = SmallDataset(dir);
    avtZEMFileFormat reader(ds.headerPath.c_str());
    // Asked for before the capture starts, so whatever this call logs stays out of the lines
    // examined.
    reader.GetNTimesteps();
    zemtest::LogCapture log(4);
    ArrayPtr a(reader.GetVar(1, 0, "density"));
    ASSERT_NE(a, nullptr);
    const std::string P = "avtZEMFileFormat::GetVar: ";
    std::vector<std::string> mine;
    // rfind with position 0 tests for a prefix, which keeps GetVar's own lines and drops those
    // logged by others.
    for (const std::string &l : log.Lines())
        if (l.rfind(P, 0) == 0)
            mine.push_back(l);
    std::vector<std::string> expected = {
        P + "start",
        P + "Time state[1] is really 10",
        P + "Allocated 60 floats in which to decompress zem data",
        P + "Setting up buffer for direct decompression",
        P + "Calling zem2bof",
        P + "end",
    };
    // Whole vectors are compared, so a missing, extra or reordered GetVar line fails the test.
    EXPECT_EQ(mine, expected);
}

// One stride setting: the text put after "orvex_stride " in the header and the samples expected to
// survive it. The name also becomes the suffix of the generated test.
struct StrideCase {
    const char *name;
    const char *stride;
    int tuples;
    std::vector<int> positions;  // positions in the decoded brick, in output order
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const StrideCase &c, std::ostream *os) { *os << c.name; }

class GetVarStrided : public ::testing::TestWithParam<StrideCase>
{
};

TEST_P(GetVarStrided, KeepsTheSamplesAtMultiplesOfTheStride)
{
    const StrideCase &c = GetParam();
    zemtest::ScratchDir dir("zemvar");
    zemtest::Dataset ds = SmallDataset(dir, c.stride);
    avtZEMFileFormat reader(ds.headerPath.c_str());
    std::vector<float> full = Reference(ds.BlockPath(0, 10));
    ASSERT_EQ(full.size(), 60u);

    zemtest::LogCapture log(4);
    ArrayPtr a(reader.GetVar(1, 0, "density"));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->GetNumberOfTuples(), c.tuples);
    std::vector<float> want;
    // Expected values are picked from the full decode by position, where sample (x, y, z) of the
    // 5x4x3 brick sits at x + 5 * (y + 4 * z).
    for (int p : c.positions)
        want.push_back(full[static_cast<size_t>(p)]);
    EXPECT_TRUE(SameBits(Values(a.get()), want));
    EXPECT_TRUE(log.HasLine("avtZEMFileFormat::GetVar: Copying strided data into smaller brick."));
    EXPECT_TRUE(log.Matching("Setting up buffer for direct decompression").empty());
}

// The positions 0 to n - 1; Range(20) is the whole first z layer of the 5x4 brick.
std::vector<int> Range(int n)
{
    std::vector<int> v;
    for (int i = 0; i < n; ++i)
        v.push_back(i);
    return v;
}

// An axis keeps size / stride samples, rounded down but at least one. For "2 2 2" on 5x4x3 that is
// 2 * 2 * 1 = 4: x is 0 or 2 (4 is dropped, as no full step follows it), y is 0 or 2, z is 0,
// hence positions 0, 2, 10 and 12. A stride of 9 exceeds each axis and leaves the first sample.
INSTANTIATE_TEST_SUITE_P(
    Strides, GetVarStrided,
    ::testing::Values(StrideCase{"s222", "2 2 2", 4, {0, 2, 10, 12}},
                      StrideCase{"s112", "1 1 2", 20, Range(20)},
                      StrideCase{"s312", "3 1 2", 4, {0, 5, 10, 15}},
                      StrideCase{"s2_1_1", "2 1 1", 24, {0,  2,  5,  7,  10, 12, 15, 17,
                                                         20, 22, 25, 27, 30, 32, 35, 37,
                                                         40, 42, 45, 47, 50, 52, 55, 57}},
                      StrideCase{"larger_than_brick", "9 9 9", 1, {0}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(GetVarDataset, EveryBlockAndTimeStateWithAndWithoutStride)
{
    for (const char *stride : {"", "2 3 1"}) {
        zemtest::ScratchDir dir("zemvar");
        zemtest::DatasetSpec plan;
        plan.dir = dir.path();
        plan.blocks = zemtest::Tiling(2, 2, 1, 6, 5, 4);
        // With the default file pattern these cycles fall in three different groups of 500 (0, 500
        // and 1000), and topdirmod 3 puts block 3 in the same top directory as block 0, so path
        // building is exercised too.
        plan.cycles = {100, 600, 1100};
        plan.topdirmod = 3;
        plan.field = [](int x, int y, int z, int ts) {
            return static_cast<float>(std::cos(0.4 * x - 0.2 * ts) * (y + 1) + 0.1 * z);
        };
        if (*stride)
            plan.extraHeaderLines.push_back(std::string("orvex_stride ") + stride);
        zemtest::Dataset ds = zemtest::WriteDataset(plan);
        avtZEMFileFormat reader(ds.headerPath.c_str());
        ASSERT_EQ(reader.GetNTimesteps(), 3);
        for (int ts = 0; ts < 3; ++ts)
            for (int d = 0; d < ds.NumBlocks(); ++d) {
                std::vector<float> full = Reference(ds.BlockPath(d, plan.cycles[ts]));
                std::vector<float> input = ds.Samples(d, ts);
                double bound = ds.ErrorBound(d, ts);
                std::vector<float> want, wantInput;
                // Steps of the "2 3 1" stride along x and y; z has step 1 in both rounds.
                int tx = *stride ? 2 : 1, ty = *stride ? 3 : 1;
                // Builds the expected subset in output order, x fastest. With the stride, i takes
                // 0, 2 and 4 and j takes 0 alone (3 + 3 > 5), giving 3 * 1 * 4 = 12 samples;
                // without it, all 120.
                for (int k = 0; k < 4; ++k)
                    for (int j = 0; j + ty <= 5 || j == 0; j += ty)
                        for (int i = 0; i + tx <= 6; i += tx) {
                            // For example i = 4, j = 0, k = 1 reads position 4 + 6 * (0 + 5 * 1) =
                            // 34.
                            want.push_back(full[static_cast<size_t>(i + 6 * (j + 5 * k))]);
                            wantInput.push_back(input[static_cast<size_t>(i + 6 * (j + 5 * k))]);
                        }
                ArrayPtr a(reader.GetVar(ts, d, "var"));
                ASSERT_NE(a, nullptr) << "ts " << ts << " block " << d;
                std::vector<float> got = Values(a.get());
                EXPECT_TRUE(SameBits(got, want)) << "ts " << ts << " block " << d << " " << stride;
                // The size condition keeps the index inside wantInput when the read has the wrong
                // length, which SameBits has already reported.
                for (size_t i = 0; i < got.size() && got.size() == wantInput.size(); ++i)
                    EXPECT_LE(std::fabs(double(got[i]) - wantInput[i]), bound);
            }
    }
}

// ---- Delogify ----------------------------------------------------------------------

// One 1x1x1 block per value: a brick of one sample has v0 = v1 = the sample and decodes
// to it exactly, so the conversion can be checked on exact inputs.
struct LogCase {
    float in, out;
};
// The pairs fit sign * 10^(16 * |in| - 8): 0.25 gives 10^-4 and -1 gives -10^8. Both zeros give
// +1e-8. The inputs are exactly representable as floats.
const LogCase kLogCases[] = {{0.0f, 1e-8f},  {-0.0f, 1e-8f}, {0.25f, 1e-4f}, {0.5f, 1.0f},
                             {-0.5f, -1.0f}, {1.0f, 1e8f},   {-1.0f, -1e8f}};

zemtest::Dataset LogDataset(const zemtest::ScratchDir &dir, const std::string &stride)
{
    zemtest::DatasetSpec plan;
    plan.dir = dir.path();
    for (size_t i = 0; i < std::size(kLogCases); ++i) {
        zemtest::BlockBox b;
        // Blocks lie in a row along x, so the global x passed to the field is the block's index in
        // kLogCases.
        b.x0 = static_cast<int>(i);
        plan.blocks.push_back(b);
    }
    plan.cycles = {0};
    plan.field = [](int x, int, int, int) { return kLogCases[x].in; };
    if (!stride.empty())
        plan.extraHeaderLines.push_back("orvex_stride " + stride);
    return zemtest::WriteDataset(plan);
}

class Delogify : public ::testing::TestWithParam<const char *>
{
};

TEST_P(Delogify, ConvertsOnlyForTheExactName)
{
    zemtest::ScratchDir dir("zemlog");
    zemtest::Dataset ds = LogDataset(dir, GetParam());
    avtZEMFileFormat reader(ds.headerPath.c_str());
    for (int d = 0; d < ds.NumBlocks(); ++d) {
        const LogCase &c = kLogCases[d];
        ArrayPtr raw(reader.GetVar(0, d, "var"));
        ASSERT_NE(raw, nullptr);
        std::vector<float> rv = Values(raw.get());
        ASSERT_EQ(rv.size(), 1u);
        // Exact comparison, though 0.0 and -0.0 count as equal here.
        EXPECT_EQ(rv[0], c.in) << "block " << d;

        ArrayPtr cap(reader.GetVar(0, d, "Delogify"));
        ASSERT_NE(cap, nullptr);
        EXPECT_EQ(Values(cap.get())[0], c.in);

        // Opened after the two unconverted reads, so the line found below must come from the
        // "delogify" read.
        zemtest::LogCapture log(4);
        ArrayPtr conv(reader.GetVar(0, d, "delogify"));
        ASSERT_NE(conv, nullptr);
        std::vector<float> cv = Values(conv.get());
        ASSERT_EQ(cv.size(), 1u);
        // The conversion is computed in floating point, so a few units in the last place are
        // allowed.
        EXPECT_FLOAT_EQ(cv[0], c.out) << "delogify(" << c.in << ")";
        EXPECT_TRUE(log.HasLine("avtZEMFileFormat::GetVar: Delogifying data"));
    }
}

// An empty stride selects the direct path. The generator tests the first character because a test
// name cannot be empty.
INSTANTIATE_TEST_SUITE_P(BothPaths, Delogify, ::testing::Values("", "2 2 2"), [](const auto &info) {
    return std::string(*info.param ? "strided" : "direct");
});

TEST(GetVarDirect, OneSampleBrickWhoseBufferSizeMatchesTheHeaderArrays)
{
    // 1x1x1: the output is 4 bytes, as is each zeminfo array of a one-brick file, so
    // the buffer meant for the output goes to an earlier request. The value must still
    // arrive, wavelet-coded or not, with a range the sample does not fill.
    zemtest::ScratchDir dir("zemvar");
    for (bool notran : {false, true}) {
        zemwriter::BrickParams p;
        p.xs = p.ys = p.zs = 1;
        // The range is fixed at [-2, 3] instead of being taken from the data; a lone sample would
        // otherwise have v0 equal to v1.
        p.autoRange = false;
        p.v0 = -2.0f;
        p.v1 = 3.0f;
        p.notran = notran;
        zemtest::DatasetSpec plan;
        plan.dir = dir.path();
        plan.blocks = zemtest::Tiling(1, 1, 1, 1, 1, 1);
        plan.field = [](int, int, int, int) { return 0.3f; };
        plan.brick = p;
        zemtest::Dataset ds = zemtest::WriteDataset(plan);
        avtZEMFileFormat reader(ds.headerPath.c_str());

        std::vector<float> want = Reference(ds.BlockPath(0, 0));
        ASSERT_EQ(want.size(), 1u);
        EXPECT_NEAR(want[0], 0.3f, ds.ErrorBound(0, 0));
        ArrayPtr a(reader.GetVar(0, 0, "var"));
        ASSERT_NE(a, nullptr);
        EXPECT_TRUE(SameBits(Values(a.get()), want)) << "notran " << notran;
    }
}

// ---- Refusals ----------------------------------------------------------------------

TEST(GetVarRefused, MissingFileNamesTheBlockAndTheTimeState)
{
    zemtest::ScratchDir dir("zemvar");
    zemtest::Dataset ds = SmallDataset(dir);
    // Cycle 10 is time state 1; the file of time state 0 stays in place for the last check.
    std::string path = ds.BlockPath(0, 10);
    fs::remove(path);
    avtZEMFileFormat reader(ds.headerPath.c_str());

    zemtest::LogCapture log(4);
    EXPECT_EQ(reader.GetVar(1, 0, "density"), nullptr);
    EXPECT_TRUE(log.HasLine(
        "avtZEMFileFormat::GetVar: Could not get ZEM bytes for var at domain=0 timestate=1"));
    // A refused read still logs its closing trace line. The checks on this capture come before
    // Level1Lines, which changes the enabled log levels.
    EXPECT_EQ(log.Lines().back(), "avtZEMFileFormat::GetVar: end");

    // Declared outside because the function given to Level1Lines returns nothing; the lambda
    // stores the result by reference.
    vtkDataArray *a = nullptr;
    std::vector<std::string> lines =
        zemtest::Level1Lines([&] { a = reader.GetVar(1, 0, "density"); });
    EXPECT_EQ(a, nullptr);
    ASSERT_EQ(lines.size(), 1u);
    // Only the start of the line is fixed; the reason after the colon is left open.
    EXPECT_EQ(lines[0].rfind("avtZEMFileFormat::GetVar: cannot read " + path +
                                 " (block 0, time state 1): ",
                             0),
              0u)
        << lines[0];

    // The other time state is still served.
    ArrayPtr ok(reader.GetVar(0, 0, "density"));
    EXPECT_NE(ok, nullptr);
}

TEST(GetVarRefused, TimeStateOutsideTheList)
{
    zemtest::ScratchDir dir("zemvar");
    zemtest::Dataset ds = SmallDataset(dir);
    avtZEMFileFormat reader(ds.headerPath.c_str());
    // 2 is the first index past the two time states; the others are a negative index and one far
    // beyond the end.
    for (int ts : {2, -1, 1000000}) {
        vtkDataArray *a = nullptr;
        std::vector<std::string> lines =
            zemtest::Level1Lines([&] { a = reader.GetVar(ts, 0, "density"); });
        EXPECT_EQ(a, nullptr);
        ASSERT_EQ(lines.size(), 1u) << ts;
        EXPECT_NE(lines[0].find("time state " + std::to_string(ts)), std::string::npos) << lines[0];
    }
}

TEST(GetVarRefused, HeaderNotRecognised)
{
    zemtest::ScratchDir dir("zemvar");
    zemtest::Dataset ds = SmallDataset(dir);
    std::string path = ds.BlockPath(0, 0);
    std::vector<unsigned char> bytes = zemtest::ReadFileBytes(path);
    // Changing the first byte spoils the magic number, so parsing stops at the header, before a
    // brick is decoded.
    bytes[0] = 'Z';
    zemwriter::WriteFileAtomic(path, bytes);
    avtZEMFileFormat reader(ds.headerPath.c_str());

    zemtest::LogCapture log(4);
    EXPECT_EQ(reader.GetVar(0, 0, "density"), nullptr);
    EXPECT_TRUE(log.HasLine("avtZEMFileFormat::GetVar: zem_getzeminfo returned 0!"));
    std::vector<std::string> lines =
        zemtest::Level1Lines([&] { EXPECT_EQ(reader.GetVar(0, 0, "density"), nullptr); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "avtZEMFileFormat::GetVar: cannot read " + path +
                            " (block 0, time state 0): the container header cannot be parsed "
                            "(bad magic number)");
}

class GetVarCorrupt : public ::testing::TestWithParam<const char *>
{
};

TEST_P(GetVarCorrupt, BrickThatCannotBeDecodedNamesPathAndCodecMessage)
{
    // The header and record stay intact; the second half of the file (the compressed
    // stream) is overwritten.
    zemtest::ScratchDir dir("zemvar");
    zemtest::Dataset ds = SmallDataset(dir, GetParam());
    std::string path = ds.BlockPath(0, 10);
    std::vector<unsigned char> bytes = zemtest::ReadFileBytes(path);
    for (size_t i = bytes.size() / 2; i < bytes.size(); ++i)
        bytes[i] = 0xAA;
    zemwriter::WriteFileAtomic(path, bytes);
    // Taken from the file after it has been overwritten, so that the codec and the reader fail on
    // the same bytes.
    std::string msg = CodecMessage(path);
    // An empty message would be found in every string, and the last check of this test would then
    // prove nothing.
    ASSERT_FALSE(msg.empty());
    avtZEMFileFormat reader(ds.headerPath.c_str());

    vtkDataArray *a = nullptr;
    std::vector<std::string> lines =
        zemtest::Level1Lines([&] { a = reader.GetVar(1, 0, "density"); });
    EXPECT_EQ(a, nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("avtZEMFileFormat::GetVar: cannot read " + path +
                                 " (block 0, time state 1): ",
                             0),
              0u)
        << lines[0];
    EXPECT_NE(lines[0].find(msg), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(BothPaths, GetVarCorrupt, ::testing::Values("", "2 2 2"),
                         [](const auto &info) {
                             return std::string(*info.param ? "strided" : "direct");
                         });

TEST(GetVarRefused, BrickThatDoesNotFitTheBlockTable)
{
    zemtest::ScratchDir dir("zemvar");
    zemtest::Dataset ds = SmallDataset(dir);
    TestReader reader(ds.headerPath.c_str());

    // A row that matches the brick is accepted first, which shows that the refusals below come
    // from the changed rows.
    reader.SetBlockTable({5, 4, 3, 0, 0, 0});
    ArrayPtr fits(reader.GetVar(0, 0, "density"));
    EXPECT_NE(fits, nullptr);

    // The block's row of the table against the brick (5x4x3 zones at the origin): both
    // extents in the reason, for a size and for an origin that differ.
    const struct {
        // Sizes, then origins; the text gives the same row as half-open ranges. Size 5 at origin 5
        // along x reads [5, 10), and size 3 at origin 3 along z reads [3, 6).
        std::vector<int> row;
        const char *table;
    } rows[] = {
        {{4, 4, 3, 0, 0, 0}, "[0, 4) x [0, 4) x [0, 3)"},
        {{5, 4, 3, 5, 0, 0}, "[5, 10) x [0, 4) x [0, 3)"},
        {{5, 4, 3, 0, 0, 3}, "[0, 5) x [0, 4) x [3, 6)"},
    };
    for (const auto &r : rows) {
        reader.SetBlockTable(r.row);
        vtkDataArray *a = nullptr;
        std::vector<std::string> lines =
            zemtest::Level1Lines([&] { a = reader.GetVar(0, 0, "density"); });
        EXPECT_EQ(a, nullptr) << r.table;
        ASSERT_EQ(lines.size(), 1u);
        const std::string &l = lines[0];
        EXPECT_NE(l.find(ds.BlockPath(0, 0)), std::string::npos) << l;
        // The brick's own extent is the same for every row; the table's extent, checked next, is
        // what varies.
        EXPECT_NE(l.find("[0, 5) x [0, 4) x [0, 3)"), std::string::npos) << l;
        EXPECT_NE(l.find(r.table), std::string::npos) << l;
    }
}

}  // namespace
