// The MPI services a client needs around the host's collective steps: rank, size, the
// gathering of every rank's text, and the collective status step. Serial (one process)
// while MPI is not up.
#ifndef ZEM_CLIENT_PARALLEL_H
#define ZEM_CLIENT_PARALLEL_H

#include <string>
#include <vector>

namespace zem
{
namespace mpi
{

bool Active();
int Rank();
int Size();
// Collective: every rank's text, in rank order, on rank 0 (empty elsewhere).
std::vector<std::string> GatherToRoot(const std::string &mine);
// Collective: every rank's text, in rank order, on every rank.
std::vector<std::string> GatherToAll(const std::string &mine);

// Collective status step: every rank calls it with its own outcome. When any rank
// failed, every rank raises a Failure with the file and reason of the lowest failing
// rank (so rank 0 can print it and no rank waits in a later collective); otherwise it
// returns. In a serial run: a Failure when !ok.
void AgreeOk(bool ok, const std::string &file, const std::string &reason);

// True once a status step raised a Failure on every rank (the job's outcome is settled:
// every rank knows it and none waits in a later step).
bool Settled();

}  // namespace mpi
}  // namespace zem

#endif
