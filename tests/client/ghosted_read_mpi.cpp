// Run under mpiexec with two or four processes: collective ghosted reads, each rank asking
// for its share of the blocks (the last rank for none with four), equal bit for bit to the
// same read in one process (values, extents, ghost marks, the neighbours that could not
// lend), with an unreadable block and with a header stride; a rank whose request fails
// ends the read on every rank with its file and reason; the thread budget divides the
// machine among the ranks on it.
#include "ghost_test_support.h"
#include "mpi_check.h"

#include <zem_parallel.h>
#include <zem_threads.h>

#include "zem_mpi.h"

#include <mpi.h>

#include <cstdio>
#include <memory>

namespace
{

using mpicheck::Check;
using mpicheck::FromRoot;

// This rank's share: a contiguous run of blocks; with four ranks the last asks for none.
std::vector<int> Share(int nblocks, int rank, int size)
{
    const int takers = size == 4 ? 3 : size;
    std::vector<int> v;
    if (rank >= takers)
        return v;
    for (int b = rank * nblocks / takers; b < (rank + 1) * nblocks / takers; ++b)
        v.push_back(b);
    return v;
}

void Compare(const std::string &header, int ts, int layers, int rank, int size,
             const std::string &what)
{
    zem::Dataset d(header, ZEM_PLUGIN_PATH);
    zem::GhostedReader g(d);
    const int n = (int)g.Extents().size();  // collective
    const std::vector<int> mine = Share(n, rank, size);
    clienttest::GhostedOutputs together(g, mine, layers, 2), alone(g, mine, layers, 2);
    zem::GhostedReader::Request r;
    r.ts = ts;
    r.vars = {"var", "delogify"};
    r.layers = layers;
    r.threads = 2;
    r.collective = true;
    g.Read(r, together.blocks);
    // Every block is some rank's: a rank decodes its own blocks and no neighbour.
    Check(g.Decoded() == mine.size(),
          what + ": decoded " + std::to_string(g.Decoded()) + " blocks for " +
              std::to_string(mine.size()),
          rank);
    r.collective = false;
    g.Read(r, alone.blocks);
    for (size_t k = 0; k < mine.size(); ++k) {
        const zem::GhostedBlock &a = together.blocks[k], &b = alone.blocks[k];
        const std::string at = what + ", block " + std::to_string(a.block);
        Check(a.ok == b.ok, at + ": read alike", rank);
        Check(a.extent == b.extent && a.own == b.own, at + ": extents", rank);
        Check(a.ghost == b.ghost, at + ": ghost marks", rank);
        Check(a.lenders.size() == b.lenders.size(), at + ": neighbours that could not lend", rank);
        for (size_t i = 0; i < a.lenders.size() && i < b.lenders.size(); ++i)
            Check(a.lenders[i].block == b.lenders[i].block &&
                      a.lenders[i].file == b.lenders[i].file,
                  at + ": the same neighbour", rank);
        if (!a.ok) {
            Check(a.error.file == b.error.file, at + ": the failed file", rank);
            continue;
        }
        const long zones = zem::ExtentZones(a.extent);
        for (size_t v = 0; v < 2; ++v) {
            std::vector<float> x(a.values[v], a.values[v] + zones),
                y(b.values[v], b.values[v] + zones);
            Check(clienttest::FirstDifference(x, y) == -1, at + ": values of " + r.vars[v], rank);
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    zem::mpi::Init(&argc, &argv);
    const int rank = zem::mpi::Rank(), size = zem::mpi::Size();
    Check(size == 2 || size == 4, "two or four processes", rank);

    std::unique_ptr<clienttest::Written> plain, strided;
    if (rank == 0) {
        plain.reset(new clienttest::Written(clienttest::Write(zemtest::Tiling(3, 3, 3, 4, 3, 5))));
        std::remove(plain->ds.BlockPath(13, 10).c_str());  // the centre, at time state 1
        strided.reset(new clienttest::Written(
            clienttest::Write(zemtest::Tiling(4, 2, 2, 5, 6, 4), {"orvex_stride 2 3 2"})));
    }
    const std::string plainHeader = FromRoot(rank == 0 ? plain->ds.headerPath : "");
    const std::string stridedHeader = FromRoot(rank == 0 ? strided->ds.headerPath : "");

    try {
        Compare(plainHeader, 0, 1, rank, size, "one layer");
        Compare(plainHeader, 1, 1, rank, size, "one layer, the centre unreadable");
        Compare(plainHeader, 1, 3, rank, size, "three layers, the centre unreadable");
        Compare(stridedHeader, 0, 1, rank, size, "header stride");
        Compare(stridedHeader, 1, 2, rank, size, "header stride, two layers");
    } catch (const std::exception &e) {
        Check(false, e.what(), rank);
    }

    // Rank 1 asks for a block the dataset does not have: every rank hears of it.
    try {
        zem::Dataset d(plainHeader, ZEM_PLUGIN_PATH);
        zem::GhostedReader g(d);
        std::vector<int> mine = Share((int)g.Extents().size(), rank, size);
        if (rank == 1)
            mine.push_back(99);
        std::vector<std::vector<float>> room;
        std::vector<zem::GhostedBlock> out;
        for (int b : mine) {
            room.emplace_back(1000);
            zem::GhostedBlock gb;
            gb.block = b;
            gb.values = {room.back().data()};
            out.push_back(gb);
        }
        zem::GhostedReader::Request r;
        r.layers = 1;
        r.collective = true;
        g.Read(r, out);
        Check(false, "a failing rank ends the read everywhere", rank);
    } catch (const zem::Failure &f) {
        Check(f.File() == plainHeader, "the failing rank's file: " + f.File(), rank);
        Check(f.Reason().find("block 99") != std::string::npos,
              "the failing rank's reason: " + f.Reason(), rank);
    } catch (const std::exception &e) {
        Check(false, std::string("another exception: ") + e.what(), rank);
    }

    // Four ranks on one machine share its cores.
    const zem::ThreadBudget &b = zem::RankThreads();
    Check(b.localRanks == size, "the ranks on this machine", rank);
    // The same share on every rank (the cores' even share, rounded up), so that equal
    // shares of the blocks take equal times.
    Check(b.share == std::max(1, (b.machine + size - 1) / size), "the rank's share", rank);
    int shares[2] = {b.share, -b.share};
    MPI_Allreduce(MPI_IN_PLACE, shares, 2, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    Check(shares[0] == -shares[1], "every rank the same share", rank);
    Check(b.threads == std::max(1, std::min(b.share, b.bound)), "threads within the binding", rank);
    Check(b.warning.empty() == (b.bound >= std::max(1, b.machine / size)),
          "a warning only when bound too tightly", rank);

    const int status = mpicheck::Summary(rank);
    plain.reset();
    strided.reset();
    zem::mpi::Finalize();
    return status;
}
