// Dataset: a main session for metadata, activation and the block table, and sessions of
// their own for the pool threads that read many blocks.
#include "zem_box.h"
#include "zem_check_files.h"
#include "zem_paths.h"
#include "zem_client.h"
#include "zem_client_vtk.h"
#include "zem_check_layout.h"
#include "zem_levels.h"
#include "zem_threads.h"

#include <avtDatabaseMetaData.h>
#include <avtDomainBoundaries.h>

#include <vtkDataArray.h>
#include <vtkDataSet.h>
#include <vtkFloatArray.h>
#include <vtkRectilinearGrid.h>
#include <vtkSmartPointer.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <exception>
#include <mutex>
#include <new>

namespace zem
{

// Serves block data and metadata of one dataset to clients through reader sessions. Metadata, the
// block table, the layout and coordinates come from one main session under mainLock, are made on
// first use and then kept. Reads of many blocks first resolve and check their arguments under
// mainLock, release it, then take poolLock and spread the blocks over worker sessions with Run.
// Box reads go through a plan that says which pieces of which block land in which output. Methods
// ending in Locked expect the caller to hold mainLock, which is not recursive, so they must not
// call the public methods that take it.
struct Dataset::Impl {
    std::string header;
    std::string plugin;
    int level = 0;            // the level of detail every session serves
    bool verify = true;       // whether level reads check the rest of each stream
    // -1 while nothing is held; HoldGeneration stores the descriptor here once the lock is taken.
    int generationHold = -1;  // shared flock on the directory of the block files

    // Closing the descriptor is what gives up the shared lock, so the hold lasts as long as this
    // object.
    ~Impl()
    {
        if (generationHold >= 0)
            ::close(generationHold);
    }

    std::mutex mainLock;  // the main session and what is learnt from it
    std::unique_ptr<Session> main;
    // Each of these flags is set after its value is complete. A reader that throws halfway leaves
    // the flag false, and the next call starts again instead of serving half a table.
    bool haveBlocks = false;
    bool haveGrid = false;
    bool haveLayout = false;
    bool haveCoordinates = false;
    Coordinates coordinates;
    // Filled once by BlocksLocked and not changed after that, which is why the pool threads may
    // read it without mainLock. Code that starts a pool read must have called BlocksLocked before.
    std::vector<BlockInfo> blocks;
    Layout layout;

    std::mutex poolLock;  // one multi-block read at a time
    // Grows in Run to the largest number of threads used so far and is kept between reads, so a
    // later read finds its sessions already open. Guarded by poolLock.
    std::vector<std::unique_ptr<Session>> workers;

    // A pointer to the caller's flag, which must stay alive while a read may look at it. The
    // pointer is atomic itself, so it can be set or cleared from another thread during a read.
    std::atomic<const std::atomic<bool> *> cancel{nullptr};
    ProgressFn progress;  // called on the thread that started a multi-block read

    // With no flag set, nothing is ever cancelled. Inside Impl this name hides the exception type,
    // hence the zem:: in Run.
    bool Cancelled() const
    {
        const std::atomic<bool> *flag = cancel.load();
        return flag != nullptr && flag->load();
    }

    // One message for a block table that cannot be made, in every client: the first
    // block that has no usable file, its file of time state 0 and the reason, as a read
    // of that file gives them (else the reader's own words).
    Failure LayoutFailure(const Failure &f)
    {
        // Stays -1 when the reader has no such field, and the original failure is then passed on
        // unchanged.
        int block = -1;
        try {
            for (const avtFileFormatField &field : main->Fields())
                if (field.name == "layoutFailureBlock" && !field.values.empty())
                    block = static_cast<int>(field.values[0]);
        } catch (const std::exception &) {
            // An error while looking for a better message must not replace the failure being
            // reported.
            return f;
        }
        avtDomainFileStatus st;
        if (block < 0 || !main->FileStatus(0, block, st))
            return f;
        // The empty reason leaves the wording to what the file's status tells; if that tells
        // nothing either, the reader's own failure is the better message.
        ErrorRecord e = BlockFileError(st, block, 0, header, "");
        if (e.reason.empty())
            return f;
        e.reason += " (the block table is made from the files of time state 0; no other "
                    "time state has a usable file of this block)";
        return Failure(e);
    }

    const std::vector<BlockInfo> &BlocksLocked()
    {
        // The first call activates time state 0 and takes part in a collective step, so in a
        // parallel run the ranks must all reach it. Later calls return the stored table.
        if (!haveBlocks) {
            try {
                main->Activate(0);
            } catch (const Failure &f) {
                throw LayoutFailure(f);
            }
            // Every rank takes part here: the point to find the ranks on each machine.
            RankThreadsCollective();
            std::vector<int> table = main->BlockTable();
            // Six integers a block: size in x, y, z, then origin in x, y, z. Block 2 has its size
            // at entries 12 to 14 and its origin at 15 to 17.
            std::vector<BlockInfo> out(table.size() / 6);
            for (size_t b = 0; b < out.size(); ++b) {
                out[b].index = (int)b;
                for (int a = 0; a < 3; ++a) {
                    out[b].size[a] = table[6 * b + (size_t)a];
                    out[b].origin[a] = table[6 * b + 3 + (size_t)a];
                }
            }
            blocks = std::move(out);
            haveBlocks = true;
        }
        return blocks;
    }

    // The grid's size, spacing and stride from the header's fields, read once (the header
    // does not change while the dataset is open), at the level of detail opened.
    using Grid = LevelGridData;
    Grid grid;
    // Kept beside the level's grid because ServedNodes needs the far end of the full grid, which
    // the coarser sizes and spacings no longer tell exactly.
    Grid full;  // level 0's
    const Grid &GridLocked()
    {
        // Fills both grid and full. A field that is missing or empty leaves the default of
        // LevelGridData in place rather than failing.
        if (!haveGrid) {
            Grid g;
            const char *names[2][3] = {{"nx", "ny", "nz"}, {"dx", "dy", "dz"}};
            for (const avtFileFormatField &f : main->Fields()) {
                for (int a = 0; a < 3; ++a) {
                    if (f.name == names[0][a] && !f.values.empty())
                        g.dims[a] = (int)f.values[0];
                    if (f.name == names[1][a] && !f.values.empty())
                        g.spacing[a] = (int)f.values[0];
                }
                // A stride counts only when all three values are there, and is raised to at least
                // 1, so a zero or negative value in the header cannot reach the code that divides
                // by it.
                if (f.name == "stride" && f.values.size() == 3)
                    for (int a = 0; a < 3; ++a)
                        g.stride[a] = std::max(1, (int)f.values[(size_t)a]);
            }
            full = g;
            grid = LevelGrid(g, level);
            haveGrid = true;
        }
        return grid;
    }
    std::array<int, 3> StrideLocked() { return GridLocked().stride; }

    // The record of a block the reader refused on session s: its file as the reader
    // forms it (else the header), the code from the file's status, the reason cleaned.
    ErrorRecord BlockErrorOn(Session &s, int ts, int block, const std::string &reason)
    {
        // The status is reset when the reader knows nothing or throws, so a half-filled one does
        // not colour the record. An exception here is swallowed because the caller is already
        // reporting the block's failure.
        avtDomainFileStatus status;
        try {
            if (!s.FileStatus(ts, block, status))
                status = avtDomainFileStatus();
        } catch (const std::exception &) {
            status = avtDomainFileStatus();
        }
        return BlockFileError(status, block, ts, header, reason);
    }

    const Layout &LayoutLocked()
    {
        if (!haveLayout) {
            // Comes before Boundaries so that time state 0 is active when the main session is
            // asked for them, and so that a bad block table fails with the message of
            // LayoutFailure.
            const std::vector<BlockInfo> &table = BlocksLocked();
            const avtStructuredDomainBoundaries &b = main->Boundaries();
            Layout l;
            l.dims = GridLocked().dims;
            l.stride = GridLocked().stride;
            l.blocks = table;
            l.extents.resize(table.size());
            l.neighbours.resize(table.size());
            for (size_t d = 0; d < table.size(); ++d) {
                // Lowest and highest node index along x, then y, then z. Extents 8 to 16 mean 8
                // zones and 9 nodes; GetCoordinates checks the meshes against this.
                int e[6];
                if (!b.GetExtents((int)d, e))
                    throw Failure(header,
                                  "the reader gave no extents for block " + std::to_string(d));
                std::copy(e, e + 6, l.extents[d].begin());
                // Block 0 sets the starting values, since the initial content of whole is no valid
                // bound. After that even entries take the minimum and odd ones the maximum: blocks
                // at 0..8 and 8..16 give 0..16.
                for (int a = 0; a < 6; ++a)
                    l.whole[(size_t)a] = d == 0 ? e[a]
                                                : (a % 2 == 0 ? std::min(l.whole[(size_t)a], e[a])
                                                              : std::max(l.whole[(size_t)a], e[a]));
                for (const auto &n : b.GetNeighbors((int)d)) {
                    Neighbour m;
                    m.block = n.domain;
                    m.axis = n.axis;
                    m.side = n.side;
                    l.neighbours[d].push_back(m);
                }
            }
            layout = std::move(l);
            haveLayout = true;
        }
        return layout;
    }

    // The blocks as they lie in the served grid (see Dataset::ServedZones): along an axis
    // without a stride the block table's origin and size, along one with a stride the
    // reader's extents; and the served grid's zones.
    bool haveServed = false;
    std::vector<BlockInfo> served;
    std::array<long, 3> servedZones{{0, 0, 0}};
    const std::vector<BlockInfo> &ServedLocked()
    {
        // Calls GridLocked, BlocksLocked and LayoutLocked in turn, all under the caller's
        // mainLock; none of them may take it again.
        if (haveServed)
            return served;
        const Grid &g = GridLocked();
        // Correct as it stands for axes without a stride; those with one are replaced below by the
        // zone count of the layout.
        std::array<long, 3> zones{{g.dims[0], g.dims[1], g.dims[2]}};
        std::vector<BlockInfo> out = BlocksLocked();
        const bool strided = g.stride[0] > 1 || g.stride[1] > 1 || g.stride[2] > 1;
        if (strided) {
            // The layout is built just for strided grids, as it asks the reader for every block's
            // extents and neighbours.
            const Layout &l = LayoutLocked();
            for (size_t b = 0; b < out.size(); ++b)
                for (int a = 0; a < 3; ++a) {
                    if (g.stride[(size_t)a] <= 1)
                        continue;
                    const std::array<int, 6> &e = l.extents[b];
                    // Origins are counted from the lowest node of the whole grid so that they
                    // start at 0. Extents 10..14 in a whole that begins at 2 give origin 8 and
                    // size 4.
                    out[b].origin[(size_t)a] = e[(size_t)(2 * a)] - l.whole[(size_t)(2 * a)];
                    out[b].size[(size_t)a] = e[(size_t)(2 * a + 1)] - e[(size_t)(2 * a)];
                }
            for (int a = 0; a < 3; ++a)
                if (g.stride[(size_t)a] > 1)
                    zones[(size_t)a] = l.Zones()[(size_t)a];
        }
        served = std::move(out);
        servedZones = zones;
        haveServed = true;
        return served;
    }

    // Runs work(session, i) for i in 0..n-1 on up to `threads` threads of the process's
    // pool (the calling thread one of them), each slot with a session of its own: a
    // session serves one thread at a time. Positions are handed out in order. An
    // exception stops the taking of positions; after every started position is done,
    // Cancelled is raised when the cancel flag left positions untaken, else the
    // exception of the lowest position. Progress is reported on the calling thread.
    void Run(size_t n, int threads, const std::function<void(Session &, size_t)> &work)
    {
        // Returns before a session is opened. An empty read therefore succeeds even when the
        // cancel flag is set.
        if (n == 0)
            return;
        int want = ThreadsFor(threads);
        // At least one thread and no more than there are positions: 8 threads asked for 3 blocks
        // open 3 sessions, not 8. The cast is safe from a zero n because of the return above.
        want = (int)std::min<size_t>((size_t)std::max(1, want), n);
        // Sessions are made here, on the calling thread and under the caller's poolLock, before
        // the work starts. Adding one from inside the work would move the vector under the other
        // threads.
        while ((int)workers.size() < want)
            workers.push_back(std::make_unique<Session>(plugin, header, false, level, verify));
        // Left empty without a progress function, so ParallelFor gets no callback that would call
        // an empty one.
        std::function<void(long)> report;
        if (progress)
            report = [this](long done) { progress(done); };
        // The slot picks the session, so two threads do not share one as long as their slots
        // differ. The work may use its position i to write to a place of its own without a lock.
        const bool whole = base::ParallelFor(
            n, want, [&](int slot, size_t i) { work(*workers[(size_t)slot], i); },
            [this] { return Cancelled(); }, report);
        if (!whole)
            throw zem::Cancelled();
    }

    // One block's variable from session s; null with the reason when the reader gives
    // none (running out of memory in the reader included).
    static vtkSmartPointer<vtkDataArray> VarOf(Session &s, int ts, int block,
                                               const std::string &var, std::string &reason)
    {
        // The reader's array arrives with a reference that Take adopts without adding another, so
        // it is freed when the last smart pointer goes. Only running out of memory becomes a
        // reason; other exceptions pass through to the caller.
        vtkDataArray *raw = nullptr;
        try {
            raw = s.Var(ts, block, var, reason);
        } catch (const std::bad_alloc &) {
            reason = "out of memory while the reader decoded block " + std::to_string(block);
        }
        return vtkSmartPointer<vtkDataArray>::Take(raw);
    }

    // Reads one block on session s. On success returns the array (the caller owns it)
    // whose values are checked against the block table; on failure null and err filled.
    vtkFloatArray *ReadOn(Session &s, int ts, int block, const std::string &var,
                          const std::array<int, 3> &hs, BlockError &err)
    {
        std::string reason;
        auto values = VarOf(s, ts, block, var, reason);
        if (values) {
            vtkFloatArray *floats = vtkFloatArray::SafeDownCast(values);
            // Read without mainLock on a pool thread, so the block table must be complete before
            // Run is called. Block must also have passed CheckBlock or come from a plan, as it is
            // not checked here.
            const BlockInfo &info = blocks[(size_t)block];
            // The array holds the block's zones that fall on the header's stride, not all of its
            // zones, so the comparison uses the strided count.
            std::array<long, 3> c = box::StridedCount(info, hs);
            const long expected = c[0] * c[1] * c[2];
            const long got = (long)values->GetNumberOfTuples() * values->GetNumberOfComponents();
            // Type and component count are tested before the length, because an array of several
            // components could have the right total and still be laid out differently from what
            // box::Copy reads.
            if (floats == nullptr || values->GetNumberOfComponents() != 1) {
                reason = "the reader gave values that are not one float per zone";
            } else if (got != expected) {
                reason = "the reader gave " + std::to_string(got) + " values, but block " +
                         std::to_string(block) + " is " + std::to_string(info.size[0]) + "x" +
                         std::to_string(info.size[1]) + "x" + std::to_string(info.size[2]) +
                         " zones in the block table (" + std::to_string(expected) +
                         " values at the header's stride " + std::to_string(hs[0]) + " " +
                         std::to_string(hs[1]) + " " + std::to_string(hs[2]) + ")";
                // The table comes from the files of time state 0: the block's file there
                // may be the one at fault.
                if (ts != 0)
                    reason += ", which the block's file of time state 0 (" +
                              BlockErrorOn(s, 0, block, "").file + ") gave";
            } else {
                // The smart pointer drops its reference on return; this extra one keeps the array
                // alive for the caller, who must adopt it with Take. A plain assignment to a smart
                // pointer would leak it.
                floats->Register(nullptr);
                return floats;
            }
        }
        // Reached with no array as well as with one that failed a check, in which case the array
        // is freed on return. The record carries the block number, by which callers tell a filled
        // error from an empty one.
        err = BlockErrorOn(s, ts, block, reason);
        return nullptr;
    }
};

Dataset::Dataset(const std::string &header, const std::string &pluginPath, int level,
                 bool verify)
    : impl(new Impl)
{
    // Comes before the plugin is looked up and the session is made, so that what they log is
    // captured too.
    LogCapture::Get().EnsureInstalled();
    impl->header = header;
    impl->plugin = FindPlugin(pluginPath);
    impl->level = level;
    impl->verify = verify;
    impl->main = std::make_unique<Session>(impl->plugin, header, false, level, verify);
    // Asks for the metadata now, so a failure in it comes out of the constructor rather than from
    // a later call.
    impl->main->Md();
    // Needs the main session, as the directory is taken from a field that the session gives.
    HoldGeneration();
}

// namespace

void Dataset::HoldGeneration()
{
    // A rewrite of the dataset removes the generation of block files that this dataset
    // reads only once no reader holds it: a shared lock on its directory for as long as
    // the dataset is open. A directory that cannot be held is read without (a rewrite
    // may then remove it under this reader, who gets a failure naming the file).
    const avtFileFormatField *pat = nullptr;
    // A local copy that must outlive pat, which points into it.
    std::vector<avtFileFormatField> fields;
    try {
        fields = impl->main->Fields();
    } catch (const std::exception &) {
        return;
    }
    for (const avtFileFormatField &f : fields)
        if (f.name == "filenamepat")
            pat = &f;
    if (pat == nullptr)
        return;
    const std::string dir = PatternDirectory(pat->text);
    if (dir.empty())
        return;
    // O_DIRECTORY refuses anything that is not a directory. O_CLOEXEC keeps programs started by
    // this process from inheriting the descriptor, which would keep the lock held after the
    // dataset is closed.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    // LOCK_NB returns at once when someone holds an exclusive lock, so opening a dataset does not
    // hang behind a writer. The read then goes on without the hold.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        ::close(fd);
        return;
    }
    // From here ~Impl owns the descriptor. A second call would overwrite it without closing the
    // first, so this runs once, from the constructor.
    impl->generationHold = fd;
}

// Defaulted here because Impl is a complete type only in this source, and its destructor has to
// run to release the lock.
Dataset::~Dataset() = default;

const std::string &Dataset::Header() const { return impl->header; }

const std::string &Dataset::PluginPath() const { return impl->plugin; }

std::string Dataset::ResolveVariable(const std::string &name)
{
    std::lock_guard<std::mutex> guard(impl->mainLock);
    return impl->main->ResolveVariable(name);
}

int Dataset::NumBlocks()
{
    std::lock_guard<std::mutex> guard(impl->mainLock);
    return impl->main->NumBlocks();
}

// The reference may be used after the lock is gone, since the layout is set once and then stays
// unchanged for the life of the dataset.
const Layout &Dataset::GetLayout()
{
    std::lock_guard<std::mutex> guard(impl->mainLock);
    return impl->LayoutLocked();
}

// Reads the mesh of every block at time state 0 on the main session, holding mainLock throughout,
// so the first call can be long. Results are put together in a local object and stored at the end;
// a failure on the way leaves nothing behind.
const Coordinates &Dataset::GetCoordinates()
{
    std::lock_guard<std::mutex> guard(impl->mainLock);
    if (impl->haveCoordinates)
        return impl->coordinates;
    const Layout &l = impl->LayoutLocked();
    Session &s = *impl->main;
    Coordinates c;
    const size_t n = l.blocks.size();
    c.block.resize(n);
    for (size_t d = 0; d < n; ++d) {
        std::string reason;
        auto mesh = vtkSmartPointer<vtkDataSet>::Take(s.Mesh(0, (int)d, reason));
        if (!mesh)
            throw Failure(impl->BlockErrorOn(s, 0, (int)d, reason));
        vtkRectilinearGrid *grid = vtkRectilinearGrid::SafeDownCast(mesh);
        if (grid == nullptr)
            throw Failure(impl->header, "the reader's mesh of block " + std::to_string(d) +
                                            " is not a rectilinear grid");
        vtkDataArray *axes[3] = {grid->GetXCoordinates(), grid->GetYCoordinates(),
                                 grid->GetZCoordinates()};
        for (int a = 0; a < 3; ++a) {
            const std::array<int, 6> &e = l.extents[d];
            // One node more than zones: extents 8..16 need 9 coordinates. Without this test a
            // longer axis would be written past the end of the global one below.
            if (axes[a]->GetNumberOfTuples() != e[(size_t)(2 * a + 1)] - e[(size_t)(2 * a)] + 1)
                throw Failure(impl->header, "the mesh of block " + std::to_string(d) +
                                                " does not match its extents");
            std::vector<float> &v = c.block[d][(size_t)a];
            for (vtkIdType i = 0; i < axes[a]->GetNumberOfTuples(); ++i)
                v.push_back((float)axes[a]->GetComponent(i, 0));
        }
    }
    for (int a = 0; a < 3; ++a) {
        std::vector<float> &g = c.global[(size_t)a];
        // One entry for each node of the whole grid. A node that no block covers keeps NaN, so a
        // hole cannot be taken for a coordinate.
        g.assign((size_t)(l.whole[(size_t)(2 * a + 1)] - l.whole[(size_t)(2 * a)] + 1),
                 std::numeric_limits<float>::quiet_NaN());
        for (size_t d = 0; d < n; ++d)
            for (size_t i = 0; i < c.block[d][(size_t)a].size(); ++i)
                g[(size_t)(l.extents[d][(size_t)(2 * a)] - l.whole[(size_t)(2 * a)]) + i] =
                    c.block[d][(size_t)a][i];
    }
    impl->coordinates = std::move(c);
    impl->haveCoordinates = true;
    return impl->coordinates;
}

std::vector<int> Dataset::BlockTable()
{
    std::lock_guard<std::mutex> guard(impl->mainLock);
    // Makes sure time state 0 is active and the table has been checked before the raw integers are
    // asked for.
    impl->BlocksLocked();
    return impl->main->BlockTable();
}

bool Dataset::FileStatus(int ts, int block, avtDomainFileStatus &status)
{
    std::lock_guard<std::mutex> guard(impl->mainLock);
    return impl->main->FileStatus(ts, block, status);
}

bool Dataset::VerifiedFileStatus(int ts, int block, avtDomainFileStatus &status)
{
    std::lock_guard<std::mutex> guard(impl->mainLock);
    return impl->main->VerifiedFileStatus(ts, block, status);
}

std::array<int, 3> Dataset::Dims()
{
    std::lock_guard<std::mutex> guard(impl->mainLock);
    return impl->GridLocked().dims;
}

std::array<double, 3> Dataset::Spacing()
{
    std::lock_guard<std::mutex> guard(impl->mainLock);
    const std::array<int, 3> &d = impl->GridLocked().spacing;
    return {{(double)d[0], (double)d[1], (double)d[2]}};
}

int Dataset::Level() const { return impl->level; }

std::string Dataset::LayoutWarning()
{
    // Called before the lock is taken because it takes mainLock itself. It has to run first, as it
    // has the reader make the block table that the field tells about.
    Blocks();
    std::lock_guard<std::mutex> lock(impl->mainLock);
    for (const avtFileFormatField &f : impl->main->Fields())
        if (f.name == "layoutFallback")
            return f.text;
    return std::string();
}

std::string Dataset::CoverageWarning()
{
    // No lock is held in this method: Blocks and Dims each take it for themselves, and the table
    // they leave behind does not change.
    const std::vector<BlockInfo> &blocks = Blocks();
    const std::array<int, 3> grid = Dims();
    std::vector<BrickBox> bricks(blocks.size());
    for (size_t b = 0; b < blocks.size(); ++b) {
        for (int a = 0; a < 3; ++a) {
            // Same order as the block table: three sizes, then three origins.
            bricks[b].dims[a] = blocks[b].size[a];
            bricks[b].dims[3 + a] = blocks[b].origin[a];
        }
        bricks[b].present = true;
    }
    std::string shared;
    long long pairs = 0;
    // Called for pairs of blocks that share zones. The first pair is put into words and the rest
    // are counted, so three pairs read as the first one and "2 more pairs".
    const LayoutResult r = AnalyseLayout(grid, bricks, [&](int a, int b, const ZoneBox &z) {
        if (pairs++ == 0)
            shared = "blocks " + std::to_string(a) + " and " + std::to_string(b) + " share " +
                     std::to_string(z.Zones()) + " zones (" + z.Text() + ")";
    });
    // Shared zones alone give no warning; they are mentioned beside zones that lie in no block. An
    // empty string means there is nothing to tell, or that the layout was not analysed.
    if (!r.analysed || r.uncoveredZones == 0)
        return std::string();
    std::string text = std::to_string(r.uncoveredZones) +
                       " zones of the grid lie in no block and read as NaN (the first: " +
                       r.firstUncovered.Text() + ")";
    if (pairs > 0)
        text += "; " + shared + (pairs > 1 ? " (and " + std::to_string(pairs - 1) +
                                                 " more pairs of blocks share zones)"
                                           : std::string());
    return text;
}

bool Dataset::Verifies() const { return impl->verify; }

std::array<int, 3> Dataset::Stride()
{
    std::lock_guard<std::mutex> guard(impl->mainLock);
    return impl->StrideLocked();
}

std::vector<avtFileFormatField> Dataset::Fields()
{
    std::lock_guard<std::mutex> guard(impl->mainLock);
    return impl->main->Fields();
}

std::vector<std::string> Dataset::Variables()
{
    std::lock_guard<std::mutex> guard(impl->mainLock);
    const avtDatabaseMetaData &md = impl->main->Md();
    std::vector<std::string> out;
    for (int i = 0; i < md.GetNumScalars(); ++i)
        out.push_back(md.GetScalar(i)->name);
    return out;
}

// Lists the scalars, but drops the one named delogify unless the header's field of that name is
// present and not zero. Takes no lock itself, since Variables and Fields do.
std::vector<std::string> Dataset::DefaultVariables()
{
    std::vector<std::string> all = Variables();
    const std::vector<avtFileFormatField> fields = Fields();
    const avtFileFormatField *f = FindField(fields, "delogify");
    const bool delogify = f != nullptr && !f->values.empty() && f->values[0] != 0.0;
    std::vector<std::string> out;
    for (const std::string &v : all)
        if (v != "delogify" || delogify)
            out.push_back(v);
    return out;
}

std::vector<int> Dataset::Cycles()
{
    std::lock_guard<std::mutex> guard(impl->mainLock);
    return impl->main->Cycles();
}

std::vector<double> Dataset::Times()
{
    std::lock_guard<std::mutex> guard(impl->mainLock);
    return impl->main->Times();
}

int Dataset::NumTimeStates()
{
    std::lock_guard<std::mutex> guard(impl->mainLock);
    return impl->main->NumTimeStates();
}

// The reference stays valid after the lock is released, because the table is filled once and not
// replaced.
const std::vector<BlockInfo> &Dataset::Blocks()
{
    std::lock_guard<std::mutex> guard(impl->mainLock);
    return impl->BlocksLocked();
}

// The friend of Dataset that takes a block's mesh from the main session.
struct DatasetMeshes {
    // Returns a raw pointer whose reference passes to the caller; BlockMesh adopts it. Block and
    // time state are checked first, so a bad number is refused before the reader is activated.
    static vtkDataSet *Take(Dataset &d, int block, int ts)
    {
        std::lock_guard<std::mutex> guard(d.impl->mainLock);
        Session &s = *d.impl->main;
        s.CheckBlock(block);
        s.CheckTimeState(ts);
        d.impl->BlocksLocked();
        std::string reason;
        vtkDataSet *mesh = s.Mesh(ts, block, reason);
        if (mesh == nullptr)
            throw Failure(d.impl->BlockErrorOn(s, ts, block, reason));
        return mesh;
    }
};

vtkSmartPointer<vtkDataSet> BlockMesh(Dataset &dataset, int block, int ts)
{
    return vtkSmartPointer<vtkDataSet>::Take(DatasetMeshes::Take(dataset, block, ts));
}

// Uses the main session and holds mainLock for the whole read, so calls from several threads run
// one after another. Unlike ReadOn it does not compare the number of values with the block table.
std::vector<float> Dataset::ReadBlock(int block, int ts, const std::string &var)
{
    LogCapture::Get().EnsureInstalled();
    std::lock_guard<std::mutex> guard(impl->mainLock);
    Session &s = *impl->main;
    const std::string name = s.ResolveVariable(var);
    s.CheckBlock(block);
    s.CheckTimeState(ts);
    std::string reason;
    auto values = Impl::VarOf(s, ts, block, name, reason);
    if (!values)
        throw Failure(impl->BlockErrorOn(s, ts, block, reason));
    std::vector<float> out;
    if (vtkFloatArray *floats = vtkFloatArray::SafeDownCast(values)) {
        // Copied out because the array is freed when values goes out of scope.
        const float *p = floats->GetPointer(0);
        out.assign(p, p + (size_t)floats->GetNumberOfTuples() * floats->GetNumberOfComponents());
    } else {
        // Other value types are converted one by one, taking the first component of each tuple.
        const vtkIdType n = values->GetNumberOfTuples();
        out.resize((size_t)n);
        for (vtkIdType i = 0; i < n; ++i)
            out[(size_t)i] = (float)values->GetComponent(i, 0);
    }
    return out;
}

// Calls fn on pool threads, possibly several at once, so fn must guard what it shares. Its pointer
// is valid only during the call. Neither callback may start another multi-block read on this
// dataset: poolLock is held until all positions are done, so it would wait forever.
void Dataset::ForEachBlock(const std::vector<int> &blocks, int ts, const std::string &var,
                           int threads, const BlockFn &fn, const ErrorFn &onError)
{
    LogCapture::Get().EnsureInstalled();
    std::string name;
    std::array<int, 3> hs;
    {
        // Names, numbers and the table are settled here, so a bad argument fails before the pool
        // starts. The lock is dropped before poolLock is taken, which leaves metadata calls free
        // to run during a long read.
        std::lock_guard<std::mutex> guard(impl->mainLock);
        Session &s = *impl->main;
        name = s.ResolveVariable(var);
        s.CheckTimeState(ts);
        for (int b : blocks)
            s.CheckBlock(b);
        impl->BlocksLocked();
        hs = impl->StrideLocked();
    }
    std::lock_guard<std::mutex> pool(impl->poolLock);
    // One entry for each position, written by the thread that has that position, so no lock is
    // needed.
    std::vector<BlockError> errors(blocks.size());
    impl->Run(blocks.size(), threads, [&](Session &s, size_t i) {
        BlockError err;
        auto values =
            vtkSmartPointer<vtkFloatArray>::Take(impl->ReadOn(s, ts, blocks[i], name, hs, err));
        if (values) {
            fn(blocks[i], values->GetPointer(0), (long)values->GetNumberOfTuples());
        } else if (onError) {
            onError(err);
        } else {
            errors[i] = err;
        }
    });
    // Without onError a failed block does not stop the others. For blocks 4, 7 and 9 where 7 and 9
    // fail, fn still gets 4, and the failure thrown is that of 7, the first in the list.
    for (const BlockError &e : errors)
        if (e.block >= 0)
            throw Failure(e);
}

std::array<long, 3> Dataset::OutSize(const Box &box, const std::array<int, 3> &stride)
{
    std::array<long, 3> n{{0, 0, 0}};
    for (int a = 0; a < 3; ++a) {
        const long st = std::max(1, stride[a]);
        // Rounds up, as the zone at lo is always taken: 0..10 at stride 4 gives (10 + 3) / 4 = 3
        // zones, at 0, 4 and 8. An empty or reversed box gives 0, and a stride below 1 counts as
        // 1.
        n[a] = box.hi[a] > box.lo[a] ? (box.hi[a] - box.lo[a] + st - 1) / st : 0;
    }
    return n;
}

std::array<long, 3> Dataset::ServedZones()
{
    std::lock_guard<std::mutex> guard(impl->mainLock);
    const Impl::Grid &g = impl->GridLocked();
    // Answers from the header's fields alone, which spares the caller activating the reader and
    // taking part in its collective step.
    if (g.stride[0] <= 1 && g.stride[1] <= 1 && g.stride[2] <= 1)
        return {{g.dims[0], g.dims[1], g.dims[2]}};  // no block table needed
    impl->ServedLocked();
    return impl->servedZones;
}

std::vector<Box> Dataset::ServedBlocks()
{
    std::lock_guard<std::mutex> guard(impl->mainLock);
    std::vector<Box> out;
    for (const BlockInfo &b : impl->ServedLocked()) {
        Box x;
        for (int a = 0; a < 3; ++a) {
            x.lo[(size_t)a] = b.origin[(size_t)a];
            // One past the last zone: origin 8 and size 4 give 8..12. The origin is widened first
            // so the sum is done in long.
            x.hi[(size_t)a] = (long)b.origin[(size_t)a] + b.size[(size_t)a];
        }
        out.push_back(x);
    }
    return out;
}

std::array<std::vector<double>, 3> Dataset::ServedNodes()
{
    // These calls take mainLock themselves, so they stand outside the guard below. The first also
    // fills full by way of GridLocked.
    const std::array<long, 3> zones = ServedZones();
    const std::array<int, 3> stride = Stride();
    const std::array<double, 3> spacing = Spacing();
    Impl::Grid full;
    {
        std::lock_guard<std::mutex> guard(impl->mainLock);
        full = impl->full;
    }
    std::array<std::vector<double>, 3> out;
    for (int a = 0; a < 3; ++a) {
        std::vector<double> &v = out[(size_t)a];
        if (stride[(size_t)a] > 1) {
            // With a stride the nodes are unevenly placed, so they come from the meshes and not
            // from the spacing. A node in no block comes out as NaN.
            for (float c : GetCoordinates().global[(size_t)a])
                v.push_back((double)c);
        } else {
            // A coarse zone at the far end of an odd size covers fewer zones of the full
            // grid: its far face is the full grid's.
            const double end = (double)full.dims[(size_t)a] * full.spacing[(size_t)a];
            // One node more than zones, hence the <=. For 5 full zones of spacing 1 served as 3
            // zones of spacing 2, the nodes are 0, 2, 4 and min(5, 6) = 5.
            for (long i = 0; i <= zones[(size_t)a]; ++i)
                v.push_back(std::min(end, (double)i * spacing[(size_t)a]));
        }
    }
    return out;
}

void Dataset::ReadBoxes(int ts, const std::string &var, const std::vector<Box> &boxes,
                        const std::array<int, 3> &stride, const std::vector<float *> &out,
                        int threads, const ErrorFn &onError)
{
    // Boxes here count in the block table's zones, with the header's stride applied by the plan;
    // ReadServed counts in the served grid instead.
    ReadPlanned(ts, var, boxes, stride, false, out, threads, onError);
}

void Dataset::ReadServed(int ts, const std::string &var, const std::vector<Box> &boxes,
                         const std::array<int, 3> &step, const std::vector<float *> &out,
                         int threads, const ErrorFn &onError)
{
    const std::array<long, 3> zones = ServedZones();
    for (size_t k = 0; k < boxes.size(); ++k)
        for (int a = 0; a < 3; ++a)
            if (boxes[k].lo[(size_t)a] < 0 || boxes[k].hi[(size_t)a] > zones[(size_t)a] ||
                boxes[k].lo[(size_t)a] > boxes[k].hi[(size_t)a])
                throw Failure(impl->header,
                              "box " + std::to_string(k) + " along " + "xyz"[a] + ": " +
                                  std::to_string(boxes[k].lo[(size_t)a]) + ".." +
                                  std::to_string(boxes[k].hi[(size_t)a]) + " is not within 0.." +
                                  std::to_string(zones[(size_t)a]) + " of the grid read");
    ReadPlanned(ts, var, boxes, step, true, out, threads, onError);
}

// Checks everything and makes the plan before it writes to an output, so a bad argument leaves the
// outputs untouched. A failure or cancellation during the read can leave them partly written.
void Dataset::ReadPlanned(int ts, const std::string &var, const std::vector<Box> &boxes,
                          const std::array<int, 3> &stride, bool served,
                          const std::vector<float *> &out, int threads, const ErrorFn &onError)
{
    LogCapture::Get().EnsureInstalled();
    if (out.size() != boxes.size())
        throw Failure(impl->header, "ReadBoxes: " + std::to_string(boxes.size()) + " boxes but " +
                                        std::to_string(out.size()) + " outputs");
    for (int a = 0; a < 3; ++a)
        if (stride[a] < 1)
            throw Failure(impl->header, "the stride must be 1 or more on every axis");
    for (size_t k = 0; k < boxes.size(); ++k) {
        std::array<long, 3> n = OutSize(boxes[k], stride);
        // A null output is accepted for a box that selects no zones.
        if (n[0] * n[1] * n[2] > 0 && out[k] == nullptr)
            throw Failure(impl->header, "ReadBoxes: no output for box " + std::to_string(k));
    }

    std::string name;
    std::array<int, 3> hs;
    box::Plan plan;
    {
        std::lock_guard<std::mutex> guard(impl->mainLock);
        Session &s = *impl->main;
        name = s.ResolveVariable(var);
        s.CheckTimeState(ts);
        const std::vector<BlockInfo> &table = impl->BlocksLocked();
        hs = impl->StrideLocked();
        // In the served grid each block's values are its zones there, one for one.
        plan = served ? box::MakePlan(impl->header, impl->ServedLocked(), {{1, 1, 1}}, boxes,
                                      stride)
                      : box::MakePlan(impl->header, table, hs, boxes, stride);
    }
    std::vector<std::array<long, 3>> sizes;
    for (const Box &b : boxes)
        sizes.push_back(OutSize(b, stride));
    for (size_t k = 0; k < boxes.size(); ++k)
        box::MapOutputPages(out[k], sizes[k], ThreadsFor(threads));
    // Zones that lie in no block have no position in the plan, so they are filled here, before the
    // pool starts, and do not keep stale memory.
    for (const box::Gap &g : plan.gaps)
        box::Fill(g.lo, g.hi, out[(size_t)g.box], sizes[(size_t)g.box]);

    std::lock_guard<std::mutex> pool(impl->poolLock);
    std::vector<BlockError> errors(plan.blocks.size());
    // Run hands out positions in order, so a single thread writes the blocks in the plan's order;
    // a plan marked ordered is therefore not given more.
    impl->Run(plan.blocks.size(), plan.ordered ? 1 : threads, [&](Session &s, size_t i) {
        const int block = plan.blocks[i];
        BlockError err;
        auto values =
            vtkSmartPointer<vtkFloatArray>::Take(impl->ReadOn(s, ts, block, name, hs, err));
        // The shape of the array as the reader gave it, hence from the block table and not from
        // the served blocks.
        const std::array<long, 3> count = box::StridedCount(impl->blocks[(size_t)block], hs);
        // One block can feed several boxes, yet it is read once. When the read failed its pieces
        // are filled instead, so the outputs are complete even if onError lets the caller carry
        // on.
        for (const box::Piece &p : plan.pieces[i]) {
            if (values)
                box::Copy(p, values->GetPointer(0), count, out[(size_t)p.box], sizes[(size_t)p.box],
                          box::StreamOutput(sizes[(size_t)p.box]));
            else
                box::Fill(p.lo, p.hi, out[(size_t)p.box], sizes[(size_t)p.box]);
        }
        if (!values) {
            if (onError)
                onError(err);
            else
                errors[i] = err;
        }
    });
    // Thrown after all blocks are done, the first failure in plan order winning. With onError set
    // the entries stay empty and nothing is thrown here.
    for (const BlockError &e : errors)
        if (e.block >= 0)
            throw Failure(e);
}

std::vector<avtDomainFileStatus> Dataset::FileStatuses(int ts, int threads)
{
    int n = 0;
    {
        std::lock_guard<std::mutex> guard(impl->mainLock);
        n = impl->main->NumBlocks();
    }
    std::vector<int> all((size_t)n);
    for (int b = 0; b < n; ++b)
        all[(size_t)b] = b;
    // The guard above has ended by now, which matters because this overload takes mainLock again.
    return FileStatuses(ts, all, threads);
}

std::vector<avtDomainFileStatus> Dataset::FileStatuses(int ts, const std::vector<int> &blocks,
                                                       int threads, bool verify)
{
    {
        std::lock_guard<std::mutex> guard(impl->mainLock);
        Session &s = *impl->main;
        s.CheckTimeState(ts);
        for (int b : blocks)
            s.CheckBlock(b);
    }
    // In the order of the blocks asked for, one entry for each, duplicates included. A file that
    // cannot be used is no exception here; it shows in its status.
    std::vector<avtDomainFileStatus> out(blocks.size());
    std::lock_guard<std::mutex> pool(impl->poolLock);
    impl->Run(blocks.size(), threads, [&](Session &s, size_t i) {
        const bool known = verify ? s.VerifiedFileStatus(ts, blocks[i], out[i])
                                  : s.FileStatus(ts, blocks[i], out[i]);
        // Gives callers a text to show when the reader knows nothing of the file, but leaves a
        // reason the reader did fill in.
        if (!known && out[i].reason.empty())
            out[i].reason =
                "the reader tells nothing of the file of block " + std::to_string(blocks[i]);
    });
    return out;
}

std::vector<BlockRange> Dataset::Ranges(int ts, const std::vector<int> &blocks, int threads)
{
    // Minimum and maximum come from the status of the file, so no block is decoded here for them.
    std::vector<avtDomainFileStatus> st = FileStatuses(ts, blocks, threads);
    std::vector<BlockRange> out(blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
        BlockRange &r = out[i];
        const avtDomainFileStatus &s = st[i];
        r.block = blocks[i];
        r.file = s.path.empty() ? impl->header : s.path;
        if (!s.usable) {
            r.error = BlockFileError(s, r.block, ts, impl->header,
                                     s.reason.empty() ? "the reader cannot use it" : s.reason);
        } else if (!s.bricksInside || s.fileLength < s.neededLength) {
            r.error = BlockFileError(s, r.block, ts, impl->header,
                                     CutShortReason(s.fileLength, s.neededLength));
        } else {
            r.ok = true;
            r.min = s.valueMin;
            r.max = s.valueMax;
            r.errorKnown = s.errorKnown;
            r.maxError = s.maxError;
        }
    }
    return out;
}

// Works in chunks so that rows arrive while later blocks are still unread; were the chunk 100,
// blocks 0 to 250 (last excluded) would go as 100, 100 and 50. The row function runs on the
// calling thread in block order with no lock held, and returning false stops before the next chunk
// is read.
void Dataset::ForEachRange(int ts, int first, int last, int threads,
                           const std::function<bool(const BlockRange &)> &row)
{
    std::vector<int> chunk;
    for (int start = first; start < last; start += kRangeChunk) {
        const int end = std::min(last, start + kRangeChunk);
        chunk.resize(static_cast<size_t>(end - start));
        for (int b = start; b < end; ++b)
            chunk[static_cast<size_t>(b - start)] = b;
        for (const BlockRange &r : Ranges(ts, chunk, threads))
            if (!row(r))
                return;
    }
}

void Dataset::SetCancelFlag(const std::atomic<bool> *flag) { impl->cancel = flag; }

// Not guarded, unlike the cancel flag, so it has to be set while no multi-block read is running.
void Dataset::SetProgress(const ProgressFn &fn) { impl->progress = fn; }

// Picks the latest time that is not after t, or the earliest time when all are after it; the times
// need not be sorted. For 0, 1, 1, 2 a t of 1.5 gives index 2, as >= prefers the later of equal
// times, and a t of -1 gives index 0. An empty list gives -1.
int TimeStateForTime(const std::vector<double> &times, double t)
{
    int best = -1, earliest = -1;
    for (int i = 0; i < (int)times.size(); ++i) {
        if (earliest < 0 || times[i] < times[earliest])
            earliest = i;
        if (times[i] <= t && (best < 0 || times[i] >= times[best]))
            best = i;
    }
    return best >= 0 ? best : earliest;
}

}  // namespace zem
