// Dataset: metadata from the main session, block reads on worker threads, errors that
// name the block's file, the check against the block table, cancelling, file status.
#include "client_test_support.h"
#include "zem_client_vtk.h"

#include <gtest/gtest.h>

#include <vtkDataSet.h>
#include <vtkRectilinearGrid.h>
#include <vtkSmartPointer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using clienttest::FirstDifference;

namespace
{

std::vector<int> AllBlocks(zem::Dataset &d)
{
    std::vector<int> all;
    for (const zem::BlockInfo &b : d.Blocks())
        all.push_back(b.index);
    return all;
}

// ForEachBlock's values per block, collected from whichever worker gave them.
std::map<int, std::vector<float>> ReadAll(zem::Dataset &d, const std::vector<int> &blocks, int ts,
                                          const std::string &var, int threads,
                                          std::set<std::thread::id> *workers = nullptr)
{
    std::mutex lock;
    std::map<int, std::vector<float>> got;
    d.ForEachBlock(blocks, ts, var, threads, [&](int block, const float *v, long n) {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(got.count(block), 0u) << "block " << block << " given twice";
        got[block].assign(v, v + n);
        if (workers)
            workers->insert(std::this_thread::get_id());
    });
    return got;
}

}  // namespace

TEST(Dataset, MetadataAndBlockTableComeFromTheMainSession)
{
    clienttest::Written w = clienttest::Write(clienttest::UnevenBlocks(-1), {}, {0, 10, 20});
    zem::Dataset d(w.ds.headerPath, ZEM_PLUGIN_PATH);
    EXPECT_EQ(d.Header(), w.ds.headerPath);
    EXPECT_EQ(d.Dims(), (std::array<int, 3>{{13, 7, 5}}));
    EXPECT_EQ(d.Stride(), (std::array<int, 3>{{1, 1, 1}}));
    EXPECT_EQ(d.Variables(), (std::vector<std::string>{"var", "delogify"}));
    EXPECT_EQ(d.Cycles(), (std::vector<int>{0, 10, 20}));
    EXPECT_EQ(d.NumTimeStates(), 3);
    const std::vector<zem::BlockInfo> &blocks = d.Blocks();
    ASSERT_EQ(blocks.size(), w.ds.plan.blocks.size());
    for (size_t b = 0; b < blocks.size(); ++b) {
        const zemtest::BlockBox &p = w.ds.plan.blocks[b];
        EXPECT_EQ(blocks[b].index, (int)b);
        EXPECT_EQ(blocks[b].size, (std::array<int, 3>{{p.xs, p.ys, p.zs}}));
        EXPECT_EQ(blocks[b].origin, (std::array<int, 3>{{p.x0, p.y0, p.z0}}));
    }
    for (int b : {0, 5, 11}) {
        const vtkSmartPointer<vtkDataSet> mesh = zem::BlockMesh(d, b, 2);
        ASSERT_TRUE(vtkRectilinearGrid::SafeDownCast(mesh));
        const zemtest::BlockBox &p = w.ds.plan.blocks[(size_t)b];
        EXPECT_EQ(mesh->GetNumberOfCells(), p.xs * p.ys * p.zs);
        double bounds[6];
        mesh->GetBounds(bounds);
        EXPECT_EQ(bounds[0], p.x0);
        EXPECT_EQ(bounds[5], p.z0 + p.zs);
    }
}

// Every block through ForEachBlock, on 1 to 8 threads, is bit for bit ReadBlock (the
// main session's GetVar); the reads run on the pool, the calling thread taking part, on
// no more threads than asked for, and on one thread only the caller reads.
TEST(Dataset, ForEachBlockGivesGetVarsBitsForAnyThreadCount)
{
    clienttest::Written w = clienttest::Write(clienttest::UnevenBlocks(-1));
    zem::Dataset d(w.ds.headerPath, ZEM_PLUGIN_PATH);
    const std::vector<int> blocks = AllBlocks(d);
    for (const std::string var : {"var", "delogify"})
        for (int ts : {0, 1}) {
            std::map<int, std::vector<float>> want;
            for (int b : blocks)
                want[b] = d.ReadBlock(b, ts, var);
            for (int threads : {1, 2, 5, 8}) {
                SCOPED_TRACE(var + " ts " + std::to_string(ts) + " threads " +
                             std::to_string(threads));
                std::set<std::thread::id> workers;
                std::map<int, std::vector<float>> got =
                    ReadAll(d, blocks, ts, var, threads, &workers);
                ASSERT_EQ(got.size(), blocks.size());
                for (int b : blocks)
                    EXPECT_EQ(FirstDifference(got[b], want[b]), -1) << "block " << b;
                EXPECT_LE((int)workers.size(), threads);
                if (threads == 1) {
                    EXPECT_EQ(workers, std::set<std::thread::id>{std::this_thread::get_id()});
                }
            }
        }
    // A subset in any order reads only those blocks.
    std::map<int, std::vector<float>> some = ReadAll(d, {7, 2, 9}, 0, "", 3);
    EXPECT_EQ(some.size(), 3u);
    EXPECT_EQ(FirstDifference(some[9], d.ReadBlock(9, 0, "var")), -1);
}

// A block the reader refuses: a Failure naming that block's file; with onError each
// refused block is reported once and the others are still read. With two refused
// blocks, the first in the order given is the one raised, whatever the thread count.
TEST(Dataset, RefusedBlocksNameTheirFile)
{
    clienttest::Written w = clienttest::Write(clienttest::UnevenBlocks(-1));
    const std::string missing = w.ds.BlockPath(3, 10);
    const std::string damaged = w.ds.BlockPath(8, 10);
    ASSERT_EQ(std::remove(missing.c_str()), 0);
    zemtest::WriteTextFile(damaged,
                           "not a brick container at all, just some text that is long enough");
    zem::Dataset d(w.ds.headerPath, ZEM_PLUGIN_PATH);
    const std::vector<int> blocks = AllBlocks(d);

    struct Case {
        std::vector<int> order;
        std::string first;  // the file the Failure names
    } cases[] = {
        {blocks, missing},
        {std::vector<int>(blocks.rbegin(), blocks.rend()), damaged},
        {{8, 0, 1}, damaged},
    };
    for (const Case &c : cases)
        for (int threads : {1, 4}) {
            SCOPED_TRACE("first " + c.first + " threads " + std::to_string(threads));
            long given = 0;
            std::mutex lock;
            try {
                d.ForEachBlock(c.order, 1, "var", threads, [&](int, const float *, long) {
                    std::lock_guard<std::mutex> guard(lock);
                    ++given;
                });
                ADD_FAILURE() << "no Failure";
            } catch (const zem::Failure &f) {
                EXPECT_EQ(f.File(), c.first);
                // The record: the code, and the reason cleaned of the reader's log words.
                if (c.first == missing) {
                    EXPECT_EQ(f.Code(), zem::ErrorCode::NotFound);
                    EXPECT_EQ(f.Reason(), "no such file");  // its directory is there
                    EXPECT_EQ(f.Block(), 3);
                } else {
                    EXPECT_EQ(f.Code(), zem::ErrorCode::Damaged);
                    EXPECT_EQ(f.Reason().find("the container header cannot be parsed"), 0u)
                        << f.Reason();
                    EXPECT_EQ(f.Block(), 8);
                }
                EXPECT_EQ(f.Ts(), 1);
                EXPECT_EQ(f.Reason().find("avtZEMFileFormat"), std::string::npos);
                EXPECT_EQ(std::string(f.what()), f.File() + ": block " + std::to_string(f.Block()) +
                                                     ", time state 1: " + f.Reason());
            }
            // The other blocks were read all the same.
            const long refused = (long)std::count_if(c.order.begin(), c.order.end(),
                                                     [](int b) { return b == 3 || b == 8; });
            EXPECT_EQ(given, (long)c.order.size() - refused);
        }

    // onError: the errors come to the caller, the read does not raise.
    std::vector<zem::BlockError> errors;
    std::mutex lock;
    std::map<int, std::vector<float>> got;
    d.ForEachBlock(
        blocks, 1, "var", 3,
        [&](int b, const float *v, long n) {
            std::lock_guard<std::mutex> guard(lock);
            got[b].assign(v, v + n);
        },
        [&](const zem::BlockError &e) {
            std::lock_guard<std::mutex> guard(lock);
            errors.push_back(e);
        });
    std::sort(errors.begin(), errors.end(),
              [](const zem::BlockError &a, const zem::BlockError &b) { return a.block < b.block; });
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].block, 3);
    EXPECT_EQ(errors[0].file, missing);
    EXPECT_EQ(errors[0].code, zem::ErrorCode::NotFound);
    EXPECT_EQ(errors[0].reason, "no such file");
    EXPECT_EQ(errors[1].block, 8);
    EXPECT_EQ(errors[1].file, damaged);
    EXPECT_EQ(got.size(), blocks.size() - 2);
    // Time state 0 is untouched and reads whole.
    EXPECT_EQ(ReadAll(d, blocks, 0, "var", 4).size(), blocks.size());

    // The same through boxes: raised with the file, or NaN in the failed block's zones.
    const zem::Box whole{{{0, 0, 0}}, {{13, 7, 5}}};
    std::vector<float> out(13 * 7 * 5);
    try {
        d.ReadBoxes(1, "var", {whole}, {{1, 1, 1}}, {out.data()}, 4);
        ADD_FAILURE() << "no Failure";
    } catch (const zem::Failure &f) {
        EXPECT_EQ(f.File(), missing);
    }
    std::vector<int> failed;
    d.ReadBoxes(1, "var", {whole}, {{1, 1, 1}}, {out.data()}, 4, [&](const zem::BlockError &e) {
        std::lock_guard<std::mutex> guard(lock);
        failed.push_back(e.block);
    });
    std::sort(failed.begin(), failed.end());
    EXPECT_EQ(failed, (std::vector<int>{3, 8}));
    // The zones of blocks 3 and 8 are NaN, nothing else is.
    const zemtest::BlockBox &b3 = w.ds.plan.blocks[3], &b8 = w.ds.plan.blocks[8];
    EXPECT_EQ(clienttest::CountNaN(out), b3.xs * b3.ys * b3.zs + b8.xs * b8.ys * b8.zs);
}

// A worker's reader has no block table to check a brick against: a block file whose
// brick does not match the block table (here a later time state with another size) is
// refused by the Dataset, naming the file.
TEST(Dataset, BrickOfAnotherSizeThanTheBlockTableIsRefused)
{
    clienttest::Written w = clienttest::Write(clienttest::UnevenBlocks(-1));
    zemwriter::BrickParams p = w.ds.Params(6, 1);
    // Both extents are named: the brick's, one zone narrower along x, and the table's
    // (from time state 0); every reader refuses it, the workers' too (threads 3).
    const std::string table = "but block 6 of the block table covers [" +
                              std::to_string(p.x0) + ", " + std::to_string(p.x0 + p.xs) + ")";
    const std::string brick = "its brick covers zones [" + std::to_string(p.x0) + ", " +
                              std::to_string(p.x0 + p.xs - 1) + ")";
    p.xs -= 1;  // one zone narrower than the table says (from time state 0)
    zemtest::WriteBrickFile(w.ds.BlockPath(6, 10),
                            std::vector<float>((size_t)p.xs * p.ys * p.zs, 1.5f), p);
    zem::Dataset d(w.ds.headerPath, ZEM_PLUGIN_PATH);
    for (int threads : {1, 3}) {
        try {
            d.ForEachBlock(AllBlocks(d), 1, "var", threads, [](int, const float *, long) {});
            ADD_FAILURE() << "no Failure";
        } catch (const zem::Failure &f) {
            EXPECT_EQ(f.File(), w.ds.BlockPath(6, 10));
            EXPECT_NE(f.Reason().find(brick), std::string::npos) << f.Reason();
            EXPECT_NE(f.Reason().find(table), std::string::npos) << f.Reason();
        }
    }
}

// A set cancel flag stops the taking of blocks and raises Cancelled; cleared, reads go on.
TEST(Dataset, CancelFlagStopsAndRaises)
{
    clienttest::Written w = clienttest::Write(clienttest::UnevenBlocks(-1));
    zem::Dataset d(w.ds.headerPath, ZEM_PLUGIN_PATH);
    const std::vector<int> blocks = AllBlocks(d);
    std::atomic<bool> flag{true};
    d.SetCancelFlag(&flag);
    long given = 0;
    EXPECT_THROW(d.ForEachBlock(blocks, 0, "var", 4, [&](int, const float *, long) { ++given; }),
                 zem::Cancelled);
    EXPECT_EQ(given, 0);
    std::vector<float> out(13 * 7 * 5);
    EXPECT_THROW(
        d.ReadBoxes(0, "var", {zem::Box{{{0, 0, 0}}, {{13, 7, 5}}}}, {{1, 1, 1}}, {out.data()}, 2),
        zem::Cancelled);

    // Set while reading (from the callback, as a signal would): no block is taken after.
    flag = false;
    std::atomic<long> after{0};
    EXPECT_THROW(d.ForEachBlock(blocks, 0, "var", 1,
                                [&](int, const float *, long) {
                                    if (flag)
                                        ++after;
                                    flag = true;
                                }),
                 zem::Cancelled);
    EXPECT_EQ(after.load(), 0);

    flag = false;
    EXPECT_EQ(ReadAll(d, blocks, 0, "var", 4).size(), blocks.size());
    d.SetCancelFlag(nullptr);
}

// The progress callback runs on the thread that started the read and counts every block
// once; setting the cancel flag from it stops the read at the next block.
TEST(Dataset, ProgressOnTheCallingThreadAndCancelFromIt)
{
    clienttest::Written w = clienttest::Write(clienttest::UnevenBlocks(-1));
    zem::Dataset d(w.ds.headerPath, ZEM_PLUGIN_PATH);
    const std::vector<int> blocks = AllBlocks(d);
    const std::thread::id caller = std::this_thread::get_id();
    long told = 0;
    bool elsewhere = false;
    d.SetProgress([&](long n) {
        told += n;
        elsewhere = elsewhere || std::this_thread::get_id() != caller;
    });
    for (int threads : {1, 4}) {
        told = 0;
        EXPECT_EQ(ReadAll(d, blocks, 0, "var", threads).size(), blocks.size());
        EXPECT_EQ(told, (long)blocks.size()) << threads << " threads";
    }
    EXPECT_FALSE(elsewhere);

    std::atomic<bool> flag{false};
    d.SetCancelFlag(&flag);
    std::atomic<long> given{0};
    d.SetProgress([&](long) { flag = true; });
    EXPECT_THROW(d.ForEachBlock(blocks, 0, "var", 1,
                                [&](int, const float *, long) {
                                    ++given;
                                    std::this_thread::sleep_for(std::chrono::milliseconds(120));
                                }),
                 zem::Cancelled);
    EXPECT_LT(given.load(), (long)blocks.size());
    d.SetProgress(zem::Dataset::ProgressFn());
    d.SetCancelFlag(nullptr);
}

// Refusals before any read: unknown variable, time state or block.
TEST(Dataset, RequestsOutsideTheDatasetAreRefused)
{
    clienttest::Written w = clienttest::Write(clienttest::UnevenBlocks(-1));
    zem::Dataset d(w.ds.headerPath, ZEM_PLUGIN_PATH);
    struct Case {
        const char *name;
        std::function<void()> call;
        const char *reason;
    } cases[] = {
        {"Variable", [&] { d.ReadBlock(0, 0, "pressure"); }, "no variable \"pressure\""},
        {"TimeState", [&] { d.ReadBlock(0, 2, ""); }, "no time state 2"},
        {"Block", [&] { d.ReadBlock(12, 0, ""); }, "no block 12"},
        {"BlockInList",
         [&] {
             d.ForEachBlock({0, -1}, 0, "", 2, [](int, const float *, long) {});
         },
         "no block -1"},
        {"TimeStateOfStatus", [&] { d.FileStatuses(5, 2); }, "no time state 5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "not refused";
        } catch (const zem::Failure &f) {
            EXPECT_EQ(f.File(), w.ds.headerPath);
            EXPECT_NE(f.Reason().find(c.reason), std::string::npos) << f.Reason();
        }
    }
}

TEST(Dataset, OpeningAMissingHeaderOrPluginNamesIt)
{
    clienttest::Written w = clienttest::Write(clienttest::UnevenBlocks(-1));
    try {
        zem::Dataset d(w.dir->path() + "/nothing.txt", ZEM_PLUGIN_PATH);
        ADD_FAILURE();
    } catch (const zem::Failure &f) {
        EXPECT_EQ(f.File(), w.dir->path() + "/nothing.txt");
    }
    try {
        zem::Dataset d(w.ds.headerPath, w.dir->path() + "/libnone.so");
        ADD_FAILURE();
    } catch (const zem::Failure &f) {
        EXPECT_EQ(f.File(), w.dir->path() + "/libnone.so");
    }
}

// File status of every block from the workers, in block order, as the reader tells it.
TEST(Dataset, FileStatusesOfEveryBlock)
{
    clienttest::Written w = clienttest::Write(clienttest::UnevenBlocks(-1));
    ASSERT_EQ(std::remove(w.ds.BlockPath(4, 10).c_str()), 0);
    zem::Dataset d(w.ds.headerPath, ZEM_PLUGIN_PATH);
    for (int threads : {1, 4}) {
        std::vector<avtDomainFileStatus> st = d.FileStatuses(1, threads);
        ASSERT_EQ(st.size(), w.ds.plan.blocks.size());
        for (size_t b = 0; b < st.size(); ++b) {
            SCOPED_TRACE(b);
            const zemtest::BlockBox &p = w.ds.plan.blocks[b];
            EXPECT_EQ(st[b].path, w.ds.BlockPath((int)b, 10));
            EXPECT_EQ(st[b].readable, b != 4);
            EXPECT_EQ(st[b].parsed, b != 4);
            if (b != 4) {
                const int want[6] = {p.xs, p.ys, p.zs, p.x0, p.y0, p.z0};
                EXPECT_TRUE(std::equal(want, want + 6, st[b].dims));
            } else {
                EXPECT_NE(st[b].reason.find("cannot be opened"), std::string::npos) << st[b].reason;
            }
        }
    }
    std::vector<avtDomainFileStatus> some = d.FileStatuses(0, {9, 1}, 2);
    ASSERT_EQ(some.size(), 2u);
    EXPECT_EQ(some[0].path, w.ds.BlockPath(9, 0));
    EXPECT_EQ(some[1].path, w.ds.BlockPath(1, 0));
}
