// The MPI services a client needs around the host's collective steps: rank, size, the
// gathering of every rank's text, and the collective status step. Serial (one process)
// while MPI is not up.
#ifndef ZEM_CLIENT_PARALLEL_H
#define ZEM_CLIENT_PARALLEL_H

#include "zem_error.h"

#include <string>
#include <cstddef>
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
// returns. In a serial run: a Failure when !ok. The Failure carries the failing rank's
// code (ErrorCode::Interrupted for a read that was cancelled).
void AgreeOk(bool ok, const std::string &file, const std::string &reason,
             ErrorCode code = ErrorCode::Refused);

// The blocks [first, last) of n that rank `rank` of `size` handles: consecutive runs,
// the first n % size ranks one block more (10 blocks on 4 ranks: [0,3) [3,6) [6,8)
// [8,10)). The one split of every client (zem under MPI, the ParaView reader's pieces).
void ShareOf(int n, int rank, int size, int &first, int &last);

// True once a status step raised a Failure on every rank (the job's outcome is settled:
// every rank knows it and none waits in a later step).
bool Settled();

// What a rank sends to rank 0 (GatherToRoot): whole numbers, reals and texts in a row,
// each text with its length, so that any bytes in a path or a reason go through.
class Packer
{
  public:
    std::string bytes;
    void Int(long long v);
    void Real(double v);
    void Text(const std::string &s);
};

// Reads what a Packer wrote, in the same order; a std::runtime_error saying that what
// (e.g. "a process's check results") is cut short when the bytes end too early.
class Unpacker
{
  public:
    Unpacker(const std::string &bytes, const char *what) : bytes(bytes), what(what) {}
    long long Int();
    double Real();
    std::string Text();
    bool AtEnd() const { return pos >= bytes.size(); }

  private:
    void Take(void *out, size_t n);
    const std::string &bytes;
    const char *what;
    size_t pos = 0;
};

}  // namespace mpi
}  // namespace zem

#endif
