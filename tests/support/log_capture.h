// Captures the host's debug log while it lives: levels 1..level go to a buffer kept as
// text and as completed lines; stderr output comes back and every level is disabled on
// destruction. A hook, when set, runs on every completed line: that is how a test changes
// the world between two steps of the reader (for instance, creates a block file right
// after the reader has logged its second retry), without timing or threads.
#ifndef ZEM_TEST_LOG_CAPTURE_H
#define ZEM_TEST_LOG_CAPTURE_H

#include <functional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace zemtest
{

class LogCapture
{
  public:
    using Hook = std::function<void(const std::string &line)>;

    explicit LogCapture(int level = 5);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    void SetHook(Hook h) { hook = std::move(h); }
    void Clear();

    // Everything logged so far, the unfinished last line included.
    std::string Text() const { return text; }
    // The completed lines.
    const std::vector<std::string> &Lines() const { return lines; }
    // Completed lines containing needle, or starting with head.
    std::vector<std::string> Matching(const std::string &needle) const;
    std::vector<std::string> StartingWith(const std::string &head) const;
    int CountContaining(const std::string &needle) const
    {
        return static_cast<int>(Matching(needle).size());
    }
    // How many completed lines equal line exactly.
    int Count(const std::string &line) const;
    bool HasLine(const std::string &line) const { return Count(line) > 0; }
    bool Has(const std::string &line) const { return HasLine(line); }

  private:
    class LineBuf : public std::streambuf
    {
      public:
        explicit LineBuf(LogCapture *o) : owner(o) {}

      protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char *s, std::streamsize n) override;

      private:
        LogCapture *owner;
    };
    void Put(char c);

    LineBuf buf;
    std::ostream out;
    std::string text;
    std::vector<std::string> lines;
    std::string partial;
    Hook hook;
};

// Runs fn with only level 1 of the log enabled and returns the lines it logged.
std::vector<std::string> Level1Lines(const std::function<void()> &fn);

}  // namespace zemtest

#endif
