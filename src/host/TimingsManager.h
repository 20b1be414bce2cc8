// Timing manager of the stand-in host: wall-clock timers started and stopped by
// handle. Every stopped timer leaves a record (label, seconds) that a tool can read back.
//
// Thread safety: every member may be called from any number of threads at once, on the
// same manager (orvexTimer is one per process, shared by every database and thread).
// Handles are unique within a manager, so a thread stops only the timers it started;
// the records of all threads go into one list in the order their timers stopped.
#ifndef ORVEX_HOST_TIMINGSMANAGER_H
#define ORVEX_HOST_TIMINGSMANAGER_H

#include <map>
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
    TimingsManager(const TimingsManager &) = delete;
    TimingsManager &operator=(const TimingsManager &) = delete;

    // Starts a timer and returns its handle (0, 1, 2, ...). The flag is accepted for
    // the host's interface and does not change the behaviour.
    int StartTimer(bool forced = false);
    // Stops the timer with this handle, records (label, elapsed seconds) and returns
    // the elapsed seconds. An unknown or already stopped handle records nothing and
    // returns -1.
    double StopTimer(int handle, const std::string &label, bool forced = false);

    // A copy of the finished records, in the order their timers were stopped.
    std::vector<TimingRecord> GetRecords() const;
    void ClearRecords();

  private:
    mutable std::mutex lock;  // guards everything below
    int nextHandle = 0;
    std::map<int, double> open;  // start time of every running timer, by handle
    std::vector<TimingRecord> records;
};

// The host's one timing manager; never null.
extern TimingsManager *orvexTimer;

#endif
