// The host's debug log under several writing threads, and the client's per-thread
// capture of level-1 lines (each worker's reasons are its own).
#include "client_test_support.h"

#include <DebugStream.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace
{

class Log : public ::testing::Test
{
  protected:
    // The host's streams as they are without a client: no capture in between.
    void SetUp() override
    {
        zem::LogCapture::Get().Uninstall();
        DebugStream::SetOutputStream(&captured);
    }
    void TearDown() override
    {
        DebugStream::SetOutputStderr();
        DebugStream::SetLevel(0);
    }
    std::ostringstream captured;
};

std::vector<std::string> SplitLines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        out.push_back(l);
    return out;
}

}  // namespace

// Eight threads write lines in pieces over two levels; every line reaches the sink
// whole, each exactly once, and each thread's lines in the order it wrote them.
TEST_F(Log, LinesOfSeveralThreadsNeverInterleave)
{
    DebugStream::SetLevel(5);
    const int kThreads = 8, kLines = 300;
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t)
        pool.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                debug4_real << "thread " << t << " ";
                debug1_real << "line " << i;
                debug4_real << " end" << std::endl;
            }
        });
    for (std::thread &t : pool)
        t.join();
    std::vector<std::string> lines = SplitLines(captured.str());
    ASSERT_EQ(lines.size(), (size_t)kThreads * kLines);
    std::map<int, int> next;  // thread -> the line it must write next
    for (const std::string &l : lines) {
        int t = -1, i = -1;
        char tail[8] = {0};
        ASSERT_EQ(std::sscanf(l.c_str(), "thread %d line %d %7s", &t, &i, tail), 3) << l;
        ASSERT_EQ(std::string(tail), "end") << l;
        ASSERT_EQ(l, "thread " + std::to_string(t) + " line " + std::to_string(i) + " end");
        ASSERT_EQ(i, next[t]) << "thread " << t;
        next[t] = i + 1;
    }
    EXPECT_EQ(next.size(), (size_t)kThreads);
}

// An unfinished line is not lost: it goes out when its thread ends, and when the sink
// is switched it goes to the sink it was written for.
TEST_F(Log, UnfinishedLinesGoOutAtThreadEndAndSinkSwitch)
{
    DebugStream::SetLevel(1);
    std::thread([] { debug1_real << "last words"; }).join();
    EXPECT_EQ(captured.str(), "last words");

    std::ostringstream other;
    debug1_real << "first half ";
    DebugStream::SetOutputStream(&other);
    debug1_real << "second" << std::endl;
    EXPECT_EQ(captured.str(), "last wordsfirst half ");
    EXPECT_EQ(other.str(), "second\n");
    DebugStream::SetOutputStream(&captured);
}

// The capture keeps each thread's level-1 lines apart: a thread reads back exactly its
// own, whatever the others wrote meanwhile.
TEST_F(Log, CapturedLinesArePerThread)
{
    ASSERT_TRUE(zem::LogCapture::Get().Install(0, ""));
    ASSERT_FALSE(debug1_real.fail());
    zem::LogCapture::Get().Clear();
    debug1_real << "main before" << std::endl;
    const int kThreads = 6, kLines = 50;
    std::vector<std::vector<std::string>> seen(kThreads);
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t)
        pool.emplace_back([t, &seen] {
            zem::LogCapture::Get().Clear();
            for (int i = 0; i < kLines; ++i)
                debug1_real << "worker " << t << " says " << i << std::endl;
            debug1_real << "worker " << t << " unfinished";
            seen[(size_t)t] = zem::LogCapture::Get().Lines();
            zem::LogCapture::Get().Clear();
        });
    for (std::thread &t : pool)
        t.join();
    for (int t = 0; t < kThreads; ++t) {
        std::vector<std::string> want;
        for (int i = 0; i < kLines; ++i)
            want.push_back("worker " + std::to_string(t) + " says " + std::to_string(i));
        want.push_back("worker " + std::to_string(t) + " unfinished");
        EXPECT_EQ(seen[(size_t)t], want) << "worker " << t;
    }
    EXPECT_EQ(zem::LogCapture::Get().Lines(), (std::vector<std::string>{"main before"}));
    zem::LogCapture::Get().SetLines({"a", "b"});
    EXPECT_EQ(zem::LogCapture::Get().Lines(), (std::vector<std::string>{"a", "b"}));
    zem::LogCapture::Get().Clear();
    EXPECT_TRUE(zem::LogCapture::Get().Lines().empty());
    // Without --debug the captured lines do not reach the host's sink.
    EXPECT_EQ(captured.str(), "");
}

// A thread that logs without end keeps a bounded number of lines and says how many it
// dropped; Clear starts over.
TEST_F(Log, CapturedLinesAreBounded)
{
    ASSERT_TRUE(zem::LogCapture::Get().Install(0, ""));
    zem::LogCapture::Get().Clear();
    for (int i = 0; i < 10250; ++i)
        debug1_real << "line " << i << std::endl;
    std::vector<std::string> lines = zem::LogCapture::Get().Lines();
    ASSERT_EQ(lines.size(), 10001u);
    EXPECT_EQ(lines.front(), "line 0");
    EXPECT_EQ(lines[9999], "line 9999");
    EXPECT_EQ(lines.back(), "(250 more lines not kept)");
    zem::LogCapture::Get().Clear();
    debug1_real << "again" << std::endl;
    EXPECT_EQ(zem::LogCapture::Get().Lines(), (std::vector<std::string>{"again"}));
    zem::LogCapture::Get().Clear();
}

// Through the reader: many refused blocks read on several workers at once; each
// error names its own file, and its reason no other block's.
TEST_F(Log, EachRefusedBlockCarriesItsOwnReason)
{
    clienttest::Written w = clienttest::Write(clienttest::UnevenBlocks(-1));
    const std::vector<int> gone = {0, 2, 5, 7, 9, 11};
    for (int b : gone)
        ASSERT_EQ(std::remove(w.ds.BlockPath(b, 10).c_str()), 0);
    zem::Dataset d(w.ds.headerPath, ZEM_PLUGIN_PATH);
    std::vector<int> all;
    for (const zem::BlockInfo &b : d.Blocks())
        all.push_back(b.index);
    for (int round = 0; round < 5; ++round) {
        std::mutex lock;
        std::vector<zem::BlockError> errors;
        d.ForEachBlock(
            all, 1, "var", 6, [](int, const float *, long) {},
            [&](const zem::BlockError &e) {
                std::lock_guard<std::mutex> guard(lock);
                errors.push_back(e);
            });
        ASSERT_EQ(errors.size(), gone.size());
        for (const zem::BlockError &e : errors) {
            EXPECT_EQ(e.file, w.ds.BlockPath(e.block, 10));
            EXPECT_EQ(e.code, zem::ErrorCode::NotFound);
            for (int other : gone)
                EXPECT_EQ(e.reason.find(w.ds.BlockPath(other, 10)), std::string::npos)
                    << "block " << e.block << ": " << e.reason;
        }
    }
}
