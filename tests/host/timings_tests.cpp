// Timers by handle.
#include <TimingsManager.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

// The inner timer starts second but stops first, so it comes first in the records: order follows
// the stops, not the starts or the handles.
TEST(Timings, RecordsInStopOrderWithNestedDurations)
{
    TimingsManager t;
    int outer = t.StartTimer();
    int inner = t.StartTimer(true);
    EXPECT_EQ(outer, 0);
    EXPECT_EQ(inner, 1);

    double innerSeconds = t.StopTimer(inner, "inner");
    double outerSeconds = t.StopTimer(outer, "outer", false);
    EXPECT_GE(innerSeconds, 0.0);
    // The outer timer ran over the whole of the inner one.
    EXPECT_GE(outerSeconds, innerSeconds);

    const auto &records = t.GetRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].label, "inner");
    // Exact equality of doubles is intended. The recorded duration must be the very value
    // StopTimer returned, not a second reading of the clock.
    EXPECT_EQ(records[0].seconds, innerSeconds);
    EXPECT_EQ(records[1].label, "outer");
    EXPECT_EQ(records[1].seconds, outerSeconds);

    // Handles keep counting after stops.
    EXPECT_EQ(t.StartTimer(), 2);
    // Handle 2 is still running here and has added no record, so only the two finished timers are
    // cleared.
    t.ClearRecords();
    EXPECT_TRUE(t.GetRecords().empty());
}

TEST(Timings, UnknownOrStoppedHandleRecordsNothing)
{
    TimingsManager t;
    int h = t.StartTimer();
    ASSERT_GE(t.StopTimer(h, "once"), 0.0);
    // In turn: a handle already stopped, a negative one, one just past those issued, and one far
    // out of range.
    for (int handle : {h, -1, 5, 1 << 30}) {
        SCOPED_TRACE(handle);
        EXPECT_EQ(t.StopTimer(handle, "again"), -1);
    }
    ASSERT_EQ(t.GetRecords().size(), 1u);
    EXPECT_EQ(t.GetRecords()[0].label, "once");
}

TEST(Timings, GlobalManagerIsUsable)
{
    ASSERT_NE(orvexTimer, nullptr);
    // The manager is shared by the whole process and may already hold records, so the test checks
    // growth by one rather than a total.
    size_t before = orvexTimer->GetRecords().size();
    int h = orvexTimer->StartTimer(false);
    orvexTimer->StopTimer(h, "global", false);
    ASSERT_EQ(orvexTimer->GetRecords().size(), before + 1);
    EXPECT_EQ(orvexTimer->GetRecords().back().label, "global");
}

// Many threads starting and stopping timers on one manager at once (as readers of many
// datasets do on the host's one manager): every handle is unique, every stop is recorded
// once, and no thread stops another's timer.
TEST(Timings, ManyThreadsAtOnceOnOneManager)
{
    TimingsManager t;
    const int threads = 8, timers = 500;
    std::vector<std::thread> pool;
    std::vector<std::vector<int>> handles(threads);
    // k is captured by value because the loop changes it while earlier threads are running.
    for (int k = 0; k < threads; ++k)
        pool.emplace_back([&, k] {
            for (int i = 0; i < timers; ++i) {
                int outer = t.StartTimer();
                int inner = t.StartTimer();
                // Each thread appends only to its own vector, and the outer vector was sized
                // beforehand, so the handles need no lock.
                handles[(size_t)k].push_back(outer);
                handles[(size_t)k].push_back(inner);
                // A handle already stopped by another thread would return -1 and fail here.
                EXPECT_GE(
                    t.StopTimer(inner, "t" + std::to_string(k) + " inner " + std::to_string(i)),
                    0.0);
                EXPECT_GE(
                    t.StopTimer(outer, "t" + std::to_string(k) + " outer " + std::to_string(i)),
                    0.0);
                if (i % 50 == 0)
                    (void)t.GetRecords();
            }
        });
    // Handles and records are read only after every thread has finished.
    for (std::thread &th : pool)
        th.join();
    std::set<int> unique;
    for (const auto &h : handles)
        unique.insert(h.begin(), h.end());
    // 8 threads x 500 rounds x 2 timers gives 8000 distinct handles.
    EXPECT_EQ(unique.size(), (size_t)threads * timers * 2);
    const std::vector<TimingRecord> records = t.GetRecords();
    ASSERT_EQ(records.size(), (size_t)threads * timers * 2);
    std::set<std::string> labels;
    for (const TimingRecord &r : records)
        labels.insert(r.label);
    // Labels carry thread, role and round, so a stop recorded twice would leave fewer labels than
    // records.
    EXPECT_EQ(labels.size(), records.size());
}
