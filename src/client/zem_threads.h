// How many threads a process reads on: in one process the cores it may run on; under
// MPI each rank takes its share of its machine's cores (the ranks on one machine divide
// them, each the same share, rounded up), and a rank that the launcher bound to fewer
// cores than the even share (rounded down) says so. The budget's threads are the size of
// the process's thread pool (base::SetPoolThreads), which every read of the library uses.
#ifndef ZEM_CLIENT_THREADS_H
#define ZEM_CLIENT_THREADS_H

#include <string>

namespace zem
{

struct ThreadBudget {
    int threads = 1;     // the threads to read on (at least 1)
    int share = 1;       // this rank's share of its machine's cores (the same on every rank)
    int bound = 1;       // the cores this process may run on (its affinity mask)
    int machine = 1;     // the cores of the machine
    int localRanks = 1;  // the ranks on this machine (1 without MPI)
    int localRank = 0;   // this rank's place among them
    // Empty, or one line saying that this rank is bound to fewer cores than the even share
    // and how to start the job so that it is not.
    std::string warning;
};

// The budget of this process, worked out once. Under MPI the ranks on one machine are
// found from the launcher's local rank and size (OpenMPI, MPICH, Slurm); when the
// launcher gives none, a shared-memory split of the ranks is made, which is collective:
// call RankThreadsCollective() once at a point where every rank takes part first.
const ThreadBudget &RankThreads();
void RankThreadsCollective();

// The budget's thread count, or requested when it is more than 0.
int ThreadsFor(int requested);

// Writes the budget's warning once per process through say (a client's own channel:
// stderr, a pipeline's warning messages); nothing when there is none or it was said.
template <typename Say>
void WarnAboutBindingOnce(Say say);

namespace detail
{
bool TakeBindingWarning();
}

template <typename Say>
void WarnAboutBindingOnce(Say say)
{
    if (!RankThreads().warning.empty() && detail::TakeBindingWarning())
        say(RankThreads().warning);
}

}  // namespace zem

#endif
