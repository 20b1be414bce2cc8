// Wall-clock timers by handle, on the steady clock, under one lock per manager.
#include "TimingsManager.h"

#include <chrono>
#include <climits>

namespace
{

// Seconds since the first use of the clock in this process; never negative.
double Now()
{
    using clock = std::chrono::steady_clock;
    static const clock::time_point origin = clock::now();
    return std::chrono::duration<double>(clock::now() - origin).count();
}

}  // namespace

TimingsManager::TimingsManager() { (void)Now(); }

int TimingsManager::StartTimer(bool)
{
    const double now = Now();
    std::lock_guard<std::mutex> guard(lock);
    // Handles count up; after INT_MAX of them they wrap to the smallest one not running.
    int handle = nextHandle;
    while (open.count(handle))
        handle = handle == INT_MAX ? 0 : handle + 1;
    nextHandle = handle == INT_MAX ? 0 : handle + 1;
    open[handle] = now;
    return handle;
}

double TimingsManager::StopTimer(int handle, const std::string &label, bool)
{
    const double now = Now();
    std::lock_guard<std::mutex> guard(lock);
    auto it = open.find(handle);
    if (it == open.end())
        return -1;
    double elapsed = now - it->second;
    if (elapsed < 0)
        elapsed = 0;
    open.erase(it);
    records.push_back(TimingRecord{label, elapsed});
    return elapsed;
}

std::vector<TimingRecord> TimingsManager::GetRecords() const
{
    std::lock_guard<std::mutex> guard(lock);
    return records;
}

void TimingsManager::ClearRecords()
{
    std::lock_guard<std::mutex> guard(lock);
    records.clear();
}

// Never destroyed, so timers may be stopped from any static destructor.
TimingsManager *orvexTimer = new TimingsManager;
