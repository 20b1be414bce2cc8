// Writing a dataset as one transaction: a lock that keeps a second writer out, the
// generation directories that hold a write's block files and time file, and the sweep of
// what a writer that died left behind.
//
// A dataset NAME in DIR:
//
//     DIR/.NAME.zem-write.lock         held (flock) by the writer; holds its process id
//     DIR/NAME.txt                     the header: the commit point, renamed into place
//     DIR/NAME_blocks/genK/            generation K: the block files and NAME_times.txt
//
// A write makes generation K (one more than any there), takes it exclusively while it
// fills it, writes the header that names it, and then removes every other generation
// that no reader holds. The old header never looks into generation K, so until the
// header's rename the old dataset is whole, and after it the new one is.
//
// Readers hold a shared flock on the directory of the fixed part of the block path
// pattern (the generation) for as long as they read, so a generation that a reader
// opened before a rewrite's commit stays until it has finished; the next writer removes
// it then. The client library takes that hold (GenerationHold).
#ifndef ZEM_DATASET_TRANSACTION_H
#define ZEM_DATASET_TRANSACTION_H

#include "zem_pattern.h"

#include <string>
#include <vector>

namespace zemwriter
{

// The directory of a block path pattern's fixed part (zem_pattern.h).
using zem::base::PatternDirectory;

// True when process pid runs (or cannot be signalled for want of permission).
bool ProcessAlive(long pid);

// The writer's lock on a dataset NAME in DIR, held from construction to destruction.
class WriteLock
{
  public:
    // DatasetError naming DIR when another live writer holds it ("another writer
    // (process N) is writing the dataset NAME here; ...").
    WriteLock(const std::string &dir, const std::string &name);
    ~WriteLock();  // removes the lock file
    WriteLock(const WriteLock &) = delete;
    WriteLock &operator=(const WriteLock &) = delete;
    const std::string &Path() const { return path; }

  private:
    std::string path;
    int fd = -1;
};

// Removes the temporaries of AtomicFile (".NAME.tmp-PID", ".NAME.tmp-PID-N") in dir,
// and in its directories too when deep, whose process is gone; returns their paths.
std::vector<std::string> RemoveDeadTemporaries(const std::string &dir, bool deep);

// The process id that ends a file name ("..._PID" or "..._PID.gz"), or -1.
long TrailingPid(const std::string &name);

// Removes path and everything under it (nothing followed through a link). Returns false
// when something could not be removed.
bool RemoveTree(const std::string &path) noexcept;

// What a header at path names: the directory of its block pattern's fixed part and its
// time file ("" when the header or the line is missing).
struct HeaderNames {
    std::string generation, timeFile;
};
HeaderNames ReadHeaderNames(const std::string &header);

// Under the write lock: removes, in DIR, the temporaries of the header and time file
// whose process is gone (".NAME.txt.tmp-PID", ".NAME_times.txt.tmp-PID") and, under
// DIR/NAME_blocks, every generation except keep that no reader holds, and the block
// directories of the layout without generations (NAME_blocks/topN) unless keep is
// NAME_blocks itself. Returns what it removed.
std::vector<std::string> SweepDataset(const std::string &dir, const std::string &name,
                                      const std::string &keep);

// Test hook: when ZEM_TEST_WRITER_KILL names point, the process ends itself with SIGKILL
// there (points: "before-blocks", "blocks:N" after the N-th block file, "before-commit",
// "after-commit"). Nothing happens when the variable is not set.
void TestKillPoint(const std::string &point);

}  // namespace zemwriter

#endif
