// Debug log: five level streams over one forwarding buffer each. The buffers hold no
// text of their own; every character goes straight to the current sink, so switching
// the sink never loses or reorders output.
#include "DebugStream.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <streambuf>

namespace
{

// Where the log goes and which levels are on. Created on first use and never destroyed,
// so the streams stay usable from any static constructor or destructor of a program
// or plugin that links this library.
struct SinkState
{
    std::ostream *sink = nullptr;  // null: stderr
    std::ofstream file;            // open while the log goes to a file
    int           level = 0;

    std::ostream &Out() { return sink ? *sink : std::cerr; }
};

SinkState &State()
{
    static SinkState *state = new SinkState;
    return *state;
}

class ForwardingBuf : public std::streambuf
{
  protected:
    int_type overflow(int_type c) override
    {
        if (!traits_type::eq_int_type(c, traits_type::eof()))
            State().Out().put(traits_type::to_char_type(c));
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char *s, std::streamsize n) override
    {
        State().Out().write(s, n);
        // A failing sink must not switch a level off: the log is best effort.
        return n;
    }
    int sync() override
    {
        State().Out().flush();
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

std::ostream *const levelStreams[5] = {&debug1_real, &debug2_real, &debug3_real,
                                       &debug4_real, &debug5_real};

// Runs after the streams above are constructed (same translation unit, in order).
[[maybe_unused]] const bool environmentRead = (DebugStream::InitFromEnvironment(), true);

void UseSink(std::ostream *sink)
{
    SinkState &s = State();
    s.Out().flush();
    s.sink = sink;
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
    State().level = level;
    for (int i = 0; i < 5; ++i)
        levelStreams[i]->clear(i < level ? std::ios::goodbit : std::ios::failbit);
}

int GetLevel()
{
    return State().level;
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
    UseSink(nullptr);
    if (s.file.is_open())
        s.file.close();
}

bool SetOutputFile(const std::string &path)
{
    SinkState &s = State();
    std::ofstream next(path, std::ios::out | std::ios::trunc);
    if (!next.is_open())
        return false;
    UseSink(nullptr);
    if (s.file.is_open())
        s.file.close();
    s.file = std::move(next);
    s.sink = &s.file;
    return true;
}

void SetOutputStream(std::ostream *sink)
{
    SinkState &s = State();
    UseSink(sink);
    if (s.file.is_open())
        s.file.close();
}

}  // namespace DebugStream
