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

#include <climits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{

const char *const kPrefix = "avtZEMFileFormat::ReadDomainConnectivity: ";

// Attempts per block before it counts as an error.
const int kAttempts = 3;

bool RecordIsUsable(const int *dims)
{
    for (int i = 0; i < 6; ++i)
    {
        if (dims[i] < 0)
            return false;
    }
    return true;
}

}  // namespace

void
avtZEMFileFormat::ActivateTimestep(int ts)
{
    ZEM_LOG(debug1_real, "avtZEMFileFormat::ActivateTimeStep: ts=" << ts);
    if (!avtDatabase::onlyServeUpMetaData)
        ReadDomainConnectivity();
}

void
avtZEMFileFormat::ReadDomainConnectivity()
{
    if (domainConnectivityCreated)
        return;

    const std::string prefix(kPrefix);
    const int total = orvexTimer->StartTimer(false);

    const int n = header.numblocks > 0 ? header.numblocks : 0;
    if (n > INT_MAX / 6)
    {
        // The table's element count must fit the int of the collective sum. Every
        // process has the same header, so all refuse here alike.
        orvexTimer->StopTimer(total, prefix, false);
        ZEM_RAISE(InvalidFilesException,
                  ("The domain connectivity could not be created because the dataset "
                   "has too many blocks."));
    }
    const int p = PAR_Size();
    const int r = PAR_Rank();
    ZEM_LOG(debug4_real, kPrefix << "Procs: " << p << ", Rank: " << r);

    // Every block goes to exactly one process: k consecutive blocks each, the last
    // process also taking the remainder; with fewer blocks than processes the first n
    // processes take one block each and the others none.
    const int k = n / p;
    int first, last;
    if (k == 0)
    {
        if (r < n)
            first = last = r;
        else
        {
            first = 1;
            last = 0;
        }
    }
    else
    {
        first = r * k;
        last = (r == p - 1) ? n - 1 : first + k - 1;
    }
    ZEM_LOG(debug4_real, kPrefix << "Total domains: " << n);
    ZEM_LOG(debug4_real, kPrefix << "Domains per processor: " << k);
    ZEM_LOG(debug4_real, kPrefix << "Working on domains [" << first << ", " << last << "]");

    DetermineCyclesAndTimes();
    if (cycles.empty())
    {
        // Every process builds the same cycle list from the same header and time file,
        // so all of them stop here together, before the first collective call.
        orvexTimer->StopTimer(total, prefix, false);
        ZEM_RAISE(InvalidFilesException,
                  ("The domain connectivity could not be created because the dataset "
                   "has no time states."));
    }
    const int c0 = cycles[0];

    // Stage 1: this process's blocks, into a zero-filled scratch table.
    int stage = orvexTimer->StartTimer(false);
    std::vector<int> scratch(6 * static_cast<size_t>(n), 0);
    int errors = 0;
    for (int d = first; d <= last; ++d)
    {
        int *rec = &scratch[6 * static_cast<size_t>(d)];
        bool ok = false;
        for (int attempt = 1; attempt <= kAttempts && !ok; ++attempt)
        {
            const bool read = ReadSingleBOFDimensions(d, c0, rec);
            ok = read && RecordIsUsable(rec);
            if (read && !ok)
            {
                // Read and parsed, but unusable: say which file and why.
                char path[2000];
                GetFilenameForDomain(path, sizeof path, d, c0);
                ZEM_LOG(debug1_real, kPrefix << "cannot use " << path
                        << ": brick 0 has a negative size or origin (size[" << rec[0] << ", "
                        << rec[1] << ", " << rec[2] << "] offset[" << rec[3] << ", " << rec[4]
                        << ", " << rec[5] << "])");
            }
            if (!ok)
            {
                if (attempt < kAttempts)
                    ZEM_LOG(debug4_real, "Retrying the read since there were errors");
                else
                {
                    ++errors;
                    ZEM_LOG(debug1_real, kPrefix << "Could not read info for domain " << d);
                }
            }
        }
        ZEM_LOG(debug4_real, kPrefix << "ThisDomain " << d
                << " size[" << rec[0] << ", " << rec[1] << ", " << rec[2] << "]"
                << " offset[" << rec[3] << ", " << rec[4] << ", " << rec[5] << "]");
    }
    orvexTimer->StopTimer(stage, std::string("stage1"), false);

    // Stage 2: the decision is taken on the summed count, so all processes agree.
    stage = orvexTimer->StartTimer(false);
    SumIntAcrossAllProcessors(errors);
    orvexTimer->StopTimer(stage, std::string("stage2"), false);

    if (errors > 0)
    {
        orvexTimer->StopTimer(total, prefix, false);
        ZEM_RAISE(InvalidFilesException,
                  ("The domain connectivity could not be created because some zem files "
                   "could not be opened."));
    }

    // Stage 3: each record is non-zero only on the process that read it, so the sum is
    // the complete table on every process.
    stage = orvexTimer->StartTimer(false);
    std::unique_ptr<int[]> table(new int[6 * static_cast<size_t>(n)]());
    SumIntArrayAcrossAllProcessors(scratch.data(), table.get(), 6 * n);
    std::vector<int>().swap(scratch);
    delete[] bofDimensions;
    bofDimensions = table.release();

    ZEM_LOG(debug4_real, kPrefix);
    for (int i = 0; i < n; ++i)
    {
        const int *rec = bofDimensions + 6 * static_cast<size_t>(i);
        ZEM_LOG(debug4_real, "\tDomain " << i
                << " size[" << rec[0] << ", " << rec[1] << ", " << rec[2] << "]"
                << " offset[" << rec[3] << ", " << rec[4] << ", " << rec[5] << "]");
    }
    orvexTimer->StopTimer(stage, std::string("stage3"), false);

    // Strided size by offset, then the strided start of each offset: the blocks are
    // laid end to end in offset order, so gaps between offsets are closed up. Blocks
    // sharing an offset share one entry, the highest-numbered block's size.
    std::map<int, int> sizeByOffset[3];
    for (int i = 0; i < n; ++i)
    {
        const int *rec = bofDimensions + 6 * static_cast<size_t>(i);
        int strided[3];
        ComputeStridedSize(rec, strided);
        for (int a = 0; a < 3; ++a)
            sizeByOffset[a][rec[3 + a]] = strided[a];
    }
    std::map<int, int> startByOffset[3];
    for (int a = 0; a < 3; ++a)
    {
        int running = 0;
        for (const auto &entry : sizeByOffset[a])
        {
            startByOffset[a][entry.first] = running;
            running += entry.second;
        }
    }

    // Stage 4: the boundary object.
    stage = orvexTimer->StartTimer(false);
    std::unique_ptr<avtRectilinearDomainBoundaries> bnd(new avtRectilinearDomainBoundaries(true));
    bnd->SetNumDomains(n);
    ZEM_LOG(debug4_real, "Creating domain connectivity taking stride into account");
    for (int i = 0; i < n; ++i)
    {
        const int *rec = bofDimensions + 6 * static_cast<size_t>(i);
        int strided[3];
        ComputeStridedSize(rec, strided);
        int start[3];
        for (int a = 0; a < 3; ++a)
            start[a] = startByOffset[a][rec[3 + a]];
        int extents[6] = {start[0], start[0] + strided[0],
                          start[1], start[1] + strided[1],
                          start[2], start[2] + strided[2]};
        bnd->SetIndicesForRectGrid(i, extents);
        ZEM_LOG(debug4_real, "\tDomain " << i
                << " size[" << strided[0] << ", " << strided[1] << ", " << strided[2] << "]"
                << " offset[" << start[0] << ", " << start[1] << ", " << start[2] << "]");
    }
    bnd->CalculateBoundaries();

    avtVariableCache *varCache = GetCache();
    if (varCache != nullptr)
    {
        void_ref_ptr ref(bnd.release(), avtStructuredDomainBoundaries::Destruct);
        varCache->CacheVoidRef("any_mesh", AUXILIARY_DATA_DOMAIN_BOUNDARY_INFORMATION,
                               -1, -1, ref);
    }
    else
    {
        ZEM_LOG(debug1_real, kPrefix << "no variable cache is attached to the reader; "
                << "the domain boundaries are not cached");
        bnd.reset();
    }
    orvexTimer->StopTimer(stage, std::string("stage4"), false);

    domainConnectivityCreated = true;
    ZEM_LOG(debug4_real, kPrefix << "end");
    orvexTimer->StopTimer(total, prefix, false);
}
