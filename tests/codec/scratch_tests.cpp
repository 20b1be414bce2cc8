// The scratch pool: large blocks kept between decodes, within its bound, with the
// codec's requests and results unchanged.
#include "codec_test_support.h"
#include "reference_decode.h"

#include <zem_scratch.h>

#include <gtest/gtest.h>

#include <random>

using namespace codec_test;
using namespace zem_internal;

namespace {

Brick smooth_brick(int s, int seed)
{
    Brick b;
    b.xs = b.ys = b.zs = int16_t(s);
    b.v0 = -1.0f;
    b.v1 = 3.0f;
    std::mt19937 rng(seed);
    for (size_t j = 0; j < reference::band_sizes(s, s, s).size(); ++j)
        b.scales.push_back(50.0f + float(rng() % 500));
    for (int k = 0; k < s * s * s; ++k)
        b.samples.push_back(int16_t(int(rng() % 2001) - 1000));
    return b;
}

// The requests (sizes, in order) a pool passes to its underlying allocator.
std::vector<uint32_t> underlying_requests(const RecordingAllocator &a)
{
    std::vector<uint32_t> sizes;
    for (const auto &e : a.events)
        if (e.alloc)
            sizes.push_back(e.size);
    return sizes;
}

} // namespace

// Decoding through a pool gives the same bits and makes the same requests in the same
// order as decoding straight from the allocator; from the second decode of a size on,
// no large block is asked of the allocator, and the pool never keeps more than its bound.
TEST(ScratchPool, KeepsLargeBlocksWithinItsBoundAndChangesNoResult)
{
    struct Case {
        const char *name;
        size_t max_kept;
        std::vector<int> sides; // bricks decoded in turn
        long hits;              // large requests served from kept blocks in all
        int kept;               // blocks kept at the end
    } cases[] = {
        // Here the output goes through the pool too (the test releases it after each
        // decode). 32^3: samples 64 KiB, output and work 128 KiB each, all large.
        {"same size", 1u << 20, {32, 32, 32}, 6, 3},
        {"bound too small to keep the work buffer", 100u << 10, {32, 32, 32}, 2, 1},
        {"nothing kept", 0, {32, 32}, 0, 0},
        // 48^3 needs 216 and 432 KiB: nothing of the 32^3 decode serves it; the last
        // 32^3 decode takes its own blocks again, never a 432 KiB one (more than twice
        // its need), so all six stay kept.
        {"growing then shrinking", 4u << 20, {32, 48, 48, 32}, 6, 6},
    };
    for (const Case &c : cases) {
        RecordingAllocator under;
        zem_scratch pool;
        zem_scratch_init(&pool, RecordingAllocator::alloc, RecordingAllocator::release, &under, c.max_kept);
        // The codec's own requests, as the pool sees them.
        RecordingAllocator seen_pooled;
        for (size_t t = 0; t < c.sides.size(); ++t) {
            const Brick b = smooth_brick(c.sides[t], int(t));
            const Bytes img = single_container(b);
            const size_t n = size_t(b.xs) * b.ys * b.zs;

            RecordingContext direct;
            float *want = zem2bof(direct.ctx, img.data(), img.size(), 0);
            ASSERT_NE(want, nullptr) << c.name;

            // The pool under a recording layer that forwards to it.
            struct Spy {
                RecordingAllocator *log;
                zem_scratch *pool;
                static void *alloc(void *u, uint32_t size)
                {
                    Spy *s = static_cast<Spy *>(u);
                    s->log->events.push_back({true, size, nullptr});
                    return zem_scratch_alloc(s->pool, size);
                }
                static void release(void *u, void *p)
                {
                    Spy *s = static_cast<Spy *>(u);
                    s->log->events.push_back({false, 0, p});
                    zem_scratch_free(s->pool, p);
                }
            } spy{&seen_pooled, &pool};
            seen_pooled.events.clear();
            zem_context *ctx = zem_create_context(Spy::alloc, Spy::release, &spy);
            seen_pooled.events.clear();
            float *got = zem2bof(ctx, img.data(), img.size(), 0);
            ASSERT_NE(got, nullptr) << c.name << ": " << ctx->errmsg;
            EXPECT_EQ(std::memcmp(want, got, n * sizeof(float)), 0) << c.name;
            std::vector<uint32_t> a;
            for (const auto &e : direct.alloc.events)
                if (e.alloc)
                    a.push_back(e.size);
            EXPECT_EQ(a, underlying_requests(seen_pooled)) << c.name << " brick " << t;
            ctx->free_fn(ctx->user_data, got);
            zem_destroy_context(ctx);
            direct.ctx->free_fn(direct.ctx->user_data, want);
            EXPECT_LE(pool.kept_bytes, c.max_kept) << c.name;
            EXPECT_LE(pool.nkept, kZemScratchSlots) << c.name;
            // Only kept blocks are still live below the pool.
            EXPECT_EQ(under.live.size(), size_t(pool.nkept)) << c.name;
        }
        EXPECT_EQ(pool.hits, c.hits) << c.name;
        EXPECT_EQ(pool.nkept, c.kept) << c.name;
        zem_scratch_release(&pool);
        EXPECT_TRUE(under.live.empty()) << c.name;
        EXPECT_FALSE(under.bad_free) << c.name;
    }
}

// Small blocks pass straight through; blocks the pool did not hand out are released
// through the underlying pair; a failing underlying allocator fails the request.
TEST(ScratchPool, PassesThroughWhatItDoesNotKeep)
{
    RecordingAllocator under;
    zem_scratch pool;
    zem_scratch_init(&pool, RecordingAllocator::alloc, RecordingAllocator::release, &under, 1u << 20, 1024);
    void *small = zem_scratch_alloc(&pool, 100);
    void *large = zem_scratch_alloc(&pool, 4096);
    ASSERT_NE(small, nullptr);
    ASSERT_NE(large, nullptr);
    zem_scratch_free(&pool, small);
    zem_scratch_free(&pool, large);
    EXPECT_EQ(under.live.size(), 1u); // the large one, kept
    EXPECT_EQ(zem_scratch_alloc(&pool, 3000), large);
    EXPECT_EQ(pool.hits, 1);
    // A request above the kept capacity, and one below half of it, get new blocks.
    zem_scratch_free(&pool, large);
    under.reset(1);
    EXPECT_EQ(zem_scratch_alloc(&pool, 8192), nullptr); // the underlying refusal
    void *half = zem_scratch_alloc(&pool, 2047);
    ASSERT_NE(half, nullptr);
    EXPECT_NE(half, large);
    // A block from elsewhere is handed to the underlying pair.
    void *foreign = RecordingAllocator::alloc(&under, 10);
    zem_scratch_free(&pool, foreign);
    EXPECT_EQ(under.live.count(foreign), 0u);
    zem_scratch_free(&pool, half);
    zem_scratch_free(&pool, nullptr);
    zem_scratch_release(&pool);
    EXPECT_TRUE(under.live.empty());
    EXPECT_FALSE(under.bad_free);
}

// Every failure of the underlying allocator during a pooled decode is refused cleanly
// and leaves nothing but what the pool keeps.
TEST(ScratchPool, UnderlyingAllocationFailuresAreCleanlyRefused)
{
    const Bytes img = single_container(smooth_brick(32, 9));
    long total = 0;
    for (long k = 1;; ++k) {
        RecordingAllocator under;
        zem_scratch pool;
        zem_scratch_init(&pool, RecordingAllocator::alloc, RecordingAllocator::release, &under, 1u << 20);
        zem_context *ctx = zem_create_context(zem_scratch_alloc, zem_scratch_free, &pool);
        ASSERT_NE(ctx, nullptr);
        under.reset(k);
        float *out = zem2bof(ctx, img.data(), img.size(), 0);
        if (out != nullptr) {
            ctx->free_fn(ctx->user_data, out);
            total = k;
        }
        zem_destroy_context(ctx);
        zem_scratch_release(&pool);
        EXPECT_TRUE(under.live.empty()) << k;
        EXPECT_FALSE(under.bad_free) << k;
        if (out != nullptr)
            break;
        ASSERT_LT(k, 100);
    }
    EXPECT_GT(total, 20); // zeminfo, inflate, output and transform requests all failed in turn
}
