// Bad headers, one row each: the reader's constructor raises InvalidFilesException
// naming the header and the reason, and `zem info` exits with status 1 and says the same
// on stderr.
#include "hostile_support.h"

#include <avtZEMFileFormat.h>
#include <OrvexException.h>

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

namespace
{

using namespace hostile;

// A complete, valid header; @D@ stands for the row's directory.
const std::string kBase = "nx 8\nny 8\nnz 8\ndx 1\ndy 1\ndz 1\ntopdirmod 1\nnumblocks 1\n"
                          "filenamepat @D@/block%d.zem\norvex_times 1 0 1 0.0 1.0\n";

// Looks for line and its newline as a plain substring, not tied to the start of a line, so callers
// pass the whole line. A text that is not found throws, because the row would otherwise go on to
// test an unaltered header.
std::string Without(const std::string &text, const std::string &line)
{
    std::string out = text;
    size_t at = out.find(line + "\n");
    if (at == std::string::npos)
        throw std::logic_error("no line " + line);
    // The extra 1 takes the newline as well, so no blank line stays behind and the lines after it
    // move up by one.
    out.erase(at, line.size() + 1);
    return out;
}

std::string Replace(const std::string &text, const std::string &line, const std::string &with)
{
    return Without(text, line) + with + "\n";
}

// Leaves @D@ in place for Write to fill in. The line given to Replace must match kBase's
// filenamepat line exactly, or Without throws, so the two have to be changed together.
std::string Pattern(const std::string &pat)
{
    return Replace(kBase, "filenamepat @D@/block%d.zem", "filenamepat @D@/" + pat);
}

struct HeaderRow {
    const char *name;
    std::string text;    // header file content; "@DIRECTORY@": the header path is a directory
    std::string reason;  // expected in the exception's message and zem's stderr
};

// GoogleTest prints a parameter through this operator, so a failing row shows its short name
// instead of its content, which may be a megabyte long or hold NUL bytes.
std::ostream &operator<<(std::ostream &os, const HeaderRow &r) { return os << r.name; }

// These three are compared with a row's whole text and are not written out as header content.
// Write sets up the matching path for each instead.
const std::string kMissing = "@MISSING@";
const std::string kDirectory = "@DIRECTORY@";
const std::string kFifo = "@FIFO@";  // opening it must not wait for a writer

std::vector<HeaderRow> Rows()
{
    // Limit rows stand just past the limit: 2147483648 is 2^31, one more than a 32-bit int holds,
    // and "q " with 998 digits makes 1000 characters against 999. Strings with a NUL byte are
    // built with an explicit length, since a plain literal would end at the first NUL; "# note",
    // the NUL and the newline make 8. The literal for nx 8 is split in two because \0 followed
    // directly by the digit 0 would be read as one octal escape.
    return {
        {"missing_file", kMissing, "cannot open the header file"},
        {"header_is_a_directory", kDirectory, "read error at line 1"},
        {"header_is_a_fifo", kFifo, "cannot open the header file"},
        {"empty", "", "nx is missing or 0"},
        {"binary_garbage", std::string("\x7f\x45\x4c\x46\0\0\xff\xfe\n\n\0nx", 14),
         "line 1 holds a NUL byte"},
        {"no_nz", Without(kBase, "nz 8"), "nz is missing or 0"},
        {"nx_zero", Replace(kBase, "nx 8", "nx 0"), "nx is missing or 0"},
        {"ny_text", Replace(kBase, "ny 8", "ny eight"), "ny is missing or 0"},
        {"dx_below_one", Replace(kBase, "dx 1", "dx 0.5"), "dx is missing or 0"},
        {"dy_missing", Without(kBase, "dy 1"), "dy is missing or 0"},
        {"dz_missing", Without(kBase, "dz 1"), "dz is missing or 0"},
        {"keyword_in_capitals", Replace(kBase, "nx 8", "NX 8"), "nx is missing or 0"},
        {"keyword_after_blanks", Replace(kBase, "ny 8", "  ny 8"), "ny is missing or 0"},
        {"keyword_commented", Replace(kBase, "nz 8", "#nz 8"), "nz is missing or 0"},
        {"no_filenamepat", Without(kBase, "filenamepat @D@/block%d.zem"),
         "there is no filenamepat line"},
        {"numblocks_zero", Replace(kBase, "numblocks 1", "numblocks 0"),
         "numblocks is missing or 0"},
        {"numblocks_missing", Without(kBase, "numblocks 1"), "numblocks is missing or 0"},
        {"numblocks_negative", Replace(kBase, "numblocks 1", "numblocks -3"),
         "numblocks is -3; it must be 1 or more"},
        // A number beyond the int range is refused naming it, never clamped.
        {"numblocks_most_negative", Replace(kBase, "numblocks 1", "numblocks -99999999999"),
         "the number -99999999999 is out of range"},
        {"nx_beyond_64_bits", Replace(kBase, "nx 8", "nx 99999999999999999999"),
         "the number 99999999999999999999 is out of range"},
        {"stride_beyond_int", kBase + "orvex_stride 1 2147483648 1\n",
         "line 11: the number 2147483648 is out of range"},
        {"topdirmod_missing", Without(kBase, "topdirmod 1"), "topdirmod is missing or 0"},
        {"times_four_values", Replace(kBase, "orvex_times 1 0 1 0.0 1.0", "orvex_times 3 0 10 0.0"),
         "orvex_times needs five values"},
        {"times_text", Replace(kBase, "orvex_times 1 0 1 0.0 1.0", "orvex_times a b c d e"),
         "orvex_times needs five values"},
        {"times_count_huge",
         Replace(kBase, "orvex_times 1 0 1 0.0 1.0", "orvex_times 2000000000 0 1 0.0 1.0"),
         "orvex_times asks for 2000000000 time states; at most 10000000 are supported"},
        {"stride_two_values", kBase + "orvex_stride 2 2\n", "orvex_stride needs three values"},
        {"stride_zero", kBase + "orvex_stride 1 0 1\n",
         "the stride along y is 0; it must be 1 or more"},
        {"stride_negative", kBase + "orvex_stride 1 1 -2\n",
         "the stride along z is -2; it must be 1 or more"},
        {"line_of_1000_characters", kBase + "q " + std::string(998, '7') + "\n",
         "line 11 is longer than 999 characters"},
        {"line_of_a_megabyte", kBase + std::string(1 << 20, 'x'),
         "line 11 is longer than 999 characters"},
        // A NUL byte would cut the value short where it stands: refused wherever it is.
        {"nul_in_a_pattern",
         Replace(kBase, "filenamepat @D@/block%d.zem",
                 std::string("filenamepat @D@/block%d.zem\0.old", 32)),
         "line 10 holds a NUL byte"},
        {"nul_in_a_comment", kBase + std::string("# note\0\n", 8), "line 11 holds a NUL byte"},
        {"nul_after_a_number",
         Replace(kBase, "nx 8",
                 std::string("nx 8\0"
                             "0",
                             6)),
         "line 10 holds a NUL byte"},
        {"varname_of_100_characters", kBase + "varname 0 " + std::string(100, 'v') + "\n",
         "the variable name is longer than 99 characters"},
        {"pattern_string", Pattern("b%s"), "conversion %s is not an integer conversion"},
        {"pattern_count", Pattern("b%d%n"), "conversion %n is not an integer conversion"},
        {"pattern_pointer", Pattern("b%p"), "conversion %p is not an integer conversion"},
        {"pattern_float", Pattern("b%f"), "conversion %f is not an integer conversion"},
        {"pattern_char", Pattern("b%c"), "conversion %c is not an integer conversion"},
        {"pattern_star_width", Pattern("b%*d"), "conversion %* takes its width from an argument"},
        {"pattern_star_precision", Pattern("b%.*d"),
         "conversion %.* takes its precision from an argument"},
        {"pattern_positional", Pattern("b%1$d"), "conversion %1$ is not an integer conversion"},
        {"pattern_long", Pattern("b%ld"), "conversion %l has a length modifier"},
        {"pattern_long_long", Pattern("b%lld"), "conversion %l has a length modifier"},
        {"pattern_char_size", Pattern("b%hhd"), "conversion %h has a length modifier"},
        {"pattern_size_t", Pattern("b%zu"), "conversion %z has a length modifier"},
        {"pattern_six_conversions", Pattern("%d/%d/%d/%d/%d/%d"), "more than five conversions"},
        {"pattern_lone_percent", Pattern("block%"), "the pattern ends with a lone %"},
        {"pattern_ends_in_conversion", Pattern("block%05"),
         "the pattern ends inside the conversion %05"},
    };
}

// GoogleTest builds a new fixture object for each row, so each row has a scratch directory object
// of its own.
class BadHeader : public ::testing::TestWithParam<HeaderRow>
{
  protected:
    zemtest::ScratchDir dir{"hostile_header"};

    // Returns the path that the test hands to both the reader and zem, and that both messages must
    // contain. For a missing file it returns a name that is not created here.
    std::string Write(const HeaderRow &row)
    {
        std::string path = dir / "header.txt";
        if (row.text == kMissing)
            return dir / "no_such_header.txt";
        if (row.text == kFifo) {
            mkfifo(path.c_str(), 0600);
            return path;
        }
        if (row.text == kDirectory) {
            mkdir(path.c_str(), 0755);
            return path;
        }
        std::string text = row.text;
        // Each pass replaces the first marker left and searches again from the start, ending when
        // none remains. The directory's own path must therefore not contain @D@, or the loop would
        // not end.
        for (size_t at; (at = text.find("@D@")) != std::string::npos;)
            text.replace(at, 3, dir.path());
        zemtest::WriteTextFile(path, text);
        return path;
    }
};

TEST_P(BadHeader, IsRefusedWithItsReason)
{
    const HeaderRow &row = GetParam();
    const std::string path = Write(row);

    // Declared outside the try so that the checks below also run when the header is accepted; the
    // message is then empty and they fail too. An exception of an unrelated type leaves the test
    // body and GoogleTest reports it as a failure.
    std::string message;
    try {
        avtZEMFileFormat reader(path.c_str());
        ADD_FAILURE() << "the header was accepted";
    } catch (const InvalidFilesException &e) {
        message = e.Message();
        // The catch would also take a class derived from InvalidFilesException, so the reported
        // type name is compared as well.
        EXPECT_EQ(e.GetExceptionType(), "InvalidFilesException");
    }
    EXPECT_NE(message.find(path), std::string::npos) << message;
    EXPECT_NE(message.find(row.reason), std::string::npos) << message;

    // The same file goes through the command in a child process, which checks that the reader's
    // reason reaches the user unchanged on stderr.
    ZemRun r = RunWith(ZemExe(), {"info", path});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(row.reason), std::string::npos) << r.err;
}

// The row's name becomes the last part of the test's name, as in
// Rows/BadHeader.IsRefusedWithItsReason/nx_zero. Names must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, BadHeader, ::testing::ValuesIn(Rows()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
