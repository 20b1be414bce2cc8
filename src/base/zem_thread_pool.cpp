// The process's thread pool: workers started on demand and kept, jobs in a queue that
// idle workers join, the caller of each job working on it too.
#include "zem_thread_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace zem
{
namespace base
{

int UsableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0)
            return n;
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? (int)hw : 1;
}

namespace
{

// No call gets more workers than this, whatever it asks for.
const int kMostWorkers = 1024;

// One call of RunOnThreads: its body, the slots still to hand out, the bodies running.
struct Job {
    const std::function<void(int)> *body = nullptr;
    int slots = 1;       // slots in all (the caller's 0 included)
    int nextSlot = 1;    // the next slot a worker takes
    int running = 0;     // workers' bodies running
    std::exception_ptr error;  // the first a worker's body threw
    std::condition_variable ended;
};

class Pool;

}  // namespace

// A task of a Later: where it stands, guarded by its pool's mutex (a task never queued is
// its owner's alone).
struct LaterTask {
    enum Phase { kWaiting, kRunning, kDone };
    std::function<void()> fn;
    Phase phase = kWaiting;
    Pool *pool = nullptr;      // the pool it is queued on; null: held by its Later only
    std::exception_ptr error;  // what fn threw (set by the thread that ran it)
    std::condition_variable ended;
};

namespace
{

class Pool
{
  public:
    void Run(int threads, const std::function<void(int)> &body)
    {
        if (threads < 1)
            threads = PoolThreads();
        const int helpers = std::min(threads, kMostWorkers + 1) - 1;
        if (helpers <= 0) {
            body(0);
            return;
        }
        Job job;
        job.body = &body;
        job.slots = helpers + 1;
        bool queued = false;
        {
            std::lock_guard<std::mutex> lock(m);
            // Once the process is ending, the caller works alone.
            if (!quitting)
                try {
                    queue.push_back(&job);
                    queued = true;
                    Grow(helpers);
                } catch (const std::bad_alloc &) {
                    // No room to queue it or to start a worker: whoever has joined (or
                    // the caller alone) does the work.
                }
            if (queued)
                wake.notify_all();
        }
        std::exception_ptr own;
        try {
            body(0);
        } catch (...) {
            own = std::current_exception();
        }
        {
            std::unique_lock<std::mutex> lock(m);
            // No worker joins from now on; the caller waits only for those that have.
            if (queued) {
                auto it = std::find(queue.begin(), queue.end(), &job);
                if (it != queue.end())
                    queue.erase(it);
            }
            job.ended.wait(lock, [&] { return job.running == 0; });
        }
        if (own)
            std::rethrow_exception(own);
        if (job.error)
            std::rethrow_exception(job.error);
    }

    // Queues a Later's task; false when it cannot be queued (the owner then keeps it).
    bool Queue(const std::shared_ptr<LaterTask> &task)
    {
        std::lock_guard<std::mutex> lock(m);
        if (quitting)
            return false;
        try {
            later.push_back(task);
        } catch (const std::bad_alloc &) {
            return false;
        }
        task->pool = this;
        try {
            Grow(std::max(1, std::min(Threads() - 1, kMostWorkers)));
        } catch (const std::bad_alloc &) {
            // No worker started: an idle one, or the owner's Wait, runs it.
        }
        wake.notify_one();
        return true;
    }

    // Takes a task that no worker has taken off the queue (true), else waits for its end.
    bool TakeOrWait(LaterTask &task)
    {
        std::unique_lock<std::mutex> lock(m);
        if (task.phase == LaterTask::kWaiting) {
            auto it = std::find_if(later.begin(), later.end(),
                                   [&](const std::shared_ptr<LaterTask> &t) { return t.get() == &task; });
            if (it != later.end())
                later.erase(it);
            task.phase = LaterTask::kRunning;  // the owner's now
            return true;
        }
        task.ended.wait(lock, [&] { return task.phase == LaterTask::kDone; });
        return false;
    }

    int Workers()
    {
        std::lock_guard<std::mutex> lock(m);
        return (int)workers.size();
    }

    void SetThreads(int threads) { size = std::max(1, threads); }

    int Threads() const
    {
        const int n = size.load();
        return n > 0 ? n : UsableCores();
    }

    // At the process's exit: the idle workers end and are joined (so that nothing that
    // inspects the threads at exit finds them half gone); a worker still running an item
    // (the exit came from inside a call) is left to the end of the process.
    void Stop()
    {
        std::vector<std::thread> ending;
        {
            std::lock_guard<std::mutex> lock(m);
            quitting = true;
            for (std::unique_ptr<Worker> &w : workers) {
                if (!w->thread.joinable())
                    continue;
                if (w->busy || w->thread.get_id() == std::this_thread::get_id())
                    w->thread.detach();
                else
                    ending.push_back(std::move(w->thread));
            }
            wake.notify_all();
        }
        for (std::thread &t : ending)
            t.join();
    }

  private:
    struct Worker {
        std::thread thread;
        bool busy = false;  // running an item (under m)
    };

    // Starts workers (under m) until there are as many idle ones as the queue's slots
    // want, or `wanted` in all; a thread that cannot be started ends the growing.
    void Grow(int wanted)
    {
        int want = (int)later.size();
        for (const Job *j : queue)
            want += j->slots - j->nextSlot;
        while (idle < want && workers.size() < (size_t)std::min(wanted, kMostWorkers)) {
            workers.emplace_back(new Worker);
            Worker *w = workers.back().get();
            try {
                w->thread = std::thread([this, w] { Work(*w); });
            } catch (const std::system_error &) {
                workers.pop_back();
                return;
            }
            ++idle;
        }
    }

    void Work(Worker &self)
    {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            wake.wait(lock, [&] { return !queue.empty() || !later.empty() || quitting; });
            // A waiting call comes first: its caller is held up until it ends; a Later's
            // owner is not (its Wait runs a task that no worker has taken).
            if (queue.empty()) {
                if (quitting)
                    return;  // the process is ending
                RunLater(self, lock);
                continue;
            }
            Job *job = queue.front();
            const int slot = job->nextSlot++;
            if (job->nextSlot >= job->slots)
                queue.pop_front();
            ++job->running;
            --idle;
            self.busy = true;
            lock.unlock();
            try {
                (*job->body)(slot);
            } catch (...) {
                std::lock_guard<std::mutex> again(m);
                if (!job->error)
                    job->error = std::current_exception();
            }
            lock.lock();
            self.busy = false;
            ++idle;
            if (--job->running == 0)
                job->ended.notify_all();
        }
    }

    // Runs the first queued Later task (m held by lock; released while it runs).
    void RunLater(Worker &self, std::unique_lock<std::mutex> &lock)
    {
        std::shared_ptr<LaterTask> task = std::move(later.front());
        later.pop_front();
        task->phase = LaterTask::kRunning;
        --idle;
        self.busy = true;
        lock.unlock();
        try {
            task->fn();
        } catch (...) {
            task->error = std::current_exception();
        }
        task->fn = nullptr;  // what it holds goes before its owner hears of the end
        lock.lock();
        self.busy = false;
        ++idle;
        task->phase = LaterTask::kDone;
        task->ended.notify_all();
    }

    std::mutex m;
    std::condition_variable wake;
    std::deque<Job *> queue;  // jobs with slots left, oldest first
    std::deque<std::shared_ptr<LaterTask>> later;  // Later tasks no worker has taken
    // The workers started; they wait for jobs until the process ends.
    std::vector<std::unique_ptr<Worker>> workers;
    int idle = 0;             // workers waiting for a job
    bool quitting = false;    // the process is ending: no more jobs for the workers
    std::atomic<int> size{0}; // PoolThreads(); 0: not set
};

std::atomic<Pool *> thePool{nullptr};
std::atomic<Pool *> parentsPool{nullptr};  // in a forked child: the pool it inherited
std::once_flag made;

Pool &ThePool()
{
    std::call_once(made, [] {
        thePool = new Pool;  // kept for the life of the process, never destroyed
        std::atexit([] { thePool.load()->Stop(); });
        // A forked child has none of its parent's workers and may inherit the pool's
        // mutex locked: it starts on a pool of its own, the parent's left as it was.
        pthread_atfork(nullptr, nullptr, [] {
            parentsPool = thePool.load();
            Pool *mine = new Pool;
            mine->SetThreads(parentsPool.load()->Threads());
            thePool = mine;
        });
    });
    return *thePool.load();
}

}  // namespace

void SetPoolThreads(int threads) { ThePool().SetThreads(threads); }

int PoolThreads() { return ThePool().Threads(); }

int PoolWorkers() { return ThePool().Workers(); }

void RunOnThreads(int threads, const std::function<void(int slot)> &body)
{
    ThePool().Run(threads, body);
}

Later::Later(Later &&other) noexcept : state(std::move(other.state)) {}

Later &Later::operator=(Later &&other) noexcept
{
    if (this != &other) {
        Cancel();
        state = std::move(other.state);
    }
    return *this;
}

Later::~Later() { Cancel(); }

Later Later::Run(std::function<void()> task)
{
    Later l;
    l.state = std::make_shared<LaterTask>();
    l.state->fn = std::move(task);
    ThePool().Queue(l.state);
    return l;
}

namespace
{

// Takes task back or waits for its end; true when it was taken back (it has not run).
bool TakeBack(LaterTask &task)
{
    if (task.pool)
        return task.pool->TakeOrWait(task);
    return true;
}

}  // namespace

void Later::Wait()
{
    if (!state)
        return;
    std::shared_ptr<LaterTask> task = std::move(state);
    if (TakeBack(*task)) {
        std::function<void()> fn = std::move(task->fn);
        fn();  // its exception is the caller's
        return;
    }
    if (task->error)
        std::rethrow_exception(task->error);
}

bool Later::Cancel() noexcept
{
    if (!state)
        return false;
    std::shared_ptr<LaterTask> task = std::move(state);
    return !TakeBack(*task);
}

bool ParallelFor(size_t n, int maxThreads, const std::function<void(int slot, size_t i)> &fn,
                 const std::function<bool()> &cancelled,
                 const std::function<void(long done)> &progress)
{
    if (n == 0)
        return true;
    if (maxThreads < 1)
        maxThreads = PoolThreads();
    const int threads = (int)std::min<size_t>((size_t)maxThreads, n);

    std::mutex m;
    std::condition_variable changed;
    size_t next = 0, running = 0, done = 0, told = 0;
    bool stop = false, cancelSeen = false;
    size_t errorAt = std::numeric_limits<size_t>::max();
    std::exception_ptr error;

    // The next item to run (under m), or false when none is to be started.
    auto take = [&](size_t &i) {
        if (!stop && cancelled && cancelled()) {
            cancelSeen = true;
            stop = true;
        }
        if (stop || next >= n)
            return false;
        i = next++;
        ++running;
        return true;
    };
    auto report = [&](std::unique_lock<std::mutex> &lock) {
        if (!progress || done == told)
            return;
        const long now = (long)(done - told);
        told = done;
        lock.unlock();
        progress(now);
        lock.lock();
    };
    RunOnThreads(threads, [&](int slot) {
        std::unique_lock<std::mutex> lock(m);
        size_t i = 0;
        while (take(i)) {
            lock.unlock();
            std::exception_ptr thrown;
            try {
                fn(slot, i);
            } catch (...) {
                thrown = std::current_exception();
            }
            lock.lock();
            --running;
            ++done;
            if (thrown) {
                stop = true;
                if (i < errorAt) {
                    errorAt = i;
                    error = thrown;
                }
            }
            if (slot == 0)
                report(lock);
            else
                changed.notify_all();
        }
        if (slot != 0)
            return;
        // The caller reports the items the workers finish until none is left running
        // (a pipeline's progress and abort belong to the thread that runs it).
        while (running > 0) {
            changed.wait(lock);
            report(lock);
        }
        report(lock);
    });
    if (cancelSeen && next < n)
        return false;
    if (error)
        std::rethrow_exception(error);
    return !cancelSeen;
}

}  // namespace base
}  // namespace zem
