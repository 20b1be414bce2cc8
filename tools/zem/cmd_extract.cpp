// zem extract HEADER --ts T [--var V] [--box X0:X1,Y0:Y1,Z0:Z1] [--stride S] --out FILE:
// the whole grid as the reader serves it at the header's stride (without --box and
// --stride), or a box of it in global zone indices (half-open ranges), assembled
// from only the blocks that meet it, thinned to every S-th zone from the box's start.
// Zones that no block covers are NaN. FILE by its extension:
//   .npy        a NumPy array of float32, shape (z, y, x)
//   .raw        float32 little-endian, x fastest (the shape is printed)
//   .vti, .vtr  one VTK dataset whose extent is the box's place in the global grid
// Under MPI every rank takes part in the activation and rank 0 reads and writes.
#include "commands.h"
#include "zem_output.h"
#include "zem_signals.h"
#include "zem_values.h"
#include "zem_vtkxml.h"

#include <CLI/CLI.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <new>

namespace zem
{

namespace
{

struct ExtractOptions {
    std::string header;
    int ts = 0;
    std::string var;
    std::string box;
    std::string stride;  // empty: the header's
    std::string out;
    int jobs = 0;
    int level = 0;
    bool verify = true;
};

// Succeeds only if the whole string is one number: "12" gives 12, while "12x" fails because stol
// stops after two characters. Leading blanks and a sign are accepted, as stol accepts them. v may
// already be overwritten when the result is false, so callers must test the result first.
bool ParseLong(const std::string &s, long &v)
{
    if (s.empty())
        return false;
    size_t used = 0;
    try {
        v = std::stol(s, &used);
    } catch (...) {
        // Covers both text that is no number and a number too large for a long.
        return false;
    }
    return used == s.size();
}

// "X0:X1,Y0:Y1,Z0:Z1" within the grid's dims; a UsageError otherwise.
Box ParseBox(const std::string &text, const std::array<int, 3> &dims)
{
    Box b;
    const char axis[3] = {'x', 'y', 'z'};
    // No box means the whole grid: only the upper bounds are set here, and the lower ones stay as
    // Box initialises them.
    if (text.empty()) {
        for (int a = 0; a < 3; ++a)
            b.hi[(size_t)a] = dims[(size_t)a];
        return b;
    }
    size_t pos = 0;
    for (int a = 0; a < 3; ++a) {
        size_t comma = text.find(',', pos);
        // The x and y ranges must be followed by a comma and the z range must not, so "0:4,0:4"
        // fails at y and a fourth range fails at z.
        if ((a < 2) != (comma != std::string::npos))
            throw UsageError("--box: \"" + text + "\" is not X0:X1,Y0:Y1,Z0:Z1");
        std::string item =
            text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        size_t colon = item.find(':');
        long lo = 0, hi = 0;
        if (colon == std::string::npos || !ParseLong(item.substr(0, colon), lo) ||
            !ParseLong(item.substr(colon + 1), hi))
            throw UsageError("--box: \"" + text + "\" is not X0:X1,Y0:Y1,Z0:Z1");
        // Since lo is at least 0 and below hi, and hi is at most the axis size, every accepted box
        // holds at least one zone and both bounds fit an int.
        if (lo < 0 || hi > dims[(size_t)a] || lo >= hi)
            throw UsageError(std::string("--box: ") + axis[a] + " range " + std::to_string(lo) +
                             ":" + std::to_string(hi) +
                             " is not within 0:" + std::to_string(dims[(size_t)a]) +
                             " (the grid's n" + axis[a] + ") or is empty");
        b.lo[(size_t)a] = lo;
        b.hi[(size_t)a] = hi;
        // After the z range comma is npos and this wraps to 0, which does no harm because the loop
        // ends there.
        pos = comma + 1;
    }
    return b;
}

// "S" or "SX,SY,SZ", each 1 or more.
std::array<int, 3> ParseStride(const std::string &text)
{
    std::array<int, 3> s{{1, 1, 1}};
    std::vector<long> v;
    size_t pos = 0;
    // Each pass takes the text up to the next comma. A trailing comma, as in "2,", leaves an empty
    // last item, which ParseLong rejects.
    while (true) {
        size_t comma = text.find(',', pos);
        long x = 0;
        // The upper limit of 1048576 also keeps the later narrowing to int exact.
        if (!ParseLong(
                text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos),
                x) ||
            x < 1 || x > (1 << 20))
            throw UsageError("--stride: \"" + text + "\" is not S or SX,SY,SZ with each 1 or more");
        v.push_back(x);
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    if (v.size() != 1 && v.size() != 3)
        throw UsageError("--stride: \"" + text + "\" is not S or SX,SY,SZ with each 1 or more");
    // A single value serves all axes: "4" becomes 4,4,4, while "4,2,1" is taken axis by axis.
    for (int a = 0; a < 3; ++a)
        s[(size_t)a] = (int)v[v.size() == 1 ? 0 : (size_t)a];
    return s;
}

// Returns the last suffix with its dot, so "a.b.npy" gives ".npy". A name whose only dot comes
// first, such as ".npy", has no extension. Case is kept, so RunExtract refuses "x.NPY".
std::string Extension(const std::string &path)
{
    std::string base = BaseName(path);
    size_t dot = base.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? "" : base.substr(dot);
}

int RunExtract(const CommonOptions &common, const ExtractOptions &o)
{
    const std::string ext = Extension(o.out);
    if (o.out.empty())
        throw UsageError("--out: an empty path names no file");
    if (ext != ".npy" && ext != ".raw" && ext != ".vti" && ext != ".vtr")
        throw UsageError("--out: " + o.out + " does not end in .npy, .raw, .vti or .vtr");
    const std::array<int, 3> given =
        o.stride.empty() ? std::array<int, 3>{{0, 0, 0}} : ParseStride(o.stride);

    Dataset ds(o.header, FindPlugin(common.plugin), o.level, o.verify);
    WarnIndex(ds);
    CheckState(o.ts, ds.NumTimeStates(), o.header, ds.Cycles());
    ds.SetCancelFlag(CancelFlag());
    const std::string var = ds.ResolveVariable(o.var);
    const std::array<int, 3> dims = ds.Dims();
    // Without --box and --stride: the grid the reader serves at the header's stride
    // (every block's strided zones laid end to end), as every client reads it.
    const bool served = o.box.empty() && o.stride.empty();
    Box box = ParseBox(o.box, dims);
    const std::array<int, 3> stride =
        served ? std::array<int, 3>{{1, 1, 1}} : o.stride.empty() ? ds.Stride() : given;
    mpi::Ready();                              // every rank has opened the dataset
    Together(o.header, [&] { ds.Blocks(); });  // collective
    if (mpi::Rank() != 0)
        return kExitOk;
    WarnLayout(ds);
    if (served) {
        const std::array<long, 3> zones = ds.ServedZones();
        box.lo = {{0, 0, 0}};
        box.hi = zones;
    }

    const std::array<long, 3> shape = Dataset::OutSize(box, stride);
    const long long count = (long long)shape[0] * shape[1] * shape[2];
    std::vector<float> values;
    try {
        values.assign((size_t)count, std::numeric_limits<float>::quiet_NaN());
    } catch (const std::bad_alloc &) {
        throw Failure(o.out, "the box's " + std::to_string(count) + " zones do not fit in memory");
    }
    if (served)
        ds.ReadServed(o.ts, var, {box}, stride, {values.data()}, Jobs(o.jobs));
    else
        ds.ReadBoxes(o.ts, var, {box}, stride, {values.data()}, Jobs(o.jobs));
    long nan = 0;
    for (float v : values)
        nan += std::isnan(v) ? 1 : 0;

    const int32_t cycle = ds.Cycles()[(size_t)o.ts];
    const std::vector<double> times = ds.Times();
    const double time = (size_t)o.ts < times.size() ? times[(size_t)o.ts] : (double)o.ts;
    if (ext == ".npy") {
        WriteFileAtomic(o.out, NpyBytes(values, shape));
    } else if (ext == ".raw") {
        WriteFileAtomic(o.out, LittleEndianBytes(values));
    } else {
        // Node extents: the box's place in the global grid of (thinned) zones.
        const std::array<double, 3> spacing = ds.Spacing();
        XmlPiece piece;
        std::array<double, 3> origin{{0, 0, 0}}, step{{0, 0, 0}};
        std::array<std::vector<float>, 3> coords;
        if (served) {
            // The served grid's nodes (the reader's meshes along an axis with a stride);
            // an image takes the header's stride as its step.
            const std::array<int, 3> hs = ds.Stride();
            const std::array<std::vector<double>, 3> nodes = ds.ServedNodes();
            for (size_t i = 0; i < 3; ++i) {
                piece.extent[2 * i] = 0;
                piece.extent[2 * i + 1] = (int)shape[i];
                step[i] = spacing[i] * hs[i];
                for (double c : nodes[i])
                    coords[i].push_back((float)c);
            }
        }
        for (int a = 0; a < 3 && !served; ++a) {
            const size_t i = (size_t)a;
            const long start = box.lo[i] / stride[i];
            piece.extent[2 * i] = (int)start;
            piece.extent[2 * i + 1] = (int)(start + shape[i]);
            step[i] = spacing[i] * stride[i];
            origin[i] = (double)(box.lo[i] - start * stride[i]) * spacing[i];
            for (long n = 0; n <= shape[i]; ++n)
                coords[i].push_back((float)((double)(box.lo[i] + n * stride[i]) * spacing[i]));
        }
        piece.fieldData = {{"CYCLE", XmlArray::Int32, &cycle, 1},
                           {"TIME", XmlArray::Float64, &time, 1}};
        piece.cellData = {{var, XmlArray::Float32, values.data(), values.size()}};
        XmlOptions xml;
        WriteFileAtomic(
            o.out, ext == ".vti" ? ImageDataXml(piece, origin, step, xml)
                                 : RectilinearGridXml(piece, coords[0], coords[1], coords[2], xml));
    }
    std::cout << "wrote " << o.out << ": " << var << " at time state " << o.ts << " (cycle "
              << cycle << ")" << (served && ds.Stride() != std::array<int, 3>{{1, 1, 1}}
                                        ? ", the grid served at the header's stride"
                                        : "")
              << ", zones " << box.lo[0] << ":" << box.hi[0] << "," << box.lo[1] << ":"
              << box.hi[1] << "," << box.lo[2] << ":" << box.hi[2];
    if (stride != std::array<int, 3>{{1, 1, 1}})
        std::cout << " every " << stride[0] << "," << stride[1] << "," << stride[2];
    if (o.level > 0)
        std::cout << " of level " << o.level;
    std::cout << "\n  " << shape[0] << " x " << shape[1] << " x " << shape[2]
              << " float32 values (x fastest), " << nan << " NaN (no block covers them)\n";
    return kExitOk;
}

}  // namespace

Subcommand RegisterExtract(CLI::App &app, CommonOptions &common)
{
    auto o = std::make_shared<ExtractOptions>();
    CLI::App *sub = app.add_subcommand(
        "extract", "Write the grid or a box of it as one array (.npy, .raw, .vti, .vtr)");
    sub->add_option("HEADER", o->header, "The dataset's header file")->required();
    sub->add_option("--ts", o->ts, "Time state (default 0)")->check(ZeroOrMore());
    sub->add_option("--var", o->var, "Variable (default: the header's variable)");
    sub->add_option("--box", o->box,
                    "Zones X0:X1,Y0:Y1,Z0:Z1, half-open (default: the whole grid)");
    sub->add_option("--stride", o->stride,
                    "Every S-th zone (S or SX,SY,SZ; default: the header's stride)");
    sub->add_option("--level", o->level,
                    "Level of detail: 0 full resolution, k the grid halved k times (--box and "
                    "--stride count the level's zones; default 0)")
        ->check(CLI::Range(0, 30));
    AddNoVerifyOption(sub, o->verify);
    sub->add_option("--out", o->out, "File to write: .npy, .raw, .vti or .vtr")->required();
    sub->add_option("--jobs", o->jobs, "Threads that read blocks (default: the usable cores)")
        ->check(CLI::Range(0, 1024));
    AddCommonOptions(sub, common);
    return {sub, [&common, o] { return RunExtract(common, *o); }};
}

}  // namespace zem
