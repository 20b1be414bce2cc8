// Log capture for the activation and mesh tests: the test support's capture, whose hook
// runs on every completed line.
#ifndef ZEM_TEST_CONNECTIVITY_LOG_H
#define ZEM_TEST_CONNECTIVITY_LOG_H

#include <log_capture.h>

namespace zemtest
{

// Levels 1..4 unless told otherwise.
class HookedLog : public LogCapture
{
  public:
    explicit HookedLog(int level = 4) : LogCapture(level) {}
};

}  // namespace zemtest

#endif
