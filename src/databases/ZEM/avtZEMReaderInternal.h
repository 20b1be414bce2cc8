// Pieces shared by the reader's source files; not part of the plugin's interface.
#ifndef AVT_ZEM_READER_INTERNAL_H
#define AVT_ZEM_READER_INTERNAL_H

#include <DebugStream.h>
#include <OrvexException.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

struct zem_context;
struct zeminfo;

// Why a block file's container gives no brick 0 to read: "" when info (the result of
// zem_getzeminfo in ctx) has one; otherwise the reason, with the codec's message when it
// recorded one.
std::string ZEMBrickZeroProblem(const zem_context *ctx, const zeminfo *info);

// The reader's plain allocator pair for the codec: array new of the size rounded up to
// whole 4-byte words (never null: a failure throws std::bad_alloc), and array delete.
void *plain_alloc(void *user, uint32_t size);
void  plain_free(void *user, void *block);

// Opens path for reading like fopen(path, mode), but never blocks: a FIFO or socket is
// refused (as is anything but a regular file when regularOnly), with errno set. A FIFO
// planted at a dataset's path would otherwise hang the open until a writer appears.
inline FILE *ZEMOpenForReading(const char *path, const char *mode, bool regularOnly)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0)
    {
        int err = errno;
        close(fd);
        errno = err;
        return nullptr;
    }
    bool usable = regularOnly ? S_ISREG(st.st_mode)
                              : !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    if (!usable)
    {
        close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return nullptr;
    }
    FILE *f = fdopen(fd, mode);
    if (f == nullptr)
    {
        int err = errno;
        close(fd);
        errno = err;
    }
    return f;
}

#endif
