// The block writer: blocks from the caller's own arrays in any order and on any thread,
// time states appended by later writers, and the dataset left as it was by every kind of
// failure before a commit. What it writes is compared byte for byte with DatasetWriter's
// whole-grid write of the same values and read back through the client library.
#include "block_writer_test_util.h"
#include "zem_writer_c.h"
#include "zem_index.h"
#include "zem_index_writer.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <thread>

using namespace bwtest;
using zemwriter::BlockExtent;
using zemwriter::BlockWriter;
using zemwriter::DatasetError;
using zemwriter::SampleView;
using zemwriter::WriteMode;
using zemwriter::WriterError;

namespace
{

// A way a caller holds a time state: the storage, and the view of block e in it.
struct Holding {
    // Becomes the last part of the gtest name through the generator below, so it may hold only
    // letters, digits and underscores and must differ from the other entries' names.
    const char *name;
    // Builds the storage of one time state from the grid's dims and the time state. The caller
    // keeps the returned vector alive while it uses views, since a view is only a pointer into it
    // plus strides.
    std::function<std::vector<float>(const std::array<int, 3> &, int)> store;
    // Points at the block's first zone inside that storage and gives the step in floats to the
    // next zone on x, y and z. Its index formula has to agree with the one store used, or the
    // bricks differ from the reference.
    std::function<SampleView(const std::vector<float> &, const std::array<int, 3> &,
                             const BlockExtent &)>
        view;
};

// Scatters Field over n slots, putting zone (x, y, z) at index at(x, y, z). The mapping must be
// one-to-one and stay below n, as nothing checks the index; n may exceed the number of zones,
// which leaves gaps.
std::vector<float> Reordered(const std::array<int, 3> &d, int ts,
                             const std::function<size_t(int, int, int)> &at, size_t n)
{
    // Slots that no zone maps to stay NaN. The writer refuses samples that are not finite, so a
    // view that steps into a gap ends in an exception instead of passing with plausible values.
    std::vector<float> out(n, std::numeric_limits<float>::quiet_NaN());
    for (int z = 0; z < d[2]; ++z)
        for (int y = 0; y < d[1]; ++y)
            for (int x = 0; x < d[0]; ++x)
                out[at(x, y, z)] = Field(x, y, z, ts);
    return out;
}

const Holding kHoldings[] = {
    {"whole_grid",
     [](const std::array<int, 3> &d, int ts) { return Grid(d, ts); },
     [](const std::vector<float> &g, const std::array<int, 3> &d, const BlockExtent &e) {
         // The box is the whole grid at origin 0, so the view's start and strides follow from d
         // and the block's extent alone.
         return zemwriter::ViewInBox(g.data(), {{0, 0, 0}}, d, e);
     }},
    {"x_reversed",
     [](const std::array<int, 3> &d, int ts) {
         // Each row is stored back to front: with 13 zones on x, zone 0 sits at index 12 of its
         // row and zone 12 at index 0. Rows and planes keep their usual order.
         return Reordered(
             d, ts, [d](int x, int y, int z) { return (d[0] - 1 - x) + (size_t)d[0] * (y + (size_t)d[1] * z); },
             (size_t)d[0] * d[1] * d[2]);
     },
     [](const std::vector<float> &g, const std::array<int, 3> &d, const BlockExtent &e) {
         SampleView v;
         // A negative x stride has the writer walk backwards through memory. The strides are
         // signed ptrdiff_t values, and the plane stride is widened before the multiplication.
         v.stride = {{-1, d[0], (std::ptrdiff_t)d[0] * d[1]}};
         // The pointer goes to the block's first zone, which is its highest address within the
         // row. For an origin x of 5 that is index 13 - 1 - 5 = 7, and the next zone, x = 6, is
         // read from index 6.
         v.data = g.data() + (d[0] - 1 - e.origin[0]) + v.stride[1] * e.origin[1] +
                  v.stride[2] * e.origin[2];
         return v;
     }},
    {"interleaved_with_another_field",
     [](const std::array<int, 3> &d, int ts) {
         // Two floats per zone, of which only the even slot is filled. The odd slots stand for the
         // other field and keep the NaN from Reordered, so reading a neighbour by mistake is
         // noticed.
         return Reordered(
             d, ts, [d](int x, int y, int z) { return 2 * (x + (size_t)d[0] * (y + (size_t)d[1] * z)); },
             2 * (size_t)d[0] * d[1] * d[2]);
     },
     [](const std::vector<float> &g, const std::array<int, 3> &d, const BlockExtent &e) {
         SampleView v;
         // Every step is doubled because a zone takes two floats: for 13 x 7 x 5 zones the strides
         // are 2, 26 and 182.
         v.stride = {{2, 2 * d[0], 2 * (std::ptrdiff_t)d[0] * d[1]}};
         v.data = g.data() + 2 * e.origin[0] + v.stride[1] * e.origin[1] +
                  v.stride[2] * e.origin[2];
         return v;
     }},
    {"z_fastest",
     [](const std::array<int, 3> &d, int ts) {
         // The axis order is turned round: zone (x, y, z) is at z + 5 * (y + 7 * x) for the small
         // layout, so neighbours on x lie farthest apart.
         return Reordered(
             d, ts, [d](int x, int y, int z) { return z + (size_t)d[2] * (y + (size_t)d[1] * x); },
             (size_t)d[0] * d[1] * d[2]);
     },
     [](const std::vector<float> &g, const std::array<int, 3> &d, const BlockExtent &e) {
         SampleView v;
         // For 13 x 7 x 5 zones the strides are 35, 5 and 1. The writer still takes the block x
         // first, so it jumps 35 floats between consecutive samples.
         v.stride = {{(std::ptrdiff_t)d[2] * d[1], d[2], 1}};
         v.data = g.data() + v.stride[0] * e.origin[0] + v.stride[1] * e.origin[1] + e.origin[2];
         return v;
     }},
};

// Carries no state of its own; gtest hands each test instance one Holding, and the test body reads
// it with GetParam().
class BlockWriterViews : public ::testing::TestWithParam<Holding>
{
};

// The reference goes to the subdirectory "whole", so a test must put its own dataset under another
// name. The returned path is of use only while scratch exists.
std::string ReferenceHeader(const zemtest::ScratchDir &scratch, int states)
{
    zemwriter::DatasetOptions o = SmallOptions(scratch / "whole");
    return WriteWhole(o, states);
}

// Writes states time states with every block from contiguous arrays, in reverse block
// order, through one writer of mode.
void WriteStates(BlockWriter &w, int from, int to)
{
    // The range is half open, and from has to be the number of states already committed, because a
    // commit is accepted only for the next time state.
    for (int ts = from; ts < to; ++ts) {
        const auto &blocks = w.Blocks();
        for (int b = (int)blocks.size() - 1; b >= 0; --b) {
            // The array lives for one pass of the loop only, so the writer has to be done with the
            // samples when WriteBlock returns. Strides of zero go with a contiguous block, x
            // fastest.
            const std::vector<float> v = BlockValues(blocks[b], ts);
            w.WriteBlock(ts, b, SampleView{v.data(), {{0, 0, 0}}});
        }
        // The same 0.5 * ts that WriteWhole puts into its times, so datasets grown this way and
        // the reference agree on them too.
        w.Commit(ts, 0.5 * ts);
    }
}

}  // namespace

// Runs once per Holding. Both datasets come from the same Field values and options, so any
// difference in brick bytes must come from how the samples were fetched through the view.
TEST_P(BlockWriterViews, BricksEqualAWholeGridWriteOfTheSameValues)
{
    zemtest::ScratchDir scratch("bw");
    const std::string reference = ReferenceHeader(scratch, 2);
    const zemwriter::DatasetOptions o = SmallOptions(scratch / "blocks");
    std::string header;
    {
        BlockWriter w(o, WriteMode::Create);
        for (int ts = 0; ts < 2; ++ts) {
            // Held outside the block loop since the views of all blocks of this time state point
            // into it.
            const std::vector<float> held = GetParam().store(o.dims, ts);
            for (int b = (int)w.Blocks().size() - 1; b >= 0; --b)
                w.WriteBlock(ts, b, GetParam().view(held, o.dims, w.Blocks()[b]));
            w.Commit(ts, 0.5 * ts);
        }
        // Taken while the writer still exists; the inner scope then destroys it, so the
        // comparisons below see what is on disk after the writer has gone.
        header = w.HeaderPath();
    }
    EXPECT_EQ(Bricks(header), Bricks(reference));
    zem::Dataset d(header, ZEM_PLUGIN_PATH);
    EXPECT_EQ(d.Times(), (std::vector<double>{0.0, 0.5}));
    EXPECT_EQ(d.Cycles(), (std::vector<int>{0, 1}));
    EXPECT_EQ(d.Variables().at(0), "density");
}

INSTANTIATE_TEST_SUITE_P(Holdings, BlockWriterViews, ::testing::ValuesIn(kHoldings),
                         [](const ::testing::TestParamInfo<Holding> &i) { return i.param.name; });

// Four threads share one writer and one grid. The bricks must come out as in the single-threaded
// reference, whichever thread writes a block and in whatever order the blocks finish.
TEST(BlockWriter, ThreadsWritingBlocksInAnyOrderGiveTheSameBricks)
{
    zemtest::ScratchDir scratch("bw");
    const std::string reference = ReferenceHeader(scratch, 3);
    BlockWriter w(SmallOptions(scratch / "threads"), WriteMode::Create);
    for (int ts = 0; ts < 3; ++ts) {
        const std::vector<float> grid = Grid(w.Options().dims, ts);
        std::atomic<int> next{0};
        std::vector<std::thread> pool;
        const int nb = (int)w.Blocks().size();
        for (int t = 0; t < 4; ++t)
            pool.emplace_back([&] {
                // The atomic counter hands out each index once, and a thread stops at its first
                // index of 12 or more. The counter therefore ends above nb, which does no harm as
                // each time state has a new one.
                for (int i = next++; i < nb; i = next++) {
                    // For i from 0 to 11 this gives 0, 5, 10, 3, 8, 1, 6, 11, 4, 9, 2, 7, so
                    // neighbouring blocks are not written one after another.
                    const int b = (i * 5) % nb;  // 5 and 12 are coprime: every block once
                    w.WriteBlock(ts, b,
                                 zemwriter::ViewInBox(grid.data(), {{0, 0, 0}}, w.Options().dims,
                                                      w.Blocks()[b]));
                }
            });
        // The joins come before the commit for two reasons: a commit fails if a block is still
        // unwritten, and the threads hold references to grid and next, which end with this pass.
        for (auto &t : pool)
            t.join();
        w.Commit(ts, 0.5 * ts);
    }
    EXPECT_EQ(Bricks(w.HeaderPath()), Bricks(reference));
}

TEST(BlockWriter, AppendsOverSeparateWritersWithoutTouchingTheOldFiles)
{
    zemtest::ScratchDir scratch("bw");
    const std::string reference = ReferenceHeader(scratch, 4);
    zemwriter::DatasetOptions o = SmallOptions(scratch / "grow");
    std::string header;
    {
        BlockWriter w(o, WriteMode::Create);
        WriteStates(w, 0, 1);
        header = w.HeaderPath();
    }
    const auto first = Bricks(header);
    struct stat before;
    // Takes the file of block 3 at time state 0 as a sample of the old files. The temporary
    // Dataset lives until the end of the full expression, so the path's c_str() is valid during
    // the call.
    ASSERT_EQ(::stat(zem::Dataset(header, ZEM_PLUGIN_PATH).FileStatuses(0, 1)[3].path.c_str(), &before), 0);
    // Later writers take the layout from the dataset (dims 0) or give the same one.
    for (int run = 1; run < 4; ++run) {
        zemwriter::DatasetOptions again = o;
        // Runs 1 and 3 leave the dims at zero and run 2 gives them in full. Run 3 also uses
        // CreateOrAppend, which must append here because the dataset exists.
        if (run % 2)
            again.dims = {{0, 0, 0}};
        BlockWriter w(again, run == 3 ? WriteMode::CreateOrAppend : WriteMode::Append);
        // Each earlier run committed one time state, so the new writer must find as many as its
        // run number, and continue from there.
        EXPECT_EQ(w.CommittedStates(), run);
        EXPECT_EQ(w.Options().block, o.block);
        WriteStates(w, run, run + 1);
    }
    EXPECT_EQ(Bricks(header), Bricks(reference));
    zem::Dataset d(header, ZEM_PLUGIN_PATH);
    EXPECT_EQ(d.Times(), (std::vector<double>{0.0, 0.5, 1.0, 1.5}));
    struct stat after;
    ASSERT_EQ(::stat(d.FileStatuses(0, 1)[3].path.c_str(), &after), 0);
    // The inode and the modification time cover two kinds of rewriting: replacing the file by a
    // rename would give another inode, and writing into it in place would change the time.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    for (const auto &kv : first)
        EXPECT_EQ(Bricks(header).at(kv.first), kv.second);
}

TEST(BlockWriter, AppendsToADatasetTheWholeGridWriterMade)
{
    zemtest::ScratchDir scratch("bw");
    const std::string reference = ReferenceHeader(scratch, 3);
    zemwriter::DatasetOptions o = SmallOptions(scratch / "grow");
    // Leaves time states 0 and 1 at times 0.0 and 0.5, so the block writer has to go on with state
    // 2 at time 1.0.
    WriteWhole(o, 2);
    BlockWriter w(o, WriteMode::Append);
    WriteStates(w, 2, 3);
    EXPECT_EQ(Bricks(w.HeaderPath()), Bricks(reference));
    // The integrity index goes along: it belongs to the new header and holds the three
    // time states, and every read is checked against it.
    const std::string index = zemtest::ReadFile(zemwriter::IndexPath(w.HeaderPath()));
    const std::string header = zemtest::ReadFile(w.HeaderPath());
    zemindex::Head head;
    ASSERT_EQ(zemindex::UnpackHead(reinterpret_cast<const unsigned char *>(index.data()),
                                   index.size(), head),
              zemindex::HeadVerdict::Ok);
    EXPECT_EQ(head.states, 3u);
    EXPECT_EQ(head.headerSize, header.size());
    // The checksum runs over the header file's whole content from a start value of 0, so an index
    // left from the two-state header would not match the new one.
    EXPECT_EQ(head.headerCrc, zemindex::Crc32(0, header.data(), header.size()));
    EXPECT_EQ(ReadAll(w.HeaderPath()), ReadAll(reference));
    // A file changed after its commit is refused, never read as other values.
    {
        zem::Dataset d(w.HeaderPath(), ZEM_PLUGIN_PATH);
        const std::string file = d.FileStatuses(2, 1)[4].path;
        std::string bytes = zemtest::ReadFile(file);
        // Flips one bit in the middle and keeps the length, so a check of the file's size alone
        // would not notice the change.
        bytes[bytes.size() / 2] ^= 0x40;
        zemwriter::WriteFileAtomic(file, zemwriter::Bytes(bytes.begin(), bytes.end()));
    }
    // A newly opened Dataset, so that the read goes to the changed file and not to anything an
    // earlier reader held.
    zem::Dataset d(w.HeaderPath(), ZEM_PLUGIN_PATH);
    EXPECT_THROW(d.ReadBlock(4, 2, d.ResolveVariable("")), zem::Failure);
}

TEST(BlockWriter, RefusesAnAppendOfAnotherLayoutNamingTheHeader)
{
    zemtest::ScratchDir scratch("bw");
    zemwriter::DatasetOptions o = SmallOptions(scratch / "grow");
    const std::string header = WriteWhole(o, 1);
    const auto files = Files(o.directory);
    // Each case changes one property and keeps the rest. With 8 zones on y the grid still splits
    // into 12 blocks (3 x 2 x 2), so comparing block counts would not be enough to refuse it.
    struct Case {
        const char *what;
        std::function<void(zemwriter::DatasetOptions &)> change;
    } cases[] = {
        {"grid", [](zemwriter::DatasetOptions &x) { x.dims[1] = 8; }},
        {"blocks", [](zemwriter::DatasetOptions &x) { x.block = {{4, 4, 4}}; }},
        {"spacing", [](zemwriter::DatasetOptions &x) { x.spacing[2] = 2; }},
        {"variable", [](zemwriter::DatasetOptions &x) { x.varname = "pressure"; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zemwriter::DatasetOptions changed = o;
        c.change(changed);
        try {
            BlockWriter w(changed, WriteMode::Append);
            // Reached only if the constructor did not throw. An exception of another type is not
            // caught here and fails the test as well.
            ADD_FAILURE() << "an append of another layout was taken";
        } catch (const DatasetError &e) {
            EXPECT_EQ(e.File(), header);
            EXPECT_NE(e.Reason().find("same layout"), std::string::npos) << e.Reason();
        }
        // Compares names and bytes of the whole tree, so a refused append may neither change a
        // file nor leave a new one behind.
        EXPECT_EQ(Files(o.directory), files);
    }
    zemwriter::DatasetOptions none = SmallOptions(scratch / "none");
    try {
        BlockWriter w(none, WriteMode::Append);
        ADD_FAILURE() << "an append to no dataset was taken";
    } catch (const DatasetError &e) {
        EXPECT_NE(e.Reason().find("no dataset to append to"), std::string::npos);
    }
}

// Every way a writer can stop before a commit: the dataset reads as its committed time
// states, and once a writer has opened it again nothing of the failed one is left.
TEST(BlockWriter, AFailureBeforeTheCommitLeavesTheDatasetAsItWas)
{
    struct Case {
        const char *what;
        std::function<void(BlockWriter &)> fail;  // throws, or returns to be destroyed
        bool killed;                              // the process dies with SIGKILL
    };
    // Writes blocks 0 to count - 1 of time state 2, the next one after the two that each case
    // commits first. With 12 it is complete and only the commit is lacking.
    const auto someBlocks = [](BlockWriter &w, int count) {
        for (int b = 0; b < count; ++b) {
            const std::vector<float> v = BlockValues(w.Blocks()[b], 2);
            w.WriteBlock(2, b, SampleView{v.data(), {{0, 0, 0}}});
        }
    };
    const Case cases[] = {
        {"a block not written",
         [&](BlockWriter &w) {
             // Blocks 0 to 10 are there and block 11 is not, so the commit itself has to find the
             // gap.
             someBlocks(w, 11);
             w.Commit(2, 1.0);
         },
         false},
        {"a sample that is not finite",
         [&](BlockWriter &w) {
             someBlocks(w, 5);
             std::vector<float> v = BlockValues(w.Blocks()[5], 2);
             v[7] = std::numeric_limits<float>::infinity();
             w.WriteBlock(2, 5, SampleView{v.data(), {{0, 0, 0}}});
         },
         false},
        {"a time that does not increase",
         [&](BlockWriter &w) {
             someBlocks(w, 12);
             // Time state 1 was committed at 0.5, so an equal time is refused even though all 12
             // blocks have been written.
             w.Commit(2, 0.5);
         },
         false},
        {"a writer destroyed before its commit", [&](BlockWriter &w) { someBlocks(w, 12); },
         false},
        {"a process killed before its commit",
         [&](BlockWriter &w) {
             // SIGKILL cannot be handled, so no destructor runs and whatever the seven blocks put
             // on disk stays there for the next writer to deal with.
             someBlocks(w, 7);
             ::kill(::getpid(), SIGKILL);
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zemtest::ScratchDir scratch("bw");
        zemwriter::DatasetOptions o = SmallOptions(scratch / "sim");
        {
            BlockWriter w(o, WriteMode::Create);
            WriteStates(w, 0, 2);
        }
        const auto committed = Files(o.directory);
        const auto values = ReadAll(o.directory + "/sim.txt");
        std::string reason;
        if (c.killed) {
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            // The child opens its own writer and must not return into gtest. Its _exit(0) is
            // reached only if the kill did not take effect, and the parent's WIFSIGNALED check
            // then fails.
            if (child == 0) {
                BlockWriter w(o, WriteMode::Append);
                c.fail(w);
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status));
            // What it left is not part of the dataset.
            EXPECT_EQ(ReadAll(o.directory + "/sim.txt"), values);
        } else {
            // The writer is declared inside the try block, so after a throw it is destroyed before
            // the handler runs. By the comparison of files below its cleanup is finished in both
            // outcomes.
            try {
                BlockWriter w(o, WriteMode::Append);
                c.fail(w);
                // Runs only for the case whose fail returns: the writer is still open with 12
                // uncommitted blocks, and a reader must still see just the two committed time
                // states.
                EXPECT_EQ(ReadAll(o.directory + "/sim.txt"), values);
            } catch (const WriterError &e) {
                reason = e.what();
            }
            // Destroying a writer raises no error, so this one case has no reason to show; the
            // others must have thrown with a text.
            if (std::string(c.what) != "a writer destroyed before its commit") {
                EXPECT_FALSE(reason.empty());
            }
            EXPECT_EQ(Files(o.directory), committed);
        }
        EXPECT_EQ(ReadAll(o.directory + "/sim.txt"), values);
        { BlockWriter next(o, WriteMode::Append); }
        // After the kill this is the first comparison of files: opening the dataset for append
        // must have removed the leftovers. In the other cases it shows that opening and closing a
        // writer changes nothing.
        EXPECT_EQ(Files(o.directory), committed);
        // And the dataset still grows.
        {
            // Time state 2, the one that failed, is written again in full, so no trace of the
            // failed attempt may block its number or its time.
            BlockWriter w(o, WriteMode::Append);
            WriteStates(w, 2, 3);
        }
        EXPECT_EQ(zem::Dataset(o.directory + "/sim.txt", ZEM_PLUGIN_PATH).NumTimeStates(), 3);
    }
}

TEST(BlockWriter, AFailureNamesTheFileAndTheReason)
{
    zemtest::ScratchDir scratch("bw");
    zemwriter::DatasetOptions o = SmallOptions(scratch / "sim");
    BlockWriter w(o, WriteMode::Create);
    std::vector<float> v = BlockValues(w.Blocks()[4], 0);
    v[0] = std::numeric_limits<float>::quiet_NaN();
    try {
        w.WriteBlock(0, 4, SampleView{v.data(), {{0, 0, 0}}});
        FAIL() << "a NaN was written";
    } catch (const DatasetError &e) {
        EXPECT_NE(e.File().find("blk0004"), std::string::npos) << e.File();
        // rfind with position 0 can match only at the start, so the reason has to begin with the
        // block and the time state, not merely contain them.
        EXPECT_EQ(e.Reason().rfind("block 4 at time state 0: ", 0), 0u) << e.Reason();
    }
    try {
        w.Commit(0, 0.0);
        FAIL() << "a time state without blocks was committed";
    } catch (const DatasetError &e) {
        // No block of the time state was accepted, block 4 included, and the error names the first
        // one missing.
        EXPECT_NE(e.File().find("blk0000"), std::string::npos) << e.File();
        EXPECT_NE(e.Reason().find("was not written"), std::string::npos);
    }
    EXPECT_THROW(w.Commit(1, 0.0), WriterError);       // not the next to commit
    EXPECT_THROW(w.WriteBlock(0, 12, SampleView{v.data(), {{0, 0, 0}}}), WriterError);
    // The header appears with the first successful commit; until then there is no dataset for a
    // reader to open.
    EXPECT_FALSE(std::filesystem::exists(w.HeaderPath()));
}

TEST(BlockWriter, ATargetCarriesWhatAnotherProcessNeeds)
{
    zemtest::ScratchDir scratch("bw");
    const std::string reference = ReferenceHeader(scratch, 2);
    BlockWriter w(SmallOptions(scratch / "sim"), WriteMode::Create);
    // The target goes through its text form and back, as it would when handed to another process,
    // and everything below uses the copy. Begin(1) covers time states 0 and 1.
    const zemwriter::BlockTarget t = zemwriter::BlockTarget::FromText(w.Begin(1).Text());
    EXPECT_EQ(t.lastTs, 1);
    // Each block written by a child process of its own, as workers of a cluster do.
    for (int ts = 0; ts < 2; ++ts) {
        std::vector<pid_t> children;
        for (int b = 0; b < t.Blocks(); ++b) {
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // The child works from t alone and does not touch w. It leaves with _exit, so the
                // destructors of the w and scratch it inherited do not run in the child.
                const std::vector<float> v = BlockValues(t.Extent(b), ts);
                zemwriter::WriteBlockFile(t, ts, b, SampleView{v.data(), {{0, 0, 0}}});
                ::_exit(0);
            }
            children.push_back(child);
        }
        for (pid_t c : children) {
            // Starts at a value that does not read as an exit with code 0, so a waitpid that fails
            // is counted as a failed child.
            int status = 1;
            ::waitpid(c, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
    }
    // The blocks of both time states were written outside this process, so the commits have to
    // rely on the files found on disk. They still go in order, 0 before 1.
    w.Commit(0, 0.0);
    w.Commit(1, 0.5);
    EXPECT_EQ(Bricks(w.HeaderPath()), Bricks(reference));
    EXPECT_THROW(zemwriter::BlockTarget::FromText("something else\n/x/"), WriterError);
}

// Readers that open the dataset while time states are appended see only committed ones,
// each of them whole.
TEST(BlockWriter, ReadersDuringAppendsSeeOnlyWholeTimeStates)
{
    zemtest::ScratchDir scratch("bw");
    zemwriter::DatasetOptions o = SmallOptions(scratch / "sim");
    const std::string header = WriteWhole(o, 1);
    std::vector<std::vector<float>> expected;  // per ts, per block, from the reference
    {
        const std::string whole = ReferenceHeader(scratch, 6);
        // ReadAll goes through the blocks within each time state, so block b of state ts is at ts
        // * 12 + b; block 3 of state 2 is entry 27.
        expected = ReadAll(whole);
    }
    const int nb = 12;
    std::atomic<bool> done{false};
    std::atomic<int> opens{0}, bad{0};
    std::string firstBad;
    std::thread reader([&] {
        int seen = 1;
        for (;;) {
            // The flag is read before the dataset is opened. If it is set, all commits were over
            // by then, so the last pass checks the final state instead of one that was still
            // growing.
            const bool last = done.load();
            zem::Dataset d(header, ZEM_PLUGIN_PATH);
            const int n = d.NumTimeStates();
            ++opens;
            // The number of time states may only grow from one opening to the next, and 6 is the
            // most the writer commits.
            if (n < seen || n > 6) {
                ++bad;
                return;
            }
            seen = n;
            const std::string var = d.ResolveVariable("");
            // Checks the newest time state, the one most likely to be seen half written if a
            // header came out before its bricks.
            for (int b = 0; b < nb; ++b)
                if (d.ReadBlock(b, n - 1, var) != expected[(size_t)(n - 1) * nb + b]) {
                    ++bad;
                    return;
                }
            if (last)
                return;
        }
    });
    try {
        BlockWriter w(o, WriteMode::Append);
        for (int ts = 1; ts < 6; ++ts) {
            // Half the blocks, a reader's look, then the rest: nothing of ts shows yet.
            for (int b = 0; b < nb; ++b) {
                const std::vector<float> v = BlockValues(w.Blocks()[b], ts);
                w.WriteBlock(ts, b, SampleView{v.data(), {{0, 0, 0}}});
                // Blocks 0 to 6 of ts are on disk here, yet a new reader must count ts time
                // states, that is, only 0 to ts - 1.
                if (b == nb / 2) {
                    EXPECT_EQ(zem::Dataset(header, ZEM_PLUGIN_PATH).NumTimeStates(), ts);
                }
            }
            w.Commit(ts, 0.5 * ts);
        }
    } catch (const std::exception &e) {
        ADD_FAILURE() << e.what();
    }
    // Set after a failure too, or the reader would loop on and the join would not return.
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(opens.load(), 0);
    EXPECT_EQ(ReadAll(header), expected);
}

// The C interface in one process: a whole grid through write_box, a caller's own failure
// failing the next commit, and each kind of bad call with its code and text.
TEST(BlockWriterC, WritesTheSameBricksAndReportsEachFailure)
{
    zemtest::ScratchDir scratch("bw");
    const std::string reference = ReferenceHeader(scratch, 2);
    const zemwriter::DatasetOptions o = SmallOptions(scratch / "c");
    zem_writer *w = nullptr;
    ASSERT_EQ(zem_writer_open(&w, o.directory.c_str(), "sim", "density", o.dims.data(),
                              o.block.data(), 1e-4, ZEM_WRITER_CREATE),
              ZEM_WRITER_OK)
        << zem_writer_last_error();
    const std::vector<float> g0 = Grid(o.dims, 0), g1 = Grid(o.dims, 1);
    const int origin[3] = {0, 0, 0};
    int count = 0;
    // The box covers the whole grid, so a single call writes all 12 blocks and reports that number
    // through count.
    ASSERT_EQ(zem_writer_write_box(w, 0, g0.data(), origin, o.dims.data(), &count), ZEM_WRITER_OK);
    EXPECT_EQ(count, 12);
    ASSERT_EQ(zem_writer_commit(w, 0, 0.0), ZEM_WRITER_OK) << zem_writer_last_error();
    // A failure of the caller's own: the commit fails with it and the blocks go.
    ASSERT_EQ(zem_writer_write_box(w, 1, g1.data(), origin, o.dims.data(), &count), ZEM_WRITER_OK);
    ASSERT_EQ(zem_writer_fail(w, "the solver diverged"), ZEM_WRITER_OK);
    // The blocks are complete and the time increases, so the failure reported before is the only
    // thing that can stop this commit.
    EXPECT_EQ(zem_writer_commit(w, 1, 0.5), ZEM_WRITER_DATASET);
    EXPECT_NE(std::string(zem_writer_last_error()).find("the solver diverged"), std::string::npos);
    // The failure has been used up by the first commit. The second is refused for another reason,
    // the missing blocks, which shows in the different code and text.
    EXPECT_EQ(zem_writer_commit(w, 1, 0.5), ZEM_WRITER_REFUSED);  // its blocks are gone
    EXPECT_NE(std::string(zem_writer_last_error()).find("has no block written"), std::string::npos)
        << zem_writer_last_error();
    // The writer stays usable: the same time state can be written again and committed at the time
    // that failed before.
    ASSERT_EQ(zem_writer_write_box(w, 1, g1.data(), origin, o.dims.data(), &count), ZEM_WRITER_OK);
    ASSERT_EQ(zem_writer_commit(w, 1, 0.5), ZEM_WRITER_OK) << zem_writer_last_error();

    // The calls run while w is open with time states 0 and 1 committed, so 2 is the next one;
    // committing 3 is out of order, and block 12 is one past the last.
    struct Case {
        const char *what;
        std::function<int()> call;
        int code;
    } cases[] = {
        {"a block out of range", [&] { return zem_writer_write_block(w, 2, 12, g0.data(), nullptr); },
         ZEM_WRITER_REFUSED},
        {"no samples", [&] { return zem_writer_write_block(w, 2, 0, nullptr, nullptr); },
         ZEM_WRITER_INVALID},
        {"a time state out of order", [&] { return zem_writer_commit(w, 3, 9.0); }, ZEM_WRITER_REFUSED},
        {"no writer", [&] { return zem_writer_commit(nullptr, 0, 0.0); }, ZEM_WRITER_INVALID},
        {"an extent out of range", [&] { return zem_writer_block_extent(w, -1, nullptr, nullptr); },
         ZEM_WRITER_INVALID},
        {"a mode out of range",
         [&] {
             zem_writer *x = nullptr;
             return zem_writer_open(&x, o.directory.c_str(), "sim", "density", o.dims.data(),
                                    o.block.data(), 0.0, 7);
         },
         ZEM_WRITER_INVALID},
        {"a flag on a mode out of range",
         [&] {
             zem_writer *x = nullptr;
             return zem_writer_open(&x, o.directory.c_str(), "sim", "density", o.dims.data(),
                                    o.block.data(), 0.0, 3 | ZEM_WRITER_PREFER_LEVELS);
         },
         ZEM_WRITER_INVALID},
        {"a second writer of the dataset",
         [&] {
             // The layout matches and append is a valid mode, so what stands in the way is w,
             // which still has the dataset open.
             zem_writer *x = nullptr;
             return zem_writer_open(&x, o.directory.c_str(), "sim", "density", o.dims.data(),
                                    o.block.data(), 0.0, ZEM_WRITER_APPEND);
         },
         ZEM_WRITER_DATASET},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The call comes first because the checks after it read the error text that it left
        // behind.
        EXPECT_EQ(c.call(), c.code);
        EXPECT_STRNE(zem_writer_last_error(), "");
        EXPECT_STRNE(zem_writer_result_text(c.code), "");
    }
    EXPECT_STREQ(zem_writer_result_text(ZEM_WRITER_OK), "");
    EXPECT_STREQ(zem_writer_result_text(99), "unknown result");
    EXPECT_EQ(zem_writer_close(w), ZEM_WRITER_OK);
    // Compared after the bad calls and the close, so none of them may have altered the two
    // committed time states.
    EXPECT_EQ(Bricks(o.directory + "/sim.txt"), Bricks(reference));
}
