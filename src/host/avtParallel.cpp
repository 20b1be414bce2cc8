// Parallel services: MPI's world communicator while MPI is up, one process otherwise.
#include "avtParallel.h"

#include <mpi.h>

#include <cstring>

bool PAR_UsingMPI()
{
    int initialized = 0, finalized = 0;
    MPI_Initialized(&initialized);
    if (!initialized)
        return false;
    MPI_Finalized(&finalized);
    return !finalized;
}

int PAR_Rank()
{
    int rank = 0;
    if (PAR_UsingMPI())
        MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    return rank;
}

int PAR_Size()
{
    int size = 1;
    if (PAR_UsingMPI())
        MPI_Comm_size(MPI_COMM_WORLD, &size);
    return size;
}

void SumIntAcrossAllProcessors(int &value)
{
    if (PAR_UsingMPI())
        MPI_Allreduce(MPI_IN_PLACE, &value, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
}

void SumIntArrayAcrossAllProcessors(int *in, int *out, int n)
{
    if (n <= 0 || in == nullptr || out == nullptr)
        return;
    if (PAR_UsingMPI()) {
        // The same array for both is served in place rather than handed to MPI aliased.
        MPI_Allreduce(in == out ? MPI_IN_PLACE : in, out, n, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    } else if (in != out) {
        std::memmove(out, in, sizeof(int) * (size_t)n);
    }
}
