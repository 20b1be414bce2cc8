// The process's thread pool: every item once, a slot on one thread at a time, nested
// calls that progress with every worker busy, the lowest item's exception, cancellation,
// progress on the caller, and calls that still run when no thread can be started; tasks
// run later, waited for or taken back.
#include "zem_thread_pool.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <string>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

// A sanitizer's runtime reserves address space of its own: a limit on it cannot be set
// for the pool's threads alone there. ThreadSanitizer cannot start threads in the child
// of a process that has threads.
#if defined(__SANITIZE_THREAD__)
#define ZEM_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZEM_TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(ZEM_TEST_TSAN)
#define ZEM_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define ZEM_TEST_SANITIZED 1
#endif
#endif

namespace
{

using zem::base::ParallelFor;

TEST(ThreadPool, RunsEveryItemOnceOnDistinctSlots)
{
    struct Case {
        size_t n;
        int threads;
    };
    const Case cases[] = {{0, 4}, {1, 8}, {3, 8}, {100, 1}, {100, 3}, {1000, 16}, {257, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE("n " + std::to_string(c.n) + ", threads " + std::to_string(c.threads));
        std::vector<std::atomic<int>> runs(c.n);
        const int limit = (int)std::min<size_t>(
            (size_t)(c.threads > 0 ? c.threads : zem::base::PoolThreads()), std::max<size_t>(c.n, 1));
        std::vector<std::atomic<int>> busy((size_t)limit);
        std::atomic<bool> shared{false}, outside{false};
        EXPECT_TRUE(ParallelFor(c.n, c.threads, [&](int slot, size_t i) {
            if (slot < 0 || slot >= limit) {
                outside = true;
                return;
            }
            // A slot is on one thread at a time: its resource is never used twice at once.
            if (busy[(size_t)slot].exchange(1) != 0)
                shared = true;
            ++runs[i];
            std::this_thread::yield();
            busy[(size_t)slot] = 0;
        }));
        EXPECT_FALSE(outside);
        EXPECT_FALSE(shared);
        for (size_t i = 0; i < c.n; ++i)
            ASSERT_EQ(runs[i].load(), 1) << "item " << i;
    }
}

TEST(ThreadPool, OneItemOrOneThreadRunsOnTheCallerAndStartsNoThread)
{
    const int before = zem::base::PoolWorkers();
    const std::thread::id caller = std::this_thread::get_id();
    for (int threads : {1, 16}) {
        std::set<std::thread::id> ran;
        ParallelFor(threads == 1 ? 50 : 1, threads, [&](int slot, size_t) {
            EXPECT_EQ(slot, 0);
            ran.insert(std::this_thread::get_id());
        });
        EXPECT_EQ(ran, std::set<std::thread::id>{caller});
    }
    EXPECT_EQ(zem::base::PoolWorkers(), before);
}

TEST(ThreadPool, WorkersAreKeptBetweenCalls)
{
    zem::base::SetPoolThreads(4);
    // (The workers that earlier calls in this process started are kept too.)
    const int before = zem::base::PoolWorkers();
    std::mutex m;
    std::set<std::thread::id> first, later;
    auto record = [&m](std::set<std::thread::id> *into) {
        return [&m, into](int, size_t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::lock_guard<std::mutex> lock(m);
            into->insert(std::this_thread::get_id());
        };
    };
    ParallelFor(64, 4, record(&first));
    const int workers = zem::base::PoolWorkers();
    EXPECT_GE(workers, 1);
    EXPECT_LE(workers, std::max(before, 3));
    for (int round = 0; round < 20; ++round)
        ParallelFor(64, 4, record(&later));
    // The calls after the first start no more workers than four threads need, and run on
    // no more threads than the caller and the workers the pool keeps.
    EXPECT_GE(zem::base::PoolWorkers(), workers);
    EXPECT_LE(zem::base::PoolWorkers(), std::max(before, 3));
    EXPECT_LE(later.size(), (size_t)zem::base::PoolWorkers() + 1);
}

TEST(ThreadPool, NestedCallsProgressWhenEveryWorkerIsBusy)
{
    zem::base::SetPoolThreads(4);
    // Every outer item holds a thread while its inner call runs: with all workers taken
    // by outer items, each inner call must progress on its own caller.
    std::atomic<long> sum{0};
    ParallelFor(32, 4, [&](int, size_t i) {
        ParallelFor(16, 4, [&](int, size_t j) {
            ParallelFor(4, 4, [&](int, size_t k) { sum += (long)(i * 64 + j * 4 + k); });
        });
    });
    long want = 0;
    for (long v = 0; v < 32 * 64; ++v)
        want += v;
    EXPECT_EQ(sum.load(), want);
}

TEST(ThreadPool, RethrowsTheLowestFailingItemsException)
{
    struct Case {
        std::set<size_t> failing;
        int threads;
        size_t want;
    };
    const Case cases[] = {{{7}, 1, 7}, {{7}, 8, 7}, {{3, 40}, 8, 3}, {{0, 1, 2}, 4, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE("threads " + std::to_string(c.threads));
        std::atomic<size_t> ran{0};
        try {
            ParallelFor(200, c.threads, [&](int, size_t i) {
                ++ran;
                if (c.failing.count(i))
                    throw std::runtime_error(std::to_string(i));
            });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), std::to_string(c.want));
        }
        // The handing out stops at the failure (on one thread, right after it).
        if (c.threads == 1) {
            EXPECT_EQ(ran.load(), c.want + 1);
        }
    }
}

TEST(ThreadPool, CancellationStopsBetweenItems)
{
    for (int threads : {1, 6}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        std::atomic<bool> cancel{false};
        std::atomic<size_t> ran{0};
        const bool whole = ParallelFor(
            10000, threads,
            [&](int, size_t i) {
                ++ran;
                if (i == 5)
                    cancel = true;
            },
            [&] { return cancel.load(); });
        EXPECT_FALSE(whole);
        EXPECT_LT(ran.load(), 10000u);
        if (threads == 1) {
            EXPECT_EQ(ran.load(), 6u);
        }
    }
    // An item that throws stops the handing out itself: its exception comes back, even
    // when it raised the cancel flag too.
    std::atomic<bool> cancel{false};
    EXPECT_THROW(ParallelFor(
                     100, 1,
                     [&](int, size_t i) {
                         if (i == 2) {
                             cancel = true;
                             throw std::runtime_error("item 2");
                         }
                     },
                     [&] { return cancel.load(); }),
                 std::runtime_error);
    // A cancel that never comes leaves the call whole.
    EXPECT_TRUE(ParallelFor(100, 4, [](int, size_t) {}, [] { return false; }));
}

TEST(ThreadPool, ReportsProgressOnTheCallingThreadOnly)
{
    const std::thread::id caller = std::this_thread::get_id();
    for (int threads : {1, 5}) {
        long total = 0;
        bool elsewhere = false;
        ParallelFor(
            300, threads,
            [](int, size_t) { std::this_thread::sleep_for(std::chrono::microseconds(200)); },
            nullptr,
            [&](long done) {
                elsewhere = elsewhere || std::this_thread::get_id() != caller;
                EXPECT_GT(done, 0);
                total += done;
            });
        EXPECT_FALSE(elsewhere);
        EXPECT_EQ(total, 300);
    }
}

TEST(ThreadPool, RunOnThreadsRethrowsTheCallersOwnException)
{
    std::atomic<int> bodies{0};
    EXPECT_THROW(zem::base::RunOnThreads(4,
                                         [&](int slot) {
                                             ++bodies;
                                             if (slot == 0)
                                                 throw std::logic_error("caller");
                                         }),
                 std::logic_error);
    EXPECT_GE(bodies.load(), 1);
    // A worker's exception reaches the caller too.
    std::atomic<bool> thrown{false};
    try {
        zem::base::RunOnThreads(4, [&](int slot) {
            if (slot != 0) {
                thrown = true;
                throw std::runtime_error("worker");
            }
            // The caller waits a little so that a worker can join.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
        EXPECT_FALSE(thrown.load());  // no worker joined: nothing was thrown
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "worker");
    }
}

// Runs fn in a forked child; true when it exited with 0.
template <typename Fn>
bool InChild(Fn fn)
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(fn() ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool EveryItemRuns(size_t n, int threads)
{
    std::vector<int> runs(n, 0);
    std::mutex m;
    ParallelFor(n, threads, [&](int, size_t i) {
        std::lock_guard<std::mutex> lock(m);
        ++runs[i];
    });
    for (int r : runs)
        if (r != 1)
            return false;
    return true;
}

TEST(ThreadPool, AForkedChildRunsItsCallsWithoutItsParentsWorkers)
{
#ifdef ZEM_TEST_TSAN
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in a forked child";
#endif
    ASSERT_TRUE(EveryItemRuns(500, 4));
    ASSERT_GE(zem::base::PoolWorkers(), 1);
    EXPECT_TRUE(InChild([] { return EveryItemRuns(500, 4) && EveryItemRuns(500, 8); }));
}

#ifndef ZEM_TEST_SANITIZED
TEST(ThreadPool, ACallRunsOnTheCallerWhenNoThreadCanBeStarted)
{
    // In a child whose address space has no room for another thread's stack, the pool
    // cannot start a worker: the call runs every item on the caller, and does not end
    // the process. (A child reuses the stacks of its parent's threads without mapping
    // new ones, so the parent must have none: ctest runs each test in a process of its
    // own.)
    if (zem::base::PoolWorkers() > 0)
        GTEST_SKIP() << "this process has started workers already";
    EXPECT_TRUE(InChild([] {
        struct rlimit now;
        if (getrlimit(RLIMIT_AS, &now) != 0)
            return false;
        std::vector<int> runs(1000, 0);  // room made before the limit
        long pages = 0;
        if (FILE *f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1)
                pages = 0;
            std::fclose(f);
        }
        if (pages <= 0)
            return false;
        struct rlimit tight = now;
        tight.rlim_cur = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + (rlim_t)(1 << 20);
        if (setrlimit(RLIMIT_AS, &tight) != 0)
            return false;
        const std::thread::id caller = std::this_thread::get_id();
        bool onCaller = true;
        ParallelFor(1000, 8, [&](int, size_t i) {
            onCaller = onCaller && std::this_thread::get_id() == caller;
            ++runs[i];
        });
        for (int r : runs)
            if (r != 1)
                return false;
        return onCaller && zem::base::PoolWorkers() == 0;
    }));
}
#endif

// Every worker of the pool held by a Later task until release (the pool kept from
// growing: one worker at most is wanted, and at least one is there).
class Occupied
{
  public:
    Occupied()
    {
        zem::base::SetPoolThreads(2);
        ParallelFor(8, 2, [](int, size_t) { std::this_thread::yield(); });
        zem::base::Later::Run([] {}).Wait();
        const int workers = zem::base::PoolWorkers();
        for (int w = 0; w < workers; ++w)
            held.push_back(zem::base::Later::Run([this] {
                ++started;
                while (!release)
                    std::this_thread::yield();
            }));
        // Each idle worker takes one: once all have started, none is idle.
        while (started < workers)
            std::this_thread::yield();
    }
    ~Occupied()
    {
        release = true;
        for (zem::base::Later &l : held)
            l.Wait();
    }
    std::atomic<int> started{0};

  private:
    std::atomic<bool> release{false};
    std::vector<zem::base::Later> held;
};

// A task taken by a worker is waited for by Wait, Cancel and the destructor alike; one no
// worker has taken runs on its owner at Wait and never at Cancel or destruction.
TEST(ThreadPool, ALaterTaskIsWaitedForOrTakenBack)
{
    enum Op { kWait, kCancel, kDestroy };
    struct Case {
        const char *name;
        bool workersBusy;
        Op op;
        int runs;  // times the task ran
    } cases[] = {
        {"TakenWait", false, kWait, 1},        {"TakenCancel", false, kCancel, 1},
        {"TakenDestroy", false, kDestroy, 1},  {"UntakenWait", true, kWait, 1},
        {"UntakenCancel", true, kCancel, 0},   {"UntakenDestroy", true, kDestroy, 0},
    };
    const std::thread::id caller = std::this_thread::get_id();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Occupied> busy(c.workersBusy ? new Occupied : nullptr);
        std::atomic<int> runs{0};
        std::atomic<bool> started{false}, go{false}, ended{false};
        std::atomic<long> sum{0};
        std::thread::id ranOn;
        {
            zem::base::Later l = zem::base::Later::Run([&] {
                started = true;
                while (!go)
                    std::this_thread::yield();
                ranOn = std::this_thread::get_id();
                ++runs;
                // A nested call from the task progresses, whoever is busy.
                ParallelFor(2000, 4, [&](int, size_t i) { sum += (long)i; });
                ended = true;
            });
            EXPECT_TRUE(l.Pending());
            // Taken: the owner acts while the task runs. Untaken: were the task taken, it
            // would run now.
            if (!c.workersBusy) {
                while (!started)
                    std::this_thread::yield();
            }
            go = true;
            if (c.op == kWait) {
                l.Wait();
            } else if (c.op == kCancel) {
                EXPECT_EQ(l.Cancel(), c.runs == 1);
            }
            if (c.op != kDestroy) {
                EXPECT_FALSE(l.Pending());
            }
        }
        EXPECT_EQ(runs.load(), c.runs);
        EXPECT_EQ(ended.load(), c.runs == 1) << "returned before the task's end";
        if (c.runs == 1) {
            EXPECT_EQ(sum.load(), 2000L * 1999 / 2);
            EXPECT_EQ(ranOn == caller, c.workersBusy) << "ran on the wrong thread";
        }
        busy.reset();
    }
}

TEST(ThreadPool, ALaterTasksExceptionReachesWaitAndNotCancel)
{
    for (bool workersBusy : {false, true}) {
        SCOPED_TRACE(workersBusy ? "untaken" : "taken");
        std::unique_ptr<Occupied> busy(workersBusy ? new Occupied : nullptr);
        zem::base::Later thrown = zem::base::Later::Run([] { throw std::runtime_error("task"); });
        try {
            thrown.Wait();
            ADD_FAILURE() << "Wait did not rethrow";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "task");
        }
        EXPECT_FALSE(thrown.Pending());
        zem::base::Later dropped = zem::base::Later::Run([] { throw std::runtime_error("task"); });
        EXPECT_NO_THROW(dropped.Cancel());
        if (!workersBusy)
            continue;
        // Moving one Later onto another takes back the task the target held.
        std::atomic<int> runs{0};
        zem::base::Later a = zem::base::Later::Run([&] { ++runs; });
        zem::base::Later b = zem::base::Later::Run([&] { runs += 10; });
        a = std::move(b);
        EXPECT_FALSE(b.Pending());
        a.Wait();
        EXPECT_EQ(runs.load(), 10) << "the replaced task ran, or the moved one did not";
    }
}

TEST(ThreadPool, UsableCoresFollowsTheAffinityMask)
{
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(zem::base::UsableCores(), CPU_COUNT(&set));
}

}  // namespace
