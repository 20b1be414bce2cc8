// Run under mpiexec with two processes: metadata-only probes made between a dataset's
// open and its first (collective) activation, on every rank or on one rank only, leave
// that activation as it was: every rank gets the whole block table, none waits for ever.
#include "client_test_support.h"
#include "mpi_check.h"
#include "zem_mpi.h"

#include <mpi.h>

#include <memory>

namespace
{

using mpicheck::Check;
using mpicheck::FromRoot;

}  // namespace

int main(int argc, char **argv)
{
    zem::mpi::Init(&argc, &argv);
    const int rank = zem::mpi::Rank();
    Check(zem::mpi::Size() == 2, "two processes", rank);

    std::unique_ptr<clienttest::Written> w;
    if (rank == 0)
        w.reset(new clienttest::Written(clienttest::Write(zemtest::Tiling(2, 2, 1, 4, 4, 4))));
    const std::string header = FromRoot(rank == 0 ? w->ds.headerPath : std::string());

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
            Check(d.Blocks().size() == 4, std::string(c.name) + ": every block", rank);
        } catch (const std::exception &e) {
            Check(false, std::string(c.name) + ": " + e.what(), rank);
        }
    }

    const int status = mpicheck::Summary(rank);
    w.reset();
    zem::mpi::Finalize();
    return status;
}
