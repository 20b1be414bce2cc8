// The ZEM brick writer: the codec's brick encoder (zem_encoder.h) and the atomic write of
// the files it makes. This is the only code in the project that produces ZEM files.
//
// Thread safety: the free functions may be called from any number of threads at once.
#ifndef ZEM_WRITER_H
#define ZEM_WRITER_H

#include "zem_encoder.h"

#include <string>

namespace zemwriter
{

// Writes bytes to path through an AtomicFile (zem_atomic_file.h): under a temporary name in
// the same directory, flushed to disk and renamed into place (mode 0644, or the mode of
// the file it replaces). Throws WriterError "cannot write PATH: <reason>" on failure; no
// temporary file is left then.
void WriteFileAtomic(const std::string &path, const Bytes &bytes);

}  // namespace zemwriter

#endif
