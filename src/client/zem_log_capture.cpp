// Capture of the host's level-1 log. The capture buffer stands in for the level-1
// stream's own buffer and passes every character on to it (when the user asked for the
// log); what it keeps, the pending line and the complete lines, belongs to the thread
// that wrote them, so each worker thread reads back its own reasons.
#include "zem_session.h"

#include <DebugStream.h>

#include <algorithm>
#include <mutex>

namespace zem
{

namespace
{

// A thread keeps at most this many complete lines; later ones are only counted (a
// dataset of a million missing blocks logs a line for each).
const size_t kMaxLines = 10000;

struct Captured {
    std::string pending;
    std::vector<std::string> lines;
    size_t dropped = 0;
};

Captured &Mine()
{
    static thread_local Captured captured;
    return captured;
}

std::mutex &InstallLock()
{
    static std::mutex lock;
    return lock;
}

}  // namespace

class LogCapture::Buffer : public std::streambuf
{
  public:
    std::streambuf *forward = nullptr;  // the host's own level-1 buffer, or null

  protected:
    int_type overflow(int_type c) override
    {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            char ch = traits_type::to_char_type(c);
            Take(&ch, 1);
            if (forward)
                forward->sputc(ch);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char *s, std::streamsize n) override
    {
        Take(s, n);
        if (forward)
            forward->sputn(s, n);
        return n;
    }
    int sync() override { return forward ? forward->pubsync() : 0; }

  private:
    static void Take(const char *s, std::streamsize n)
    {
        Captured &c = Mine();
        std::streamsize start = 0;
        for (std::streamsize i = 0; i < n; ++i) {
            if (s[i] == '\n') {
                c.pending.append(s + start, (size_t)(i - start));
                if (c.lines.size() < kMaxLines)
                    c.lines.push_back(std::move(c.pending));
                else
                    ++c.dropped;
                c.pending.clear();
                start = i + 1;
            }
        }
        c.pending.append(s + start, (size_t)(n - start));
    }
};

LogCapture &LogCapture::Get()
{
    static LogCapture capture;
    return capture;
}

bool LogCapture::Install(int userLevel, const std::string &file)
{
    std::lock_guard<std::mutex> guard(InstallLock());
    if (!file.empty() && !DebugStream::SetOutputFile(file))
        return false;
    if (!installed) {
        buffer.reset(new Buffer);
        original = debug1_real.rdbuf();
        debug1_real.rdbuf(buffer.get());
        installed = true;
    }
    buffer->forward = userLevel >= 1 ? original : nullptr;
    DebugStream::SetLevel(std::max(1, userLevel));
    return true;
}

bool LogCapture::EnsureInstalled()
{
    {
        std::lock_guard<std::mutex> guard(InstallLock());
        if (installed) {
            // Someone switched the levels off since: level 1 is what the capture reads.
            if (DebugStream::GetLevel() < 1)
                DebugStream::SetLevel(1);
            return true;
        }
    }
    return Install(DebugStream::GetLevel(), "");
}

void LogCapture::Uninstall()
{
    std::lock_guard<std::mutex> guard(InstallLock());
    if (!installed)
        return;
    debug1_real.flush();
    int level = DebugStream::GetLevel();
    debug1_real.rdbuf(original);
    DebugStream::SetLevel(level);  // rdbuf() cleared the stream's state
    DebugStream::SetOutputStderr();
    installed = false;
    buffer.reset();
    Mine() = Captured();
}

std::vector<std::string> LogCapture::Lines() const
{
    const Captured &c = Mine();
    std::vector<std::string> out = c.lines;
    if (c.dropped > 0)
        out.push_back("(" + std::to_string(c.dropped) + " more lines not kept)");
    if (!c.pending.empty())
        out.push_back(c.pending);
    return out;
}

void LogCapture::Clear()
{
    Captured &c = Mine();
    c.lines.clear();
    c.pending.clear();
    c.dropped = 0;
}

void LogCapture::SetLines(const std::vector<std::string> &lines)
{
    Captured &c = Mine();
    c.lines = lines;
    c.pending.clear();
    c.dropped = 0;
}

bool IsReaderTraceLine(const std::string &line)
{
    // The reader notes every activation at level 1; it tells nothing of a failure.
    static const char kActivation[] = "avtZEMFileFormat::ActivateTimeStep: ts=";
    const size_t at = line.find(kActivation);
    return at != std::string::npos &&
           line.find_first_not_of("0123456789-", at + sizeof kActivation - 1) == std::string::npos;
}

std::string WithLogLines(const std::string &reason, const std::vector<std::string> &lines)
{
    std::string out = reason;
    bool first = true;
    for (const std::string &line : lines) {
        if (IsReaderTraceLine(line))
            continue;
        out += (first ? " (" : "; ") + line;
        first = false;
    }
    if (!first)
        out += ")";
    return out;
}

}  // namespace zem
