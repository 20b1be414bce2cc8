// A dataset written by the ranks of an MPI communicator: each rank writes the blocks it
// holds, and each time state is committed in one collective step.
//
// Rank 0 holds the dataset's BlockWriter (the lock, the generation, the commits); every
// rank writes its block files into the generation with the target rank 0 hands out. A
// rank's failure (a block it cannot write, one it was given to write and did not, or
// its own reason given to Fail) does not stop that rank: it is kept until the next
// collective step (Commit, Close), which carries every rank's status, so every rank
// raises the same DatasetError there (the file and reason of the lowest failing rank)
// and no rank waits for one that gave up. A failed time state is discarded (its files
// removed) and the dataset stays at its committed time states; the ranks may write it
// again.
//
// Only the time state after the committed ones is written at a time.
#ifndef ZEM_PARALLEL_WRITER_H
#define ZEM_PARALLEL_WRITER_H

#include "zem_block_writer.h"

#include <mpi.h>

#include <memory>
#include <string>

namespace zemwriter
{

class ParallelWriter
{
  public:
    // Collective. Opens the dataset on rank 0 (options and mode as BlockWriter's); every
    // rank gets the layout in force, or raises rank 0's DatasetError.
    ParallelWriter(MPI_Comm comm, const DatasetOptions &options,
                   WriteMode mode = WriteMode::CreateOrAppend);
    // Not collective: a writer not closed leaves its uncommitted files for the next
    // writer to remove (rank 0 discards what it can).
    ~ParallelWriter();
    ParallelWriter(const ParallelWriter &) = delete;
    ParallelWriter &operator=(const ParallelWriter &) = delete;

    const DatasetOptions &Options() const;
    const std::vector<BlockExtent> &Blocks() const;
    std::string HeaderPath() const;
    int CommittedStates() const;
    int Rank() const;
    int Size() const;
    // The blocks of rank r when they are dealt out evenly in runs (block b to rank
    // b * size / blocks): a default split for callers that have none of their own.
    std::vector<int> BlocksOfRank(int r) const;

    // Local. Writes block b of time state ts (CommittedStates()) from view. False when it
    // failed: the failure is kept for the next collective step (and in LastError()).
    bool WriteBlock(int ts, int block, const SampleView &view) noexcept;
    // Local. Records a failure of this rank's own (e.g. its simulation step) so that the
    // next collective step fails on every rank with it.
    void Fail(const std::string &file, const std::string &reason) noexcept;
    // This rank's first failure since the last collective step: "FILE: REASON", or "".
    std::string LastError() const;

    // Collective. Commits time state ts at time (NaN: its cycle) when every rank wrote
    // its blocks and no rank failed; otherwise discards ts and raises the failure on
    // every rank.
    void Commit(int ts, double time = NAN);
    // Collective. Discards a time state not committed and releases the dataset; raises a
    // failure that a rank kept since its last step (after the release).
    void Close();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace zemwriter

#endif
