// Small helpers for the header, metadata and registration tests: a scratch directory,
// exact file writes and a capture of the host's debug log.
#ifndef ZEM_HEADER_TEST_UTIL_H
#define ZEM_HEADER_TEST_UTIL_H

#include <DebugStream.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace headertest
{

class Scratch
{
  public:
    Scratch()
    {
        const char *base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zemhdrXXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        dir = buf.data();
    }
    ~Scratch()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    std::string Path(const std::string &name) const { return dir + "/" + name; }
    // Writes text exactly (no newline translation) and returns the path.
    std::string Write(const std::string &name, const std::string &text) const
    {
        std::string   p = Path(name);
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out)
            throw std::runtime_error("cannot write " + p);
        return p;
    }
    const std::string &Dir() const { return dir; }

  private:
    std::string dir;
};

// Captures levels 1..level of the debug log while it lives.
class Log
{
  public:
    explicit Log(int level)
    {
        DebugStream::SetOutputStream(&sink);
        DebugStream::SetLevel(level);
    }
    ~Log()
    {
        DebugStream::SetLevel(0);
        DebugStream::SetOutputStream(nullptr);
    }
    Log(const Log &) = delete;
    Log &operator=(const Log &) = delete;

    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        std::istringstream       in(sink.str());
        std::string              line;
        while (std::getline(in, line))
            lines.push_back(line);
        return lines;
    }
    bool Has(const std::string &line) const
    {
        for (const std::string &l : Lines())
            if (l == line)
                return true;
        return false;
    }
    int CountContaining(const std::string &needle) const
    {
        int n = 0;
        for (const std::string &l : Lines())
            if (l.find(needle) != std::string::npos)
                ++n;
        return n;
    }
    std::string Text() const { return sink.str(); }

  private:
    std::ostringstream sink;
};

}  // namespace headertest

#endif
