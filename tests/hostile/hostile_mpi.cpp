// Faults under mpirun with 4 ranks: a block missing or corrupt in each rank's share in
// turn. Every rank raises the same exception at activation (none waits forever in a
// collective sum), and the next activation retries and succeeds once the file is back.
#include "hostile_support.h"

#include <avtZEMFileFormat.h>
#include <avtVariableCache.h>
#include <OrvexException.h>
#include <TimingsManager.h>

#include <gtest/gtest.h>
#include <mpi.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{

using namespace hostile;

// Compared for equality, not as a substring, so any change in the reader's wording must be
// repeated here.
const char *const kNoConnectivity =
    "The domain connectivity could not be created because some zem files could not be opened.";
// Must agree with the "numblocks 8" that WriteDataset() puts in the header.
const int kBlocks = 8;  // two per rank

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

// A collective call: every rank has to reach it, in the same order, or the others wait in it
// forever.
int SumInt(int v)
{
    int out = 0;
    MPI_Allreduce(&v, &out, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    return out;
}

// One shared directory for all ranks: rank 0 makes it and tells the others.
std::string SharedDir()
{
    // Keeps the name for the life of the process, so once it is set, later calls return it without
    // any communication.
    static std::string dir;
    if (dir.empty()) {
        // The fixed size lets the broadcast use the same count on every rank without sending a
        // length first.
        char buf[512] = {0};
        if (Rank() == 0) {
            std::string t = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
            t += "/zem_hostile_mpi.XXXXXX";
            std::snprintf(buf, sizeof buf, "%s", t.c_str());
            // mkdtemp writes the final name over the X characters in buf, and on failure the name
            // is made empty.
            if (mkdtemp(buf) == nullptr)
                buf[0] = '\0';
        }
        MPI_Bcast(buf, sizeof buf, MPI_CHAR, 0, MPI_COMM_WORLD);
        dir = buf;
    }
    return dir;
}

std::string Header() { return SharedDir() + "/dataset.txt"; }
// Has to produce the same names as the "/b%d.zem" pattern in the header, so block 3 is b3.zem.
std::string BlockPath(int d) { return SharedDir() + "/b" + std::to_string(d) + ".zem"; }

// Writes a valid header and eight good blocks, so that each fault is the only thing wrong when it
// is introduced. The barrier holds the other ranks until the files are there.
void WriteDataset()
{
    if (Rank() == 0) {
        zemtest::WriteTextFile(Header(), "nx 32\nny 4\nnz 2\ndx 1\ndy 1\ndz 1\ntopdirmod 1000\n"
                                         "numblocks 8\nfilenamepat " +
                                             SharedDir() +
                                             "/b%d.zem\norvex_times 2 0 10 0.0 1.0\n");
        for (int d = 0; d < kBlocks; ++d)
            WriteBytes(BlockPath(d), RowBrick(d, d));
    }
    MPI_Barrier(MPI_COMM_WORLD);
}

enum class Fault { Missing, Corrupt, CutHeader, NegativeSize };
// Used both in failure messages and, with blanks replaced, in the test names.
const char *Name(Fault f)
{
    switch (f) {
    case Fault::Missing:
        return "missing";
    case Fault::Corrupt:
        return "corrupt";
    case Fault::CutHeader:
        return "cut";
    case Fault::NegativeSize:
        return "negative size";
    }
    return "";
}

class MpiFaults : public ::testing::TestWithParam<Fault>
{
};

TEST_P(MpiFaults, EveryRankRaisesAndTheNextActivationRetries)
{
    // The choice of victim blocks below assumes two blocks for each of four ranks. All ranks see
    // the same size, so they all leave together if it is wrong.
    ASSERT_EQ(Size(), 4) << "run with mpirun -n 4";
    WriteDataset();
    const Fault fault = GetParam();
    for (int victim = 0; victim < Size(); ++victim) {
        // The second block of the victim's share (blocks 2v and 2v+1).
        const int d = 2 * victim + 1;
        // Filled on rank 0 only, which is also the rank that writes the block back.
        Bytes good;
        if (Rank() == 0) {
            good = ReadBytes(BlockPath(d));
            switch (fault) {
            case Fault::Missing:
                std::remove(BlockPath(d).c_str());
                break;
            case Fault::Corrupt:
                WriteBytes(BlockPath(d), Bytes(200, 0xAB));
                break;
            case Fault::CutHeader:
                WriteBytes(BlockPath(d), Bytes(good.begin(), good.begin() + 30));
                break;
            case Fault::NegativeSize: {
                // The bad value goes into a copy, so good still holds the intact bytes for the
                // restore.
                Bytes b = good;
                PutBE16(b, kXs, -4);
                WriteBytes(BlockPath(d), b);
                break;
            }
            }
        }
        // No rank may read the block before rank 0 has finished damaging it.
        MPI_Barrier(MPI_COMM_WORLD);

        avtZEMFileFormat reader(Header().c_str());
        avtVariableCache cache;
        reader.SetCache(&cache);
        zemtest::LogCapture log(1);
        // Tries both time states of the header with the same reader, so the second pass shows that
        // a failed activation is not taken for a completed one.
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::string message;
            try {
                reader.ActivateTimestep(attempt);
            } catch (const InvalidFilesException &e) {
                message = e.Message();
            }
            EXPECT_EQ(message, kNoConnectivity)
                << Name(fault) << " block " << d << ", attempt " << attempt << ", rank " << Rank();
            // Adds up the ranks that saw the expected message, which must give 4. The checks
            // around it are EXPECT, so a mismatch does not make a rank skip this sum.
            EXPECT_EQ(SumInt(message == kNoConnectivity ? 1 : 0), Size());
            EXPECT_EQ(reader.GetBOFDimensions(), nullptr);
            EXPECT_EQ(cache.GetNumEntries(), 0);
        }
        // Only the rank that owns the block names it, once per activation, three tries
        // each; the reason is there too.
        const auto named = log.Matching(BlockPath(d));
        const auto couldNot = log.Matching("Could not read info for domain " + std::to_string(d));
        // Two activations with three tries each give 6 lines with the path, and one closing line
        // per activation gives 2.
        if (Rank() == victim) {
            EXPECT_EQ(named.size(), 6u) << log.Text();
            EXPECT_EQ(couldNot.size(), 2u) << log.Text();
        } else {
            EXPECT_TRUE(named.empty()) << log.Text();
            EXPECT_TRUE(couldNot.empty()) << log.Text();
        }

        // The file comes back: the next activation of the same reader succeeds everywhere
        // with the same table.
        MPI_Barrier(MPI_COMM_WORLD);
        if (Rank() == 0)
            WriteBytes(BlockPath(d), good);
        MPI_Barrier(MPI_COMM_WORLD);
        bool ok = true;
        try {
            reader.ActivateTimestep(1);
        } catch (const InvalidFilesException &e) {
            ok = false;
            ADD_FAILURE() << "rank " << Rank() << ": " << e.Message();
        }
        // Called whether or not the activation succeeded, so that a failing rank still takes part.
        EXPECT_EQ(SumInt(ok ? 1 : 0), Size());
        if (ok) {
            ASSERT_NE(reader.GetBOFDimensions(), nullptr);
            std::vector<int> mine(reader.GetBOFDimensions(),
                                  reader.GetBOFDimensions() + 6 * kBlocks);
            // The broadcast overwrites this copy with rank 0's table, and each rank then compares
            // its own against it.
            std::vector<int> rank0 = mine;
            MPI_Bcast(rank0.data(), 6 * kBlocks, MPI_INT, 0, MPI_COMM_WORLD);
            EXPECT_EQ(mine, rank0);
            // The table holds six integers per block. For block 3 this reads index 21 and expects
            // 12, since 32 cells along x over 8 blocks is 4 per block.
            EXPECT_EQ(mine[6 * d + 3], 4 * d);
            EXPECT_EQ(cache.GetNumEntries(), 1);
        }
        orvexTimer->ClearRecords();
        MPI_Barrier(MPI_COMM_WORLD);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, MpiFaults,
                         ::testing::Values(Fault::Missing, Fault::Corrupt, Fault::CutHeader,
                                           Fault::NegativeSize),
                         [](const auto &info) {
                             std::string n = Name(info.param);
                             // GoogleTest accepts only letters, digits and underscores here, so
                             // "negative size" becomes "negative_size".
                             for (char &c : n)
                                 if (c == ' ')
                                     c = '_';
                             return n;
                         });

}  // namespace

// MPI has to be running before the first test and until the last collective call, which is why the
// program has its own main.
int main(int argc, char **argv)
{
    MPI_Init(&argc, &argv);
    ::testing::InitGoogleTest(&argc, argv);
    // Only rank 0 prints the results; the others still run every test.
    if (Rank() != 0) {
        ::testing::TestEventListeners &l = ::testing::UnitTest::GetInstance()->listeners();
        // Release() hands ownership of the printer to the caller, so it is deleted here.
        delete l.Release(l.default_result_printer());
    }
    int rc = RUN_ALL_TESTS();
    // A failure on any rank fails the run.
    int any = 0;
    // The maximum carries a single failure to everyone: results 0, 1, 0, 0 give 1 on all four
    // ranks.
    MPI_Allreduce(&rc, &any, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    MPI_Barrier(MPI_COMM_WORLD);
    // The files go first because rmdir removes only an empty directory. This runs before
    // MPI_Finalize, since Rank() still calls MPI.
    if (Rank() == 0) {
        const std::string dir = SharedDir();
        for (int d = 0; d < kBlocks; ++d)
            std::remove(BlockPath(d).c_str());
        std::remove(Header().c_str());
        rmdir(dir.c_str());
    }
    MPI_Finalize();
    return any;
}
