// Header file rules: what each line sets, which headers are refused and why, and the
// level-4 dump of a header that was read.
#include "header_test_util.h"

#include <avtZEMFileFormat.h>

#include <DebugStream.h>
#include <OrvexException.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using headertest::Log;
using headertest::Scratch;
using Header = avtZEMFileFormat::HeaderData;

namespace
{

// Every required line, with a pattern of five conversions.
const std::string kRequired = "nx 8\nny 4\nnz 2\ndx 1\ndy 1\ndz 1\ntopdirmod 2\nnumblocks 4\n"
                              "filenamepat t%d/b%04d/g%d/c%06d/d%d.zem\n";

// kRequired without the line that starts with key.
std::string Without(const std::string &key)
{
    std::string out;
    size_t pos = 0;
    while (pos < kRequired.size()) {
        // kRequired must end with a line feed. Without one, find would return npos on the last
        // line, npos + 1 would wrap to 0, and the loop would start over without end.
        size_t end = kRequired.find('\n', pos);
        std::string line = kRequired.substr(pos, end - pos);
        // The key is matched as a prefix, so it has to be long enough to pick out one line: "nz"
        // drops "nz 2", but "n" would drop nx, ny, nz and numblocks together.
        if (line.compare(0, key.size(), key) != 0)
            out += line + "\n";
        pos = end + 1;
    }
    return out;
}

// Line 'n' of a header is often named in reasons; counts the lines of text.
int LineCount(const std::string &text)
{
    // Counting line feeds gives the number of the last line just when the text ends with a line
    // feed, as the text passed in here does.
    int n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

struct AcceptCase {
    // Becomes the suffix of the test's name, so it must be unique in its table and made of
    // letters, digits or underscores, as GoogleTest requires.
    const char *name;
    std::string text;
    // Runs after Read has returned 1, so it may use the header's strings without testing them for
    // null first.
    std::function<void(const Header &)> check;
};

// GoogleTest finds this overload through the namespace of its argument, so it must stay beside the
// struct. Without it a failing case would be printed as raw bytes instead of by its name.
void PrintTo(const AcceptCase &c, std::ostream *os) { *os << c.name; }

class HeaderAccepted : public ::testing::TestWithParam<AcceptCase>
{
};

TEST_P(HeaderAccepted, ReadsAsStated)
{
    Scratch dir;
    std::string path = dir.Write("h.txt", GetParam().text);
    Header h;
    // ASSERT is needed here: after a failed read the strings can still be null, and the case's
    // check would go on to use them.
    ASSERT_EQ(h.Read(path.c_str()), 1);
    GetParam().check(h);
}

std::string Long(char c, size_t n) { return std::string(n, c); }

// Most cases append a line to kRequired and rely on a later line replacing the value of an earlier
// one. kRequired is initialised first because it is defined higher up in the same file, so the
// order of the two must be kept. The length cases sit exactly on the limit of 999, line end
// excluded: "filenamepat " takes 12 characters and leaves 987 for the pattern, and '#' plus 998
// letters makes 999 even when CR LF follows.
const AcceptCase kAccepted[] = {
    {"Defaults", kRequired,
     [](const Header &h) {
         EXPECT_EQ(h.nx, 8);
         EXPECT_EQ(h.ny, 4);
         EXPECT_EQ(h.nz, 2);
         EXPECT_EQ(h.dx, 1);
         EXPECT_EQ(h.topdirmin, 0);
         EXPECT_EQ(h.topdirmod, 2);
         EXPECT_EQ(h.numblocks, 4);
         EXPECT_EQ(h.q, 0.0);
         EXPECT_STREQ(h.filenamepat, "t%d/b%04d/g%d/c%06d/d%d.zem");
         EXPECT_STREQ(h.varname, "var");
         EXPECT_FALSE(h.delogify);
         EXPECT_EQ(h.stride[0], 1);
         EXPECT_EQ(h.stride[1], 1);
         EXPECT_EQ(h.stride[2], 1);
         // -1 stands for a header with neither kind of time line. orvex_timefile sets 0 and
         // orvex_times sets 1.
         EXPECT_EQ(h.timeMethod, -1);
         EXPECT_EQ(h.m1_file, nullptr);
         EXPECT_EQ(h.m2_nStates, 0);
         EXPECT_EQ(h.m2_deltaTime, 0.0);
     }},
    {"RealSpacingTruncates", kRequired + "dx 2.5\n", [](const Header &h) { EXPECT_EQ(h.dx, 2); }},
    {"NumblocksWithoutBlank", kRequired + "numblocks12\n",
     [](const Header &h) { EXPECT_EQ(h.numblocks, 12); }},
    {"NumblocksWithTab", kRequired + "numblocks\t12\n",
     [](const Header &h) { EXPECT_EQ(h.numblocks, 12); }},
    {"DelogifyNeedsItsBlank", kRequired + "delogify\n",
     [](const Header &h) { EXPECT_FALSE(h.delogify); }},
    {"DelogifyWhateverFollows", kRequired + "delogify no\n",
     [](const Header &h) { EXPECT_TRUE(h.delogify); }},
    {"VarnameAfterInteger", kRequired + "varname 0 pressure\n",
     [](const Header &h) { EXPECT_STREQ(h.varname, "pressure"); }},
    {"VarnameWithoutInteger", kRequired + "varname pressure\n",
     [](const Header &h) { EXPECT_STREQ(h.varname, "var"); }},
    {"VarnameFirstWord", kRequired + "varname 3 a b\n",
     [](const Header &h) { EXPECT_STREQ(h.varname, "a"); }},
    {"VarnameIntegerOnly", kRequired + "varname 3\n",
     [](const Header &h) { EXPECT_STREQ(h.varname, "var"); }},
    {"VarnameOf99Characters", kRequired + "varname 1 " + Long('v', 99) + "\n",
     [](const Header &h) { EXPECT_EQ(std::string(h.varname), Long('v', 99)); }},
    {"IgnoredLines", kRequired + "  nx 99\nNX 99\n#nx 99\n\nunknown 5\n",
     [](const Header &h) { EXPECT_EQ(h.nx, 8); }},
    {"PatternKeepsExtraBlank", kRequired + "filenamepat  p%d\n",
     [](const Header &h) { EXPECT_STREQ(h.filenamepat, " p%d"); }},
    {"SecondPatternWins", kRequired + "filenamepat a%d\nfilenamepat b%d\n",
     [](const Header &h) { EXPECT_STREQ(h.filenamepat, "b%d"); }},
    {"TimefileThenTimes", kRequired + "orvex_timefile tf.txt\norvex_times 5 0 100 0.0 0.25\n",
     [](const Header &h) {
         // The later of the two time lines decides the method, yet the values of the earlier one
         // are kept, so both m1_file and the m2 fields are filled here.
         EXPECT_EQ(h.timeMethod, 1);
         EXPECT_STREQ(h.m1_file, "tf.txt");
         EXPECT_EQ(h.m2_nStates, 5);
         EXPECT_EQ(h.m2_startCycle, 0);
         EXPECT_EQ(h.m2_deltaCycle, 100);
         EXPECT_EQ(h.m2_startTime, 0.0);
         EXPECT_EQ(h.m2_deltaTime, 0.25);
     }},
    {"TimesThenTimefile", kRequired + "orvex_times 5 0 100 0.0 0.25\norvex_timefile  tf.txt \n",
     [](const Header &h) {
         EXPECT_EQ(h.timeMethod, 0);
         // Just one blank separates the key from the file name. The second blank and the trailing
         // one belong to the name, as they do for filenamepat.
         EXPECT_STREQ(h.m1_file, " tf.txt ");
         EXPECT_EQ(h.m2_nStates, 5);
     }},
    {"StrideWithExtraText", kRequired + "orvex_stride 2 3 4 extra\n",
     [](const Header &h) {
         // Reading stops after the third number, and the text behind it is no error.
         EXPECT_EQ(h.stride[0], 2);
         EXPECT_EQ(h.stride[1], 3);
         EXPECT_EQ(h.stride[2], 4);
     }},
    {"LastLineWithoutLineFeed", kRequired + "q 0.5\nnumblocks 7",
     [](const Header &h) {
         // The end of the file closes a line as well as a line feed does, so the last value must
         // not be lost.
         EXPECT_EQ(h.numblocks, 7);
         EXPECT_EQ(h.q, 0.5);
     }},
    {"FirstNumberOnly", kRequired + "nx 10 20\n", [](const Header &h) { EXPECT_EQ(h.nx, 10); }},
    {"LaterLineOverrides", kRequired + "topdirmin 3\nny 9\nny 11\n",
     [](const Header &h) {
         EXPECT_EQ(h.ny, 11);
         EXPECT_EQ(h.topdirmin, 3);
     }},
    {"NegativeTopdirmod", kRequired + "topdirmod -3\n",
     [](const Header &h) { EXPECT_EQ(h.topdirmod, -3); }},
    {"CrLfLines",
     "nx 8\r\nny 4\r\nnz 2\r\ndx 1\r\ndy 1\r\ndz 1\r\ntopdirmod 2\r\nnumblocks 4\r\n"
     "filenamepat p%d.zem\r\nvarname 0 rho\r\norvex_timefile times.txt\r\ndelogify \r\n",
     [](const Header &h) {
         // The pattern and the time file name take the rest of their line, so a carriage return
         // left in place would end up inside them. It is dropped just at the end of a line: the
         // case CrInsideLineIsKept expects one in the middle to survive.
         EXPECT_STREQ(h.filenamepat, "p%d.zem");
         EXPECT_STREQ(h.m1_file, "times.txt");
         EXPECT_STREQ(h.varname, "rho");
         EXPECT_EQ(h.numblocks, 4);
         // The line is "delogify " plus CR LF. Removing the carriage return must leave the blank,
         // because the key does not count without it.
         EXPECT_TRUE(h.delogify);
     }},
    {"CrInsideLineIsKept", kRequired + "filenamepat a\rb%d\n",
     [](const Header &h) { EXPECT_STREQ(h.filenamepat, "a\rb%d"); }},
    {"LineOf999Characters", kRequired + "filenamepat " + Long('p', 999 - 12) + "\n",
     [](const Header &h) { EXPECT_EQ(std::string(h.filenamepat), Long('p', 987)); }},
    {"LineOf999CharactersWithCrLf", kRequired + "#" + Long('c', 998) + "\r\n",
     [](const Header &h) { EXPECT_EQ(h.nx, 8); }},
    {"PatternOfFiveConversions",
     Without("filenamepat") + "filenamepat %02d/%04d/c%d/c%06d/data%d\n",
     [](const Header &h) { EXPECT_STREQ(h.filenamepat, "%02d/%04d/c%d/c%06d/data%d"); }},
    {"PatternPercentLiteral", Without("filenamepat") + "filenamepat 100%%/b%d\n",
     [](const Header &h) { EXPECT_STREQ(h.filenamepat, "100%%/b%d"); }},
    {"PatternFlagsWidth", Without("filenamepat") + "filenamepat b%-5x.%+.3i%#o\n",
     [](const Header &h) { EXPECT_STREQ(h.filenamepat, "b%-5x.%+.3i%#o"); }},
};

INSTANTIATE_TEST_SUITE_P(Lines, HeaderAccepted, ::testing::ValuesIn(kAccepted),
                         [](const ::testing::TestParamInfo<AcceptCase> &info) {
                             // Names the test after its case, so a failure reads as
                             // HeaderAccepted.ReadsAsStated/Defaults instead of ending in an
                             // index.
                             return std::string(info.param.name);
                         });

struct RefuseCase {
    const char *name;
    std::string text;
    std::string reason;  // exactly as it appears after "<path>: "
};

void PrintTo(const RefuseCase &c, std::ostream *os) { *os << c.name; }

class HeaderRefused : public ::testing::TestWithParam<RefuseCase>
{
};

// Each refusal raises InvalidFilesException naming the header and the reason, writes
// the reason to the level-1 log, logs the exception, and writes no dump.
TEST_P(HeaderRefused, RaisesWithReason)
{
    Scratch dir;
    std::string path = dir.Write("h.txt", GetParam().text);
    // Reasons in the table leave out the path, because the scratch directory is not known until
    // the test runs.
    std::string expected = path + ": " + GetParam().reason;

    // The capture has to exist before Read is called, or the refusal would be logged unseen.
    Log level1(1);
    Header h;
    try {
        h.Read(path.c_str());
        // FAIL returns from the test, so a header that is wrongly accepted stops here. An
        // exception of another type is not caught below, and GoogleTest reports it as a failure.
        FAIL() << "accepted";
    } catch (const InvalidFilesException &e) {
        EXPECT_EQ(e.Message(), expected);
        EXPECT_EQ(e.GetExceptionType(), "InvalidFilesException");
        EXPECT_EQ(e.GetFilename(), "src/databases/ZEM/avtZEMFileFormat");
        EXPECT_TRUE(level1.Has("avtZEMFileFormat::HeaderData::Read: " + expected)) << level1.Text();
        // The source line comes from the exception itself, so the test ties the log entry to this
        // exception without fixing a line number that would change with each edit of the reader.
        EXPECT_TRUE(level1.Has("(InvalidFilesException) src/databases/ZEM/avtZEMFileFormat, line " +
                               std::to_string(e.GetLine()) + ": " + expected))
            << level1.Text();
    }
    EXPECT_EQ(level1.CountContaining("\tnx = "), 0);
}

std::string Pattern(const std::string &pat)
{
    return Without("filenamepat") + "filenamepat " + pat + "\n";
}

std::string PatternReason(const std::string &pat, const std::string &why)
{
    // Repeats the pattern in full before the reason. The reason itself may quote a shorter piece:
    // for "a%ld" it names %l.
    return "filenamepat \"" + pat + "\" is refused: " + why;
}

// '#' plus 999 letters makes 1000 characters, one over the limit. The line is a comment, which
// shows that the length is checked for ignored lines as well.
const std::string kLongLineHeader = kRequired + "#" + Long('c', 999) + "\n";
const std::string kLongCrLfHeader = kRequired + "#" + Long('c', 999) + "\r\n";
// The line has 5001 characters and no line feed, so the limit must also hold where the file ends
// inside the line.
const std::string kLongTail = kRequired + "#" + Long('c', 5000);

const RefuseCase kRefused[] = {
    {"EmptyFile", "", "nx is missing or 0"},
    {"NoNz", Without("nz"), "nz is missing or 0"},
    {"NoDy", Without("dy"), "dy is missing or 0"},
    {"RealSpacingBelowOne", kRequired + "dx 0.5\n", "dx is missing or 0"},
    {"NoPattern", Without("filenamepat"), "there is no filenamepat line"},
    {"NoNumblocks", Without("numblocks"), "numblocks is missing or 0"},
    {"TimesWithFourValues", kRequired + "orvex_times 3 0 10 0.0\n",
     "line 10: orvex_times needs five values"},
    {"StrideWithTwoValues", kRequired + "orvex_stride 2 2\n",
     "line 10: orvex_stride needs three values"},
    {"LineOf1000Characters", kLongLineHeader, "line 10 is longer than 999 characters"},
    {"LineOf1000CharactersCrLf", kLongCrLfHeader, "line 10 is longer than 999 characters"},
    {"LongLastLine", kLongTail, "line 10 is longer than 999 characters"},
    {"VarnameOf100Characters", kRequired + "varname 0 " + Long('v', 100) + "\n",
     "line 10: the variable name is longer than 99 characters"},
    {"ZeroStride", kRequired + "orvex_stride 1 0 1\n",
     "the stride along y is 0; it must be 1 or more"},
    {"NegativeStride", kRequired + "orvex_stride 1 1 -2\n",
     "the stride along z is -2; it must be 1 or more"},
    {"ZeroTopdirmod", kRequired + "topdirmod 0\n", "topdirmod is missing or 0"},
    {"NoTopdirmod", Without("topdirmod"), "topdirmod is missing or 0"},
    {"PatternString", Pattern("a%s"),
     PatternReason("a%s", "conversion %s is not an integer conversion")},
    {"PatternStore", Pattern("a%n"),
     PatternReason("a%n", "conversion %n is not an integer conversion")},
    {"PatternStarWidth", Pattern("a%*d"),
     PatternReason("a%*d", "conversion %* takes its width from an argument")},
    {"PatternStarPrecision", Pattern("a%.*d"),
     PatternReason("a%.*d", "conversion %.* takes its precision from an argument")},
    {"PatternLong", Pattern("a%ld"), PatternReason("a%ld", "conversion %l has a length modifier")},
    {"PatternShort", Pattern("a%hd"), PatternReason("a%hd", "conversion %h has a length modifier")},
    {"PatternSize", Pattern("a%zu"), PatternReason("a%zu", "conversion %z has a length modifier")},
    {"PatternFloat", Pattern("a%5.2f"),
     PatternReason("a%5.2f", "conversion %5.2f is not an integer conversion")},
    {"PatternPointer", Pattern("a%p"),
     PatternReason("a%p", "conversion %p is not an integer conversion")},
    {"PatternChar", Pattern("a%c"),
     PatternReason("a%c", "conversion %c is not an integer conversion")},
    {"PatternPositional", Pattern("a%1$d"),
     PatternReason("a%1$d", "conversion %1$ is not an integer conversion")},
    {"PatternSixConversions", Pattern("%d%d%d%d%d%d"),
     PatternReason("%d%d%d%d%d%d", "more than five conversions")},
    {"PatternTrailingPercent", Pattern("b%d%"),
     PatternReason("b%d%", "the pattern ends with a lone %")},
    {"PatternEndsInConversion", Pattern("b%05"),
     PatternReason("b%05", "the pattern ends inside the conversion %05")},
    // The required values are checked first, then the pattern, then topdirmod and stride.
    {"OrderNzBeforePattern", Without("nz") + "filenamepat %s\n", "nz is missing or 0"},
    {"OrderNumblocksBeforePattern", Without("numblocks") + "filenamepat %s\n",
     "numblocks is missing or 0"},
    {"OrderPatternBeforeTopdirmod", Pattern("%s") + "topdirmod 0\n",
     PatternReason("%s", "conversion %s is not an integer conversion")},
    {"OrderTopdirmodBeforeStride", kRequired + "topdirmod 0\norvex_stride 0 0 0\n",
     "topdirmod is missing or 0"},
    {"OrderXBeforeZ", kRequired + "orvex_stride 0 1 0\n",
     "the stride along x is 0; it must be 1 or more"},
    // Line errors stop reading at once, before any later line.
    {"OrderLineErrorFirst", "orvex_stride 1\n" + Without("nx"),
     "line 1: orvex_stride needs three values"},
};

INSTANTIATE_TEST_SUITE_P(Lines, HeaderRefused, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<RefuseCase> &info) {
                             return std::string(info.param.name);
                         });

TEST(HeaderRead, LineNumbersCountEveryLine)
{
    // Comments and blank lines count; the reason names the offending line.
    std::string text = "# c\n\n" + kRequired + "orvex_times 1\n";
    Scratch dir;
    std::string path = dir.Write("h.txt", text);
    Header h;
    try {
        h.Read(path.c_str());
        FAIL() << "accepted";
    } catch (const InvalidFilesException &e) {
        // The comment, the blank line, the nine required lines and the faulty one make 12.
        // Counting them in code keeps the test right when kRequired grows.
        EXPECT_EQ(e.Message(), path + ": line " + std::to_string(LineCount(text)) +
                                   ": orvex_times needs five values");
    }
}

TEST(HeaderRead, MissingFileReturnsMinusOneWithoutRaising)
{
    Scratch dir;
    std::string path = dir.Path("absent.txt");
    Log log(4);
    Header h;
    // A file that cannot be opened is not a refusal: Read reports it by its return value and
    // leaves it to the caller to raise. The other failures tested here throw.
    EXPECT_EQ(h.Read(path.c_str()), -1);
    // Comparing the whole log fixes the order of the two lines and shows that nothing else was
    // written.
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"reading " + path, "could not read " + path}));
    EXPECT_EQ(h.filenamepat, nullptr);
}

TEST(HeaderRead, ReadErrorRefuses)
{
    // On Linux a directory opens for reading, and then every read fails.
    Scratch dir;
    std::string path = dir.Path("sub");
    // The directory is made inside the scratch directory. Opening it succeeds, so Read gets past
    // the case that returns -1 and fails on its first line instead.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    Log level1(1);
    Header h;
    try {
        h.Read(path.c_str());
        FAIL() << "accepted";
    } catch (const InvalidFilesException &e) {
        EXPECT_EQ(e.Message(), path + ": read error at line 1");
        EXPECT_TRUE(level1.Has("avtZEMFileFormat::HeaderData::Read: " + e.Message()));
    }
}

TEST(HeaderRead, StringsOfARefusedHeaderAreReleased)
{
    // The sanitizer build reports a leak if the copies made before the refusal stay.
    Scratch dir;
    // The second filenamepat replaces a copy already made, and the time file name is a further
    // copy. The numbers are absent, so the refusal comes after the three lines have been read and
    // stored.
    std::string path = dir.Write("h.txt", "filenamepat a%d\norvex_timefile t\nfilenamepat b%d\n");
    auto h = std::make_unique<Header>();
    EXPECT_THROW(h->Read(path.c_str()), InvalidFilesException);
    // The header object outlives the exception and still holds its last strings. They are released
    // when h is destroyed, not by the throw.
    EXPECT_STREQ(h->filenamepat, "b%d");
    EXPECT_STREQ(h->m1_file, "t");
}

// Sets every field that the dump prints. q and the last time value have more digits than the dump
// shows, so that rounding can be seen.
const char kFullHeader[] =
    "# everything\n"
    "nx 128\nny 64\nnz 32\ndx 2\ndy 3\ndz 4\ntopdirmin 5\ntopdirmod 6\nnumblocks 16\n"
    "q 0.1234567\n"
    "filenamepat top%d/blk%04d/g%d/c%06d/d%d.zem\n"
    "varname 0 density\n"
    "delogify \n"
    "orvex_stride 2 2 2\n"
    "orvex_timefile times.txt\n"
    "orvex_times 7 100 50 1.5 0.333333333\n";

TEST(HeaderDump, LinesAtLevelFour)
{
    Scratch dir;
    std::string path = dir.Write("h.txt", kFullHeader);
    Log log(4);
    Header h;
    ASSERT_EQ(h.Read(path.c_str()), 1);
    // The dump uses the default stream precision of six significant digits, so 0.1234567 appears
    // as 0.123457. timeMethod is 1 because orvex_times follows orvex_timefile in the text. The
    // stride is read from the header but has no line in the dump.
    std::vector<std::string> expected = {
        "reading " + path,
        "avtZEMFileFormat::HeaderData::Read: ",
        "\tnx = 128",
        "\tny = 64",
        "\tnz = 32",
        "\tdx = 2",
        "\tdy = 3",
        "\tdz = 4",
        "\ttopdirmin = 5",
        "\ttopdirmod = 6",
        "\tnumblocks = 16",
        "\tq = 0.123457",
        "\tfilenamepat = top%d/blk%04d/g%d/c%06d/d%d.zem",
        "\tvarname = density",
        "\tdelogify = true",
        "\ttimeMethod = 1",
        "\tm1_file = \"times.txt\"",
        "\tm2_nStates = 7",
        "\tm2_startCycle = 100",
        "\tm2_deltaCycle = 50",
        "\tm2_startTime = 1.5",
        "\tm2_deltaTime = 0.333333",
    };
    // The full list is compared, so adding, dropping or moving a dump line means changing this
    // test too.
    EXPECT_EQ(log.Lines(), expected);
}

TEST(HeaderDump, NullTimeFileAndFalseFlag)
{
    Scratch dir;
    std::string path = dir.Write("h.txt", kRequired);
    Log log(4);
    Header h;
    ASSERT_EQ(h.Read(path.c_str()), 1);
    // With no time file the pointer is null, and the dump must print a word in its place, since
    // streaming a null character pointer is undefined.
    EXPECT_TRUE(log.Has("\tm1_file = \"null\""));
    EXPECT_TRUE(log.Has("\tdelogify = false"));
    EXPECT_TRUE(log.Has("\ttimeMethod = -1"));
    EXPECT_TRUE(log.Has("\tvarname = var"));
}

TEST(HeaderDump, NothingBelowLevelFour)
{
    Scratch dir;
    std::string path = dir.Write("h.txt", kFullHeader);
    Log log(3);
    Header h;
    ASSERT_EQ(h.Read(path.c_str()), 1);
    // The text is empty altogether, so the opening "reading" line belongs to level 4 as much as
    // the dump does.
    EXPECT_EQ(log.Text(), "");
}

}  // namespace
