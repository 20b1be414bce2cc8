// Wall-clock timers by handle, on the steady clock.
#include "TimingsManager.h"

#include <chrono>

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
    starts.push_back(now);
    return (int)starts.size() - 1;
}

double TimingsManager::StopTimer(int handle, const std::string &label, bool)
{
    const double now = Now();
    std::lock_guard<std::mutex> guard(lock);
    if (handle < 0 || handle >= (int)starts.size() || starts[handle] < 0)
        return -1;
    double elapsed = now - starts[handle];
    if (elapsed < 0)
        elapsed = 0;
    starts[handle] = -1;
    records.push_back(TimingRecord{label, elapsed});
    return elapsed;
}

const std::vector<TimingRecord> &TimingsManager::GetRecords() const { return records; }

void TimingsManager::ClearRecords()
{
    std::lock_guard<std::mutex> guard(lock);
    records.clear();
}

// Never destroyed, so timers may be stopped from any static destructor.
TimingsManager *orvexTimer = new TimingsManager;
