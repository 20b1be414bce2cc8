// Ghosted reads of one time state through the client library, serial or under mpiexec
// (each rank its share of the blocks, collective reads): the wall time of a read with 0
// and with N ghost layers, side by side in interleaved rounds, and the page faults of one
// read into the arrays a pipeline gets, made per block (vtkFloatArray, as a reader would
// make them one by one), borrowed from one block memory per time state, or from the block
// memory of the time state before (as the ParaView reader reads time state after time
// state). The timed reads take over the memory of the read before of their own kind.
//
//     zem_bench_ghosts HEADER [--ts T] [--layers N] [--rounds R] [--threads K]
//     mpiexec -n 4 zem_bench_ghosts HEADER ...
#include <zem_block_memory.h>
#include <zem_client.h>
#include <zem_ghosted_read.h>
#include <zem_parallel.h>
#include <zem_threads.h>

#include <vtkFloatArray.h>
#include <vtkUnsignedCharArray.h>
#include <vtkSmartPointer.h>

#include <mpi.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

long MinorFaults()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One read of this rank's blocks; `shared`: the arrays over one block memory (taken over
// from `reuse` when given), else one vtkFloatArray allocated per block. The arrays are
// dropped after the read, as a pipeline drops the last time state's.
void ReadOnce(zem::GhostedReader &g, const std::vector<int> &mine, int ts, int layers, int threads,
              bool shared, bool collective, zem::BlockMemoryReuse *reuse = nullptr)
{
    std::vector<zem::GhostedBlock> out;
    std::vector<vtkSmartPointer<vtkFloatArray>> arrays;
    std::shared_ptr<zem::BlockMemory> memory;
    if (shared) {
        // Per block its values and its ghost marks, as the ParaView reader lays them out.
        std::vector<long> counts;
        for (int b : mine) {
            counts.push_back(zem::ExtentZones(g.Grown(b, layers)));
            counts.push_back((counts.back() + 3) / 4);
        }
        memory = zem::BlockMemory::Make(counts, "the bench's blocks", reuse);
    }
    for (size_t k = 0; k < mine.size(); ++k) {
        zem::GhostedBlock gb;
        gb.block = mine[k];
        const long n = zem::ExtentZones(g.Grown(mine[k], layers));
        if (shared) {
            gb.values = {memory->Part(2 * k)};
            if (layers > 0)
                gb.marks = memory->Bytes(2 * k + 1);
        } else {
            auto a = vtkSmartPointer<vtkFloatArray>::New();
            a->SetNumberOfTuples(n);
            gb.values = {a->GetPointer(0)};
            arrays.push_back(a);
        }
        out.push_back(gb);
    }
    zem::GhostedReader::Request r;
    r.ts = ts;
    r.layers = layers;
    r.threads = threads;
    r.collective = collective;
    g.Read(r, out);
    std::vector<vtkSmartPointer<vtkUnsignedCharArray>> marks;
    if (shared)
        for (size_t k = 0; k < out.size(); ++k) {
            const long zones = zem::ExtentZones(out[k].extent);
            arrays.push_back(
                vtkSmartPointer<vtkFloatArray>::Take(memory->Array(2 * k, "v", zones)));
            if (layers > 0) {
                marks.push_back(vtkSmartPointer<vtkUnsignedCharArray>::Take(
                    memory->ByteArray(2 * k + 1, "vtkGhostType", zones)));
            }
        }
    for (const zem::GhostedBlock &b : out)
        if (!b.ok) {
            std::fprintf(stderr, "block %d: %s: %s\n", b.block, b.error.file.c_str(),
                         b.error.reason.c_str());
            std::exit(1);
        }
}

}  // namespace

int main(int argc, char **argv)
{
    if (std::getenv("OMPI_COMM_WORLD_SIZE") != nullptr || std::getenv("PMI_SIZE") != nullptr)
        MPI_Init(&argc, &argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s HEADER [--ts T] [--layers N] [--rounds R] [--threads K]\n",
                     argv[0]);
        return 2;
    }
    const std::string header = argv[1];
    int ts = 0, layers = 1, rounds = 5, threads = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string o = argv[i];
        const int v = std::atoi(argv[i + 1]);
        if (o == "--ts")
            ts = v;
        else if (o == "--layers")
            layers = v;
        else if (o == "--rounds")
            rounds = v;
        else if (o == "--threads")
            threads = v;
    }
    const int rank = zem::mpi::Rank(), size = zem::mpi::Size();
    const bool collective = size > 1;
    {
        zem::Dataset ds(header);
        zem::GhostedReader g(ds);
        const int n = (int)g.Extents().size();
        std::vector<int> mine;
        for (int b = (int)((long)rank * n / size); b < (int)((long)(rank + 1) * n / size); ++b)
            mine.push_back(b);
        const zem::ThreadBudget &budget = zem::RankThreads();
        if (!budget.warning.empty())
            std::fprintf(stderr, "%s\n", budget.warning.c_str());

        ReadOnce(g, mine, ts, 0, threads, true, collective);  // warm the page cache
        // Under MPI also the ghosted read without the exchange: each rank decodes the
        // neighbours it needs itself.
        std::vector<double> plain, ghosted, alone;
        zem::BlockMemoryReuse reuse[3];
        for (int r = 0; r < rounds; ++r)
            for (int way = 0; way < (collective ? 3 : 2); ++way) {
                if (collective)
                    MPI_Barrier(MPI_COMM_WORLD);
                const double t0 = Now();
                ReadOnce(g, mine, ts, way == 0 ? 0 : layers, threads, true, collective && way < 2,
                         &reuse[way]);
                if (collective)
                    MPI_Barrier(MPI_COMM_WORLD);
                (way == 0 ? plain : way == 1 ? ghosted : alone).push_back(Now() - t0);
            }
        // Page faults: an array per block, one block memory, the memory of the read before.
        long all[3] = {0, 0, 0};
        for (int way = 0; way < 3; ++way) {
            const long f0 = MinorFaults();
            ReadOnce(g, mine, ts, 0, threads, way != 0, collective, way == 2 ? &reuse[0] : nullptr);
            all[way] = MinorFaults() - f0;
        }
        if (collective)
            MPI_Allreduce(MPI_IN_PLACE, all, 3, MPI_LONG, MPI_SUM, MPI_COMM_WORLD);
        if (rank == 0) {
            std::printf("%d blocks, %d rank%s x %d threads: read %.3f s, with %d ghost layer%s "
                        "%.3f s (x%.2f)",
                        n, size, size == 1 ? "" : "s", zem::ThreadsFor(threads), Median(plain),
                        layers, layers == 1 ? "" : "s", Median(ghosted),
                        Median(ghosted) / Median(plain));
            if (collective)
                std::printf(", decoding the neighbours instead of the exchange %.3f s (x%.2f)",
                            Median(alone), Median(alone) / Median(plain));
            std::printf("; page faults per read (all ranks): %ld with an array per block, %ld "
                        "with one block memory, %ld taking over the one before\n",
                        all[0], all[1], all[2]);
        }
    }
    int up = 0;
    MPI_Initialized(&up);
    if (up)
        MPI_Finalize();
    return 0;
}
