// MPI in the zem command: started only under a launcher; rank, size and gathering come
// from the client library, sums, shares and the agreement on a status from here.
#ifndef ZEM_TOOL_MPI_H
#define ZEM_TOOL_MPI_H

#include <zem_parallel.h>

#include <string>

namespace zem
{
namespace mpi
{

// Initialised only when started by a launcher (OMPI_COMM_WORLD_SIZE, PMI_SIZE).
void Init(int *argc, char ***argv);
void Finalize();
// Collective sum of value (value itself in a serial run).
int SumInt(int value);
// The blocks [first, last) of n that this rank handles.
void Share(int n, int &first, int &last);
// Collective status step: every rank calls it with its own outcome. When any rank
// failed, every rank raises a Failure with the file and reason of the lowest failing
// rank (so rank 0 can print it and no rank waits in a later collective); otherwise it
// returns. In a serial run: a Failure when !ok.
void AgreeOk(bool ok, const std::string &file, const std::string &reason);

}  // namespace mpi
}  // namespace zem

#endif
