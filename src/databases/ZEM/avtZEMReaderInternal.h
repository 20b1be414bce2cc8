// Pieces shared by the reader's source files; not part of the plugin's interface.
#ifndef AVT_ZEM_READER_INTERNAL_H
#define AVT_ZEM_READER_INTERNAL_H

#include <DebugStream.h>
#include <OrvexException.h>

#include <cstdint>
#include <ostream>

// Raises a host exception the way the host expects: type name, throw location, a log
// line, then a copy thrown by value. Usage: ZEM_RAISE(InvalidFilesException, (path));
#define ZEM_RAISE(ExceptionClass, args)                                         \
    do {                                                                        \
        ExceptionClass zemRaised_ args;                                         \
        zemRaised_.SetType(#ExceptionClass);                                    \
        zemRaised_.SetThrowLocation(__LINE__, "src/databases/ZEM/avtZEMFileFormat"); \
        zemRaised_.Log();                                                       \
        throw zemRaised_;                                                       \
    } while (0)

// Writes one log line (pieces streamed in order, then end-of-line and flush) when the
// stream's level is enabled. Usage: ZEM_LOG(debug4_real, "prefix" << value);
#define ZEM_LOG(stream, pieces)                                                 \
    do {                                                                        \
        if (!(stream).fail()) {                                                 \
            (stream) << pieces << std::endl;                                    \
        }                                                                       \
    } while (0)

// The reader's plain allocator pair for the codec: array new of the size rounded up to
// whole 4-byte words (never null: a failure throws std::bad_alloc), and array delete.
void *plain_alloc(void *user, uint32_t size);
void  plain_free(void *user, void *block);

#endif
