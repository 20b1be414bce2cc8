// Timers by handle.
#include <TimingsManager.h>

#include <gtest/gtest.h>

// Covers handle numbering, the order and content of records, and the refusal of unusable handles.
// StartTimer hands out a number, StopTimer turns it into a duration and a labelled record, and
// GetRecords shows the list. The first two tests use their own manager, so numbering starts at 0;
// the last one uses the process-wide orvexTimer.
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
    // Exact equality holds because the record has to carry the very value StopTimer returned, not
    // a second clock reading.
    EXPECT_EQ(records[0].seconds, innerSeconds);
    EXPECT_EQ(records[1].label, "outer");
    EXPECT_EQ(records[1].seconds, outerSeconds);

    // Handles keep counting after stops.
    EXPECT_EQ(t.StartTimer(), 2);
    t.ClearRecords();
    EXPECT_TRUE(t.GetRecords().empty());
}

TEST(Timings, UnknownOrStoppedHandleRecordsNothing)
{
    TimingsManager t;
    int h = t.StartTimer();
    ASSERT_GE(t.StopTimer(h, "once"), 0.0);
    // In turn: already stopped, negative, never issued, and far beyond the one handle issued.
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
    // Other code in this process may have used the global timer, so the count is compared with its
    // earlier value.
    size_t before = orvexTimer->GetRecords().size();
    int h = orvexTimer->StartTimer(false);
    orvexTimer->StopTimer(h, "global", false);
    ASSERT_EQ(orvexTimer->GetRecords().size(), before + 1);
    EXPECT_EQ(orvexTimer->GetRecords().back().label, "global");
}
