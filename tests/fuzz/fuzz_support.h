// Shared pieces of the fuzz targets: a private scratch directory, file writing, a
// guard-page buffer and the process set-up (quiet log, legacy path kept off the disk's
// shared directories).
#ifndef ZEM_FUZZ_SUPPORT_H
#define ZEM_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace zemfuzz
{

// Once per process: disables the host's debug log, makes the scratch directory, points
// ZEM_TMPDIR at an empty directory inside it and, unless ZEM_FUZZ_GUNZIP=1, points PATH
// at an empty directory so that the legacy path fails fast instead of starting gunzip
// for most inputs (a version byte below 'C' is the common case for random bytes).
void Init();

// The process's scratch directory (under /dev/shm when it exists, else $TMPDIR or /tmp).
const std::string &Dir();

// Writes size bytes to path (created or truncated); aborts when it cannot.
void WriteFile(const std::string &path, const uint8_t *data, size_t size);

// Aborts when the ZEM_TMPDIR directory is not empty: no scratch file may survive.
void CheckNoScratchLeft();

// The bytes of the input placed at the very end of a readable mapping that is followed
// by an inaccessible page, so that a read of even one byte past the end faults. The
// mapping is kept and reused between calls.
class GuardedCopy
{
  public:
    GuardedCopy(const uint8_t *data, size_t size);
    const void *data() const { return ptr; }
    size_t size() const { return len; }

  private:
    const void *ptr;
    size_t len;
};

}  // namespace zemfuzz

#endif
