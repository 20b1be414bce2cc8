// Debug log: levels, the environment variable, disabled streams, sinks.
#include <DebugStream.h>

#include <gtest/gtest.h>
#include <zem_test_util.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace
{

// Index i holds the stream of level i + 1; the helpers below rely on that shift.
std::ostream *const streams[5] = {&debug1_real, &debug2_real, &debug3_real, &debug4_real,
                                  &debug5_real};

// Writes one line on every level the way a reader does: only when the stream is good.
void WriteGuardedOnEveryLevel()
{
    for (int i = 0; i < 5; ++i)
        if (!streams[i]->fail())
            *streams[i] << "level " << i + 1 << std::endl;
}

using zemtest::ReadFile;

class DebugLog : public ::testing::Test
{
  protected:
    void SetUp() override { DebugStream::SetOutputStream(&captured); }
    void TearDown() override
    {
        // The sink must be detached here, because captured is destroyed with the fixture while the
        // streams are global and live on. Level and variable are reset so that no test inherits
        // them.
        DebugStream::SetOutputStderr();
        DebugStream::SetLevel(0);
        unsetenv("ORVEX_DEBUG");
    }
    std::ostringstream captured;
};

// A level enables itself and those below it: at 3, indices 0 to 2 are good, and 3 and 4 report
// failure.
void ExpectLevels(int level)
{
    EXPECT_EQ(DebugStream::GetLevel(), level);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(streams[i]->fail(), i >= level) << "stream of level " << i + 1;
}

}  // namespace

TEST_F(DebugLog, EnvironmentVariableParsing)
{
    struct Case {
        const char *value;  // null: unset
        int level;
    };
    // Numbers out of range are clamped, so "9" gives 5 and "-2" gives 0, and even one too long for
    // an integer gives 5. The whole text must be a number: "2x" counts as 0, not 2, though
    // surrounding white space is accepted.
    const Case cases[] = {
        {"3", 3},
        {"1", 1},
        {"5", 5},
        {"0", 0},
        {"9", 5},
        {"-2", 0},
        {"abc", 0},
        {"2x", 0},
        {"", 0},
        {" 4", 4},
        {"4\n", 4},
        {nullptr, 0},
        {"99999999999999999999", 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? std::string("ORVEX_DEBUG='") + c.value + "'" : "unset");
        DebugStream::SetLevel(2);  // something else first, so that every case changes it
        if (c.value)
            setenv("ORVEX_DEBUG", c.value, 1);
        else
            unsetenv("ORVEX_DEBUG");
        DebugStream::InitFromEnvironment();
        ExpectLevels(c.level);
    }
}

TEST_F(DebugLog, SetLevelSwitchesStreamsBothWays)
{
    // The order goes up and down in turn, so streams must recover after being switched off. The
    // last two values lie outside the range and end at 0 and 5.
    for (int level : {5, 0, 3, 1, 4, -1, 7}) {
        SCOPED_TRACE(level);
        DebugStream::SetLevel(level);
        ExpectLevels(level < 0 ? 0 : (level > 5 ? 5 : level));
    }
}

TEST_F(DebugLog, OnlyEnabledLevelsReachTheSink)
{
    DebugStream::SetLevel(2);
    WriteGuardedOnEveryLevel();
    // An unguarded write to a disabled level must not leak through either.
    debug5_real << "unguarded" << std::endl;
    EXPECT_EQ(captured.str(), "level 1\nlevel 2\n");
}

TEST_F(DebugLog, LevelsShareOneSinkInWriteOrder)
{
    // Pieces from two levels are mixed within one line and with no flush in between; a separate
    // buffer per level would change their order.
    DebugStream::SetLevel(5);
    debug4_real << "a";
    debug1_real << "b" << 12;
    debug4_real << 'c' << std::endl;
    EXPECT_EQ(captured.str(), "ab12c\n");
}

TEST_F(DebugLog, FileOutputAndRefusedFile)
{
    // The process id keeps runs that go on at the same time from sharing a file.
    const std::string path =
        std::string(HOST_TEST_SCRATCH) + "/debug_log_" + std::to_string(getpid()) + ".txt";
    {
        std::ofstream old(path);
        old << "stale content that must be truncated\n";
    }
    DebugStream::SetLevel(1);
    ASSERT_TRUE(DebugStream::SetOutputFile(path));
    debug1_real << "to the file" << std::endl;

    // A file that cannot be opened leaves the output where it was.
    EXPECT_FALSE(DebugStream::SetOutputFile("/nonexistent-directory/x/log.txt"));
    debug1_real << "still the file" << std::endl;

    // Moving on to another sink also lets go of the file, so the last line must be missing from it
    // when it is read back.
    DebugStream::SetOutputStream(&captured);
    debug1_real << "to the stream" << std::endl;

    EXPECT_EQ(ReadFile(path), "to the file\nstill the file\n");
    EXPECT_EQ(captured.str(), "to the stream\n");
    std::remove(path.c_str());
}

TEST_F(DebugLog, FailingSinkDoesNotDisableALevel)
{
    DebugStream::SetLevel(1);
    std::ostringstream broken;
    // The sink is broken before it is attached, so the write is lost, but the level's own state
    // must stay good. Otherwise guarded writers would fall silent even after a working sink is
    // set.
    broken.setstate(std::ios::badbit);
    DebugStream::SetOutputStream(&broken);
    debug1_real << "lost" << std::endl;
    EXPECT_FALSE(debug1_real.fail());
    DebugStream::SetOutputStream(&captured);
    debug1_real << "kept" << std::endl;
    EXPECT_EQ(captured.str(), "kept\n");
}
