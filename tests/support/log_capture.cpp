// The debug-log capture of the tests.
#include "log_capture.h"

#include <DebugStream.h>

namespace zemtest
{

LogCapture::LogCapture(int level) : buf(this), out(&buf)
{
    DebugStream::SetOutputStream(&out);
    DebugStream::SetLevel(level);
}

LogCapture::~LogCapture()
{
    // Detaches the stream while out and buf still exist. The previous level and stream are not
    // restored, so captures should not be nested.
    DebugStream::SetLevel(0);
    DebugStream::SetOutputStream(nullptr);
}

void LogCapture::Clear()
{
    text.clear();
    lines.clear();
    partial.clear();
}

std::vector<std::string> LogCapture::Matching(const std::string &needle) const
{
    std::vector<std::string> found;
    for (const std::string &l : lines)
        if (l.find(needle) != std::string::npos)
            found.push_back(l);
    return found;
}

std::vector<std::string> LogCapture::StartingWith(const std::string &head) const
{
    std::vector<std::string> found;
    // A line shorter than head compares unequal, so it is left out without a length check.
    for (const std::string &l : lines)
        if (l.compare(0, head.size(), head) == 0)
            found.push_back(l);
    return found;
}

int LogCapture::Count(const std::string &line) const
{
    int n = 0;
    for (const std::string &l : lines)
        n += (l == line);
    return n;
}

LogCapture::LineBuf::int_type LogCapture::LineBuf::overflow(int_type c)
{
    if (!traits_type::eq_int_type(c, traits_type::eof()))
        owner->Put(traits_type::to_char_type(c));
    // not_eof returns something other than eof even for an eof argument, which tells the stream
    // that the call succeeded.
    return traits_type::not_eof(c);
}

std::streamsize LogCapture::LineBuf::xsputn(const char *s, std::streamsize n)
{
    for (std::streamsize i = 0; i < n; ++i)
        owner->Put(s[i]);
    return n;
}

void LogCapture::Put(char c)
{
    text.push_back(c);
    if (c != '\n') {
        partial.push_back(c);
        return;
    }
    // After "ab\ncd", lines holds "ab" while "cd" waits in partial. The hook runs last, so it
    // finds the new line stored and partial empty.
    lines.push_back(partial);
    partial.clear();
    if (hook)
        hook(lines.back());
}

std::vector<std::string> Level1Lines(const std::function<void()> &fn)
{
    // The destructor detaches the capture even when fn throws.
    LogCapture log(1);
    fn();
    return log.Lines();
}

}  // namespace zemtest
