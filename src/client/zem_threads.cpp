// The thread budget of a process: its affinity mask, and under MPI its share of the
// machine among the ranks that run on it.
#include "zem_threads.h"

#include "zem_client.h"
#include "zem_parallel.h"

#include <mpi.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

namespace zem
{

namespace
{

std::mutex budgetLock;
bool haveBudget = false;
bool fromSplit = false;
ThreadBudget budget;
std::atomic<bool> warned{false};

// The launcher's local rank and size: true when it gives both.
bool LauncherLocal(int &rank, int &size)
{
    const char *pairs[][2] = {{"OMPI_COMM_WORLD_LOCAL_RANK", "OMPI_COMM_WORLD_LOCAL_SIZE"},
                              {"MPI_LOCALRANKID", "MPI_LOCALNRANKS"},
                              {"PMI_LOCAL_RANK", "PMI_LOCAL_SIZE"},
                              {"SLURM_LOCALID", "SLURM_NTASKS_PER_NODE"}};
    for (auto &p : pairs) {
        const char *r = std::getenv(p[0]), *s = std::getenv(p[1]);
        if (r != nullptr && s != nullptr && std::atoi(s) > 0) {
            rank = std::max(0, std::atoi(r));
            size = std::atoi(s);
            return rank < size;
        }
    }
    return false;
}

int MachineCores()
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)n : UsableCores();
}

ThreadBudget Make(int localRank, int localRanks)
{
    ThreadBudget b;
    b.bound = UsableCores();
    b.machine = std::max(MachineCores(), b.bound);
    b.localRanks = std::max(1, localRanks);
    b.localRank = std::min(std::max(0, localRank), b.localRanks - 1);
    if (b.localRanks == 1 && !mpi::Active()) {
        b.share = b.bound;
        b.threads = b.bound;
        return b;
    }
    // The machine's cores divided among its ranks, rounded up, the same for every rank:
    // the ranks of a collective read get equal shares of the blocks, and the read ends
    // with the slowest, so one rank with a thread fewer (15 cores among 4 ranks as 4, 4,
    // 4, 3) would keep the others waiting a third longer; a thread or two over the cores
    // costs less. A rank bound to at least the cores' even share (rounded down) is not
    // told about the rounding.
    const int even = b.machine / b.localRanks;
    b.share = std::max(1, (b.machine + b.localRanks - 1) / b.localRanks);
    b.threads = std::max(1, std::min(b.share, b.bound));
    if (b.bound < std::max(1, even))
        b.warning = "rank " + std::to_string(mpi::Rank()) + " is bound to " +
                    std::to_string(b.bound) + " core" + (b.bound == 1 ? "" : "s") +
                    " but its share of this machine is " + std::to_string(b.share) +
                    " cores, so it reads on " + std::to_string(b.threads) + " thread" +
                    (b.threads == 1 ? "" : "s") +
                    " (start the job with mpirun --bind-to none, or a binding per socket)";
    return b;
}

}  // namespace

const ThreadBudget &RankThreads()
{
    std::lock_guard<std::mutex> guard(budgetLock);
    if (!haveBudget) {
        int rank = 0, size = 1;
        if (mpi::Active() && !LauncherLocal(rank, size)) {
            // No launcher's word and no split yet: every rank counts as alone on its
            // machine until RankThreadsCollective() has run.
            rank = 0;
            size = 1;
        }
        budget = Make(rank, size);
        haveBudget = true;
        base::SetPoolThreads(budget.threads);
    }
    return budget;
}

void RankThreadsCollective()
{
    if (!mpi::Active())
        return;
    int rank = 0, size = 1;
    {
        std::lock_guard<std::mutex> guard(budgetLock);
        if (fromSplit || LauncherLocal(rank, size))
            return;
    }
    MPI_Comm node;
    MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &node);
    MPI_Comm_rank(node, &rank);
    MPI_Comm_size(node, &size);
    MPI_Comm_free(&node);
    std::lock_guard<std::mutex> guard(budgetLock);
    budget = Make(rank, size);
    haveBudget = true;
    fromSplit = true;
    base::SetPoolThreads(budget.threads);
}

int ThreadsFor(int requested) { return requested > 0 ? requested : RankThreads().threads; }

namespace detail
{
bool TakeBindingWarning() { return !warned.exchange(true); }
}  // namespace detail

}  // namespace zem
