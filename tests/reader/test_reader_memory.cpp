// Memory the reader keeps between reads: the block pool's reuse and bounds, result
// arrays whose storage goes back to the pool when the host frees them (also after the
// reader is gone), and reads that recycle memory yet give every array its own values.
#include "avtZEMFileFormat.h"
#include "avtZEMMemory.h"
#include "ZEMTestDataset.h"
#include "zem_test_util.h"
#include "zem_codec.h"

#include <vtkDataArray.h>
#include <vtkFloatArray.h>
#include <vtkSmartPointer.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{

const size_t kBig = ZEMBlockPool::kSmallest;

struct PoolCloser {
    void operator()(ZEMBlockPool *p) const { p->Close(); }
};
using PoolPtr = std::unique_ptr<ZEMBlockPool, PoolCloser>;

// ---- the pool --------------------------------------------------------------------------

TEST(BlockPool, ReusesABlockOfAboutTheSameSizeAndNeverASmallOne)
{
    PoolPtr pool(new ZEMBlockPool(4, false));
    pool->SetByteLimit(64 * kBig);

    struct Case {
        const char *name;
        size_t first, second;
        bool reused;
    };
    const Case cases[] = {
        {"same size", 4 * kBig, 4 * kBig, true},
        {"a little smaller", 4 * kBig, 4 * kBig - 100, true},
        {"much smaller", 4 * kBig, kBig, false},
        {"larger", 4 * kBig, 4 * kBig + 4, false},
        {"small blocks", 1000, 1000, false},  // never kept
    };
    for (const Case &c : cases) {
        pool->Trim();
        void *a = pool->Take(c.first);
        std::memset(a, 0x5a, c.first);
        ZEMBlockPool::Give(a);
        void *b = pool->Take(c.second);
        std::memset(b, 0xa5, c.second);  // the whole request is writable
        if (c.first >= kBig)
            EXPECT_EQ(a == b, c.reused) << c.name;
        else  // the heap's own, whatever address it gives
            EXPECT_EQ(ZEMBlockPool::Owner(b), nullptr) << c.name;
        EXPECT_EQ(pool->IdleBlocks(), c.first >= kBig && !c.reused ? 1 : 0) << c.name;
        ZEMBlockPool::Give(b);
    }
}

TEST(BlockPool, KeepsAtMostItsBlockCountAndByteLimit)
{
    PoolPtr pool(new ZEMBlockPool(3, false));
    pool->SetByteLimit(10 * kBig);
    std::vector<void *> held;
    for (int i = 0; i < 6; ++i)
        held.push_back(pool->Take(2 * kBig + 64 * static_cast<size_t>(i)));
    for (void *b : held)
        ZEMBlockPool::Give(b);
    EXPECT_EQ(pool->IdleBlocks(), 3);
    EXPECT_LE(pool->IdleBytes(), 10 * kBig);

    // A lower limit lets blocks go at once; a block above the limit is never kept.
    pool->SetByteLimit(3 * kBig);
    EXPECT_LE(pool->IdleBytes(), 3 * kBig);
    ZEMBlockPool::Give(pool->Take(4 * kBig));
    EXPECT_LE(pool->IdleBytes(), 3 * kBig);

    pool->Trim();
    EXPECT_EQ(pool->IdleBlocks(), 0);
    EXPECT_EQ(pool->IdleBytes(), 0u);
}

TEST(BlockPool, ABlockGivenBackAfterCloseAndFromOtherThreads)
{
    // Blocks outlive the pool's owner: the pool goes once the last one is back (the
    // sanitizer run checks nothing leaks and nothing is used after it is freed).
    auto *pool = new ZEMBlockPool(4, true);
    pool->SetByteLimit(64 * kBig);
    std::vector<void *> blocks;
    for (int i = 0; i < 8; ++i)
        blocks.push_back(pool->Take(kBig * static_cast<size_t>(1 + i % 2)));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&blocks, t] { ZEMBlockPool::Give(blocks[static_cast<size_t>(t)]); });
    for (std::thread &t : threads)
        t.join();
    EXPECT_GE(pool->IdleBlocks(), 1);
    pool->Close();
    for (size_t i = 4; i < blocks.size(); ++i)
        ZEMBlockPool::Give(blocks[i]);
}

TEST(BlockPool, CodecPairRoundsUpToWords)
{
    PoolPtr pool(new ZEMBlockPool(2, false));
    pool->SetByteLimit(8 * kBig);
    for (uint32_t size : {0u, 1u, 5u, 4096u, static_cast<uint32_t>(kBig) + 1u}) {
        void *b = pooled_alloc(pool.get(), size);
        ASSERT_NE(b, nullptr);
        std::memset(b, 1, (size + 3u) / 4u * 4u);
        pooled_free(pool.get(), b);
    }
    pooled_free(pool.get(), nullptr);
}

// ---- reads ----------------------------------------------------------------------------

zemtest::Dataset Dataset(const zemtest::ScratchDir &dir, const std::string &stride)
{
    zemtest::DatasetSpec plan;
    plan.dir = dir.path();
    // 163 840 zones a block: results (also at stride 2) large enough to be pooled.
    plan.blocks = zemtest::Tiling(3, 1, 1, 80, 64, 32);
    plan.cycles = {0, 10, 20};
    plan.timeHeader = zemtest::TimeHeader::Computed;
    if (!stride.empty())
        plan.extraHeaderLines = {"orvex_stride " + stride};
    plan.field = [](int x, int y, int z, int ts) {
        return static_cast<float>(std::sin(0.2 * x + ts) + 0.03 * y - 0.02 * z * ts);
    };
    return zemtest::WriteDataset(plan);
}

// The codec's own decode of the block file, thinned by the stride like the reader's.
std::vector<float> Expected(const zemtest::Dataset &ds, int d, int ts, int t)
{
    std::vector<unsigned char> bytes = zemtest::ReadFileBytes(ds.BlockPath(d, ds.plan.cycles[ts]));
    zem_context *ctx = zem_create_context(nullptr, nullptr, nullptr);
    zeminfo *info = zem_getzeminfo(ctx, bytes.data(), bytes.size());
    float *v = zem2bof(ctx, bytes.data(), bytes.size(), 0);
    std::vector<float> out;
    if (info != nullptr && v != nullptr) {
        const int xs = info->xs[0], ys = info->ys[0], zs = info->zs[0];
        for (int k = 0; k < zs; k += t)
            for (int j = 0; j < ys; j += t)
                for (int i = 0; i < xs; i += t)
                    if (i / t < xs / t && j / t < ys / t && k / t < zs / t)
                        out.push_back(v[(static_cast<size_t>(k) * ys + j) * xs + i]);
        ctx->free_fn(ctx->user_data, v);
    }
    zem_freezeminfo(ctx, info);
    zem_destroy_context(ctx);
    return out;
}

std::vector<float> Values(vtkDataArray *a)
{
    auto *f = vtkFloatArray::SafeDownCast(a);
    return f ? std::vector<float>(f->GetPointer(0), f->GetPointer(0) + f->GetNumberOfTuples())
             : std::vector<float>();
}

class RecycledReads : public ::testing::TestWithParam<int>
{
};

// Releasing each array at once (the host's release pattern) recycles its storage for
// the next read; keeping them (the keep pattern) gives each its own storage. In both,
// every array holds exactly its block's values, also after later reads.
TEST_P(RecycledReads, EveryArrayHoldsItsOwnBlocksValues)
{
    const int t = GetParam();
    zemtest::ScratchDir dir("zemrecycle");
    zemtest::Dataset ds = Dataset(
        dir, t == 1 ? "" : std::to_string(t) + " " + std::to_string(t) + " " + std::to_string(t));
    avtZEMFileFormat reader(ds.headerPath.c_str());
    reader.GetNTimesteps();
    const int nb = static_cast<int>(ds.plan.blocks.size());

    // Every result's storage comes from the reader's one pool.
    const ZEMBlockPool *pool = nullptr;
    std::set<const void *> released;
    int recycled = 0;
    for (int ts = 0; ts < 3; ++ts)
        for (int d = 0; d < nb; ++d) {
            vtkDataArray *a = reader.GetVar(ts, d, "v");
            ASSERT_NE(a, nullptr);
            const ZEMBlockPool *owner = ZEMBlockPool::Owner(a->GetVoidPointer(0));
            ASSERT_NE(owner, nullptr);
            if (pool == nullptr)
                pool = owner;
            EXPECT_EQ(owner, pool);
            recycled += released.count(a->GetVoidPointer(0)) > 0 ? 1 : 0;
            EXPECT_EQ(Values(a), Expected(ds, d, ts, t)) << "block " << d << " ts " << ts;
            released.insert(a->GetVoidPointer(0));
            a->Delete();
        }
    // Same-size blocks read one after the other reuse the storage given back.
    EXPECT_GE(recycled, 3 * nb - 2);

    std::vector<vtkSmartPointer<vtkDataArray>> kept;
    for (int ts = 0; ts < 3; ++ts)
        for (int d = 0; d < nb; ++d)
            kept.push_back(vtkSmartPointer<vtkDataArray>::Take(reader.GetVar(ts, d, "delogify")));
    std::set<const void *> storage;
    for (size_t i = 0; i < kept.size(); ++i) {
        ASSERT_NE(kept[i], nullptr);
        storage.insert(kept[i]->GetVoidPointer(0));
        std::vector<float> e = Expected(ds, static_cast<int>(i) % nb, static_cast<int>(i) / nb, t);
        for (float &v : e)
            v = static_cast<float>((v >= 0 ? 1.0 : -1.0) *
                                   std::pow(10.0, 16.0 * std::fabs(v) - 8.0));
        EXPECT_EQ(Values(kept[i]), e) << "array " << i;
    }
    EXPECT_EQ(storage.size(), kept.size());

    // The memory kept for the next read goes; the data stays readable.
    reader.FreeUpResources();
    vtkSmartPointer<vtkDataArray> again =
        vtkSmartPointer<vtkDataArray>::Take(reader.GetVar(2, nb - 1, "v"));
    EXPECT_EQ(Values(again), Expected(ds, nb - 1, 2, t));
}

INSTANTIATE_TEST_SUITE_P(DirectAndStrided, RecycledReads, ::testing::Values(1, 2));

TEST(RecycledReadsOutliveTheReader, ArraysFreedAfterTheReaderIsGone)
{
    zemtest::ScratchDir dir("zemoutlive");
    zemtest::Dataset ds = Dataset(dir, "");
    std::vector<vtkSmartPointer<vtkDataArray>> arrays;
    {
        avtZEMFileFormat reader(ds.headerPath.c_str());
        reader.GetNTimesteps();
        for (int d = 0; d < 3; ++d)
            arrays.push_back(vtkSmartPointer<vtkDataArray>::Take(reader.GetVar(1, d, "v")));
        // One given back while the reader lives, the others after.
        arrays[0] = nullptr;
    }
    for (int d = 1; d < 3; ++d)
        EXPECT_EQ(Values(arrays[static_cast<size_t>(d)]), Expected(ds, d, 1, 1));
    arrays.clear();
}

}  // namespace
