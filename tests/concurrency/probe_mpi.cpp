// Run under mpiexec with two processes: metadata-only probes made between a dataset's
// open and its first (collective) activation, on every rank or on one rank only, leave
// that activation as it was: every rank gets the whole block table, none waits for ever.
#include "mpi_dataset.h"
#include "zem_mpi.h"

#include <memory>

int main(int argc, char **argv)
{
    zem::mpi::Init(&argc, &argv);
    const int rank = zem::mpi::Rank();
    mpicheck::Check(zem::mpi::Size() == 2, "two processes", rank);

    std::unique_ptr<clienttest::Written> w;
    const std::string header =
        mpicheck::DatasetFromRoot(rank, zemtest::Tiling(2, 2, 1, 4, 4, 4), w);

    const struct {
        const char *name;
        bool probeOn[2];
    } cases[] = {{"a probe on every rank", {true, true}},
                 {"a probe on rank 0 only", {true, false}},
                 {"a probe on rank 1 only", {false, true}}};
    for (const auto &c : cases) {
        try {
            zem::Dataset d(header, ZEM_PLUGIN_PATH);
            std::unique_ptr<zem::Session> probe;
            if (c.probeOn[rank]) {
                probe.reset(new zem::Session(ZEM_PLUGIN_PATH, header, true));
                probe->Md();
                probe->Activate(0);  // metadata only: no collective step
            }
            mpicheck::Check(d.Blocks().size() == 4, std::string(c.name) + ": every block", rank);
        } catch (const std::exception &e) {
            mpicheck::Check(false, std::string(c.name) + ": " + e.what(), rank);
        }
    }

    const int status = mpicheck::Summary(rank);
    w.reset();
    zem::mpi::Finalize();
    return status;
}
