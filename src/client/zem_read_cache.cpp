// Kept boxes and the read ahead (see zem_read_cache.h).
#include "zem_read_cache.h"

#include "zem_box.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace zem
{

std::string HeaderGeneration(const std::string &header)
{
    struct stat st;
    if (::stat(header.c_str(), &st) != 0)
        return std::string();
    // The file pattern is what names the generation's directory; the identity of the
    // header file itself changes with every rename of a new header into place.
    return std::to_string((unsigned long long)st.st_dev) + ":" +
           std::to_string((unsigned long long)st.st_ino) + ":" +
           std::to_string((long long)st.st_size) + ":" +
           std::to_string((long long)st.st_mtim.tv_sec) + "." +
           std::to_string((long long)st.st_mtim.tv_nsec);
}

ReadCache::ReadCache(Dataset &dataset, size_t capacityBytes, const std::atomic<bool> *cancel)
    : ds(dataset), capacity(capacityBytes), generation(HeaderGeneration(dataset.Header())),
      userCancel(cancel)
{
}

ReadCache::~ReadCache() { Cancel(); }

// The new limit and the eviction share one hold of the lock, so a background Keep cannot add a box
// measured against the old limit between the two.
void ReadCache::SetCapacity(size_t b)
{
    std::lock_guard<std::mutex> g(lock);
    capacity = b;
    Evict(0);
}

size_t ReadCache::Capacity() const
{
    std::lock_guard<std::mutex> g(lock);
    return capacity;
}

size_t ReadCache::Bytes() const
{
    std::lock_guard<std::mutex> g(lock);
    return bytes;
}

ReadCache::Counters ReadCache::Count() const
{
    std::lock_guard<std::mutex> g(lock);
    return counters;
}

void ReadCache::Clear()
{
    // Waiting comes before locking because the background task takes the same lock in Keep:
    // waiting with it held would deadlock, and clearing without waiting would let the task add its
    // box afterwards.
    Wait();
    std::lock_guard<std::mutex> g(lock);
    entries.clear();
    bytes = 0;
}

void ReadCache::Wait()
{
    if (!background.Pending())
        return;
    try {
        background.Wait();
    } catch (...) {
        // The task drops its own failures; nothing else reaches here.
    }
    // The task is over by now, so changing the Dataset's flag cannot take stop away from a running
    // read.
    ds.SetCancelFlag(userCancel);
    stop = false;
    std::lock_guard<std::mutex> g(lock);
    backgroundRunning = false;
}

void ReadCache::Cancel()
{
    if (!background.Pending())
        return;
    // Raised before background.Cancel, so that a read already under way sees it through the
    // Dataset's flag and can end early.
    stop = true;
    background.Cancel();  // taken back when no worker has started it, else waited for
    ds.SetCancelFlag(userCancel);
    stop = false;
    std::lock_guard<std::mutex> g(lock);
    backgroundRunning = false;
}

int ReadCache::AheadTimeState() const
{
    std::lock_guard<std::mutex> g(lock);
    // Wait and Cancel lower backgroundRunning, not the task itself, so a read ahead that has
    // finished is still reported until one of them is called.
    return backgroundRunning ? backgroundRequest.ts : -1;
}

void ReadCache::CheckGeneration()
{
    // The file is looked at before the lock is taken, which keeps the lock short. A header that
    // was there and can no longer be looked at counts as a change too.
    const std::string now = HeaderGeneration(ds.Header());
    std::lock_guard<std::mutex> g(lock);
    if (now != generation) {
        entries.clear();
        bytes = 0;
        generation = now;
    }
}

void ReadCache::Evict(size_t room)
{
    // The lock is held.
    while (!entries.empty() && bytes + room > capacity) {
        // The size is taken off before the pop, which may release the values. With capacity 100,
        // bytes 80 and room 30, dropping a last box of 40 leaves 40 + 30 = 70 and the loop ends.
        bytes -= entries.back().values->Bytes();
        entries.pop_back();
        ++counters.evicted;
    }
}

void ReadCache::Keep(const std::shared_ptr<const BoxValues> &v, bool prefetched)
{
    std::lock_guard<std::mutex> g(lock);
    const size_t n = v->Bytes();
    // A box larger than the whole capacity is turned away before Evict, which would otherwise
    // empty the cache for it in vain.
    if (n > capacity || !v->errors.empty())
        return;
    Evict(n);
    entries.push_front(Entry{v, prefetched});
    bytes += n;
}

std::shared_ptr<const BoxValues> ReadCache::Read(const BoxRequest &r)
{
    auto v = std::make_shared<BoxValues>();
    v->request = r;
    v->zones = ExtentZones(r.extent);
    const std::array<int, 3> stride = ds.Stride();
    Box box;
    for (int a = 0; a < 3; ++a) {
        // The extent counts strided zones and the box unstrided ones: at stride 2, an extent of 3
        // to 7 becomes 6 to 14.
        box.lo[(size_t)a] = (long)r.extent[(size_t)(2 * a)] * stride[(size_t)a];
        box.hi[(size_t)a] = (long)r.extent[(size_t)(2 * a + 1)] * stride[(size_t)a];
    }
    std::vector<long> counts(r.vars.size(), v->zones);
    // Marks take a byte per zone while parts are counted in four-byte values, hence the rounding
    // up: 5 zones need (5 + 3) / 4 = 2.
    if (r.marks)
        counts.push_back((v->zones + 3) / 4);
    v->memory = BlockMemory::Make(counts, ds.Header() + ": time state " + std::to_string(r.ts) +
                                              ", a box of " + std::to_string(v->zones) +
                                              " zones",
                                  &reuse);
    if (v->zones > 0) {
        std::mutex errorsLock;
        for (size_t k = 0; k < r.vars.size(); ++k)
            ds.ReadBoxes(r.ts, r.vars[k], {box}, stride, {v->memory->Part(k)}, 0,
                         [&](const BlockError &e) {
                             // Held over the search and the push together, so that two reports of
                             // one block cannot both find it new.
                             std::lock_guard<std::mutex> g(errorsLock);
                             for (const BlockError &known : v->errors)
                                 if (known.block == e.block)
                                     return;  // one record per block, whichever variable
                             v->errors.push_back(e);
                         });
        const box::Plan plan = box::MakePlan(ds.Header(), ds.Blocks(), stride, {box}, stride);
        for (const box::Gap &gap : plan.gaps) {
            // Counts the strided zones in the gap, rounding up per axis: 4 to 9 at stride 2 gives
            // (9 - 4 + 2 - 1) / 2 = 3.
            long n = 1;
            for (int a = 0; a < 3; ++a)
                n *= (gap.hi[(size_t)a] - gap.lo[(size_t)a] + stride[(size_t)a] - 1) /
                     stride[(size_t)a];
            v->uncovered += n;
        }
    }
    if (r.marks && v->zones > 0) {
        unsigned char *m = v->memory->Bytes(r.vars.size());
        const Extent &e = r.extent, &o = r.own;
        long at = 0;
        for (int z = e[4]; z < e[5]; ++z)
            for (int y = e[2]; y < e[3]; ++y) {
                const bool rowOwn = z >= o[4] && z < o[5] && y >= o[2] && y < o[3];
                for (int x = e[0]; x < e[1]; ++x)
                    m[at++] = rowOwn && x >= o[0] && x < o[1] ? 0 : kGhostZone;
            }
    }
    return v;
}

std::shared_ptr<const BoxValues> ReadCache::Get(const BoxRequest &request)
{
    bool same = false;
    {
        // The lock covers the comparison only; it must be free again before Wait or Cancel, since
        // the task may need it to finish.
        std::lock_guard<std::mutex> g(lock);
        same = backgroundRunning && backgroundRequest == request;
    }
    if (same)
        Wait();
    else
        Cancel();
    // Done after the background read has ended, so that a box it has just kept is dropped as well
    // when the header has changed.
    CheckGeneration();
    {
        std::lock_guard<std::mutex> g(lock);
        for (auto it = entries.begin(); it != entries.end(); ++it)
            if (it->values->request == request) {
                ++counters.hits;
                if (it->prefetched)
                    ++counters.prefetched;
                // Cleared at the first hit, so a box read ahead adds to counters.prefetched once,
                // however often it is asked for again.
                it->prefetched = false;
                // splice relinks the entry without copying it, so front() is the one just found.
                entries.splice(entries.begin(), entries, it);
                return entries.front().values;
            }
        ++counters.misses;
    }
    std::shared_ptr<const BoxValues> v = Read(request);
    Keep(v, false);
    return v;
}

void ReadCache::Prefetch(const BoxRequest &request)
{
    // An earlier read ahead is allowed to finish, not cut short, so that its box can be kept; this
    // call may block for that long.
    Wait();
    CheckGeneration();
    {
        std::lock_guard<std::mutex> g(lock);
        if (capacity == 0)
            return;
        for (const Entry &e : entries)
            if (e.values->request == request)
                return;
        backgroundRunning = true;
        backgroundRequest = request;
    }
    stop = false;
    // In place before Run, because the task may start reading at once.
    ds.SetCancelFlag(&stop);
    try {
        background = base::Later::Run([this, request]() {
            try {
                Keep(Read(request), true);
            } catch (...) {
                // Dropped: the request that needs these values reads them and reports.
            }
        });
    } catch (const std::bad_alloc &) {
        ds.SetCancelFlag(userCancel);
        std::lock_guard<std::mutex> g(lock);
        backgroundRunning = false;  // no read ahead this time; the next Get reads it
    }
}

}  // namespace zem
