// Small helpers for the header, metadata and registration tests: a scratch directory
// with exact file writes, and the capture of the host's debug log (both from the test
// support).
#ifndef ZEM_HEADER_TEST_UTIL_H
#define ZEM_HEADER_TEST_UTIL_H

#include <log_capture.h>
#include <zem_test_util.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace headertest
{

class Scratch : public zemtest::ScratchDir
{
  public:
    Scratch() : zemtest::ScratchDir("zemhdr") {}

    std::string Path(const std::string &name) const { return *this / name; }
    // Writes text exactly (no newline translation) and returns the path.
    std::string Write(const std::string &name, const std::string &text) const
    {
        std::string p = Path(name);
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out)
            throw std::runtime_error("cannot write " + p);
        return p;
    }
    const std::string &Dir() const { return path(); }
};

// Captures levels 1..level of the debug log while it lives.
using Log = zemtest::LogCapture;

}  // namespace headertest

#endif
