// Threads of a concurrency test that start their work at the same moment.
#ifndef ZEM_CONCURRENCY_RUN_TOGETHER_H
#define ZEM_CONCURRENCY_RUN_TOGETHER_H

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace conctest
{

// Every thread that calls Wait waits until all n have, then all go on at once.
class Barrier
{
  public:
    explicit Barrier(size_t n) : left(n) {}
    void Wait()
    {
        std::unique_lock<std::mutex> lock(m);
        if (--left == 0) {
            cv.notify_all();
            return;
        }
        cv.wait(lock, [&] { return left == 0; });
    }

  private:
    std::mutex m;
    std::condition_variable cv;
    size_t left;
};

// Runs body(t, ready) on n threads and joins them. Each body does its own set-up, calls
// ready() once (every thread must), and all go on from there together. Returns what each
// body returned: its problem, empty when none.
inline std::vector<std::string>
RunTogether(size_t n,
            const std::function<std::string(size_t t, const std::function<void()> &ready)> &body)
{
    Barrier barrier(n);
    const std::function<void()> ready = [&] { barrier.Wait(); };
    std::vector<std::string> problems(n);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < n; ++t)
        threads.emplace_back([&, t] { problems[t] = body(t, ready); });
    for (std::thread &th : threads)
        th.join();
    return problems;
}

}  // namespace conctest

#endif
