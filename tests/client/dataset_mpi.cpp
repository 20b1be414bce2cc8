// Run under mpiexec with three processes: a Dataset on every rank. The block table is
// had once, collectively, by the main sessions; the worker sessions read without taking
// part in any collective step (a worker that activated would leave the job waiting), and
// every rank assembles the same whole grid as its own single-block reads. Rank 0 writes
// the dataset and prints the outcome for all.
#include "mpi_dataset.h"
#include "zem_mpi.h"

#include <mpi.h>

#include <cstdio>
#include <memory>

namespace
{

using mpicheck::Check;

}  // namespace

int main(int argc, char **argv)
{
    zem::mpi::Init(&argc, &argv);
    const int rank = zem::mpi::Rank();
    Check(zem::mpi::Size() == 3, "three processes", rank);

    std::unique_ptr<clienttest::Written> w;
    const std::string header = mpicheck::DatasetFromRoot(rank, clienttest::UnevenBlocks(7), w);

    try {
        zem::Dataset d(header, ZEM_PLUGIN_PATH);
        const std::vector<zem::BlockInfo> &blocks = d.Blocks();  // collective
        Check(blocks.size() == 11, "the block table", rank);
        const std::vector<float> grid = clienttest::AssembleByHand(d, 1, "var");
        const zem::Box whole{{{0, 0, 0}}, {{13, 7, 5}}};
        for (int threads : {1, 3}) {
            std::vector<float> got(grid.size());
            d.ReadBoxes(1, "var", {whole}, {{1, 1, 1}}, {got.data()}, threads);
            Check(clienttest::FirstDifference(got, grid) == -1,
                  "whole grid on " + std::to_string(threads) + " threads", rank);
        }
        std::atomic<long> given{0};
        long zones = 0;
        std::vector<int> all;
        for (const zem::BlockInfo &b : blocks) {
            all.push_back(b.index);
            zones += (long)b.size[0] * b.size[1] * b.size[2];
        }
        d.ForEachBlock(all, 0, "delogify", 4, [&](int, const float *, long n) { given += n; });
        Check(given == zones && zones == 13 * 7 * 5 - 5 * 4 * 2, "every zone of every block", rank);
    } catch (const std::exception &e) {
        Check(false, e.what(), rank);
    }

    const int status = mpicheck::Summary(rank);
    w.reset();
    zem::mpi::Finalize();
    return status;
}
