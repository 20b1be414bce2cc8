// The client library: opens a ZEM dataset the way a host does (load the plugin by path,
// create the database, metadata, activation, block table from the boundary object,
// meshes and variables through the database object) and serves it to the clients: the
// zem command, the Python module and the ParaView reader. Nothing here reads a ZEM file
// itself; every byte of data comes through the plugin's reader.
//
// Triples are in x, y, z order here, like the header (the Python module turns them into
// array order). Boxes are half-open ranges of global zone indices.
#ifndef ZEM_CLIENT_H
#define ZEM_CLIENT_H

#include "zem_error.h"
#include "zem_layout.h"
#include "zem_session.h"
#include "zem_thread_pool.h"

#include <avtFileFormat.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zem
{

// A half-open box of global zone indices: lo[a] <= i < hi[a] on each axis a (x, y, z).
struct Box {
    std::array<long, 3> lo{{0, 0, 0}};
    std::array<long, 3> hi{{0, 0, 0}};
};

// One block that a read could not serve: its file, block, time state, code and the
// cleaned reason.
using BlockError = ErrorRecord;

// A block's stored value range at one time state (read without decoding), or why its
// file cannot give one: a file the reader cannot use, or one shorter than its container
// needs, is an error in every client.
struct BlockRange {
    int block = 0;
    std::string file;
    bool ok = false;
    float min = 0.0f, max = 0.0f;
    // The largest error of the block's zones that its writer measured, where the
    // dataset's integrity index records one.
    bool errorKnown = false;
    float maxError = 0.0f;
    ErrorRecord error;  // when !ok
};

// A read ended early because the cancel flag was set.
class Cancelled : public std::runtime_error
{
  public:
    Cancelled() : std::runtime_error("interrupted") {}
};

// The plugin a client loads: explicitPath when given, else $ZEM_PLUGIN when set, else
// the plugin beside this library (libMZEMDatabase.so in the same directory) when it is
// there, else <dir of the executable>/../lib/libMZEMDatabase.so.
std::string FindPlugin(const std::string &explicitPath = "");

// Whether the file at path looks like a ZEM header: a regular file whose first MiB is text
// in which every key a header needs (nx ny nz dx dy dz numblocks filenamepat) starts a
// line. A cheap test before any plugin is asked; the clients claim files with it.
bool LooksLikeHeader(const std::string &path);

// The number of cores this process may run on (at least 1): base::UsableCores.
using base::UsableCores;

// The time state that serves time t: the last one at or before it (the latest time not
// after t), else the earliest when t comes before all of them; -1 when there is none.
// The rule of every client (a pipeline's time, Python's time=).
int TimeStateForTime(const std::vector<double> &times, double t);

// Ends every running gunzip child of the legacy decode path and removes its scratch files:
// those of the loaded plugin (every read) and those of the library's own codec (the check's
// decode of later bricks). Not for a signal handler (it looks the plugin up); call it from
// the thread that takes the signals. Returns the number of children ended.
int InterruptLegacyDecodes();

// An open dataset for reading data. One main session answers metadata and holds the
// block table; reads of several blocks run on the process's thread pool (zem_thread_pool.h),
// the calling thread taking part, each of a read's threads with a session (a reader and
// codec contexts) of its own, so results are the same bits for any thread count.
//
// Thread safety: any number of Datasets, of the same header or of others, may be opened
// and read from any number of threads at once; none changes another's results. One
// Dataset may be shared by threads: its calls on the main session run one at a time
// under its lock, and its multi-block reads (ForEachBlock, ReadBoxes, FileStatuses,
// Ranges) one at a time, each on sessions of its own. SetCancelFlag and SetProgress are
// set-up calls: not while a read of the same Dataset runs. Under MPI, the first use of
// the block table (Blocks, GetLayout, GetCoordinates, BlockTable and what needs them)
// is a collective: every rank makes it at the same point, on one thread per rank.
class Dataset
{
  public:
    // Opens header with the plugin at pluginPath (FindPlugin() when empty). A Failure
    // naming the header (or the plugin) and the reason when the reader refuses it.
    // level > 0 opens the dataset at that level of detail: the grid, the block table,
    // the meshes and the values are those of the coarse grid (zem_levels.cpp); a level
    // the blocks do not offer is a Failure at the first use of the block table that
    // names the largest offered. verify false turns off the check a level read makes of
    // the rest of each brick's stream (SetReadOptions): faster, and a damaged stream's
    // head is then served unchecked.
    Dataset(const std::string &header, const std::string &pluginPath = "", int level = 0,
            bool verify = true);
    ~Dataset();
    Dataset(const Dataset &) = delete;
    Dataset &operator=(const Dataset &) = delete;

    const std::string &Header() const;
    const std::string &PluginPath() const;

    // From the header, as the reader parsed it (at the level of detail opened: the sizes
    // halved, rounded up, and the spacing doubled once per level).
    std::array<int, 3> Dims();        // nx, ny, nz
    std::array<double, 3> Spacing();  // dx, dy, dz
    std::array<int, 3> Stride();      // the header's stride (1 1 1 without one)

    // The level of detail opened, and the levels the dataset offers (level 0 included;
    // reads the block table, see Blocks()). A level applies before the header's stride:
    // the stride thins the coarse blocks.
    int Level() const;
    bool Verifies() const;  // whether level reads check the rest of each stream
    int LevelsOffered();
    // The levels the grid allows before the block table is known (halving until every
    // axis is one zone), an upper bound of LevelsOffered() that needs no block file.
    int LevelsAllowedByGrid();
    std::vector<avtFileFormatField> Fields();

    std::vector<std::string> Variables();  // the header's variable, then "delogify"
    // The variables a client shows unless asked for others: the header's variable, and
    // "delogify" only when the header says its values are log-encoded (delogify true).
    // The one policy of xarray, zem export and the ParaView reader.
    std::vector<std::string> DefaultVariables();
    // The header's variable when name is empty, else name; a Failure when the dataset has
    // no such variable.
    std::string ResolveVariable(const std::string &name);
    int NumBlocks();
    std::vector<int> Cycles();
    std::vector<double> Times();
    int NumTimeStates();

    // The block table; activates time state 0 on first use (collective under MPI:
    // every rank must call it at the same point). A Failure when activation refuses.
    const std::vector<BlockInfo> &Blocks();
    // The layout: the block table with the boundary object's extents, the whole extent
    // and the face neighbours (activates like Blocks).
    const Layout &GetLayout();
    // What a client says once beside the answers of this dataset ("" when nothing; both
    // build the block table, see Blocks()). LayoutWarning: the block table took a block's
    // place and size from another time state, because its file of time state 0 cannot be
    // used (that block has no values at time state 0). CoverageWarning: zones of the grid
    // that no block covers after the overlap rule (a hole, or a block lying where
    // another lies), naming the blocks that share zones.
    std::string LayoutWarning();
    std::string CoverageWarning();
    // The node coordinates of every block's mesh and of the whole extent, from the meshes
    // the reader gives (collective like Blocks on first use). A Failure naming the block
    // whose mesh cannot be had or does not match its extents.
    const Coordinates &GetCoordinates();
    // The block table as the reader reports it: 6 ints per block, xs ys zs x0 y0 z0.
    std::vector<int> BlockTable();

    // A block's mesh as a VTK object: BlockMesh (zem_client_vtk.h, the VTK adapters).

    // One block's values, bit for bit the floats GetVar returns, x fastest; a Failure
    // naming the file and the reason when the reader gives none.
    std::vector<float> ReadBlock(int block, int ts, const std::string &var);

    // Reads the given blocks on up to `threads` threads of the pool, the calling thread
    // one of them (0: the thread budget of zem_threads.h: the usable cores, or under MPI
    // the rank's share of them; one block, or 1, starts no thread) and calls fn(block,
    // values, count) for each, from the thread that read it, values bit for bit
    // GetVar's. fn may run on several threads at once. A block the reader refuses is
    // passed to onError (on the thread that read it) and, when onError is empty, the first
    // such block in the order given raises a Failure after the others are done.
    // Multi-block reads of one Dataset run one at a time: fn and onError must not start
    // another (ForEachBlock, ReadBoxes, FileStatuses) on the same Dataset.
    using BlockFn = std::function<void(int block, const float *values, long count)>;
    using ErrorFn = std::function<void(const BlockError &)>;
    void ForEachBlock(const std::vector<int> &blocks, int ts, const std::string &var, int threads,
                      const BlockFn &fn, const ErrorFn &onError = ErrorFn());

    // Assembles boxes of the global grid: out[k] receives box k thinned by stride (every
    // stride[a]-th zone from the box's start), x fastest, of size OutSize(box, stride).
    // Only the blocks that meet a box are read, each once for all boxes; zones that no
    // block covers are NaN. With the header's stride s > 1 the reader serves only every
    // s-th zone of each block: a stride that asks for other zones is a Failure. Errors
    // as in ForEachBlock (the failed block's zones stay NaN when onError is given). A
    // zone that several blocks hold (overlapping blocks) comes from the highest numbered
    // one, for any thread count: the one rule for overlaps of every client.
    void ReadBoxes(int ts, const std::string &var, const std::vector<Box> &boxes,
                   const std::array<int, 3> &stride, const std::vector<float *> &out, int threads,
                   const ErrorFn &onError = ErrorFn());
    static std::array<long, 3> OutSize(const Box &box, const std::array<int, 3> &stride);

    // The grid a read at the header's stride serves, the one every client shows as the
    // dataset's array: along an axis without a stride the zones of the block table (0 to
    // nx; overlaps and gaps as the blocks lie), along an axis with a stride s the blocks'
    // strided zones (size / s truncated, at least 1) laid end to end as the reader's
    // extents place them. Reads the block table when the header has a stride.
    std::array<long, 3> ServedZones();
    // Each block's zones in the served grid (half-open, x, y, z).
    std::vector<Box> ServedBlocks();
    // The node coordinates of the served grid per axis (ServedZones()[a] + 1 of them):
    // the zones' faces, from the spacing along an axis without a stride, from the
    // reader's meshes along one with a stride (a remainder of a block that fills no
    // whole step is spread over its zones, as the meshes do).
    std::array<std::vector<double>, 3> ServedNodes();
    // Assembles boxes of the served grid (half-open zones of ServedZones()), each thinned
    // by step (every step[a]-th zone from the box's start), as ReadBoxes does; a box
    // outside the served grid is a Failure.
    void ReadServed(int ts, const std::string &var, const std::vector<Box> &boxes,
                    const std::array<int, 3> &step, const std::vector<float *> &out, int threads,
                    const ErrorFn &onError = ErrorFn());

    // What the reader tells of each block's file at ts without decoding it (path,
    // readable, parsed, brick 0's size and origin, value range, ...), in block order,
    // read on the pool's threads.
    std::vector<avtDomainFileStatus> FileStatuses(int ts, int threads);
    // The same for the given blocks only (a rank's share), in the order given.
    // With verify, each whole file is also checked against the integrity index where it
    // has an entry (avtDomainFileStatus::verified, integrityProblem).
    std::vector<avtDomainFileStatus> FileStatuses(int ts, const std::vector<int> &blocks,
                                                  int threads, bool verify = false);

    // The reader's header-only status of one block's file, on the main session; false
    // when the reader tells nothing of it.
    bool FileStatus(int ts, int block, avtDomainFileStatus &status);
    // FileStatus with the whole file checked against the integrity index.
    bool VerifiedFileStatus(int ts, int block, avtDomainFileStatus &status);

    // Each block's stored value range at ts (in the order given), read on the pool's threads.
    std::vector<BlockRange> Ranges(int ts, const std::vector<int> &blocks, int threads);
    // The ranges of blocks first to last - 1 in block order, kRangeChunk blocks at a time,
    // each row handed to row (which returns false to stop): the memory held is that of
    // one chunk, whatever the block count.
    static constexpr int kRangeChunk = 4096;
    void ForEachRange(int ts, int first, int last, int threads,
                      const std::function<bool(const BlockRange &)> &row);

    // While *flag is true, reads take no further block and end with a Cancelled (a
    // signal handler sets it). Null: never cancelled.
    void SetCancelFlag(const std::atomic<bool> *flag);

    // Called during multi-block reads (ForEachBlock, ReadBoxes, FileStatuses and what
    // is built on them) with the number of blocks done since its last call, on the
    // thread that started the read only: after each block that thread reads itself, and
    // as the other threads' blocks get done while it waits for them: a pipeline updates
    // its progress there and may set the cancel flag. fn must not
    // throw. Empty: none.
    using ProgressFn = std::function<void(long blocksDone)>;
    void SetProgress(const ProgressFn &fn);

  private:
    friend struct DatasetMeshes;
    void HoldGeneration();
    void ReadPlanned(int ts, const std::string &var, const std::vector<Box> &boxes,
                     const std::array<int, 3> &stride, bool served,
                     const std::vector<float *> &out, int threads, const ErrorFn &onError);
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace zem

#endif
