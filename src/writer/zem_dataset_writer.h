// Whole ZEM datasets from float grids: the block layout, the block files under the path
// pattern, the time file and the header, each file written atomically. Shared by
// `zem create` and the Python module's zem.write.
//
// Layout of a dataset called NAME in directory DIR (every path in the header absolute):
//
//     DIR/NAME.txt                     the header (written last: the commit)
//     DIR/NAME_blocks/genK/NAME_times.txt
//                                      the time file: "cycle time" per time state
//     DIR/NAME_blocks/genK/top%d/blk%04d/g%d/c%06d_%d.zem
//                                      one brick file per block and time state; the
//                                      pattern takes block % topdirmod, the block, the
//                                      cycle's group of 500, the cycle and the block
//
// Each write is a transaction (zem_dataset_transaction.h): one writer at a time, a new
// generation genK for its files, the header's rename as the commit, the old generation
// removed after it. A writer that stops before the commit (an error, a signal, SIGKILL)
// leaves the old dataset as it was; the next writer removes what it left.
//
// Thread safety: a DatasetWriter belongs to one thread at a time (it runs encoding threads
// of its own inside AddTimeState). Writers of different datasets may run in different
// threads at once; each has its own cancel flag, so cancelling one leaves the others
// writing. Two writers of the same dataset exclude each other by its write lock.
//
// Blocks are numbered x fastest, then y, then z; the last block along an axis is smaller
// when the grid is not a multiple of the block size. Each brick header records the
// block's number (bi) and the time state's index (ti).
#ifndef ZEM_DATASET_WRITER_H
#define ZEM_DATASET_WRITER_H

#include "zem_writer.h"

#include <array>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zemwriter
{

// A failure tied to one file (a block file that cannot be encoded or written, the
// header, the time file, a directory): File() names it, Reason() says why.
class DatasetError : public WriterError
{
  public:
    DatasetError(const std::string &file, const std::string &reason);
    const std::string &File() const { return file_; }
    const std::string &Reason() const { return reason_; }

  private:
    std::string file_, reason_;
};

// mkdir -p: dir and its parents; a DatasetError naming the first directory that cannot be
// made ("cannot create the directory: <reason>"), or dir when it is not a directory.
// Those it made are appended to made (when given), parents first.
void MakeDirs(const std::string &dir, std::vector<std::string> *made = nullptr);

struct DatasetOptions {
    std::string directory;                   // created when missing
    std::string name = "data";               // header NAME.txt in the directory
    std::string varname = "var";             // one word, not "delogify"
    std::array<int, 3> dims{{0, 0, 0}};      // nx, ny, nz
    std::array<int, 3> block{{32, 32, 32}};  // block size along x, y, z
    std::array<int, 3> spacing{{1, 1, 1}};   // dx, dy, dz: positive whole numbers
    std::vector<int> cycles;                 // empty: 0, 1, 2, ...; unique
    std::vector<double> times;               // empty: the cycles
    double errorBound = 0.0;                 // > 0: largest error per zone accepted
    // With errorBound: transformed bricks (cheap levels of detail) unless the transform
    // costs more than kPreferLevelsCost of a brick's size (BrickParams::preferLevels).
    bool preferLevels = false;
    char version = 'C';                      // 'C' zlib streams, 'B' gzip images
    bool delogify = false;                   // writes the header's "delogify" line
    int threads = 0;                         // encoding threads; 0: the usable cores
    // While *cancel is true no further block is started and AddTimeState ends with a
    // DatasetError "interrupted" (a signal handler sets it). Null: only CancelWrites.
    const std::atomic<bool> *cancel = nullptr;
};

// A writer's message without its "zem writer: " prefix, for front ends that say where.
std::string WriterReason(const std::exception &e);

// Text as it must stand in a header's pattern line to be taken literally: '%' doubled.
std::string PatternLiteral(const std::string &text);

// One block of the layout: its size and the global index of its first zone (x, y, z).
struct BlockExtent {
    std::array<int, 3> size{{0, 0, 0}};
    std::array<int, 3> origin{{0, 0, 0}};
};

// The blocks of a grid cut into pieces of `block` zones (clipped to the grid).
std::vector<BlockExtent> BlockLayout(const std::array<int, 3> &dims,
                                     const std::array<int, 3> &block);

// The pieces of a dataset's files that every writer of them shares.

// Checks the options: a WriterError naming the option (see DatasetWriter).
void CheckDatasetOptions(const DatasetOptions &options);
// The path the reader forms from the block pattern under blockBase for (block, cycle).
std::string FormatBlockPath(const std::string &blockBase, int block, int cycle);
// The header's pattern line's value for block files under blockBase.
std::string BlockPatternLine(const std::string &blockBase);
// A real as the time file and messages write it (17 significant digits).
std::string RealText(double v);
// The time file: "cycle time" per time state (the cycle when times has no entry).
std::string TimeFileText(const std::vector<int> &cycles, const std::vector<double> &times);
// The header of a dataset of `states` time states with its block files under blockBase.
std::string HeaderText(const DatasetOptions &options, size_t blocks, const std::string &blockBase,
                       const std::string &timeFile, int states);
// Encodes block b of time state ts (its zones contiguous, x fastest) with the options'
// version and bound and writes it to file, durably; then calls written (when given) with
// the file's bytes and the largest error measured. "" or the reason it failed; file then
// names what failed (the file or a directory it needs).
std::string WriteBrickFile(const DatasetOptions &options, const BlockExtent &extent, int b, int ts,
                           const float *samples, std::string &file,
                           const std::function<void(const Bytes &, double)> &written = {});

// The number of the next generation directory under a dataset's NAME_blocks: one more
// than any there.
int NextGeneration(const std::string &blocksDir);

class DatasetWriter
{
  public:
    // Checks the options (WriterError naming the option; times, or the cycles when no
    // times are given, must increase), creates the directories (DatasetError naming the
    // one that cannot be made), takes the dataset's write lock (DatasetError naming the
    // directory while another writer holds it) and sweeps what a dead writer left.
    explicit DatasetWriter(const DatasetOptions &options);
    ~DatasetWriter();
    DatasetWriter(const DatasetWriter &) = delete;
    DatasetWriter &operator=(const DatasetWriter &) = delete;

    const std::string &Directory() const;  // absolute
    std::string HeaderPath() const;
    std::string TimeFilePath() const;
    std::string BlockPath(int block, int cycle) const;
    const std::vector<BlockExtent> &Blocks() const;
    int TimeStates() const;  // added so far

    // Encodes the next time state, dims[0]*dims[1]*dims[2] samples, x fastest, on the
    // writer's threads and writes its block files (the same bytes for any thread
    // count). A block that cannot be encoded (a non-finite sample, an error bound it
    // cannot meet: the reason names the block and the finest bound) or written is a
    // DatasetError naming its file; the first such block in block order is reported.
    // WriterError when there are more time states than the cycles or times given.
    void AddTimeState(const float *samples);

    // Writes the time file, then the header (the commit), removes the old generation
    // unless a reader holds it, releases the lock and returns the header's path.
    // WriterError when no time state was added or fewer than the cycles or times given.
    // A writer destroyed before Finish removes its generation: the old dataset stays.
    std::string Finish();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace zemwriter

#endif
