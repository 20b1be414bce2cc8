// The process's thread pool: one per process (under MPI one per rank, as each rank is a
// process), made on first use and kept until the process ends, that every read, check,
// export and write of this tree runs its items on.
//
// Thread safety: every function here may be called from any number of threads at once,
// also from inside an item that the pool runs (nested calls). The calling thread always
// takes part in its own call, and a call never waits for an item that no thread has
// started: when every worker is busy (or none could be started, or the process forked
// and its child has none), the caller does all the items itself. So a call always
// progresses, nested calls included. The pool's own state is guarded by one mutex.
// Items of one call run on distinct threads at any moment, each with its slot number
// (0 for the caller, 1 .. threads-1 for workers), so that a caller can give each slot a
// resource of its own (a reader, a scratch buffer) that no other thread touches while
// that slot runs.
#ifndef ZEM_BASE_THREAD_POOL_H
#define ZEM_BASE_THREAD_POOL_H

#include <cstddef>
#include <functional>
#include <memory>

namespace zem
{
namespace base
{

// The number of cores this process may run on: its affinity mask, else the machine's
// cores (at least 1).
int UsableCores();

// The threads a call takes when it asks for none in particular, the caller included
// (the pool keeps that many less one workers). Before it is set: UsableCores(). A client
// sets it from its thread budget; it may be set again (a budget learnt later), and the
// pool grows to it but does not shrink (its workers are kept).
void SetPoolThreads(int threads);
int PoolThreads();

// The workers the pool has started so far (they are started on demand, up to the
// largest call's threads less one).
int PoolWorkers();

// Runs body(slot) once on each of up to `threads` threads: on the calling thread as slot
// 0, and on idle workers as slots 1 .. threads-1 (fewer when the workers are busy, or a
// thread cannot be started: the calling thread's body then does more of the work).
// threads < 1 means PoolThreads(). Returns when every body that started has ended; an
// exception of the caller's body, else the first a worker's body threw, is rethrown.
// A body that takes its work from a shared counter spreads it over whoever joins.
void RunOnThreads(int threads, const std::function<void(int slot)> &body);

// Runs fn(slot, i) for i in 0 .. n-1 on up to maxThreads threads (as RunOnThreads;
// maxThreads < 1: PoolThreads(); never more threads than items), the items handed out
// in order. Between items, cancelled (when given) is asked; once it says true no item is
// started. An exception stops the handing out; the exception of the lowest item that
// threw is rethrown after every started item has ended. progress (when given) is called
// on the calling thread only, with the number of items done since its last call.
// Returns true when cancelled never said true. When it stopped the call with items left
// untaken, returns false and drops the items' exceptions; else an item's exception is
// rethrown, and false returned when the cancel came after the last item was taken. A call
// of one item, or on one thread, runs on the calling thread and starts no thread.
bool ParallelFor(size_t n, int maxThreads, const std::function<void(int slot, size_t i)> &fn,
                 const std::function<bool()> &cancelled = nullptr,
                 const std::function<void(long done)> &progress = nullptr);

struct LaterTask;

// A task run later on a worker of the pool, for work that goes on while its caller does
// something else (a read ahead of what the caller asks for next). RunOnThreads and
// ParallelFor cannot carry it: their caller takes part in the work and returns at its
// end. The task's owner waits for it (Wait) or takes it back (Cancel) before anything the
// task uses goes away; the destructor cancels, so no task outlives its Later.
//
// Thread safety: a Later belongs to one thread at a time (its owner, who alone calls its
// members); the task runs on one worker (or on the owner, see Wait) and may itself call
// RunOnThreads and ParallelFor, taking part in them as any caller does, so it progresses
// with every worker busy. A task that no worker has taken yet never holds its owner up:
// Wait runs it on the owner, Cancel takes it back. Waiting thus never depends on a free
// worker. A Later belongs to the process that made it (a forked child waits for none).
class Later
{
  public:
    Later() = default;
    Later(Later &&other) noexcept;
    // Cancels the task held before taking other's.
    Later &operator=(Later &&other) noexcept;
    ~Later();
    Later(const Later &) = delete;
    Later &operator=(const Later &) = delete;

    // Queues task for an idle worker of the pool, starting one when none is idle and the
    // pool may grow (to PoolThreads() less one workers, at least one). When the task
    // cannot be queued (no memory, the process ending) or no worker can be started and
    // none is free, it waits in the queue or with the Later for Wait to run it.
    static Later Run(std::function<void()> task);

    // A task is held that has been neither waited for nor taken back.
    bool Pending() const { return state != nullptr; }
    // Waits for the task's end, running it on the calling thread when no worker has taken
    // it; rethrows its exception. Then no task is held.
    void Wait();
    // Takes back a task that no worker has taken (it never runs) and returns false; else
    // waits for its end (its exception dropped) and returns true. Then no task is held.
    bool Cancel() noexcept;

  private:
    std::shared_ptr<LaterTask> state;
};

}  // namespace base
}  // namespace zem

#endif
