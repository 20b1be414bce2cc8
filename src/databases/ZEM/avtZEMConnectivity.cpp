// Activation of a time state and the domain connectivity: every process reads the
// container headers of its share of the block files, the records are summed across the
// processes into the block table, and the blocks' strided index extents go to the host
// as an avtRectilinearDomainBoundaries in the variable cache.
#include "avtZEMFileFormat.h"
#include "avtZEMReaderInternal.h"

#include <TimingsManager.h>
#include <avtDatabase.h>
#include <avtDomainBoundaries.h>
#include <avtParallel.h>
#include <avtVariableCache.h>
#include <void_ref_ptr.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <new>
#include <utility>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{

const char *const kPrefix = ZEM_PREFIX("ReadDomainConnectivity");

// Attempts per block before it counts as an error.
const int kAttempts = 3;

// A timer that stops with its label when it goes out of scope, on every way out.
class ScopeTimer
{
  public:
    explicit ScopeTimer(std::string label_)
        : label(std::move(label_)), handle(orvexTimer->StartTimer(false))
    {
    }
    ~ScopeTimer() { Stop(); }
    ScopeTimer(const ScopeTimer &) = delete;
    ScopeTimer &operator=(const ScopeTimer &) = delete;
    void Stop()
    {
        if (handle >= 0)
            orvexTimer->StopTimer(handle, label, false);
        handle = -1;
    }

  private:
    std::string label;
    int handle;
};

// Every block goes to exactly one process: k consecutive blocks each, the last process
// also taking the remainder; with fewer blocks than processes the first n processes
// take one block each and the others none (first 1, last 0).
void DivideBlocks(int n, int p, int r, int &k, int &first, int &last)
{
    k = n / p;
    if (k == 0) {
        if (r < n)
            first = last = r;
        else {
            first = 1;
            last = 0;
        }
    } else {
        first = r * k;
        last = (r == p - 1) ? n - 1 : first + k - 1;
    }
}

// What a process adds to the summed error count when it failed (ran out of memory or
// met any other exception) before the sums: more than all blocks together can give, so
// that every process sees the failure, yet small enough that p such values still fit.
int FailureCount(int n, int p)
{
    const int most = INT_MAX / (p > 0 ? p : 1);
    return n < most ? n + 1 : most;
}

}  // namespace

void avtZEMFileFormat::ActivateTimestep(int ts)
{
    ZEM_LOG(debug1_real, ZEM_PREFIX("ActivateTimeStep") << "ts=" << ts);
    if (!avtDatabase::onlyServeUpMetaData)
        ReadDomainConnectivity();
}

void avtZEMFileFormat::ReadDomainConnectivity()
{
    if (domainConnectivityCreated)
        return;

    ScopeTimer total(kPrefix);

    const int n = header.numblocks > 0 ? header.numblocks : 0;
    if (n > INT_MAX / 6) {
        // The table's element count must fit the int of the collective sum. Every
        // process has the same header, so all refuse here alike.
        total.Stop();
        ZEM_RAISE(InvalidFilesException,
                  ("The domain connectivity could not be created because the dataset "
                   "has too many blocks."));
    }
    const int p = PAR_Size();
    const int r = PAR_Rank();

    // Everything up to the first sum may fail on one process alone (memory, a fault in
    // a file): that process still takes part in both sums, with a count that tells the
    // others, so that every process raises the same exception and none waits.
    std::vector<int> scratch;
    std::unique_ptr<int[]> table;
    int errors = 0;
    bool failed = false;
    std::string why;  // what failed on this process
    try {
        ZEM_LOG(debug4_real, kPrefix << "Procs: " << p << ", Rank: " << r);
        int k, first, last;
        DivideBlocks(n, p, r, k, first, last);
        ZEM_LOG(debug4_real, kPrefix << "Total domains: " << n);
        ZEM_LOG(debug4_real, kPrefix << "Domains per processor: " << k);
        ZEM_LOG(debug4_real, kPrefix << "Working on domains [" << first << ", " << last << "]");

        DetermineCyclesAndTimes();
        if (!CycleList().empty()) {
            // Stage 1: this process's blocks, their records kept as they are read (a read
            // that stops at an unusable file has made no table of every block), then
            // placed into a zero-filled scratch table. The table that receives the sum is
            // allocated here too, so that nothing can fail between the two sums.
            ScopeTimer stage("stage1");
            std::vector<int> own;
            errors = ReadOwnBlockRecords(first, last, CycleList()[0], own);
            if (errors == 0) {
                try {
                    scratch.assign(6 * static_cast<size_t>(n), 0);
                    table.reset(new int[6 * static_cast<size_t>(n)]());
                } catch (const std::bad_alloc &) {
                    why = "the block table of " + std::to_string(n) +
                          " blocks (numblocks) cannot be allocated: out of memory";
                    throw;
                }
                if (!own.empty())
                    std::copy(own.begin(), own.end(),
                              scratch.begin() + 6 * static_cast<std::ptrdiff_t>(first));
            }
        }
    } catch (const std::exception &e) {
        failed = true;
        if (why.empty())
            why = e.what();
    } catch (...) {
        failed = true;
        if (why.empty())
            why = "an unknown exception";
    }
    if (failed) {
        errors = FailureCount(n, p);
        ZEM_LOG(debug1_real, kPrefix << "this process failed while reading its blocks of "
                                     << GetFilename() << ": " << why);
    }
    if (timesDetermined && CycleList().empty()) {
        // Every process builds the same cycle list from the same header and time file,
        // so all of them stop here together, before the first collective call.
        total.Stop();
        ZEM_RAISE(InvalidFilesException,
                  ("The domain connectivity could not be created because the dataset "
                   "has no time states."));
    }

    // Stage 2: the decision is taken on the summed count, so all processes agree.
    {
        ScopeTimer stage("stage2");
        SumIntAcrossAllProcessors(errors);
        AgreeOnLayoutFallback();
    }
    if (errors > n) {
        // The same text on every process; a serial one knows the reason itself.
        std::string text = "The domain connectivity could not be created because a process "
                           "failed while reading the block files of " +
                           std::string(GetFilename()) + " (" + std::to_string(n) + " blocks)";
        text += p == 1 && failed ? ": " + why + "." : "; its log says why.";
        ZEM_RAISE(InvalidFilesException, (text.c_str()));
    }
    if (errors > 0)
        ZEM_RAISE(InvalidFilesException,
                  ("The domain connectivity could not be created because some zem files "
                   "could not be opened."));

    // Stage 3: each record is non-zero only on the process that read it, so the sum is
    // the complete table on every process.
    {
        ScopeTimer stage("stage3");
        SumIntArrayAcrossAllProcessors(scratch.data(), table.get(), 6 * n);
        std::vector<int>().swap(scratch);
        delete[] bofDimensions;
        bofDimensions = table.release();

        // The table of the level of detail served; a level the blocks do not offer is
        // refused on every process alike (they all hold the same table), and leaves no
        // table behind.
        try {
            ApplyLevelToBlockTable();
        } catch (...) {
            delete[] bofDimensions;
            bofDimensions = nullptr;
            throw;
        }

        ZEM_LOG(debug4_real, kPrefix);
        for (int i = 0; i < n; ++i)
            ZEM_LOG(debug4_real, "\tDomain "
                                     << i << " "
                                     << ZEMRecordText(bofDimensions + 6 * static_cast<size_t>(i)));
    }

    CacheBoundaries();

    domainConnectivityCreated = true;
    ZEM_LOG(debug4_real, kPrefix << "end");
}

int avtZEMFileFormat::ReadOwnBlockRecords(int first, int last, int cycle, std::vector<int> &own)
{
    // The first block that cannot be read decides that the connectivity fails: the
    // others are not tried (a header with far more blocks than files would otherwise
    // look for every one of them). Its file is named in the level-1 log by the read.
    int errors = 0;
    layoutFailureBlock = -1;
    ownFallbacks = 0;
    ownFirstFallback = -1;
    ownFirstFallbackTs = -1;
    for (int d = first; d <= last && errors == 0; ++d) {
        own.resize(own.size() + 6, 0);
        int *rec = own.data() + own.size() - 6;
        bool ok = false;
        for (int attempt = 1; attempt <= kAttempts && !ok; ++attempt) {
            const bool read = ReadSingleBOFDimensions(d, cycle, rec);
            ok = read && ZEMRecordIsUsable(rec);
            if (read && !ok) {
                // Read and parsed, but unusable: say which file and why.
                char path[kZEMPathBuffer];
                GetFilenameForDomain(path, sizeof path, d, cycle);
                ZEM_LOG(debug1_real,
                        kPrefix << "cannot use " << path << ": " << ZEMRecordProblem(rec));
            }
            if (!ok && attempt < kAttempts)
                ZEM_LOG(debug4_real, "Retrying the read since there were errors");
        }
        if (!ok) {
            // Why the file of time state 0 cannot be used, for the messages below.
            std::string path;
            const std::string reason = WhyUnusable(d, cycle, path);
            // One bad file of time state 0 does not take the whole dataset with it: the
            // block's place and size come from its file of the first usable other time
            // state, and only the block's values of time state 0 are missing.
            int found[6] = {0, 0, 0, 0, 0, 0};
            const int from = ReadRecordFromAnotherTimeState(d, found);
            if (from > 0) {
                std::copy(found, found + 6, rec);
                ok = true;
                char other[kZEMPathBuffer] = {0};
                GetFilenameForDomain(other, sizeof other, d, CycleList()[static_cast<size_t>(from)]);
                ZEM_LOG(debug1_real, kPrefix << path << ": block " << d << ", time state 0: "
                                             << reason << "; the block's place and size come "
                                             << "from its file of time state " << from << " ("
                                             << other << ")");
                if (ownFirstFallback < 0) {
                    ownFirstFallback = d;
                    ownFirstFallbackTs = from;
                    ownFirstFallbackText = path + ": block " + std::to_string(d) +
                                           ", time state 0: " + reason;
                }
                ++ownFallbacks;
            } else {
                ++errors;
                layoutFailureBlock = d;
                ZEM_LOG(debug1_real, kPrefix << "Could not read info for domain " << d);
            }
        }
        ZEM_LOG(debug4_real, kPrefix << "ThisDomain " << d << " " << ZEMRecordText(rec));
    }
    return errors;
}

void avtZEMFileFormat::AgreeOnLayoutFallback()
{
    // Every process learns the first block (of the lowest process that has one) whose
    // place and size came from another time state, and how many did: one sum of 2p + 1
    // ints, taken by every process.
    const int p = PAR_Size(), r = PAR_Rank();
    std::vector<int> in(2 * static_cast<size_t>(p) + 1, 0), out(in.size(), 0);
    if (ownFirstFallback >= 0) {
        in[2 * static_cast<size_t>(r)] = ownFirstFallback + 1;
        in[2 * static_cast<size_t>(r) + 1] = ownFirstFallbackTs;
    }
    in.back() = ownFallbacks;
    SumIntArrayAcrossAllProcessors(in.data(), out.data(), static_cast<int>(in.size()));
    layoutFallback.clear();
    for (int q = 0; q < p && layoutFallback.empty(); ++q) {
        const int block = out[2 * static_cast<size_t>(q)] - 1;
        if (block < 0)
            continue;
        const int from = out[2 * static_cast<size_t>(q) + 1];
        char first[kZEMPathBuffer] = {0}, other[kZEMPathBuffer] = {0};
        GetFilenameForDomain(first, sizeof first, block, CycleList()[0]);
        GetFilenameForDomain(other, sizeof other, block, CycleList()[static_cast<size_t>(from)]);
        layoutFallback = (q == r ? ownFirstFallbackText
                                 : std::string(first) + ": block " + std::to_string(block) +
                                       ", time state 0: the file cannot be used") +
                         "; the block's place and size come from its file of time state " +
                         std::to_string(from) + " (" + other + "), and it has no values at "
                         "time state 0";
        if (out.back() > 1)
            layoutFallback += " (" + std::to_string(out.back() - 1) +
                              " more blocks likewise; the reader's log names them)";
    }
}

void avtZEMFileFormat::CacheBoundaries() const
{
    const int n = header.numblocks;

    // Strided size by offset, then the strided start of each offset: the blocks are
    // laid end to end in offset order, so gaps between offsets are closed up. Blocks
    // sharing an offset share one entry, the highest-numbered block's size.
    std::map<int, int> sizeByOffset[3];
    for (int i = 0; i < n; ++i) {
        const int *rec = bofDimensions + 6 * static_cast<size_t>(i);
        int strided[3];
        ComputeStridedSize(rec, strided);
        for (int a = 0; a < 3; ++a)
            sizeByOffset[a][rec[3 + a]] = strided[a];
    }
    std::map<int, int> startByOffset[3];
    for (int a = 0; a < 3; ++a) {
        int running = 0;
        for (const auto &entry : sizeByOffset[a]) {
            startByOffset[a][entry.first] = running;
            running += entry.second;
        }
    }

    // Stage 4: the boundary object.
    ScopeTimer stage("stage4");
    std::unique_ptr<avtRectilinearDomainBoundaries> bnd(new avtRectilinearDomainBoundaries(true));
    bnd->SetNumDomains(n);
    ZEM_LOG(debug4_real, "Creating domain connectivity taking stride into account");
    for (int i = 0; i < n; ++i) {
        const int *rec = bofDimensions + 6 * static_cast<size_t>(i);
        int strided[3];
        ComputeStridedSize(rec, strided);
        int start[3];
        for (int a = 0; a < 3; ++a)
            start[a] = startByOffset[a][rec[3 + a]];
        int extents[6] = {start[0], start[0] + strided[0], start[1], start[1] + strided[1],
                          start[2], start[2] + strided[2]};
        bnd->SetIndicesForRectGrid(i, extents);
        const int placed[6] = {strided[0], strided[1], strided[2], start[0], start[1], start[2]};
        ZEM_LOG(debug4_real, "\tDomain " << i << " " << ZEMRecordText(placed));
    }
    bnd->CalculateBoundaries();

    avtVariableCache *varCache = GetCache();
    if (varCache != nullptr) {
        void_ref_ptr ref(bnd.release(), avtStructuredDomainBoundaries::Destruct);
        varCache->CacheVoidRef("any_mesh", AUXILIARY_DATA_DOMAIN_BOUNDARY_INFORMATION, -1, -1, ref);
    } else {
        ZEM_LOG(debug1_real, kPrefix << "no variable cache is attached to the reader; "
                                     << "the domain boundaries are not cached");
    }
}
