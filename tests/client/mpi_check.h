// Checks of the client's MPI test programs: every rank counts its own, rank 0 prints the
// sum for all in the plain "N passed, N failed" form.
#ifndef ZEM_CLIENT_MPI_CHECK_H
#define ZEM_CLIENT_MPI_CHECK_H

#include <mpi.h>

#include <cstdio>
#include <string>
#include <vector>

namespace mpicheck
{

inline int failures = 0;
inline int checks = 0;

inline void Check(bool ok, const std::string &what, int rank)
{
    ++checks;
    if (!ok) {
        ++failures;
        std::fprintf(stderr, "rank %d: failed: %s\n", rank, what.c_str());
    }
}

// Collective: the counts of every rank summed; the exit status of the program.
inline int Summary(int rank)
{
    int all[2] = {failures, checks};
    MPI_Allreduce(MPI_IN_PLACE, all, 2, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    if (rank == 0)
        std::printf("%d passed, %d failed\n", all[1] - all[0], all[0]);
    return all[0] == 0 ? 0 : 1;
}

// Collective: rank 0's text on every rank (a path rank 0 chose, say).
inline std::string FromRoot(const std::string &text)
{
    int n = (int)text.size();
    MPI_Bcast(&n, 1, MPI_INT, 0, MPI_COMM_WORLD);
    std::vector<char> buf(text.begin(), text.end());
    buf.resize((size_t)n);
    MPI_Bcast(buf.data(), n, MPI_CHAR, 0, MPI_COMM_WORLD);
    return std::string(buf.begin(), buf.end());
}

}  // namespace mpicheck

#endif
