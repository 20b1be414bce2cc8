// Debug log of the stand-in host: one output stream per level, 1 (notable events) to
// 5 (most verbose). A disabled level is a stream in a failed state, so a writer tests
// the stream before it writes:
//
//     if (!debug4_real.fail()) debug4_real << "text" << std::endl;
//
// Levels 1..N are enabled by the environment variable ORVEX_DEBUG=N when the library
// is loaded, or by DebugStream::SetLevel. Output goes to stderr unless redirected.
//
// Several threads may write at once: each thread's text is kept until its line ends,
// and whole lines reach the sink one at a time, so lines never interleave. A thread's
// unfinished line goes out when the thread ends or when the sink is switched.
//
// Thread safety: the five streams are shared by every thread of the process. Writing
// through `<<` changes the stream object itself (its width and state), so code that may
// run on several threads at once writes a line with DebugStream::WriteLine, which
// touches only the buffer behind the stream. SetLevel, InitFromEnvironment and the
// SetOutput calls are set-up calls, serialised among themselves: make them before
// other threads write (a level is switched by changing its stream's state, which
// writers test).
#ifndef ORVEX_HOST_DEBUGSTREAM_H
#define ORVEX_HOST_DEBUGSTREAM_H

#include <ostream>
#include <string>

extern std::ostream debug1_real;
extern std::ostream debug2_real;
extern std::ostream debug3_real;
extern std::ostream debug4_real;
extern std::ostream debug5_real;

namespace DebugStream
{
// Enables levels 1..level and disables the others; 0 or less disables all.
void SetLevel(int level);
// The highest enabled level, 0 when none is.
int GetLevel();
// Reads ORVEX_DEBUG (an integer N) and enables 1..N; unset or not a number: all off.
void InitFromEnvironment();

// Sends every level's text to stderr (the default).
void SetOutputStderr();
// Sends every level's text to the file at path (truncated). Returns false, and
// leaves the output unchanged, when the file cannot be opened.
bool SetOutputFile(const std::string &path);
// Sends every level's text to a stream owned by the caller (tests capture the log
// this way). The stream must outlive its use; pass nullptr to go back to stderr.
void SetOutputStream(std::ostream *sink);

// Writes text and an end of line to a level's stream (one of debug1_real ..
// debug5_real) as one piece and flushes it, when the level is enabled; nothing
// otherwise. Safe from any number of threads at once.
void WriteLine(std::ostream &level, const std::string &text);
}  // namespace DebugStream

#endif
