// MPI in the zem command: started only under a launcher; rank, size and gathering come
// and the agreement on a status from the client library, sums and shares from here.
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
// The blocks [first, last) of n that this rank handles (ShareOf of the library).
void Share(int n, int &first, int &last);
// A status step with nothing to report: every rank has got here. A rank that failed on
// its way is heard here; take it before a collective that is not a status step.
void Ready();

// The job's last status step, taken by every rank when its subcommand has returned or
// thrown (ok false: file and reason of what it threw). A rank that failed between two
// steps meets the others in their next step, which then raises its Failure on every
// rank; so every step that precedes a collective other than a status step (a gather, the
// connectivity's sums) must be a status step. Returns when every rank succeeded or the
// outcome was settled already; otherwise raises the lowest failing rank's Failure.
void Conclude(bool ok, const std::string &file, const std::string &reason);

// Test hook: when ZEM_TEST_FAULT is "RANK:KIND:PLACE" and this rank and place match,
// throws a failure of that kind: bad_alloc, system_error, exception (a plain
// std::runtime_error) or other (an int, no std::exception). Places: start (before the
// subcommand's first step), blocks (inside the work on this rank's blocks), report (rank
// 0 after gathering). Nothing happens when the variable is not set.
void TestFault(const char *place);

}  // namespace mpi
}  // namespace zem

#endif
