// ReadDomainConnectivity on many block files under mpiexec: rank 0 writes the dataset
// into a fresh directory, every rank then builds the connectivity a number of times with
// a new reader each time, and rank 0 prints the median of the slowest rank's "stage1"
// time (the header reads) and of the total, from the host timer's records.
//
//     mpiexec -n 4 zem_bench_connectivity [repetitions]
#include "bench_data.h"

#include <avtZEMFileFormat.h>

#include <DebugStream.h>
#include <TimingsManager.h>
#include <avtVariableCache.h>

#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace
{

double Record(const std::string &label)
{
    for (const TimingRecord &r : orvexTimer->GetRecords())
        if (r.label == label)
            return r.seconds;
    return -1;
}

}  // namespace

int main(int argc, char **argv)
{
    MPI_Init(&argc, &argv);
    DebugStream::SetLevel(0);
    int rank = 0, size = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
    const int nb = 16, bs = 16;

    char dir[1024] = {0};
    if (rank == 0) {
        const char *base = std::getenv("TMPDIR");
        std::snprintf(dir, sizeof dir, "%s/zembench_mpi.XXXXXX", base && *base ? base : "/tmp");
        if (mkdtemp(dir) == nullptr)
            dir[0] = '\0';
        else {
            try {
                zembench::WriteManyBlockDataset(dir, nb, bs);
            } catch (const std::exception &e) {
                std::fprintf(stderr, "zem_bench_connectivity: %s\n", e.what());
                zembench::RemoveTree(dir);
                dir[0] = '\0';
            }
        }
    }
    MPI_Bcast(dir, sizeof dir, MPI_CHAR, 0, MPI_COMM_WORLD);
    if (dir[0] == '\0') {
        MPI_Finalize();
        return 2;
    }
    const std::string header = std::string(dir) + "/dataset.txt";

    std::vector<double> stage1, total;
    bool failed = false;
    for (int r = 0; r < reps + 1; ++r)  // the first run warms the page cache
    {
        avtVariableCache cache;
        auto reader = std::make_unique<avtZEMFileFormat>(header.c_str());
        reader->SetCache(&cache);
        reader->DetermineCyclesAndTimes();
        orvexTimer->ClearRecords();
        MPI_Barrier(MPI_COMM_WORLD);
        try {
            reader->ReadDomainConnectivity();
        } catch (...) {
            failed = true;
        }
        double mine[2] = {Record("stage1"), Record("avtZEMFileFormat::ReadDomainConnectivity: ")};
        double worst[2] = {0, 0};
        MPI_Allreduce(mine, worst, 2, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
        if (r > 0) {
            stage1.push_back(worst[0]);
            total.push_back(worst[1]);
        }
    }
    MPI_Barrier(MPI_COMM_WORLD);
    if (rank == 0) {
        std::printf("connectivity ranks=%d blocks=%d repetitions=%d stage1_median_ms=%.3f "
                    "total_median_ms=%.3f%s\n",
                    size, nb * nb * nb, reps, 1e3 * zembench::Median(stage1),
                    1e3 * zembench::Median(total), failed ? " FAILED" : "");
        zembench::RemoveTree(dir);
    }
    MPI_Finalize();
    return failed ? 1 : 0;
}
