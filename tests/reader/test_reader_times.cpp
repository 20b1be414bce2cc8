// Time states: the time file, the computed series, the fallback list, and that the
// list is worked out once.
#include "avtZEMFileFormat.h"
#include "ZEMTestDataset.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace
{

// Describes one 4x4x4 block and sets no time states, so the line a test appends is the only thing
// that picks the method. The closing newline matters: WriteHeader appends the time lines directly
// after it.
const std::string kBaseHeader =
    "nx 4\nny 4\nnz 4\ndx 1\ndy 1\ndz 1\ntopdirmod 1\nnumblocks 1\nfilenamepat b%d\n";

// A header with the given time line(s); timeFile (when set) is written as times.txt and
// "@TIMES@" in timeLines stands for its path.
std::string WriteHeader(const zemtest::ScratchDir &dir, std::string timeLines,
                        const std::optional<std::string> &timeFile)
{
    // Worked out even when nothing is written there, so a header can name a time file that does
    // not exist.
    std::string timePath = dir / "times.txt";
    if (timeFile)
        zemtest::WriteTextFile(timePath, *timeFile);
    // Replaces each placeholder in turn; 7 is the length of "@TIMES@". The search restarts from
    // the front every time, so it ends only because the path put in does not itself hold the
    // placeholder.
    for (size_t at; (at = timeLines.find("@TIMES@")) != std::string::npos;)
        timeLines.replace(at, 7, timePath);
    std::string header = dir / "h.txt";
    zemtest::WriteTextFile(header, kBaseHeader + timeLines);
    return header;
}

// The cycles of the fallback list: 366 states in steps of 50 that start at 50, not 0, so the last
// is 50 * 366 = 18300.
std::vector<int> FallbackCycles()
{
    std::vector<int> c;
    for (int i = 1; i <= 366; ++i)
        c.push_back(50 * i);
    return c;
}

// The times that pair with FallbackCycles by index. They count from 0, so the first state is cycle
// 50 at time 0 and the last is cycle 18300 at time 365. Both lists must keep the same length.
std::vector<double> FallbackTimes()
{
    std::vector<double> t;
    for (int i = 0; i < 366; ++i)
        t.push_back(i);
    return t;
}

// The prefix the expected log lines share; the comparisons are on whole lines, so it must match
// the reader's text to the last space.
const std::string P = "avtZEMFileFormat::DetermineCyclesAndTimes: ";

// The level-1 lines of a time file at path that cannot be read.
std::vector<std::string> FallbackLog(const std::string &path)
{
    return {P + "could not read " + path, P + "Reverting to fallback time determination method.",
            P + "No time method was given. Create some hack values."};
}

// One row of the table. Rows are filled by position, so a new member belongs at the end with a
// default, as fallback and warning have; otherwise the existing rows shift.
struct TimeCase {
    const char *name;
    std::string timeLines;                // header lines choosing the method
    std::optional<std::string> timeFile;  // content of times.txt; nullopt: not written
    std::vector<int> cycles;
    std::vector<double> times;
    std::vector<std::string> level1;  // "@TIMES@" stands for the time file's path
    // Held by the "timesFallback" format field, which is present exactly when the
    // fallback list is used ("" for none).
    std::string fallback = "";
    // Held by the "timesWarning" format field: the header asks for time states in a way
    // that gives none ("" for none).
    std::string warning = "";
};
// GoogleTest finds this through the argument's namespace and prints the case name instead of the
// object's raw bytes, so it must stay in the same namespace as TimeCase.
void PrintTo(const TimeCase &c, std::ostream *os) { *os << c.name; }

// Fills with spaces up to exactly width characters; a start longer than width would be cut, since
// resize works both ways. Padded("40 4.0", 999) is 6 characters and 993 spaces.
std::string Padded(const std::string &start, size_t width)
{
    std::string s = start;
    s.resize(width, ' ');
    return s;
}

// Builds the table before any scratch directory exists, which is why the expected texts keep
// "@TIMES@" and the test puts the real path in later.
std::vector<TimeCase> Cases()
{
    // A line cut at 999 characters: what follows on the same line must not become a
    // time state; a line of exactly 999 characters must not swallow the next one.
    std::string longLines =
        Padded("40 4.0", 999) + "60 6.0\n" + Padded("41 4.5", 999) + "\n51 5.5\n";
    // Summed with the same repeated addition expected of the reader, so the lists can be compared
    // bit for bit; i * 0.1 would give different doubles at some steps.
    std::vector<double> tenths;
    double t = 0.0;
    for (int i = 0; i < 11; ++i, t += 0.1)
        tenths.push_back(t);
    std::vector<int> elevenCycles = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

    // In an orvex_times line the numbers are count, first cycle, cycle step, first time and time
    // step: "4 100 10 0.0 0.25" gives cycles 100 to 130 and times 0.0 to 0.75. States from a file
    // keep the file's order, unsorted and with repeated times. A count of zero is a valid empty
    // list, with neither fallback nor warning.
    return {
        {"comments_garbage_lone_number",
         "orvex_timefile @TIMES@\n",
         std::string("# cycle time\n10 0.5\n20 1.0\ngarbage\n30\n"),
         {10, 20},
         {0.5, 1.0},
         {}},
        {"extra_text_unsorted_crlf_no_final_lf",
         "orvex_timefile @TIMES@\n",
         std::string("5 1.0 extra\n30 0.0\r\n  10 1.0\n\n#20 2.0\n7 2.5"),
         {5, 30, 10, 7},
         {1.0, 0.0, 1.0, 2.5},
         {}},
        {"long_lines", "orvex_timefile @TIMES@\n", longLines, {40, 41, 51}, {4.0, 4.5, 5.5}, {}},
        // A time file with no usable line gives nothing to step through: the fallback,
        // with its reason.
        {"empty_file_falls_back",
         "orvex_timefile @TIMES@\n",
         std::string(""),
         FallbackCycles(),
         FallbackTimes(),
         {P + "the time file @TIMES@ holds no line with a cycle and a time",
          P + "Reverting to fallback time determination method.",
          P + "No time method was given. Create some hack values."},
         "the time file @TIMES@ holds no line with a cycle and a time"},
        {"missing_file_falls_back", "orvex_timefile @TIMES@\n", std::nullopt, FallbackCycles(),
         FallbackTimes(), FallbackLog("@TIMES@"),
         "the time file @TIMES@ cannot be read (No such file or directory)"},
        {"no_method_falls_back",
         "",
         std::nullopt,
         FallbackCycles(),
         FallbackTimes(),
         {P + "No time method was given. Create some hack values."},
         "the header names no time file and no computed time states"},
        // Only a regular file is read: a device never ends (the reading once never
        // finished), a directory holds no lines. Both get the fallback, like a missing file.
        {"device_zero_falls_back", "orvex_timefile /dev/zero\n", std::nullopt, FallbackCycles(),
         FallbackTimes(), FallbackLog("/dev/zero"),
         "the time file /dev/zero cannot be read (not a regular file)"},
        {"device_urandom_falls_back", "orvex_timefile /dev/urandom\n", std::nullopt,
         FallbackCycles(), FallbackTimes(), FallbackLog("/dev/urandom"),
         "the time file /dev/urandom cannot be read (not a regular file)"},
        {"device_null_falls_back", "orvex_timefile /dev/null\n", std::nullopt, FallbackCycles(),
         FallbackTimes(), FallbackLog("/dev/null"),
         "the time file /dev/null cannot be read (not a regular file)"},
        {"directory_falls_back", "orvex_timefile @TIMES@.d\n", std::nullopt, FallbackCycles(),
         FallbackTimes(), FallbackLog("@TIMES@.d"),
         "the time file @TIMES@.d cannot be read (Is a directory)"},
        {"computed",
         "orvex_times 4 100 10 0.0 0.25\n",
         std::nullopt,
         {100, 110, 120, 130},
         {0.0, 0.25, 0.5, 0.75},
         {}},
        {"computed_zero_states", "orvex_times 0 100 10 0.0 0.25\n", std::nullopt, {}, {}, {}},
        {"computed_negative_count",
         "orvex_times -3 100 10 0.0 0.25\n",
         std::nullopt,
         {},
         {},
         {},
         "",
         "orvex_times asks for -3 time states: a negative count gives none"},
        {"computed_negative_steps",
         "orvex_times 3 100 -20 1.5 -0.5\n",
         std::nullopt,
         {100, 80, 60},
         {1.5, 1.0, 0.5},
         {}},
        // Times are summed step by step: the 11th is 0.9999999999999999, not 10 * 0.1.
        {"computed_times_accumulate",
         "orvex_times 11 0 1 0 0.1\n",
         std::nullopt,
         elevenCycles,
         tenths,
         {}},
    };
}

class TimeStates : public ::testing::TestWithParam<TimeCase>
{
};

TEST_P(TimeStates, CyclesTimesAndLevel1Lines)
{
    const TimeCase &c = GetParam();
    zemtest::ScratchDir dir("zemtimes");
    std::string header = WriteHeader(dir, c.timeLines, c.timeFile);
    // Gives "@TIMES@.d" a real directory to point at. It is made for every case, and the other
    // cases do not refer to it.
    std::filesystem::create_directory(dir / "times.txt.d");
    avtZEMFileFormat reader(header.c_str());

    std::vector<std::string> expected1;
    // Copies each line, because the parameter is const and shared; one replacement is enough as no
    // expected line holds the placeholder twice.
    for (std::string line : c.level1) {
        size_t at = line.find("@TIMES@");
        if (at != std::string::npos)
            line.replace(at, 7, dir / "times.txt");
        expected1.push_back(line);
    }

    int n = -1;
    // This must be the reader's first time query: the list is worked out once, so a query before
    // the capture would use up the lines expected here.
    std::vector<std::string> lines = zemtest::Level1Lines([&] { n = reader.GetNTimesteps(); });
    EXPECT_EQ(lines, expected1);

    std::string fallback = c.fallback;
    for (size_t at; (at = fallback.find("@TIMES@")) != std::string::npos;)
        fallback.replace(at, 7, dir / "times.txt");
    std::vector<avtFileFormatField> fields;
    reader.GetFormatFields(fields);
    for (const auto &field : {std::make_pair("timesFallback", fallback),
                              std::make_pair("timesWarning", c.warning)}) {
        SCOPED_TRACE(field.first);
        std::vector<std::string> said;
        for (const avtFileFormatField &f : fields)
            if (f.name == field.first) {
                EXPECT_EQ(f.kind, avtFileFormatField::TEXT);
                said.push_back(f.text);
            }
        // Comparing the whole list checks presence, text and number together: an empty expectation
        // demands that the field is absent, any other that it appears exactly once.
        EXPECT_EQ(said, field.second.empty() ? std::vector<std::string>{}
                                             : std::vector<std::string>{field.second});
    }

    // Starts with a value no case expects, so a getter that appended, or left the vector alone for
    // an empty list, would be caught.
    std::vector<int> cycles = {-1};
    std::vector<double> times = {-1.0};
    reader.GetCycles(cycles);
    reader.GetTimes(times);
    EXPECT_EQ(n, static_cast<int>(c.cycles.size()));
    EXPECT_EQ(cycles, c.cycles);
    EXPECT_EQ(times, c.times);
    // Holds for every case, also those with no time states at all: an empty list still counts as
    // determined.
    EXPECT_TRUE(reader.DetermineCyclesAndTimes());
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Methods, TimeStates, ::testing::ValuesIn(Cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TimeStatesOnce, TimeFileIsReadOnceAndListsAgree)
{
    zemtest::ScratchDir dir("zemtimes");
    std::string header = WriteHeader(dir, "orvex_timefile @TIMES@\n", std::string("3 0.5\n"));
    avtZEMFileFormat reader(header.c_str());

    zemtest::LogCapture log(4);
    std::vector<int> cycles;
    reader.GetCycles(cycles);
    ASSERT_EQ(cycles, std::vector<int>{3});

    // Changes the file after the first read so that a second read would show: three states instead
    // of one, starting at cycle 1.
    zemtest::WriteTextFile(dir / "times.txt", "1 1.0\n2 2.0\n3 3.0\n");
    // Releasing resources must not drop the time list, or the next query would pick up the
    // rewritten file.
    reader.FreeUpResources();
    std::vector<double> times;
    reader.GetTimes(times);
    EXPECT_EQ(reader.GetNTimesteps(), 1);
    reader.GetCycles(cycles);
    EXPECT_EQ(cycles, std::vector<int>{3});
    EXPECT_EQ(times, std::vector<double>{0.5});
    EXPECT_EQ(log.Matching("Reading cycles and times from file.").size(), 1u);
    // The four are GetCycles, GetTimes, GetNTimesteps and GetCycles again; each enters the method,
    // but only the first reaches the file.
    EXPECT_EQ(log.Matching(P + "start").size(), 4u);  // one per call
}

TEST(TimeStatesLog, TimeFileTrace)
{
    zemtest::ScratchDir dir("zemtimes");
    std::string header =
        WriteHeader(dir, "orvex_timefile @TIMES@\n", std::string("10 0.5\n# c t\n20 1.25\n"));
    avtZEMFileFormat reader(header.c_str());

    zemtest::LogCapture log(4);
    std::vector<int> cycles;
    reader.GetCycles(cycles);
    // The comment line in the time file leaves no trace, and since the full log is compared, any
    // additional line fails the test.
    std::vector<std::string> expected = {
        "avtZEMFileFormat::GetCycles: start",
        P + "start",
        P + "Reading cycles and times from file.",
        "\tCycle 10, Time 0.5",
        "\tCycle 20, Time 1.25",
        "avtZEMFileFormat::GetCycles: end",
    };
    EXPECT_EQ(log.Lines(), expected);
}

// Each half has its own scope, so the first capture ends before the second begins. Both headers go
// to the same path, so the first reader has to be finished before the file is rewritten.
TEST(TimeStatesLog, ComputedAndFallbackTrace)
{
    zemtest::ScratchDir dir("zemtimes");
    {
        std::string header = WriteHeader(dir, "orvex_times 2 5 5 0.1 0.2\n", std::nullopt);
        avtZEMFileFormat reader(header.c_str());
        zemtest::LogCapture log(4);
        reader.GetNTimesteps();
        std::vector<std::string> expected = {"avtZEMFileFormat::GetNTimesteps: start",
                                             P + "start",
                                             P + "Calculating cycles and times.",
                                             "\tCycle 5, Time 0.1",
                                             "\tCycle 10, Time 0.3",
                                             "avtZEMFileFormat::GetNTimesteps: end"};
        // The second time is the double 0.1 + 0.2, slightly above 0.3; the log prints it rounded,
        // as 0.3.
        EXPECT_EQ(log.Lines(), expected);
    }
    {
        std::string header = WriteHeader(dir, "", std::nullopt);
        avtZEMFileFormat reader(header.c_str());
        zemtest::LogCapture log(4);
        std::vector<double> times;
        reader.GetTimes(times);
        std::vector<std::string> lines = log.Lines();
        // Two start lines, the method line and the end line surround the 366 states, so state i is
        // at index 3 + i: the last at 368, the end line at 369. The assertion stops the test
        // before those indexes could run past the end.
        ASSERT_EQ(lines.size(), 366u + 4u);
        EXPECT_EQ(lines[2], P + "No time method was given. Create some hack values.");
        EXPECT_EQ(lines[3], "\tCycle 50, Time 0");
        EXPECT_EQ(lines[368], "\tCycle 18300, Time 365");
        EXPECT_EQ(lines[369], "avtZEMFileFormat::GetTimes: end");
    }
}

}  // namespace

namespace
{

// Pins the sum to a literal, where the table's case builds its expectation with a loop of its own.
TEST(TimeStatesComputed, EachTimeIsThePreviousPlusTheStep)
{
    zemtest::ScratchDir dir("zemtimes");
    std::string header = WriteHeader(dir, "orvex_times 11 0 1 0 0.1\n", std::nullopt);
    avtZEMFileFormat reader(header.c_str());
    std::vector<double> times;
    reader.GetTimes(times);
    ASSERT_EQ(times.size(), 11u);
    // Ten additions of 0.1 fall short of 1; start + 10 * step would be exactly 1.
    EXPECT_EQ(times[10], 0.9999999999999999);
    // The two values are neighbouring doubles, so the comparison has to be exact; one with a
    // tolerance of a few units in the last place would accept either.
    EXPECT_NE(times[10], 1.0);
}

}  // namespace
