// Run under mpiexec with several processes: rank, size and both collective sums over
// MPI's world communicator, and the serial answers before MPI_Init and after
// MPI_Finalize. Every rank checks; rank 0 prints the outcome for all.
#include <avtParallel.h>

#include <mpi.h>

#include <cstdio>
#include <vector>

namespace
{

int failures = 0;
int checks = 0;

void Check(bool ok, const char *what, int rank)
{
    ++checks;
    if (!ok) {
        ++failures;
        std::fprintf(stderr, "rank %d: failed: %s\n", rank, what);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    Check(PAR_Rank() == 0 && PAR_Size() == 1, "serial before MPI_Init", -1);

    MPI_Init(&argc, &argv);
    int rank = -1, size = -1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);

    Check(PAR_Rank() == rank, "PAR_Rank", rank);
    Check(PAR_Size() == size, "PAR_Size", rank);
    Check(size == 3, "three processes", rank);

    int value = rank + 1;
    SumIntAcrossAllProcessors(value);
    Check(value == size * (size + 1) / 2, "SumIntAcrossAllProcessors", rank);

    // Each rank contributes a different slice, as block headers are shared out.
    const int n = 7;
    std::vector<int> in(n, 0), out(n, -1);
    for (int i = rank; i < n; i += size)
        in[i] = 100 + i;
    in[n - 1] += rank;  // and one entry every rank adds to
    SumIntArrayAcrossAllProcessors(in.data(), out.data(), n);
    bool arrayOk = true;
    for (int i = 0; i < n - 1; ++i)
        arrayOk = arrayOk && out[i] == 100 + i;
    arrayOk = arrayOk && out[n - 1] == 100 + n - 1 + size * (size - 1) / 2;
    Check(arrayOk, "SumIntArrayAcrossAllProcessors", rank);

    int allFailures = 0, allChecks = 0;
    MPI_Reduce(&failures, &allFailures, 1, MPI_INT, MPI_SUM, 0, MPI_COMM_WORLD);
    MPI_Reduce(&checks, &allChecks, 1, MPI_INT, MPI_SUM, 0, MPI_COMM_WORLD);
    MPI_Finalize();

    Check(PAR_Rank() == 0 && PAR_Size() == 1, "serial after MPI_Finalize", rank);
    if (rank == 0)
        std::printf("host_mpi_sums: %d checks over %d processes, %d failed before finalize\n",
                    allChecks, size, allFailures);
    // mpiexec fails the run when any rank exits non-zero.
    return failures == 0 ? 0 : 1;
}
