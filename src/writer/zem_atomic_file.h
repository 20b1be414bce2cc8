// Files that appear whole or not at all: every file the project writes (brick files, the
// zem command's outputs, the tests' datasets) goes through AtomicFile.
//
// The bytes go to a temporary name in the target's directory, ".NAME.tmp-PID" (then
// ".NAME.tmp-PID-2", "-3", ... while a name is taken), created with O_EXCL and O_NOFOLLOW so
// that nothing planted there is followed or overwritten. Every write is checked, the file is
// flushed to disk, renamed over the target, and the directory is flushed too. On any failure
// the temporary file is removed and the error reads "cannot write PATH: <reason>".
//
// A target that exists and is not a regular file (a device such as /dev/null, a FIFO, a
// terminal, or a link to one of them) is written in place: it is opened for writing and
// never replaced by a regular file. /dev/stdout, /dev/stderr and /dev/fd/N (or
// /proc/self/fd/N) name this process's own open files, and the bytes go to them as they
// are open. A link to a regular file stays a link: its target is replaced.
//
// For signal handlers: RemoveTemporaryFiles and CancelWrites are async-signal-safe.
//
// Thread safety: an AtomicFile belongs to one thread at a time; any number of them may be
// written from different threads at once. The list of live temporary names (for
// RemoveTemporaryFiles) is one per process, of lock-free slots. CancelWrites is for the
// whole process (a signal that ends it): once called, no AtomicFile of any writer is
// created or committed; a single writer is stopped by its own cancel flag instead
// (DatasetOptions::cancel).
#ifndef ZEM_ATOMIC_FILE_H
#define ZEM_ATOMIC_FILE_H

#include "zem_encoder.h"

#include <cstddef>
#include <string>

namespace zemwriter
{

// A file that could not be written: what() is "cannot write PATH: <reason>".
class FileWriteError : public WriterError
{
  public:
    FileWriteError(const std::string &path, int err);
    FileWriteError(const std::string &path, const std::string &reason);
    const std::string &Path() const { return path_; }
    // The errno behind it, 0 when the reason is not a system error.
    int Errno() const { return errno_; }

  private:
    std::string path_;
    int errno_ = 0;
};

// The temporary name AtomicFile tries first (attempt 1) and then (attempt 2, 3, ...) for
// target path in process pid.
std::string TemporaryName(const std::string &path, long pid, int attempt);

class AtomicFile
{
  public:
    // Creates the temporary file (or opens a non-regular target); FileWriteError on failure.
    explicit AtomicFile(const std::string &path);
    // Removes the temporary file unless Commit succeeded.
    ~AtomicFile();
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;

    const std::string &Path() const { return path_; }
    // Where the bytes go: the temporary name, or Path() itself when written in place.
    const std::string &WritePath() const { return writePath_; }
    bool InPlace() const { return inPlace_; }

    // Writes all n bytes; FileWriteError (and the temporary removed) on failure.
    void Write(const void *data, size_t n);
    // Starts writing the bytes written so far back to disk without waiting for it, so that
    // a later Commit waits less (a writer with several files in flight calls it after the
    // last Write of each). Advisory: a file system that cannot is no error.
    void StartFlush() noexcept;
    // Flushes, closes and renames into place; FileWriteError on failure. With
    // syncDirectory false the rename is not yet flushed: for many files renamed into one
    // directory, followed by one SyncDirectory of it.
    void Commit(bool syncDirectory = true);
    // Gives up: removes the temporary file. Safe to call twice.
    void Abandon() noexcept;
    // Abandons and throws FileWriteError(Path(), err).
    [[noreturn]] void Fail(int err);

  private:
    std::string path_;       // the name given
    std::string finalPath_;  // where the rename goes (a link's target)
    std::string writePath_;
    int fd_ = -1;
    int slot_ = -1;  // in the table of live temporary files
    bool inPlace_ = false;
    bool done_ = false;
};

// Flushes a directory's entries (the renames into it) to disk. A directory that cannot be
// synced is not an error, as in Commit.
void SyncDirectory(const std::string &dir) noexcept;

// Writes n bytes to path through an AtomicFile.
void WriteWholeFile(const std::string &path, const void *data, size_t n);

// Removes every temporary file of a live AtomicFile of this process. Async-signal-safe.
void RemoveTemporaryFiles() noexcept;
// From now on no AtomicFile is created or committed (they fail with "interrupted").
// Async-signal-safe; for a program that is shutting down on a signal.
void CancelWrites() noexcept;
bool WritesCancelled() noexcept;

}  // namespace zemwriter

#endif
