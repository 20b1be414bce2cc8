// The MPI services a client needs around the host's collective steps: rank, size and the
// gathering of every rank's text on rank 0. Serial (one process) while MPI is not up.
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

}  // namespace mpi
}  // namespace zem

#endif
