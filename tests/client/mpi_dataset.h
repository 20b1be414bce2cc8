// The dataset of an MPI test program: written by rank 0, its header's path on every rank.
#ifndef ZEM_CLIENT_MPI_DATASET_H
#define ZEM_CLIENT_MPI_DATASET_H

#include "client_test_support.h"
#include "mpi_check.h"

#include <memory>
#include <string>
#include <vector>

namespace mpicheck
{

// Collective: rank 0 writes a dataset of these blocks (kept alive in `kept`, which the
// program resets before MPI ends); every rank gets its header's path.
inline std::string DatasetFromRoot(int rank, const std::vector<zemtest::BlockBox> &blocks,
                                   std::unique_ptr<clienttest::Written> &kept)
{
    if (rank == 0)
        kept.reset(new clienttest::Written(clienttest::Write(blocks)));
    return FromRoot(rank == 0 ? kept->ds.headerPath : std::string());
}

}  // namespace mpicheck

#endif
