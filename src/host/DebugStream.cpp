// Debug log: five level streams over one forwarding buffer each. The buffers hold no
// text of their own across threads: each thread's characters are collected in a line
// buffer of that thread (shared by the five levels, so one thread's pieces keep their
// order), and every complete line goes to the current sink in one write under a mutex,
// so lines of different threads never interleave. Switching the sink first hands the
// calling thread's unfinished line to the old sink, so that nothing is lost or
// reordered within a thread.
#include "DebugStream.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <streambuf>

namespace
{

// Where the log goes and which levels are on. Created on first use and never destroyed,
// so the streams stay usable from any static constructor or destructor of a program
// or plugin that links this library.
struct SinkState {
    std::mutex lock;               // guards sink, file and every write to them
    std::ostream *sink = nullptr;  // null: stderr
    std::ofstream file;            // open while the log goes to a file
    int level = 0;

    std::ostream &Out() { return sink ? *sink : std::cerr; }
};

SinkState &State()
{
    static SinkState *state = new SinkState;
    return *state;
}

// Writes text to the sink in one piece; the caller holds the lock.
void WriteLocked(SinkState &s, const char *text, std::streamsize n, bool flush)
{
    if (n > 0)
        s.Out().write(text, n);
    if (flush)
        s.Out().flush();
}

// The calling thread's unfinished line. Its destructor hands what is left to the sink
// when the thread ends, so a last line without end-of-line is not lost.
struct PendingLine {
    std::string text;
    ~PendingLine()
    {
        if (!text.empty()) {
            SinkState &s = State();
            std::lock_guard<std::mutex> guard(s.lock);
            WriteLocked(s, text.data(), (std::streamsize)text.size(), true);
        }
    }
};

PendingLine &Pending()
{
    static thread_local PendingLine pending;
    return pending;
}

// Appends n characters of this thread and writes out every line they complete.
void Take(const char *s, std::streamsize n)
{
    std::string &line = Pending().text;
    std::streamsize start = 0;
    for (std::streamsize i = 0; i < n; ++i) {
        if (s[i] != '\n')
            continue;
        SinkState &st = State();
        std::lock_guard<std::mutex> guard(st.lock);
        if (!line.empty()) {
            line.append(s + start, (size_t)(i + 1 - start));
            WriteLocked(st, line.data(), (std::streamsize)line.size(), false);
            line.clear();
        } else {
            WriteLocked(st, s + start, i + 1 - start, false);
        }
        start = i + 1;
    }
    if (start < n)
        line.append(s + start, (size_t)(n - start));
}

class ForwardingBuf : public std::streambuf
{
  protected:
    int_type overflow(int_type c) override
    {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            char ch = traits_type::to_char_type(c);
            Take(&ch, 1);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char *s, std::streamsize n) override
    {
        Take(s, n);
        // A failing sink must not switch a level off: the log is best effort.
        return n;
    }
    int sync() override
    {
        SinkState &s = State();
        std::lock_guard<std::mutex> guard(s.lock);
        WriteLocked(s, nullptr, 0, true);
        return 0;
    }
};

ForwardingBuf buffers[5];

}  // namespace

std::ostream debug1_real(&buffers[0]);
std::ostream debug2_real(&buffers[1]);
std::ostream debug3_real(&buffers[2]);
std::ostream debug4_real(&buffers[3]);
std::ostream debug5_real(&buffers[4]);

namespace
{

std::ostream *const levelStreams[5] = {&debug1_real, &debug2_real, &debug3_real, &debug4_real,
                                       &debug5_real};

// Runs after the streams above are constructed (same translation unit, in order).
[[maybe_unused]] const bool environmentRead = (DebugStream::InitFromEnvironment(), true);

// Hands the calling thread's unfinished line to the current sink and flushes it; the
// caller holds the lock.
void FinishWithSinkLocked(SinkState &s)
{
    std::string &line = Pending().text;
    WriteLocked(s, line.data(), (std::streamsize)line.size(), true);
    line.clear();
}

}  // namespace

namespace DebugStream
{

void SetLevel(int level)
{
    if (level < 0)
        level = 0;
    if (level > 5)
        level = 5;
    SinkState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.level = level;
    for (int i = 0; i < 5; ++i)
        levelStreams[i]->clear(i < level ? std::ios::goodbit : std::ios::failbit);
}

int GetLevel()
{
    SinkState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.level;
}

void InitFromEnvironment()
{
    const char *text = std::getenv("ORVEX_DEBUG");
    int level = 0;
    if (text != nullptr && *text != '\0') {
        char *end = nullptr;
        long value = std::strtol(text, &end, 10);
        while (end && (*end == ' ' || *end == '\t' || *end == '\n'))
            ++end;
        if (end != text && end && *end == '\0')
            level = value > 5 ? 5 : (value < 0 ? 0 : (int)value);
    }
    SetLevel(level);
}

void SetOutputStderr()
{
    SinkState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    FinishWithSinkLocked(s);
    s.sink = nullptr;
    if (s.file.is_open())
        s.file.close();
}

bool SetOutputFile(const std::string &path)
{
    std::ofstream next(path, std::ios::out | std::ios::trunc);
    if (!next.is_open())
        return false;
    SinkState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    FinishWithSinkLocked(s);
    s.sink = nullptr;
    if (s.file.is_open())
        s.file.close();
    s.file = std::move(next);
    s.sink = &s.file;
    return true;
}

void SetOutputStream(std::ostream *sink)
{
    SinkState &s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    FinishWithSinkLocked(s);
    s.sink = sink;
    if (s.file.is_open())
        s.file.close();
}

void WriteLine(std::ostream &level, const std::string &text)
{
    if (level.fail())
        return;
    std::streambuf *buffer = level.rdbuf();
    if (buffer == nullptr)
        return;
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    buffer->sputn(line.data(), (std::streamsize)line.size());
    buffer->pubsync();
}

}  // namespace DebugStream
