// Timing manager of the stand-in host: wall-clock timers started and stopped by
// handle. Every stopped timer leaves a record (label, seconds) that a tool can read back.
// Timers may start and stop on several threads at once (readers of several datasets
// activate them side by side); the records are read back when no timer runs.
#ifndef ORVEX_HOST_TIMINGSMANAGER_H
#define ORVEX_HOST_TIMINGSMANAGER_H

#include <mutex>
#include <string>
#include <vector>

struct TimingRecord {
    std::string label;
    double seconds;
};

class TimingsManager
{
  public:
    TimingsManager();

    // Starts a timer and returns its handle (0, 1, 2, ...). The flag is accepted for
    // the host's interface and does not change the behaviour.
    int StartTimer(bool forced = false);
    // Stops the timer with this handle, records (label, elapsed seconds) and returns
    // the elapsed seconds. An unknown or already stopped handle records nothing and
    // returns -1.
    double StopTimer(int handle, const std::string &label, bool forced = false);

    // The finished records, in the order their timers were stopped.
    const std::vector<TimingRecord> &GetRecords() const;
    void ClearRecords();

  private:
    mutable std::mutex lock;     // starts and records
    std::vector<double> starts;  // start time per handle; negative once stopped
    std::vector<TimingRecord> records;
};

// The host's one timing manager; never null.
extern TimingsManager *orvexTimer;

#endif
