// zem export HEADER --out DIR [--ts all|LIST] [--var A,B] [--ghost N] [--keep-going]
//                  [--jobs N] [--fast]: a copy in VTK's XML formats.
//   DIR/<stem>.pvd                      one entry per time state, with its time
//   DIR/<stem>_t0000.vtm                one entry per block of that time state
//   DIR/<stem>_t0000/<stem>_t0000_b0000.vti   the block as image data, the variables as
//                                             cell data
//
// Every block file carries the block's extent in the global grid of zones (the extents of
// the reader's boundary object), the whole grid's extent (field data "WHOLE_EXTENT") and
// the time state's cycle and time (field data "CYCLE" and "TIME"). The blocks are image
// data (origin and spacing of the whole grid) when their meshes lie on one uniform grid;
// otherwise (gaps between blocks, a header stride that does not divide the blocks, so
// that zones differ in size) rectilinear grids (.vtr) with the meshes' own coordinates.
// With --ghost N a block also holds up to N layers of its neighbours' zones, marked in a
// "vtkGhostType" array, so that filters across block faces see continuous data: the
// client library's ghosted read, whose rules (a neighbour that cannot be read, strides)
// are those of every client.
//
// Blocks are read on --jobs threads through the client library and written on as many;
// the output is the same for any thread count. Under MPI the ranks share the blocks and
// rank 0 writes the .vtm and .pvd files; every step that the ranks take together carries
// each rank's status, so one rank's failure ends the whole job.
//
// Every file is written under a temporary name and renamed when complete; the earlier
// export's index is removed before any file it lists is replaced, the .vtm of a time
// state is written once all its blocks are, and the .pvd last. Files of an earlier export
// into the same directory that the new one does not list are removed at the end.
#include "commands.h"
#include "zem_files.h"
#include "zem_mpi.h"
#include "zem_output.h"
#include "zem_signals.h"
#include "zem_vtkxml.h"

#include <zem_client.h>
#include <zem_even_grid.h>
#include <zem_ghosted_read.h>

#include <CLI/CLI.hpp>

#include <TimingsManager.h>
#include <avtDomainBoundaries.h>

#include <vtkDataArray.h>
#include <vtkDataSet.h>
#include <vtkRectilinearGrid.h>
#include <vtkSmartPointer.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <deque>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

namespace zem
{

namespace
{

struct ExportOptions {
    std::string header;
    std::string out;
    std::string ts = "all";
    std::string var;
    int ghost = 0;
    bool keepGoing = false;
    int jobs = 0;
    bool fast = false;
    int level = 4;
};

// Files a writing thread keeps written but not yet synced and renamed, and the most that
// all threads keep together (well below the atomic writer's table of live temporary files,
// which a signal handler sweeps).
const size_t kFilesInFlight = 4;
const size_t kAllFilesInFlight = 128;

// At most this many bytes of block values are held at once per rank.
const size_t kBatchBytes = size_t(512) << 20;

std::string Numbered(const char *fmt, int v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

std::vector<std::string> SplitList(const std::string &text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (true) {
        size_t comma = text.find(',', pos);
        std::string item =
            text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (!item.empty() && std::find(out.begin(), out.end(), item) == out.end())
            out.push_back(item);
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return out;
}

// The output directory must be a usable path: not empty, and a directory when it exists.
void CheckOutputPath(const std::string &out)
{
    if (out.empty())
        throw UsageError("--out: an empty path names no directory");
    struct stat st;
    if (stat(out.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        throw UsageError("--out: " + out + " exists and is not a directory");
    // Each existing ancestor must be a directory too.
    for (size_t slash = out.find('/', 1); slash != std::string::npos;
         slash = out.find('/', slash + 1)) {
        std::string part = out.substr(0, slash);
        if (stat(part.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            throw UsageError("--out: " + part + " is not a directory");
    }
}

// Where the blocks lie: node extents in the strided global grid, their coordinates.
struct Layout {
    std::vector<std::array<int, 6>> extent;  // per block
    std::array<int, 6> whole{{0, 0, 0, 0, 0, 0}};
    std::vector<std::array<std::vector<float>, 3>> coords;  // per block, x y z nodes
    // Per axis, the coordinate of every node of the whole extent (NaN where no block has one).
    std::array<std::vector<float>, 3> global;
    // Whether every node lies at origin + index * spacing, so that the blocks are image
    // data; why not, when they are not.
    bool uniform = false;
    std::string notUniform;
    std::array<double, 3> origin{{0, 0, 0}}, spacing{{1, 1, 1}};
};

// Whether the nodes of the whole extent lie evenly spaced on every axis (as the meshes'
// float coordinates say): the layout of image data.
void FindUniformGrid(Layout &l)
{
    const char *axis[3] = {"x", "y", "z"};
    l.uniform = true;
    for (int a = 0; a < 3; ++a) {
        const std::vector<float> &g = l.global[(size_t)a];
        const size_t n = g.size();
        if (n < 2 || std::isnan(g.front()) || std::isnan(g.back())) {
            l.uniform = false;
            l.notUniform = std::string("no block covers the grid's edge along ") + axis[a];
            return;
        }
        // The whole extent starts at node index whole[2a]: origin is where index 0 lies.
        const EvenAxis e =
            EvenlySpaced(std::vector<double>(g.begin(), g.end()), l.whole[(size_t)(2 * a)]);
        if (!e.even) {
            l.uniform = false;
            l.notUniform = std::string("the zones are not evenly spaced along ") + axis[a] +
                           " (gaps between blocks, or a stride that does not divide them)";
            return;
        }
        const double o = e.origin, h = e.spacing;
        l.origin[(size_t)a] = o;
        l.spacing[(size_t)a] = h;
    }
}

Layout MakeLayout(Dataset &ds)
{
    Layout l;
    const zem::Layout &layout = ds.GetLayout();
    const Coordinates &c = ds.GetCoordinates();
    l.extent = layout.extents;
    l.whole = layout.whole;
    l.coords = c.block;
    l.global = c.global;
    FindUniformGrid(l);
    return l;
}

// One block of the time state being exported, with its values once read.
struct Slot {
    int block = 0;
    std::array<int, 6> extent{{0, 0, 0, 0, 0, 0}};  // with the ghost layers
    std::vector<std::vector<float>> values;         // per variable
    std::vector<unsigned char> ghost;
    bool failed = false;
    std::string file, reason;
};

long long Cells(const std::array<int, 6> &e)
{
    return (long long)(e[1] - e[0]) * (e[3] - e[2]) * (e[5] - e[4]);
}

class Exporter
{
  public:
    Exporter(Dataset &d, const ExportOptions &o, const std::vector<std::string> &v, Layout &l)
        : ds(d), opt(o), vars(v), layout(l), ghosted(d)
    {
        xml.mode = o.fast ? XmlData::Raw : XmlData::Compressed;
        xml.level = o.level;
        threads = Jobs(o.jobs);
    }

    // Reads and writes the blocks of one time state, this rank's share of shares (every
    // rank's blocks); the slots of blocks that could not be read come back failed. A file
    // that cannot be written is a Failure. The blocks go in batches whose values fit the
    // budget; under MPI the ranks read every batch together (the ghosted read is
    // collective), so a rank with fewer batches takes part with empty ones, and a rank
    // that failed to write goes on taking part without writing.
    std::vector<Slot> TimeState(int ts, int cycle, double time,
                                const std::vector<std::vector<int>> &shares, int rank,
                                const std::string &dir, const std::string &tsName,
                                Progress &progress)
    {
        std::vector<std::vector<std::vector<Slot>>> batches(shares.size());
        size_t count = 0;
        for (size_t r = 0; r < shares.size(); ++r) {
            batches[r] = Batches(shares[r]);
            count = std::max(count, batches[r].size());
        }
        std::vector<std::vector<Slot>> &mine = batches[(size_t)rank];
        mine.resize(count);
        std::vector<Slot> done;
        std::exception_ptr failure;
        for (std::vector<Slot> &batch : mine) {
            const std::string of = " of time state " + std::to_string(ts);
            int timer = orvexTimer->StartTimer();
            if (failure)
                batch.clear();
            Read(ts, batch);
            orvexTimer->StopTimer(timer, "zem export: read and decode " +
                                             std::to_string(batch.size()) + " blocks" + of +
                                             " on " + std::to_string(threads) + " threads");
            if (failure)
                continue;
            timer = orvexTimer->StartTimer();
            try {
                Write(cycle, time, batch, dir, tsName, progress);
            } catch (const Failure &) {
                failure = std::current_exception();
            } catch (const std::bad_alloc &) {
                failure = std::current_exception();
            }
            orvexTimer->StopTimer(timer, "zem export: compress and write their block files" + of);
            for (Slot &s : batch) {
                s.values.clear();
                s.ghost.clear();
                done.push_back(std::move(s));
            }
        }
        if (failure)
            std::rethrow_exception(failure);
        return done;
    }

    // A rank's blocks cut into batches whose values fit the budget.
    std::vector<std::vector<Slot>> Batches(const std::vector<int> &blocks)
    {
        std::vector<std::vector<Slot>> out;
        size_t bytes = 0;
        for (int b : blocks) {
            Slot s;
            s.block = b;
            s.extent = ghosted.Grown(b, opt.ghost);
            const size_t need = (size_t)Cells(s.extent) * sizeof(float) * vars.size();
            if (out.empty() || (!out.back().empty() && bytes + need > kBatchBytes)) {
                out.emplace_back();
                bytes = 0;
            }
            bytes += need;
            out.back().push_back(std::move(s));
        }
        return out;
    }

  private:
    void Fail(Slot &s, const BlockError &e)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!s.failed) {
            s.failed = true;
            s.file = e.file;
            s.reason = e.reason;
        }
    }

    // Reads a batch through the library's ghosted read (collective under MPI): each
    // block grown by the ghost layers its neighbours lend, with its ghost marks.
    void Read(int ts, std::vector<Slot> &batch)
    {
        std::vector<GhostedBlock> blocks;
        for (Slot &s : batch) {
            GhostedBlock g;
            g.block = s.block;
            s.values.assign(vars.size(), std::vector<float>((size_t)Cells(s.extent)));
            for (std::vector<float> &v : s.values)
                g.values.push_back(v.data());
            blocks.push_back(std::move(g));
        }
        GhostedReader::Request request;
        request.ts = ts;
        request.vars = vars;
        request.layers = opt.ghost;
        request.threads = threads;
        request.collective = mpi::Size() > 1;
        ghosted.Read(request, blocks);
        for (size_t k = 0; k < batch.size(); ++k) {
            Slot &s = batch[k];
            const GhostedBlock &g = blocks[k];
            if (!g.ok) {
                Fail(s, g.error);
                continue;
            }
            s.extent = g.extent;
            for (std::vector<float> &v : s.values)
                v.resize((size_t)Cells(s.extent));
            s.ghost = g.ghost;
        }
    }

    std::vector<float> Coordinates(const Slot &s, int a) const
    {
        const std::array<int, 6> &own = layout.extent[(size_t)s.block];
        if (s.extent[(size_t)(2 * a)] == own[(size_t)(2 * a)] &&
            s.extent[(size_t)(2 * a + 1)] == own[(size_t)(2 * a + 1)])
            return layout.coords[(size_t)s.block][(size_t)a];
        const std::vector<float> &g = layout.global[(size_t)a];
        return std::vector<float>(
            g.begin() + (s.extent[(size_t)(2 * a)] - layout.whole[(size_t)(2 * a)]),
            g.begin() + (s.extent[(size_t)(2 * a + 1)] - layout.whole[(size_t)(2 * a)] + 1));
    }

    void Write(int cycle, double time, std::vector<Slot> &batch, const std::string &dir,
               const std::string &tsName, Progress &progress)
    {
        std::atomic<size_t> next{0};
        std::mutex errorMutex;
        std::string errorFile, errorReason;
        size_t errorAt = batch.size();
        const int32_t cycle32 = cycle;
        const int32_t whole32[6] = {layout.whole[0], layout.whole[1], layout.whole[2],
                                    layout.whole[3], layout.whole[4], layout.whole[5]};
        auto fail = [&](size_t i, const std::string &file, const std::string &reason) {
            std::lock_guard<std::mutex> lock(errorMutex);
            if (i < errorAt) {
                errorAt = i;
                errorFile = file;
                errorReason = reason;
            }
        };
        // Each thread keeps its last few files in flight: written, their write-back
        // started, committed (synced and renamed) only once the next ones are made, so
        // that waiting for the disk overlaps the compression instead of following it. The
        // directory is synced once, after every rename.
        struct InFlight {
            size_t index;
            std::unique_ptr<AtomicFile> file;
        };
        auto commit = [&](InFlight &f) {
            try {
                f.file->Commit(false);
            } catch (const Failure &e) {
                fail(f.index, e.File(), e.Reason());
            }
            f.file.reset();
        };
        int n = std::max(1, std::min<int>(threads, (int)batch.size()));
        const size_t depth = std::min(kFilesInFlight, kAllFilesInFlight / (size_t)n);
        auto work = [&] {
            std::deque<InFlight> inFlight;
            for (size_t i; (i = next++) < batch.size();) {
                Slot &s = batch[i];
                if (!s.failed) {
                    const std::string path = dir + "/" + BlockFile(tsName, s.block, layout.uniform);
                    try {
                        XmlPiece piece;
                        piece.extent = s.extent;
                        piece.fieldData = {{"CYCLE", XmlArray::Int32, &cycle32, 1},
                                           {"TIME", XmlArray::Float64, &time, 1},
                                           {"WHOLE_EXTENT", XmlArray::Int32, whole32, 6}};
                        for (size_t v = 0; v < vars.size(); ++v)
                            piece.cellData.push_back({vars[v], XmlArray::Float32,
                                                      s.values[v].data(), s.values[v].size()});
                        if (!s.ghost.empty())
                            piece.cellData.push_back(
                                {"vtkGhostType", XmlArray::UInt8, s.ghost.data(), s.ghost.size()});
                        thread_local std::string text;  // reused: see the composer's buffers
                        if (layout.uniform)
                            ImageDataXml(piece, layout.origin, layout.spacing, xml, text);
                        else
                            RectilinearGridXml(piece, Coordinates(s, 0), Coordinates(s, 1),
                                               Coordinates(s, 2), xml, text);
                        auto file = std::make_unique<AtomicFile>(path);
                        file->Write(text.data(), text.size());
                        file->StartFlush();
                        inFlight.push_back({i, std::move(file)});
                    } catch (const Failure &f) {
                        fail(i, f.File(), f.Reason());
                    } catch (const std::bad_alloc &) {
                        fail(i, path, "cannot write: out of memory");
                    }
                    if (inFlight.size() > depth) {
                        commit(inFlight.front());
                        inFlight.pop_front();
                    }
                }
                if (mpi::Size() == 1) {
                    std::lock_guard<std::mutex> lock(errorMutex);
                    progress.Step();
                }
            }
            for (InFlight &f : inFlight)
                commit(f);
        };
        // On the process's pool, this thread taking part: when no worker is free (or
        // none can be started) this thread writes the rest of the batch itself.
        base::RunOnThreads(n, [&](int) { work(); });
        SyncDirectory(dir + "/" + tsName);
        if (errorAt < batch.size())
            throw Failure(errorFile, errorReason);
    }

  public:
    // Image data (.vti) on a uniform grid, else rectilinear grids (.vtr).
    static std::string BlockFile(const std::string &tsName, int block, bool image)
    {
        return tsName + "/" + tsName + Numbered("_b%04d", block) + (image ? ".vti" : ".vtr");
    }

  private:
    Dataset &ds;
    const ExportOptions &opt;
    const std::vector<std::string> &vars;
    Layout &layout;
    XmlOptions xml;
    GhostedReader ghosted;
    int threads = 1;
    std::mutex mutex;
};

std::string VtmText(const std::vector<std::string> &files)
{
    std::ostringstream x;
    x << "<?xml version=\"1.0\"?>\n"
      << "<VTKFile type=\"vtkMultiBlockDataSet\" version=\"1.0\" byte_order=\"LittleEndian\">\n"
      << "  <vtkMultiBlockDataSet>\n";
    for (size_t d = 0; d < files.size(); ++d) {
        x << "    <DataSet index=\"" << d << "\" name=\"block " << d << "\"";
        // A block left out (--keep-going) is an empty entry.
        if (!files[d].empty())
            x << " file=\"" << XmlEscape(files[d]) << "\"";
        x << "/>\n";
    }
    x << "  </vtkMultiBlockDataSet>\n"
      << "</VTKFile>\n";
    return x.str();
}

std::string PvdText(const std::vector<int> &states, const std::vector<double> &times,
                    const std::vector<std::string> &files)
{
    std::ostringstream x;
    x << "<?xml version=\"1.0\"?>\n"
      << "<VTKFile type=\"Collection\" version=\"0.1\" byte_order=\"LittleEndian\">\n"
      << "  <Collection>\n";
    for (size_t i = 0; i < files.size(); ++i) {
        std::string warning;
        std::string t = PvdTimestep(times[i], states[i], warning);
        if (!warning.empty())
            std::cerr << "zem: warning: " << warning << "\n";
        x << "    <DataSet timestep=\"" << t << "\" group=\"\" part=\"0\" file=\""
          << XmlEscape(files[i]) << "\"/>\n";
    }
    x << "  </Collection>\n"
      << "</VTKFile>\n";
    return x.str();
}

// Matches "<stem>_tNNNN" followed by suffix exactly (N digits, four or more).
bool IsExportName(const std::string &name, const std::string &stem, const std::string &suffix)
{
    if (name.size() < stem.size() + 6 + suffix.size() || name.compare(0, stem.size(), stem) != 0 ||
        name.compare(stem.size(), 2, "_t") != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    for (size_t i = stem.size() + 2; i < name.size() - suffix.size(); ++i)
        if (name[i] < '0' || name[i] > '9')
            return false;
    return true;
}

// Matches "<tsName>_bNNNN.vti" or "<tsName>_bNNNN.vtr".
bool IsBlockName(const std::string &name, const std::string &tsName)
{
    if (name.size() < tsName.size() + 6 + 4 ||
        name.compare(0, tsName.size() + 2, tsName + "_b") != 0 ||
        (name.compare(name.size() - 4, 4, ".vti") != 0 &&
         name.compare(name.size() - 4, 4, ".vtr") != 0))
        return false;
    for (size_t i = tsName.size() + 2; i < name.size() - 4; ++i)
        if (name[i] < '0' || name[i] > '9')
            return false;
    return true;
}

std::vector<std::string> DirEntries(const std::string &dir)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..")
                out.push_back(name);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Removes what an earlier export into dir left that this one does not list: other time
// states' .vtm files and directories, and block files beyond this export's blocks. Only
// names of the export's own pattern are touched.
int RemoveOrphans(const std::string &dir, const std::string &stem,
                  const std::set<std::string> &kept)
{
    int removed = 0;
    for (const std::string &name : DirEntries(dir)) {
        std::string full = dir + "/" + name;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0)
            continue;
        if (S_ISREG(st.st_mode) && IsExportName(name, stem, ".vtm") && !kept.count(name)) {
            removed += std::remove(full.c_str()) == 0;
        } else if (S_ISDIR(st.st_mode) && IsExportName(name, stem, "")) {
            for (const std::string &f : DirEntries(full)) {
                std::string rel = name + "/" + f;
                struct stat fs;
                if (lstat((dir + "/" + rel).c_str(), &fs) == 0 && S_ISREG(fs.st_mode) &&
                    IsBlockName(f, name) && !kept.count(rel))
                    removed += std::remove((dir + "/" + rel).c_str()) == 0;
            }
            rmdir(full.c_str());  // only when empty
        }
    }
    return removed;
}

int RunExport(const CommonOptions &common, const ExportOptions &o)
{
    CheckOutputPath(o.out);
    Dataset ds(o.header, FindPlugin(common.plugin));
    WarnIndex(ds);
    ds.SetCancelFlag(CancelFlag());
    const int nts = ds.NumTimeStates();
    if (nts < 1)
        throw Failure(o.header, "the dataset has no time states");
    const std::vector<int> states = ParseStates("--ts", o.ts, nts, o.header, ds.Cycles());
    std::vector<std::string> vars;
    for (const std::string &v : SplitList(o.var.empty() ? std::string() : o.var))
        vars.push_back(ds.ResolveVariable(v));
    if (vars.empty())
        vars = ds.DefaultVariables();  // the header's, and delogify when it asks for it
    const std::vector<int> cycles = ds.Cycles();
    const std::vector<double> times = ds.Times();
    const std::string stem = Stem(o.header);
    const bool root = mpi::Rank() == 0;

    // Collective: the block table, from the activation of time state 0 (once every rank
    // has opened the dataset).
    mpi::Ready();
    Layout layout;
    Together(o.header, [&] { layout = MakeLayout(ds); });
    if (root)
        WarnLayout(ds);
    const int nblocks = (int)layout.extent.size();

    // Rank 0 takes the directory (its lock, the earlier index out of the way) before any
    // rank writes into it.
    std::unique_ptr<ExportDirectory> dir;
    Together(o.out, [&] {
        if (!root)
            return;
        dir.reset(new ExportDirectory(o.out, stem + ".pvd"));
        dir->RetireIndex();
        // One look at the directory for the .vtm files this export replaces.
        std::vector<bool> replaced((size_t)nts, false);
        for (int ts : states)
            replaced[(size_t)ts] = true;
        dir->RetireListed(stem + "_t", ".vtm", replaced);
    });

    // Every rank's share of the blocks (the ranks read each batch together).
    std::vector<std::vector<int>> shares((size_t)mpi::Size());
    for (int r = 0; r < mpi::Size(); ++r) {
        int first = 0, last = 0;
        mpi::ShareOf(nblocks, r, mpi::Size(), first, last);
        for (int d = first; d < last; ++d)
            shares[(size_t)r].push_back(d);
    }
    Progress progress("export", (long)states.size() * nblocks);
    Exporter exporter(ds, o, vars, layout);

    std::vector<std::string> vtmFiles;
    std::vector<double> vtmTimes;
    std::set<std::string> kept;
    int leftOut = 0;
    for (int ts : states) {
        const std::string tsName = stem + Numbered("_t%04d", ts);
        const double time = (size_t)ts < times.size() ? times[(size_t)ts] : (double)ts;
        const int cycle = (size_t)ts < cycles.size() ? cycles[(size_t)ts] : ts;
        std::vector<Slot> slots;
        bool ok = true;
        std::string file, reason;
        try {
            mpi::TestFault("blocks");
            MakeDirs(o.out + "/" + tsName);
            slots =
                exporter.TimeState(ts, cycle, time, shares, mpi::Rank(), o.out, tsName, progress);
        } catch (const Failure &f) {
            ok = false;
            file = f.File();
            reason = f.Reason();
        } catch (const std::bad_alloc &) {
            ok = false;
            file = o.out + "/" + tsName;
            reason = "out of memory while exporting time state " + std::to_string(ts);
        } catch (...) {
            ok = false;
            file = o.out + "/" + tsName;
            reason = "time state " + std::to_string(ts) + ": " +
                     FailureOf(std::current_exception(), file).Reason();
        }
        // A block that cannot be read stops the export unless --keep-going.
        mpi::Packer failures;  // block, file, reason of each block left out
        for (const Slot &s : slots)
            if (s.failed) {
                if (ok && !o.keepGoing) {
                    ok = false;
                    file = s.file;
                    reason = "block " + std::to_string(s.block) + ", time state " +
                             std::to_string(ts) + ": " + PlainReason(s.reason, s.file);
                }
                failures.Int(s.block);
                failures.Text(s.file);
                failures.Text(PlainReason(s.reason, s.file));
            }
        try {
            // A collective read that failed has told every rank already (in its own status
            // step): the outcome is settled and no rank would meet another step here.
            if (!ok && mpi::Settled())
                throw Failure(file, reason);
            mpi::AgreeOk(ok, file, reason);
        } catch (const Failure &f) {
            progress.Finish();
            if (root) {
                std::cerr << "zem: " << f.what() << "\n"
                          << "zem: " << o.header << ": export stopped at time state " << ts << "; "
                          << dir->Holds() << "\n";
            }
            return kExitRefused;
        }
        if (mpi::Size() > 1)
            progress.Step(nblocks);  // the ranks' shares together
        std::vector<std::string> all = mpi::GatherToRoot(failures.bytes);
        // Rank 0's index of the time state is a step of all ranks: a failure there ends
        // every rank, none waits in the next gathering.
        Together(o.out, [&] {
            if (!root)
                return;
            mpi::TestFault("report");
            std::vector<std::string> blockFiles;
            for (int d = 0; d < nblocks; ++d)
                blockFiles.push_back(Exporter::BlockFile(tsName, d, layout.uniform));
            for (const std::string &text : all) {
                mpi::Unpacker u(text, "a process's blocks left out");
                while (!u.AtEnd()) {
                    const int block = static_cast<int>(u.Int());
                    const std::string file = u.Text(), why = u.Text();
                    progress.Finish();
                    std::cerr << "zem: " << file << ": block " << block << ", time state " << ts
                              << ": " << why << " (left out)\n";
                    blockFiles[(size_t)block].clear();
                    ++leftOut;
                }
            }
            for (const std::string &f : blockFiles)
                if (!f.empty())
                    kept.insert(f);
            const std::string vtm = tsName + ".vtm";
            WriteFileAtomic(o.out + "/" + vtm, VtmText(blockFiles));
            kept.insert(vtm);
            vtmFiles.push_back(vtm);
            vtmTimes.push_back(time);
        });
    }
    progress.Finish();
    if (!root)
        return kExitOk;
    dir->CommitIndex(PvdText(states, vtmTimes, vtmFiles));
    int removed = RemoveOrphans(o.out, stem, kept);
    std::cout << "exported " << states.size() << " time state" << (states.size() == 1 ? "" : "s")
              << " of " << nblocks << " blocks, variable" << (vars.size() == 1 ? " " : "s ");
    for (size_t v = 0; v < vars.size(); ++v)
        std::cout << (v ? ", " : "") << vars[v];
    if (o.ghost > 0)
        std::cout << ", " << o.ghost << " ghost layer" << (o.ghost == 1 ? "" : "s");
    std::cout << "\n  " << dir->IndexPath() << "\n";
    if (!layout.uniform)
        std::cout << "  the blocks are rectilinear grids (.vtr): " << layout.notUniform << "\n";
    if (removed > 0)
        std::cout << "  removed " << removed << " file" << (removed == 1 ? "" : "s")
                  << " of an earlier export that this one does not list\n";
    if (leftOut > 0) {
        std::cout << "  " << leftOut << " block" << (leftOut == 1 ? "" : "s")
                  << " could not be read and " << (leftOut == 1 ? "is" : "are") << " left out\n";
        return kExitRefused;
    }
    std::cout << "open it in ParaView (File > Open, then Apply)\n";
    return kExitOk;
}

}  // namespace

Subcommand RegisterExport(CLI::App &app, CommonOptions &common)
{
    auto o = std::make_shared<ExportOptions>();
    CLI::App *sub = app.add_subcommand("export", "Write a ParaView-ready copy (.pvd, .vtm, .vti)");
    sub->add_option("HEADER", o->header, "The dataset's header file")->required();
    sub->add_option("--out", o->out, "Output directory")->required();
    sub->add_option("--ts", o->ts, "Time states: all (default) or a list such as 0,2,4-6");
    sub->add_option(
        "--var", o->var,
        "Variables, comma-separated (default: the header's variable, and delogify when the "
        "header says delogify true), e.g. logdensity,delogify");
    sub->add_option("--ghost", o->ghost,
                    "Layers of the neighbours' zones in each block (default 0)")
        ->check(CLI::Range(0, 64));
    sub->add_flag(
        "--keep-going", o->keepGoing,
        "Leave out blocks that cannot be read (listed as empty) and go on; exit status 1");
    sub->add_option("--jobs", o->jobs,
                    "Threads that read and write blocks (default: the usable cores)")
        ->check(CLI::Range(0, 1024));
    sub->add_flag(
        "--fast", o->fast,
        "Appended raw data: about twice as fast to write and far faster to read, but ParaView "
        "5.11 with a current expat cannot read it (default: inline compressed data, which any "
        "ParaView reads)");
    sub->add_option("--level", o->level,
                    "Compression level, 1 (fastest) to 12 (smallest); default 4")
        ->check(CLI::Range(1, 12));
    AddCommonOptions(sub, common);
    return {sub, [&common, o] { return RunExport(common, *o); }};
}

}  // namespace zem
