// Decoded boxes kept and read ahead: the values are those of a box read, what is kept is
// served again, a read ahead is found by the request that follows, the size bound evicts
// the least recently used, and a changed header drops everything.
#include "client_test_support.h"

#include <zem_pieces.h>
#include <zem_read_cache.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <thread>

using clienttest::FirstDifference;

namespace
{

zem::BoxRequest Request(int ts, const zem::Extent &own, int ghosts, const zem::Extent &whole)
{
    zem::BoxRequest r;
    r.ts = ts;
    r.vars = {"var", "delogify"};
    r.own = own;
    r.extent = ghosts > 0 ? zem::ExtentGrow(own, ghosts, whole) : own;
    r.marks = ghosts > 0;
    return r;
}

std::vector<float> Values(const zem::BoxValues &v, size_t k)
{
    const float *p = v.memory->Part(k);
    return std::vector<float>(p, p + v.zones);
}

std::vector<float> BoxRead(zem::Dataset &d, int ts, const std::string &var, const zem::Extent &e)
{
    zem::Box b;
    b.lo = {{e[0], e[2], e[4]}};
    b.hi = {{e[1], e[3], e[5]}};
    std::vector<float> out((size_t)zem::ExtentZones(e));
    d.ReadBoxes(ts, var, {b}, {{1, 1, 1}}, {out.data()}, 1);
    return out;
}

}  // namespace

// Grid 13x7x5 with a hole at x 5..10, y 4..7, z 0..3 (45 zones no block covers).
TEST(ReadCache, ServesTheValuesOfABoxReadWithMarksAndHoles)
{
    clienttest::Written w = clienttest::Write(clienttest::UnevenBlocks(4));
    zem::Dataset d(w.ds.headerPath, ZEM_PLUGIN_PATH);
    const zem::Extent whole{{0, 13, 0, 7, 0, 5}};
    zem::ReadCache cache(d, 64u << 20);
    struct Case {
        const char *name;
        zem::Extent own;
        int ghosts;
        long uncovered;
    } cases[] = {
        {"Whole", whole, 0, 45},
        {"AHalfWithGhosts", {{0, 6, 0, 7, 0, 5}}, 2, 3 * 3 * 3},  // x 5..8 of the hole
        {"InsideOneBlock", {{0, 5, 0, 4, 0, 3}}, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const zem::BoxRequest r = Request(1, c.own, c.ghosts, whole);
        std::shared_ptr<const zem::BoxValues> v = cache.Get(r);
        ASSERT_EQ(v->zones, zem::ExtentZones(r.extent));
        EXPECT_EQ(v->uncovered, c.uncovered);
        EXPECT_EQ(FirstDifference(Values(*v, 0), BoxRead(d, 1, "var", r.extent)), -1);
        EXPECT_EQ(FirstDifference(Values(*v, 1), BoxRead(d, 1, "delogify", r.extent)), -1);
        if (c.ghosts > 0) {
            const unsigned char *m = v->memory->Bytes(2);
            long at = 0, marked = 0;
            for (int z = r.extent[4]; z < r.extent[5]; ++z)
                for (int y = r.extent[2]; y < r.extent[3]; ++y)
                    for (int x = r.extent[0]; x < r.extent[1]; ++x, ++at) {
                        const bool own = x >= c.own[0] && x < c.own[1] && y >= c.own[2] &&
                                         y < c.own[3] && z >= c.own[4] && z < c.own[5];
                        EXPECT_EQ(m[at], own ? 0 : zem::kGhostZone) << x << " " << y << " " << z;
                        marked += m[at] != 0;
                    }
            EXPECT_EQ(marked, zem::ExtentZones(r.extent) - zem::ExtentZones(c.own));
        }
        // Asked again: the same values, kept.
        EXPECT_EQ(cache.Get(r).get(), v.get());
    }
    const zem::ReadCache::Counters n = cache.Count();
    EXPECT_EQ(n.misses, 3);
    EXPECT_EQ(n.hits, 3);
    EXPECT_EQ(n.prefetched, 0);
}

TEST(ReadCache, AReadAheadServesTheNextRequest)
{
    clienttest::Written w = clienttest::Write(clienttest::UnevenBlocks(-1));
    zem::Dataset d(w.ds.headerPath, ZEM_PLUGIN_PATH);
    const zem::Extent whole{{0, 13, 0, 7, 0, 5}};
    zem::ReadCache cache(d, 64u << 20);
    cache.Get(Request(0, whole, 0, whole));
    cache.Prefetch(Request(1, whole, 0, whole));
    cache.Prefetch(Request(1, whole, 0, whole));  // once is enough
    std::shared_ptr<const zem::BoxValues> v = cache.Get(Request(1, whole, 0, whole));
    EXPECT_EQ(FirstDifference(Values(*v, 0), BoxRead(d, 1, "var", whole)), -1);
    zem::ReadCache::Counters n = cache.Count();
    EXPECT_EQ(n.misses, 1);
    EXPECT_EQ(n.hits, 1);
    EXPECT_EQ(n.prefetched, 1);
    // Another request than the one read ahead reads for itself.
    cache.Prefetch(Request(0, zem::Extent{{0, 5, 0, 7, 0, 5}}, 0, whole));
    cache.Get(Request(1, zem::Extent{{0, 5, 0, 7, 0, 5}}, 0, whole));
    n = cache.Count();
    EXPECT_EQ(n.misses, 2);
    EXPECT_EQ(n.prefetched, 1);
}

TEST(ReadCache, TheSizeBoundEvictsTheLeastRecentlyUsed)
{
    clienttest::Written w = clienttest::Write(clienttest::UnevenBlocks(-1));
    zem::Dataset d(w.ds.headerPath, ZEM_PLUGIN_PATH);
    const zem::Extent whole{{0, 13, 0, 7, 0, 5}};
    zem::ReadCache probe(d, 64u << 20);
    const size_t one = probe.Get(Request(0, whole, 0, whole))->Bytes();
    ASSERT_GT(one, 0u);

    // Room for two: the third request evicts the one used least recently.
    zem::ReadCache cache(d, 2 * one);
    cache.Get(Request(0, whole, 0, whole));
    cache.Get(Request(1, whole, 0, whole));
    cache.Get(Request(0, whole, 0, whole));  // now 1 is the least recently used
    cache.Get(Request(0, zem::Extent{{0, 13, 0, 7, 0, 4}}, 0, whole));
    EXPECT_EQ(cache.Count().evicted, 1);
    EXPECT_LE(cache.Bytes(), 2 * one);
    const long misses = cache.Count().misses;
    cache.Get(Request(0, whole, 0, whole));
    EXPECT_EQ(cache.Count().misses, misses) << "the recently used one was evicted";
    cache.Get(Request(1, whole, 0, whole));
    EXPECT_EQ(cache.Count().misses, misses + 1) << "the least recently used one was kept";

    // No room: nothing kept, nothing read ahead.
    zem::ReadCache none(d, 0);
    none.Get(Request(0, whole, 0, whole));
    none.Prefetch(Request(1, whole, 0, whole));
    none.Get(Request(0, whole, 0, whole));
    none.Get(Request(1, whole, 0, whole));
    EXPECT_EQ(none.Count().misses, 3);
    EXPECT_EQ(none.Count().hits, 0);
    EXPECT_EQ(none.Bytes(), 0u);
}

TEST(ReadCache, AChangedHeaderDropsWhatWasKept)
{
    clienttest::Written w = clienttest::Write(clienttest::UnevenBlocks(-1));
    zem::Dataset d(w.ds.headerPath, ZEM_PLUGIN_PATH);
    const zem::Extent whole{{0, 13, 0, 7, 0, 5}};
    zem::ReadCache cache(d, 64u << 20);
    const std::string before = zem::HeaderGeneration(w.ds.headerPath);
    ASSERT_FALSE(before.empty());
    cache.Get(Request(0, whole, 0, whole));
    cache.Prefetch(Request(1, whole, 0, whole));
    cache.Wait();
    // A rewrite renames a new header into place: here its time stamp moves on.
    struct timeval tv[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimes(w.ds.headerPath.c_str(), tv), 0);
    EXPECT_NE(zem::HeaderGeneration(w.ds.headerPath), before);
    cache.Get(Request(0, whole, 0, whole));
    cache.Get(Request(1, whole, 0, whole));
    const zem::ReadCache::Counters n = cache.Count();
    EXPECT_EQ(n.misses, 3);
    EXPECT_EQ(n.hits, 0);
    EXPECT_TRUE(zem::HeaderGeneration(w.ds.headerPath + ".none").empty());
}

// The read ahead runs under the cache's own flag; the caller's flag is the Dataset's again
// afterwards, so that the caller can still stop its own reads.
TEST(ReadCache, TheCallersCancelFlagStaysInForce)
{
    clienttest::Written w = clienttest::Write(clienttest::UnevenBlocks(-1));
    zem::Dataset d(w.ds.headerPath, ZEM_PLUGIN_PATH);
    const zem::Extent whole{{0, 13, 0, 7, 0, 5}};
    std::atomic<bool> userStop{false};
    d.SetCancelFlag(&userStop);
    zem::ReadCache cache(d, 64u << 20, &userStop);
    cache.Prefetch(Request(1, whole, 0, whole));
    EXPECT_EQ(cache.AheadTimeState() == -1 || cache.AheadTimeState() == 1, true);
    cache.Wait();
    EXPECT_EQ(cache.AheadTimeState(), -1);
    userStop = true;
    EXPECT_THROW(cache.Get(Request(0, whole, 0, whole)), zem::Cancelled);
    userStop = false;
    EXPECT_EQ(FirstDifference(Values(*cache.Get(Request(0, whole, 0, whole)), 0),
                              BoxRead(d, 0, "var", whole)),
              -1);
    // Cancel drops a read ahead without touching what was kept.
    cache.Prefetch(Request(1, zem::Extent{{0, 5, 0, 7, 0, 5}}, 0, whole));
    cache.Cancel();
    EXPECT_EQ(cache.AheadTimeState(), -1);
    const long misses = cache.Count().misses;
    cache.Get(Request(0, whole, 0, whole));
    EXPECT_EQ(cache.Count().misses, misses);
}

// A cache destroyed with its read ahead queued, under way or about to end: the destructor
// cuts it short and waits, never hangs, and leaves the Dataset to its caller (the caller's
// cancel flag in force, the stored values read).
TEST(ReadCache, DestructionDuringAReadAheadLeavesTheDatasetToItsCaller)
{
    clienttest::Written w = clienttest::Write(zemtest::Tiling(4, 4, 4, 12, 12, 12));
    zem::Dataset d(w.ds.headerPath, ZEM_PLUGIN_PATH);
    const zem::Extent whole{{0, 48, 0, 48, 0, 48}};
    const std::vector<float> want = BoxRead(d, 0, "var", whole);
    std::atomic<bool> userStop{false};
    d.SetCancelFlag(&userStop);
    struct Case {
        const char *name;
        bool holdInTheRead;  // destroyed once the read ahead has done a block
        int yields;          // else after this many yields
    } cases[] = {{"AtOnce", false, 0}, {"SoonAfter", false, 200}, {"WhileItReads", true, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 10; ++round) {
            std::atomic<bool> reading{false}, release{false};
            if (c.holdInTheRead)
                d.SetProgress([&](long) {
                    reading = true;
                    while (!release)
                        std::this_thread::yield();
                });
            {
                zem::ReadCache cache(d, 64u << 20, &userStop);
                cache.Prefetch(Request(1, whole, 1, whole));
                ASSERT_EQ(cache.AheadTimeState(), 1);
                for (int i = 0; i < c.yields; ++i)
                    std::this_thread::yield();
                if (c.holdInTheRead) {
                    while (!reading)
                        std::this_thread::yield();
                    release = true;
                }
            }
            d.SetProgress(nullptr);
            userStop = true;
            EXPECT_THROW(BoxRead(d, 0, "var", whole), zem::Cancelled);
            userStop = false;
            ASSERT_EQ(FirstDifference(BoxRead(d, 0, "var", whole), want), -1);
        }
    }
}
