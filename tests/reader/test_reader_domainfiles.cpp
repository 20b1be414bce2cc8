// Block files: paths, loads, brick dimensions, strided sizes, the plain allocator and
// the domain file status.
#include "avtZEMFileFormat.h"
#include "avtZEMReaderInternal.h"
#include "zem_codec.h"
#include "ZEMTestDataset.h"
#include "writer_brick.h"
#include "zem_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// Gives the tests the header's values the block file operations read.
class TestReader : public avtZEMFileFormat
{
  public:
    using avtZEMFileFormat::avtZEMFileFormat;
    // The reference is to the reader's own header, so a test can change a field after the
    // constructor has parsed the header file, and the next call that reads the field sees the new
    // value.
    HeaderData &Header() { return header; }
};

// Writes a header for an 8x8x8 grid in four blocks and returns its path. The times line gives two
// time states, cycles 0 and 10, so time state 1 stands for cycle 10 in the status test below.
std::string WriteHeader(const zemtest::ScratchDir &dir, const std::string &pattern, int topdirmod,
                        const std::string &extra = "")
{
    std::string path = dir / "h.txt";
    zemtest::WriteTextFile(path, "nx 8\nny 8\nnz 8\ndx 1\ndy 1\ndz 1\ntopdirmod " +
                                     std::to_string(topdirmod) + "\nnumblocks 4\nfilenamepat " +
                                     pattern + "\norvex_times 2 0 10 0 1\n" + extra);
    return path;
}

using zemtest::BrickAt;

// Sample i is i * 0.5 - 3, so Ramp(8) runs from -3 to 0.5. The count has to match the brick it is
// encoded into: 24 samples for 4x3x2.
std::vector<float> Ramp(size_t n)
{
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(i) * 0.5f - 3.0f;
    return v;
}

// ---- Paths -------------------------------------------------------------------------

struct PathCase {
    const char *name;
    const char *pattern;
    int topdirmod, domain, cycle;
    const char *expected;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in a
// failure, not the raw bytes of the struct.
void PrintTo(const PathCase &c, std::ostream *os) { *os << c.name; }

class BlockPaths : public ::testing::TestWithParam<PathCase>
{
};

// The five values, in order, are domain % topdirmod, domain, the cycle cut towards zero to a
// multiple of 500, the cycle, and the domain again. Domain 37 with modulus 16 and cycle 1234 gives
// 5, 37, 1000, 1234, 37.
TEST_P(BlockPaths, FilledWithTheFiveValues)
{
    const PathCase &c = GetParam();
    zemtest::ScratchDir dir("zempaths");
    avtZEMFileFormat reader(WriteHeader(dir, c.pattern, c.topdirmod).c_str());
    // The starting text differs from every expected path, so a call that leaves the buffer alone
    // fails the comparison.
    char path[2000] = "unchanged";
    reader.GetFilenameForDomain(path, sizeof path, c.domain, c.cycle);
    EXPECT_STREQ(path, c.expected);
}

// A printf width counts the minus sign, which is why the negative rows look shorter by a digit:
// %04d of -37 is -037, and %06d of -700 is -00700.
const char *const kExamplePattern = "top%02d/blk%04d/c%d/c%06d/data%d";

// The remainder takes the sign of the domain, as in C++: -37 % 16 is -5, while 37 % -16 is 5. In
// the last row %% uses up no value, so %x and %X take the first two, 255 % 1000 and 255. The row
// names become test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Patterns, BlockPaths,
    ::testing::Values(
        PathCase{"example", kExamplePattern, 16, 37, 1234, "top05/blk0037/c1000/c001234/data37"},
        PathCase{"cycle_499", kExamplePattern, 16, 37, 499, "top05/blk0037/c0/c000499/data37"},
        PathCase{"cycle_500", kExamplePattern, 16, 37, 500, "top05/blk0037/c500/c000500/data37"},
        PathCase{"cycle_minus_700", kExamplePattern, 16, 37, -700,
                 "top05/blk0037/c-500/c-00700/data37"},
        PathCase{"negative_domain", kExamplePattern, 16, -37, 0,
                 "top-5/blk-037/c0/c000000/data-37"},
        PathCase{"negative_modulus", "%d/%d", -16, 37, 0, "5/37"},
        PathCase{"no_conversions_a", "fixed/name.zem", 16, 3, 1234, "fixed/name.zem"},
        PathCase{"no_conversions_b", "fixed/name.zem", 7, 0, -5, "fixed/name.zem"},
        PathCase{"percent_and_hex", "d%%%x_%X", 1000, 255, 0, "d%ff_FF"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(BlockPathsRefused, OverlongPathIsNotCutAndNothingIsOpened)
{
    zemtest::ScratchDir dir("zempaths");
    // Five zero-padded values of 240 digits behind a base of about 850 characters: a
    // path of more than 2000 characters whose first 1999 name a real, valid brick file
    // (so a cut path would be opened).
    std::string base = dir.path();
    // The padding is split into directories of at most 200 characters because common file systems
    // limit one name to 255 bytes. The slash comes on top of the padding, so the base ends at 850
    // or 851 characters.
    while (base.size() < 850)
        base += "/" + std::string(std::min<size_t>(200, 850 - base.size()), 'd');
    // Each field adds a slash and 240 digits, 1205 characters in all, which takes the path to
    // about 2056. The cut at 1999 then falls inside the last field and leaves a file name made
    // only of zeros.
    std::string pattern = base + "/%0240d/%0240d/%0240d/%0240d/%0240d";
    // What the reader must compute for domain 7, cycle 3 and topdirmod 1: 7 % 1 = 0, 7, 3 cut to a
    // multiple of 500 = 0, 3, 7.
    int values[5] = {0, 7, 0, 3, 7};
    std::string full = zemtest::FormatPattern(pattern, values);
    ASSERT_GT(full.size(), 1999u);
    std::string cut = full.substr(0, 1999);
    zemtest::WriteBrickFile(cut, Ramp(8), BrickAt(2, 2, 2, 0, 0, 0));
    ASSERT_TRUE(fs::is_regular_file(cut));

    zemtest::WriteTextFile(dir / "h.txt", "nx 8\nny 8\nnz 8\ndx 1\ndy 1\ndz 1\ntopdirmod 1\n"
                                          "numblocks 1\nfilenamepat " +
                                              pattern + "\n");
    avtZEMFileFormat reader((dir / "h.txt").c_str());

    char path[2000] = "unchanged";
    std::vector<std::string> lines =
        zemtest::Level1Lines([&] { reader.GetFilenameForDomain(path, sizeof path, 7, 3); });
    EXPECT_STREQ(path, "");
    // Exactly one line may be logged for the refusal. The assertion also ends the test before
    // lines[0] could index an empty vector.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("avtZEMFileFormat::GetFilenameForDomain: "), std::string::npos);
    EXPECT_NE(lines[0].find("dom=7"), std::string::npos);
    EXPECT_NE(lines[0].find("ts=3"), std::string::npos);

    // The odd starting values show what a failed call does to its outputs: the length must be
    // reset to 0, while the six dimensions must stay as the caller left them.
    size_t length = 77;
    EXPECT_EQ(reader.GetZEMBytesForDomainAtTime(7, 3, false, &length), nullptr);
    EXPECT_EQ(length, 0u);
    int dims[6] = {7, 7, 7, 7, 7, 7};
    EXPECT_FALSE(reader.ReadSingleBOFDimensions(7, 3, dims));
    for (int d : dims)
        EXPECT_EQ(d, 7);
}

TEST(BlockPathsRefused, SmallCallerBufferGetsNoCutPath)
{
    zemtest::ScratchDir dir("zempaths");
    avtZEMFileFormat reader(WriteHeader(dir, kExamplePattern, 16).c_str());
    char path[12] = "unchanged";
    reader.GetFilenameForDomain(path, sizeof path, 37, 1234);
    EXPECT_STREQ(path, "");
    // The path has 34 characters, so 35 bytes is the smallest buffer that also holds the
    // terminating null. This pins the limit from the accepting side.
    char fits[35];
    reader.GetFilenameForDomain(fits, sizeof fits, 37, 1234);
    EXPECT_STREQ(fits, "top05/blk0037/c1000/c001234/data37");
}

// ---- Strided sizes and the plain allocator -----------------------------------------

TEST(StridedSize, TruncatesAndKeepsAtLeastOne)
{
    zemtest::ScratchDir dir("zemstride");
    TestReader reader(WriteHeader(dir, "b%d", 1).c_str());
    struct Case {
        int stride[3], size[3], expected[3];
    } cases[] = {
        {{3, 1, 8}, {100, 64, 7}, {33, 64, 1}},
        {{4, 4, 4}, {2, 4, 9}, {1, 1, 2}},
        {{-2, 1, -1}, {10, 5, 3}, {1, 5, 1}},
        {{1, 1, 1}, {1, 32767, 5}, {1, 32767, 5}},
    };
    // The expected sizes are integer quotients raised to at least 1: 100 / 3 gives 33, 7 / 8 gives
    // 0 and so 1, and 10 / -2 gives -5 and so 1.
    for (const Case &c : cases) {
        for (int a = 0; a < 3; ++a)
            reader.Header().stride[a] = c.stride[a];
        int out[3] = {-9, -9, -9};
        reader.ComputeStridedSize(c.size, out);
        EXPECT_EQ(std::vector<int>(out, out + 3), std::vector<int>(c.expected, c.expected + 3))
            << "stride " << c.stride[0] << " " << c.stride[1] << " " << c.stride[2];
    }
}

TEST(PlainAlloc, RoundsUpToWordsAndRefusesWhatCannotBeRounded)
{
    // A request for zero bytes must still give a real pointer, so a caller can take null as
    // failure, and that pointer must be accepted by plain_free.
    void *empty = plain_alloc(nullptr, 0);
    EXPECT_NE(empty, nullptr);
    plain_free(nullptr, empty);

    // Five bytes requested: all eight bytes of the rounded block are usable (the
    // sanitizer build checks the bounds).
    unsigned char *five = static_cast<unsigned char *>(plain_alloc(nullptr, 5));
    for (int i = 0; i < 8; ++i)
        five[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(five[7], 7);
    plain_free(nullptr, five);

    plain_free(nullptr, nullptr);
    // Rounding 4294967293 up to a multiple of 4 gives 2^32, which does not fit in 32 unsigned
    // bits. Wrapped to 0, it would yield a tiny block for a huge request, so the call has to
    // throw.
    EXPECT_THROW(plain_alloc(nullptr, 4294967293u), std::bad_alloc);
    EXPECT_THROW(plain_alloc(nullptr, 4294967295u), std::bad_alloc);
}

// ---- Loads and dimensions ----------------------------------------------------------

class DomainFiles : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The scratch path becomes part of the printf pattern, so it must not contain a percent
        // sign. With topdirmod 1 the first field is 0 for every domain: domain 2 at cycle 10 gives
        // t0_b2_g0_c10_d2.zem.
        header = WriteHeader(dir, dir.path() + "/t%d_b%d_g%d_c%d_d%d.zem", 1);
        reader = std::make_unique<TestReader>(header.c_str());
    }
    // Asks the reader for the name, so the tests write their files exactly where it will look. The
    // second argument is a cycle number, not a time state index.
    std::string File(int domain, int cycle) const
    {
        char path[2000];
        reader->GetFilenameForDomain(path, sizeof path, domain, cycle);
        return path;
    }

    // Declared first, so it is destroyed last and outlives the reader that uses files in it.
    zemtest::ScratchDir dir{"zemdomfiles"};
    std::string header;
    std::unique_ptr<TestReader> reader;
};

TEST_F(DomainFiles, HeaderOnlyLoadOfShortSingleBrickFile)
{
    std::string path = File(2, 10);
    zemtest::WriteBrickFile(path, Ramp(1), BrickAt(1, 1, 1, 3, -4, 5));
    std::vector<unsigned char> file = zemtest::ReadFileBytes(path);
    // The case only means something if the file is shorter than the 500 bytes a header-only load
    // asks for.
    ASSERT_LT(file.size(), 500u);

    size_t length = 0;
    unsigned char *bytes = reader->GetZEMBytesForDomainAtTime(2, 10, true, &length);
    ASSERT_NE(bytes, nullptr);
    // The length reports the bytes really read, not the size of the buffer; the rest of the 500
    // bytes must be zero.
    EXPECT_EQ(length, file.size());
    EXPECT_TRUE(std::equal(file.begin(), file.end(), bytes));
    for (size_t i = file.size(); i < 500; ++i)
        ASSERT_EQ(bytes[i], 0) << "unread byte " << i;
    // The buffer belongs to the caller and is released with the array form of delete.
    delete[] bytes;

    int dims[6] = {0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(reader->ReadSingleBOFDimensions(2, 10, dims));
    // The sizes come first, then the origin. A negative origin is passed on unchanged here.
    EXPECT_EQ(std::vector<int>(dims, dims + 6), (std::vector<int>{1, 1, 1, 3, -4, 5}));
}

TEST_F(DomainFiles, WholeLoadReturnsTheFileAndLogsItsLength)
{
    std::string path = File(1, 0);
    zemtest::WriteBrickFile(path, Ramp(6 * 5 * 4), BrickAt(6, 5, 4, 0, 0, 0));
    std::vector<unsigned char> file = zemtest::ReadFileBytes(path);

    zemtest::LogCapture log(4);
    size_t length = 0;
    unsigned char *bytes = reader->GetZEMBytesForDomainAtTime(1, 0, false, &length);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(length, file.size());
    EXPECT_TRUE(std::equal(file.begin(), file.end(), bytes));
    delete[] bytes;
    const std::string P = "avtZEMFileFormat::GetZEMBytesForDomainAtTime: ";
    EXPECT_TRUE(
        log.HasLine(P + "Determined the file is " + std::to_string(file.size()) + " bytes long"));
    EXPECT_TRUE(log.HasLine(P + "Allocating " + std::to_string(file.size()) + " bytes."));
    EXPECT_TRUE(log.HasLine(
        "avtZEMFileFormat::GetFilenameForDomain: filename for dom=1, ts=0 is: " + path));

    // No file was written for domain 3. The length still holds the size from the load above, so
    // reading 0 afterwards proves that the failed call reset it.
    EXPECT_EQ(reader->GetZEMBytesForDomainAtTime(3, 0, false, &length), nullptr);
    EXPECT_EQ(length, 0u);
}

TEST_F(DomainFiles, DirectoryIsNotLoaded)
{
    // On POSIX systems a directory can be opened for reading, so a successful open alone does not
    // prove that there is a file to load. Both kinds of load must refuse it.
    fs::create_directories(File(0, 0));
    size_t length = 9;
    EXPECT_EQ(reader->GetZEMBytesForDomainAtTime(0, 0, false, &length), nullptr);
    EXPECT_EQ(reader->GetZEMBytesForDomainAtTime(0, 0, true, &length), nullptr);
    EXPECT_EQ(length, 0u);
}

TEST_F(DomainFiles, MultiBrickFileGivesBrickZero)
{
    std::vector<zemwriter::Bytes> regions;
    // The three bricks differ in both size and origin, so the six numbers returned identify which
    // brick they came from.
    regions.push_back(zemwriter::EncodeBrick(Ramp(24).data(), BrickAt(4, 3, 2, 8, 16, 24)));
    regions.push_back(zemwriter::EncodeBrick(Ramp(8).data(), BrickAt(2, 2, 2, 1, 1, 1)));
    regions.push_back(zemwriter::EncodeBrick(Ramp(27).data(), BrickAt(3, 3, 3, 0, 0, 0)));
    zemwriter::WriteFileAtomic(File(0, 10), zemwriter::MakeContainer(regions));

    int dims[6] = {0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(reader->ReadSingleBOFDimensions(0, 10, dims));
    EXPECT_EQ(std::vector<int>(dims, dims + 6), (std::vector<int>{4, 3, 2, 8, 16, 24}));
}

TEST_F(DomainFiles, HeaderLongerThanTheLoadedBytesIsRefused)
{
    // 20 bricks: 8 + 34 * 20 = 688 header bytes, more than the 500 loaded.
    std::vector<zemwriter::Bytes> regions;
    for (int i = 0; i < 20; ++i)
        regions.push_back(zemwriter::EncodeBrick(Ramp(1).data(), BrickAt(1, 1, 1, i, 0, 0)));
    // The container itself is intact and is refused only because its header does not fit. By the
    // same sum 14 bricks need 484 bytes and would fit, while 15 need 518.
    zemwriter::WriteFileAtomic(File(0, 0), zemwriter::MakeContainer(regions));

    int dims[6] = {7, 7, 7, 7, 7, 7};
    std::vector<std::string> lines =
        zemtest::Level1Lines([&] { EXPECT_FALSE(reader->ReadSingleBOFDimensions(0, 0, dims)); });
    for (int d : dims)
        EXPECT_EQ(d, 7);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(File(0, 0)), std::string::npos);
}

TEST_F(DomainFiles, MissingFileFailsAndLeavesDims)
{
    int dims[6] = {7, 7, 7, 7, 7, 7};
    zemtest::LogCapture log(4);
    EXPECT_FALSE(reader->ReadSingleBOFDimensions(3, 10, dims));
    for (int d : dims)
        EXPECT_EQ(d, 7);
    const std::string P = "avtZEMFileFormat::ReadSingleBOFDimensions: ";
    EXPECT_TRUE(log.HasLine(P + "Failed to get zem bytes!"));

    // The call is repeated because the two captures look at different things: the detailed log
    // above, and here the single line that a user sees at level 1.
    std::vector<std::string> lines =
        zemtest::Level1Lines([&] { reader->ReadSingleBOFDimensions(3, 10, dims); });
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 matches only at the start of the line, so this is a prefix test. The
    // reason after the colon is left open.
    EXPECT_EQ(lines[0].rfind(P + "cannot read " + File(3, 10) + ": ", 0), 0u) << lines[0];
}

TEST_F(DomainFiles, CorruptFileNamesPathAndCodecMessage)
{
    std::string path = File(1, 10);
    // At 103 bytes the file is long enough to be judged by its first bytes, so the codec reports
    // the magic number and not a short image.
    zemtest::WriteTextFile(path, std::string("zeX") + std::string(100, '\x01'));
    int dims[6] = {7, 7, 7, 7, 7, 7};

    zemtest::LogCapture log(4);
    EXPECT_FALSE(reader->ReadSingleBOFDimensions(1, 10, dims));
    EXPECT_TRUE(
        log.HasLine("avtZEMFileFormat::ReadSingleBOFDimensions: zem_getzeminfo returned 0!"));

    std::vector<std::string> lines =
        zemtest::Level1Lines([&] { reader->ReadSingleBOFDimensions(1, 10, dims); });
    for (int d : dims)
        EXPECT_EQ(d, 7);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "avtZEMFileFormat::ReadSingleBOFDimensions: cannot read " + path +
                            ": the container header cannot be parsed (bad magic number)");
}

TEST_F(DomainFiles, SuccessLogsTheDatasetPathAndTheDump)
{
    zemtest::WriteBrickFile(File(0, 0), Ramp(8), BrickAt(2, 2, 2, 2, 4, 6));
    int dims[6];
    zemtest::LogCapture log(4);
    ASSERT_TRUE(reader->ReadSingleBOFDimensions(0, 0, dims));
    std::string text = log.Text();
    // The path here is that of the header text file, not of the block file, and it runs into "ZEM
    // info" with no separator.
    std::string start =
        "avtZEMFileFormat::ReadSingleBOFDimensions: " + header + "ZEM info = \n" + "zeminfo = {\n";
    EXPECT_NE(text.find(start), std::string::npos) << text;
}

TEST_F(DomainFiles, DomainFileStatus)
{
    zemtest::WriteBrickFile(File(0, 10), Ramp(24), BrickAt(4, 3, 2, 4, 0, 2));
    zemtest::WriteTextFile(File(2, 10), "not a brick");

    avtDomainFileStatus ok;
    // The arguments are time state, then domain, the reverse of File(domain, cycle). The call
    // returns true even for a missing file or a time state out of range; the verdict is in the
    // fields.
    ASSERT_TRUE(reader->GetDomainFileStatus(1, 0, ok));
    EXPECT_EQ(ok.path, File(0, 10));
    EXPECT_TRUE(ok.readable);
    EXPECT_TRUE(ok.parsed);
    EXPECT_EQ(std::vector<int>(ok.dims, ok.dims + 6), (std::vector<int>{4, 3, 2, 4, 0, 2}));
    EXPECT_EQ(ok.reason, "");

    avtDomainFileStatus missing;
    ASSERT_TRUE(reader->GetDomainFileStatus(1, 1, missing));
    EXPECT_EQ(missing.path, File(1, 10));
    EXPECT_FALSE(missing.readable);
    EXPECT_FALSE(missing.parsed);
    EXPECT_NE(missing.reason, "");
    EXPECT_EQ(missing.code, 0);  // not the codec's to say

    avtDomainFileStatus bad;
    ASSERT_TRUE(reader->GetDomainFileStatus(1, 2, bad));
    // Readable and parsed are separate: this file opens, but its text is no container, so only
    // here does the codec supply a code.
    EXPECT_TRUE(bad.readable);
    EXPECT_FALSE(bad.parsed);
    EXPECT_EQ(bad.code, ZEM_BAD_MAGIC) << bad.reason;
    EXPECT_NE(bad.reason.find(zem_result_text(ZEM_BAD_MAGIC)), std::string::npos) << bad.reason;

    // The header has time states 0 and 1, so 2 is the first one past the end.
    avtDomainFileStatus outside;
    ASSERT_TRUE(reader->GetDomainFileStatus(2, 0, outside));
    EXPECT_FALSE(outside.readable);
    EXPECT_NE(outside.reason.find("time state 2"), std::string::npos) << outside.reason;
}

}  // namespace
