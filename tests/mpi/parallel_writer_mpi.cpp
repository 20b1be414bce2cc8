// The parallel writer under mpirun: each rank writes only its own blocks of a grid it
// never holds whole, time states are appended by later writers (the C++ class and the C
// interface), and the block files equal a serial whole-grid write's byte for byte; a rank
// that fails before a commit, in each way and on each rank, fails the commit on every rank
// with its file and reason and leaves the dataset as it was.
//
// With --kill-rank R the program instead appends a time state and rank R dies (SIGKILL)
// half way; with --after-kill it checks that the dataset is as before and that the next
// writer leaves nothing of the dead one (tests/mpi/parallel_writer_kill.sh runs both).
#include "../writer/block_writer_test_util.h"
#include "zem_dataset_transaction.h"
#include "zem_parallel_writer.h"
#include "zem_writer_c.h"

#include <mpi.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <limits>

using namespace bwtest;
using zemwriter::BlockExtent;
using zemwriter::DatasetError;
using zemwriter::ParallelWriter;
using zemwriter::SampleView;
using zemwriter::WriteMode;

namespace
{

int Rank()
{
    int r = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &r);
    return r;
}

int Size()
{
    int s = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &s);
    return s;
}

// Rank 0's scratch directory, its path on every rank; removed when every rank is done.
struct SharedDir {
    std::unique_ptr<zemtest::ScratchDir> keep;
    std::string path;

    explicit SharedDir(const std::string &tag)
    {
        char buf[4096] = {0};
        if (Rank() == 0) {
            keep = std::make_unique<zemtest::ScratchDir>(tag);
            std::strncpy(buf, keep->path().c_str(), sizeof buf - 1);
        }
        MPI_Bcast(buf, sizeof buf, MPI_CHAR, 0, MPI_COMM_WORLD);
        path = buf;
    }
    ~SharedDir() { MPI_Barrier(MPI_COMM_WORLD); }
};

// 24 x 20 x 16 zones in blocks of 8 (the last along y 4 thick): 18 blocks.
zemwriter::DatasetOptions Options(const std::string &dir)
{
    zemwriter::DatasetOptions o;
    o.directory = dir;
    o.name = "run";
    o.varname = "temperature";
    o.dims = {{24, 20, 16}};
    o.block = {{8, 8, 8}};
    o.errorBound = 1e-4;
    o.threads = 1;
    return o;
}

// Writes this rank's blocks (mine) of ts, each from an array of its own.
void WriteMine(ParallelWriter &w, int ts, const std::vector<int> &mine)
{
    for (int b : mine) {
        const std::vector<float> v = BlockValues(w.Blocks()[b], ts);
        EXPECT_TRUE(w.WriteBlock(ts, b, SampleView{v.data(), {{0, 0, 0}}})) << w.LastError();
    }
}

// Every brick file of the dataset at blockBase, by (block, cycle).
std::map<std::pair<int, int>, std::string> BricksUnder(const std::string &blockBase, int blocks,
                                                       int states)
{
    std::map<std::pair<int, int>, std::string> out;
    for (int c = 0; c < states; ++c)
        for (int b = 0; b < blocks; ++b)
            out[{b, c}] = zemtest::ReadFile(zemwriter::FormatBlockPath(blockBase, b, c));
    return out;
}

std::string GenerationOf(const std::string &header)
{
    return zemwriter::ReadHeaderNames(header).generation + "/";
}

}  // namespace

TEST(ParallelWriter, AppendsOverRunsEqualASerialWrite)
{
    const SharedDir shared("pw");
    const std::string &dir = shared.path;
    const zemwriter::DatasetOptions o = Options(dir + "/ranks");
    std::string reference;
    if (Rank() == 0) {
        zemwriter::DatasetOptions whole = Options(dir + "/whole");
        reference = WriteWhole(whole, 4);
    }
    // Run 1: time states 0 and 1, each rank its even share.
    {
        ParallelWriter w(MPI_COMM_WORLD, o, WriteMode::Create);
        for (int ts = 0; ts < 2; ++ts) {
            WriteMine(w, ts, w.BlocksOfRank(w.Rank()));
            w.Commit(ts, 0.5 * ts);
        }
        w.Close();
    }
    // Run 2 through the C interface: the grid cut into slabs one block thick along y and
    // z, dealt round the ranks; each rank holds its slabs only and writes them whole.
    {
        zem_writer *w = nullptr;
        const int none[3] = {0, 0, 0};
        ASSERT_EQ(zem_writer_open_mpi(&w, (int)MPI_Comm_c2f(MPI_COMM_WORLD), o.directory.c_str(),
                                      "run", nullptr, none, none, 1e-4, ZEM_WRITER_APPEND),
                  ZEM_WRITER_OK)
            << zem_writer_last_error();
        int committed = -1, dims[3] = {0, 0, 0}, blocks = 0;
        ASSERT_EQ(zem_writer_committed(w, &committed), ZEM_WRITER_OK);
        EXPECT_EQ(committed, 2);
        ASSERT_EQ(zem_writer_dims(w, dims), ZEM_WRITER_OK);
        EXPECT_EQ(std::vector<int>(dims, dims + 3), (std::vector<int>{24, 20, 16}));
        ASSERT_EQ(zem_writer_blocks(w, &blocks), ZEM_WRITER_OK);
        int wrote = 0;
        for (int slab = Rank(); slab < blocks / 3; slab += Size()) {
            int origin[3], size[3];
            ASSERT_EQ(zem_writer_block_extent(w, 3 * slab, origin, size), ZEM_WRITER_OK);
            size[0] = dims[0];
            std::vector<float> box((size_t)size[0] * size[1] * size[2]);
            for (int z = 0; z < size[2]; ++z)
                for (int y = 0; y < size[1]; ++y)
                    for (int x = 0; x < size[0]; ++x)
                        box[x + (size_t)size[0] * (y + (size_t)size[1] * z)] =
                            Field(origin[0] + x, origin[1] + y, origin[2] + z, 2);
            int count = 0;
            EXPECT_EQ(zem_writer_write_box(w, 2, box.data(), origin, size, &count), ZEM_WRITER_OK)
                << zem_writer_last_error();
            EXPECT_EQ(count, 3);
            wrote += count;
        }
        int total = 0;
        MPI_Allreduce(&wrote, &total, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
        EXPECT_EQ(total, blocks);
        EXPECT_EQ(zem_writer_commit(w, 2, 1.0), ZEM_WRITER_OK) << zem_writer_last_error();
        EXPECT_EQ(zem_writer_close(w), ZEM_WRITER_OK) << zem_writer_last_error();
    }
    // Run 3: the blocks dealt out round the ranks instead.
    {
        zemwriter::DatasetOptions again = o;
        again.dims = {{0, 0, 0}};
        ParallelWriter w(MPI_COMM_WORLD, again, WriteMode::Append);
        EXPECT_EQ(w.CommittedStates(), 3);
        std::vector<int> mine;
        for (int b = w.Rank(); b < (int)w.Blocks().size(); b += w.Size())
            mine.push_back(b);
        WriteMine(w, 3, mine);
        w.Commit(3, 1.5);
        w.Close();
    }
    MPI_Barrier(MPI_COMM_WORLD);
    if (Rank() == 0) {
        const std::string header = o.directory + "/run.txt";
        const auto ours = BricksUnder(GenerationOf(header), 18, 4);
        const auto theirs = BricksUnder(GenerationOf(reference), 18, 4);
        EXPECT_EQ(ours, theirs);
        for (const auto &kv : ours)
            EXPECT_FALSE(kv.second.empty());
        EXPECT_EQ(zemtest::ReadFile(GenerationOf(header) + "run_times.txt"),
                  zemtest::ReadFile(GenerationOf(reference) + "run_times.txt"));
    }
    // Read back through the client library (collective: on every rank).
    EXPECT_EQ(ReadAll(o.directory + "/run.txt"), ReadAll(dir + "/whole/run.txt"));
}

TEST(ParallelWriter, ARankThatFailsBeforeTheCommitFailsItOnEveryRank)
{
    const SharedDir shared("pw");
    const std::string &dir = shared.path;
    const zemwriter::DatasetOptions o = Options(dir + "/ranks");
    {
        ParallelWriter w(MPI_COMM_WORLD, o, WriteMode::Create);
        for (int ts = 0; ts < 2; ++ts) {
            WriteMine(w, ts, w.BlocksOfRank(w.Rank()));
            w.Commit(ts, 0.5 * ts);
        }
        w.Close();
    }
    MPI_Barrier(MPI_COMM_WORLD);
    std::map<std::string, std::string> committed;
    if (Rank() == 0)
        committed = Files(o.directory);
    struct Kind {
        const char *what;
        // The failing rank's part: writes (or not) its blocks; returns the file the
        // failure must name.
        std::function<std::string(ParallelWriter &, const std::vector<int> &)> fail;
        const char *reason;  // a part of the reason
    };
    const Kind kinds[] = {
        {"a sample that is not finite",
         [](ParallelWriter &w, const std::vector<int> &mine) {
             std::vector<float> v = BlockValues(w.Blocks()[mine.back()], 2);
             v[3] = std::numeric_limits<float>::quiet_NaN();
             WriteMine(w, 2, {mine.begin(), mine.end() - 1});
             EXPECT_FALSE(w.WriteBlock(2, mine.back(), SampleView{v.data(), {{0, 0, 0}}}));
             return zemwriter::FormatBlockPath(GenerationOf(w.HeaderPath()), mine.back(), 2);
         },
         "not finite"},
        {"a block not written",
         [](ParallelWriter &w, const std::vector<int> &mine) {
             WriteMine(w, 2, {mine.begin() + 1, mine.end()});
             return zemwriter::FormatBlockPath(GenerationOf(w.HeaderPath()), mine.front(), 2);
         },
         "was not written"},
        {"the rank's own failure",
         [](ParallelWriter &w, const std::vector<int> &mine) {
             WriteMine(w, 2, mine);
             w.Fail("/sim/step.f90", "the solver diverged");
             return std::string("/sim/step.f90");
         },
         "the solver diverged"},
    };
    for (const Kind &kind : kinds)
        for (int failing = 0; failing < Size(); ++failing) {
            SCOPED_TRACE(std::string(kind.what) + " on rank " + std::to_string(failing));
            ParallelWriter w(MPI_COMM_WORLD, o, WriteMode::Append);
            const std::vector<int> mine = w.BlocksOfRank(w.Rank());
            std::string file;
            if (w.Rank() == failing)
                file = kind.fail(w, mine);
            else
                WriteMine(w, 2, mine);
            char expected[4096] = {0};
            std::strncpy(expected, file.c_str(), sizeof expected - 1);
            MPI_Bcast(expected, sizeof expected, MPI_CHAR, failing, MPI_COMM_WORLD);
            try {
                w.Commit(2, 1.0);
                ADD_FAILURE() << "the commit went through";
            } catch (const DatasetError &e) {
                EXPECT_EQ(e.File(), expected);
                EXPECT_NE(e.Reason().find(kind.reason), std::string::npos) << e.Reason();
            }
            EXPECT_EQ(w.CommittedStates(), 2);
            w.Close();
            MPI_Barrier(MPI_COMM_WORLD);
            if (Rank() == 0) {
                EXPECT_EQ(Files(o.directory), committed);
            }
        }
    // Then the time state goes through.
    {
        ParallelWriter w(MPI_COMM_WORLD, o, WriteMode::Append);
        WriteMine(w, 2, w.BlocksOfRank(w.Rank()));
        w.Commit(2, 1.0);
        EXPECT_EQ(w.CommittedStates(), 3);
        w.Close();
    }
}

TEST(ParallelWriter, AnOpenRefusedOnRankZeroIsRefusedOnEveryRank)
{
    const SharedDir shared("pw");
    const std::string &dir = shared.path;
    zemwriter::DatasetOptions o = Options(dir + "/none");
    try {
        ParallelWriter w(MPI_COMM_WORLD, o, WriteMode::Append);
        ADD_FAILURE() << "an append to no dataset was taken";
    } catch (const DatasetError &e) {
        EXPECT_NE(e.Reason().find("no dataset to append to"), std::string::npos) << e.Reason();
    }
}

namespace
{

// The killed-rank run and the check after it.
int KillRun(const std::string &dir, int killRank)
{
    const zemwriter::DatasetOptions o = Options(dir);
    {
        ParallelWriter w(MPI_COMM_WORLD, o, WriteMode::CreateOrAppend);
        if (w.CommittedStates() == 0) {
            for (int ts = 0; ts < 2; ++ts) {
                WriteMine(w, ts, w.BlocksOfRank(w.Rank()));
                w.Commit(ts, 0.5 * ts);
            }
        }
        MPI_Barrier(MPI_COMM_WORLD);
        const std::vector<int> mine = w.BlocksOfRank(w.Rank());
        WriteMine(w, 2, {mine.begin(), mine.begin() + mine.size() / 2});
        MPI_Barrier(MPI_COMM_WORLD);
        if (w.Rank() == killRank)
            ::kill(::getpid(), SIGKILL);
        WriteMine(w, 2, {mine.begin() + mine.size() / 2, mine.end()});
        w.Commit(2, 1.0);  // never reached by every rank: the launcher ends the job
        w.Close();
    }
    return 0;
}

int AfterKill(const std::string &dir)
{
    const zemwriter::DatasetOptions o = Options(dir);
    int bad = 0;
    if (Rank() == 0) {
        const std::string header = dir + "/run.txt";
        zemtest::ScratchDir scratch("pw");
        const std::string whole = WriteWhole(Options(scratch.path()), 2);
        if (BricksUnder(GenerationOf(header), 18, 2) != BricksUnder(GenerationOf(whole), 18, 2) ||
            zemtest::ReadFile(GenerationOf(header) + "run_times.txt") !=
                zemtest::ReadFile(GenerationOf(whole) + "run_times.txt")) {
            std::fprintf(stderr, "the dataset is not its two committed time states\n");
            ++bad;
        }
    }
    {
        ParallelWriter w(MPI_COMM_WORLD, o, WriteMode::Append);
        w.Close();
    }
    if (Rank() == 0) {
        for (const auto &kv : Files(dir))
            if (kv.first.find("c000002_") != std::string::npos ||
                kv.first.find("pending") != std::string::npos ||
                kv.first.find(".tmp-") != std::string::npos ||
                kv.first.find(".lock") != std::string::npos) {
                std::fprintf(stderr, "left behind: %s\n", kv.first.c_str());
                ++bad;
            }
        std::printf("%d passed, %d failed\n", bad ? 0 : 1, bad ? 1 : 0);
    }
    MPI_Bcast(&bad, 1, MPI_INT, 0, MPI_COMM_WORLD);
    return bad ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv)
{
    MPI_Init(&argc, &argv);
    int rc = 0;
    if (argc == 4 && std::strcmp(argv[1], "--kill-rank") == 0)
        rc = KillRun(argv[3], std::atoi(argv[2]));
    else if (argc == 3 && std::strcmp(argv[1], "--after-kill") == 0)
        rc = AfterKill(argv[2]);
    else {
        ::testing::InitGoogleTest(&argc, argv);
        rc = RUN_ALL_TESTS();
        MPI_Allreduce(MPI_IN_PLACE, &rc, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    }
    MPI_Finalize();
    return rc;
}
