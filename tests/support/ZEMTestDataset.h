// Test support: writes complete ZEM datasets (header file, optional time file, one brick
// file per block and time state) with the brick writer, and small helpers around them
// (scratch directories, whole files and the log capture come with it).
//
// Typical use:
//
//     zemtest::ScratchDir dir("getvar");
//     zemtest::DatasetSpec plan;
//     plan.dir = dir.path();
//     plan.blocks = zemtest::Tiling(2, 2, 1, 5, 4, 3);   // 4 blocks of 5x4x3 zones
//     plan.cycles = {0, 10};
//     plan.field = [](int x, int y, int z, int t) { return float(x + 10 * y + 100 * z + t); };
//     zemtest::Dataset ds = zemtest::WriteDataset(plan);
//     avtZEMFileFormat reader(ds.headerPath.c_str());
#ifndef ZEM_TEST_DATASET_H
#define ZEM_TEST_DATASET_H

#include "log_capture.h"
#include "zem_test_util.h"

#include <zem_writer.h>

#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace zemtest
{

// Size in zones and origin (index of the first zone in the whole grid) of one block.
struct BlockBox {
    int xs = 1, ys = 1, zs = 1;
    int x0 = 0, y0 = 0, z0 = 0;
};

// nbx*nby*nbz blocks of bxs*bys*bzs zones laid edge to edge; block number
// bx + nbx*(by + nby*bz) sits at (bx*bxs, by*bys, bz*bzs).
std::vector<BlockBox> Tiling(int nbx, int nby, int nbz, int bxs, int bys, int bzs);

// Value of the field at global zone (x, y, z) of time state ts (0-based index into
// DatasetSpec::cycles, not the cycle).
using FieldFn = std::function<float(int x, int y, int z, int ts)>;

// How the header states the time states.
enum class TimeHeader {
    File,      // "orvex_timefile <dir>/times.txt", written with one "cycle time" line each
    Computed,  // "orvex_times n c0 dc t0 dt" from cycles/times (must be evenly spaced)
    None       // no time line: the reader falls back to its own list; give plan.cycles
               // accordingly (e.g. {50, 100}) so that the files it asks for exist
};

struct DatasetSpec {
    std::string dir;               // must exist (see ScratchDir); files are put under it
    std::vector<BlockBox> blocks;  // one per domain; default: a single 4x4x4 block
    // Header grid size; 0: the largest upper bound of the blocks along the axis.
    int nx = 0, ny = 0, nz = 0;
    int dx = 1, dy = 1, dz = 1;
    int topdirmod = 1;
    // Block file pattern, filled with five ints in this order: domain % topdirmod,
    // domain, (cycle / 500) * 500, cycle, domain. No positional arguments. Empty:
    // "<dir>/t%d/blk%04d/g%d/c%06d/d%d.zem".
    std::string pattern;
    std::string varname = "var";                // empty: no "varname " line
    std::vector<std::string> extraHeaderLines;  // appended verbatim, e.g. "orvex_stride 2 2 2"
    std::vector<int> cycles = {0};
    std::vector<double> times;  // empty: 0, 1, 2, ...
    TimeHeader timeHeader = TimeHeader::File;
    FieldFn field;  // default: x + 100*y + 10000*z + 0.5*ts
    // Template for every brick: range, notran, version. Sizes, origins, ti (= ts),
    // bi (= domain) are set per brick.
    zemwriter::BrickParams brick;
};

struct Dataset {
    DatasetSpec plan;
    std::string headerPath;
    std::string timeFilePath;   // empty unless TimeHeader::File
    std::vector<double> times;  // the times written (filled in when plan.times is empty)

    int NumBlocks() const { return static_cast<int>(plan.blocks.size()); }
    // Path of the file of block domain at cycle, as the pattern gives it.
    std::string BlockPath(int domain, int cycle) const;
    // The samples written for block domain at time state ts (x fastest).
    std::vector<float> Samples(int domain, int ts) const;
    // The brick parameters used for block domain at time state ts.
    zemwriter::BrickParams Params(int domain, int ts) const;
    // The writer's error bound for that brick.
    double ErrorBound(int domain, int ts) const;
};

// Writes header, time file and every brick file; throws std::runtime_error (or
// zemwriter::WriterError) when something cannot be written.
Dataset WriteDataset(const DatasetSpec &plan);

// Fills pattern with the five values by the C library's own formatting (the pattern is
// the test's own, integer conversions only).
std::string FormatPattern(const std::string &pattern, const int values[5]);

// The single-brick file of the given samples and parameters, written atomically.
void WriteBrickFile(const std::string &path, const std::vector<float> &samples,
                    const zemwriter::BrickParams &params);

// Writes the bytes to path exactly (binary; no newline translation), by the writer's
// whole-file write; throws when that fails.
void WriteTextFile(const std::string &path, const std::string &text);
void WriteFileBytes(const std::string &path, const Bytes &bytes);

}  // namespace zemtest

#endif
