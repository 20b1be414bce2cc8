// A dataset written block by block, one time state after another, by any number of
// threads and processes, and datasets that grow: a committed dataset opened again takes
// new time states of the same layout without its old files being rewritten.
//
// One process opens the dataset (BlockWriter: the write lock, the generation, the
// commits); any thread of it calls WriteBlock, and other processes (MPI ranks, Dask
// workers) write the blocks they hold with WriteBlockFile and the BlockTarget it hands
// out. Each time state is committed on its own, in order, once every one of its block
// files is on disk:
//
// - a new dataset (or one rewritten from scratch) gets a new generation directory as
//   DatasetWriter's do; its first commit is the header's rename, which also retires the
//   old generation;
// - every later time state is written into the same generation under file names that the
//   committed time file does not name (the cycle is part of each name), and its commit is
//   the time file's rename (the header is then rewritten with the new count).
//
// So a reader that opens the header sees the time states committed before or after a
// commit, never part of one; a reader that holds the dataset open sees the new states
// when it opens it again. The time states being written are listed in the generation's
// record ".NAME.pending" before their first file is written: a writer that fails or is
// killed before a commit leaves that record, and the next writer (or this one on
// Discard or destruction) removes every file of the listed cycles that the time file
// does not name. Nothing else of the dataset changes.
//
// The cycle of time state ts is the previous state's cycle + 1 (ts for a new dataset);
// its time, given at the commit, must be above the previous state's.
#ifndef ZEM_BLOCK_WRITER_H
#define ZEM_BLOCK_WRITER_H

#include "zem_dataset_writer.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace zemwriter
{

// A block's zones in the caller's memory: zone (i, j, k) of the block (x, y, z within the
// block) is data[i * stride[0] + j * stride[1] + k * stride[2]], strides in floats (any
// sign). Strides {0, 0, 0}: the block's zones contiguous, x fastest.
struct SampleView {
    const float *data = nullptr;
    std::array<std::ptrdiff_t, 3> stride{{0, 0, 0}};
};

// The view of block `extent` inside a caller's array that holds the box of zones
// [origin, origin + size) of the global grid, x fastest (a rank's or a task's piece).
SampleView ViewInBox(const float *box, const std::array<int, 3> &boxOrigin,
                     const std::array<int, 3> &boxSize, const BlockExtent &extent);

enum class WriteMode {
    Create,          // a new dataset; one already there is replaced at the first commit
    Append,          // an existing dataset of this writer's layout; DatasetError if none
    CreateOrAppend,  // Append when the header exists, else Create
};

// What a process needs to write block files of the time states a BlockWriter has begun:
// the layout, the encoding and where the files go. Text() and FromText() carry it to
// other processes.
struct BlockTarget {
    std::array<int, 3> dims{{0, 0, 0}}, block{{0, 0, 0}};
    char version = 'C';
    double errorBound = 0.0;
    bool preferLevels = false;
    std::string blockBase;        // the generation directory, with a trailing '/'
    int firstTs = 0;              // the first time state not committed when begun
    int firstCycle = 0;           // its cycle; ts has firstCycle + (ts - firstTs)
    int lastTs = -1;              // the last time state begun

    int Blocks() const;
    BlockExtent Extent(int block) const;
    int CycleOf(int ts) const { return firstCycle + (ts - firstTs); }
    std::string BlockPath(int block, int ts) const;
    std::string Text() const;
    // WriterError when text is not a target's.
    static BlockTarget FromText(const std::string &text);
};

// Encodes block `block` of time state ts from view and writes its file, durably. A
// WriterError when ts was not begun or the block is out of range, a DatasetError naming
// the file (or a directory it needs) and the reason otherwise ("block B at time state T:
// ..."); nothing is left under the file's name then.
void WriteBlockFile(const BlockTarget &target, int ts, int block, const SampleView &view);

class BlockWriter
{
  public:
    // options: the directory, name, layout (dims, block, spacing, varname, delogify) and
    // encoding (version, errorBound); cycles and times must be empty (each time state's
    // time comes with its commit). Appending to a dataset: dims {0, 0, 0} takes the
    // dataset's layout, any other must equal it (DatasetError naming the header). Takes
    // the dataset's write lock and removes what a writer that stopped left.
    BlockWriter(const DatasetOptions &options, WriteMode mode = WriteMode::CreateOrAppend);
    // Discards the time states not committed and releases the lock.
    ~BlockWriter();
    BlockWriter(const BlockWriter &) = delete;
    BlockWriter &operator=(const BlockWriter &) = delete;

    const DatasetOptions &Options() const;  // with the layout in force
    std::string HeaderPath() const;
    const std::vector<BlockExtent> &Blocks() const;
    int CommittedStates() const;
    int CycleOf(int ts) const;
    std::vector<double> Times() const;  // of the committed time states

    // Declares the time states up to lastTs as being written (in the pending record) and
    // returns the target other processes write their blocks with. WriterError when lastTs
    // is below CommittedStates().
    BlockTarget Begin(int lastTs);
    // Writes block b of ts (Begin(ts) implied) from the caller's view; any thread.
    // Exceptions as WriteBlockFile's.
    void WriteBlock(int ts, int block, const SampleView &view);
    // Commits time state ts, which must be CommittedStates(), at time (NaN: its cycle),
    // which must be above the previous state's: every block file of ts must be there (a
    // DatasetError naming the first that is not). After a failure the dataset is as it
    // was; the blocks written stay for another try until Discard.
    void Commit(int ts, double time = NAN);
    // Removes the files of every time state begun and not committed.
    void Discard();
    // Discard, then releases the lock; the writer takes nothing more.
    void Close();
    // Close for a writer whose blocks other processes may still be writing (their tasks
    // were not all seen to end): the files there now are removed, and the pending record
    // stays, so that the next writer removes what they write later.
    void Abandon();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace zemwriter

#endif
