// Decoded boxes of the grid kept for the next request, and the next one read ahead.
//
// A client that shows one time state after another (a pipeline playing its time steps,
// a script walking the states) asks for the same box of the grid again and again: the
// cache keeps what it read, up to a size in bytes, the least recently used first to go,
// and reads the box of the next time state in the background while the client works on
// the one it has.
//
// What is kept is valid for one generation of the dataset: the header names the files
// (a rewrite puts new files in a new generation and renames a new header into place), so
// the header's identity (device, inode, size, modification time) and its file pattern
// name the generation. When the header changes, everything kept is dropped; a client that
// wants the new files reopens the dataset.
//
// Thread safety: a ReadCache and its Dataset belong to one thread at a time (the
// caller's), besides the cache's own background read, a task on the library's thread pool
// (base::Later; no thread of its own). While that read runs the Dataset is busy: the
// caller calls Wait() (or Cancel()) before it uses the Dataset itself (metadata, other
// reads, SetProgress). Get waits for a read ahead of the same request (running it on the
// caller when no worker has taken it yet) and cuts one of another request short. The
// destructor cuts it short and waits, so the task never outlives the cache. The
// background read runs under the cache's own cancel flag (set on the Dataset while it
// runs); the caller's flag, given at construction, is the Dataset's again after it.
#ifndef ZEM_CLIENT_READ_CACHE_H
#define ZEM_CLIENT_READ_CACHE_H

#include "zem_block_memory.h"
#include "zem_thread_pool.h"
#include "zem_client.h"
#include "zem_ghosted_read.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zem
{

// The generation of the dataset behind header (see above); empty when the header cannot
// be looked at.
std::string HeaderGeneration(const std::string &header);

// A box of the grid the reader serves (the strided grid of the level opened), grown by
// ghost layers: extent is what is read, own the part that is the box's own.
struct BoxRequest {
    int ts = 0;
    std::vector<std::string> vars;
    Extent extent{};
    Extent own{};
    bool marks = false;  // make a ghost mark per zone (kGhostZone outside own)
    bool operator==(const BoxRequest &o) const
    {
        return ts == o.ts && vars == o.vars && extent == o.extent && own == o.own &&
               marks == o.marks;
    }
};

// The values of a BoxRequest: memory part v holds vars[v] over extent, x fastest; with
// marks, part vars.size() holds the marks as bytes. Arrays borrowed from the memory keep
// it after the cache has let go.
struct BoxValues {
    BoxRequest request;
    std::shared_ptr<BlockMemory> memory;
    long zones = 0;
    long uncovered = 0;  // zones of extent that no block covers (NaN)
    // Blocks that could not be read: their zones are NaN. Values with errors are not kept
    // (the next request reads those blocks again).
    std::vector<BlockError> errors;
    size_t Bytes() const { return memory ? memory->Size() : 0; }
};

class ReadCache
{
  public:
    // cancel: the flag the caller gave the Dataset (SetCancelFlag), restored after each
    // background read.
    ReadCache(Dataset &dataset, size_t capacityBytes, const std::atomic<bool> *cancel = nullptr);
    // Cuts a background read short and waits for it.
    ~ReadCache();
    ReadCache(const ReadCache &) = delete;
    ReadCache &operator=(const ReadCache &) = delete;

    // The most kept; what is beyond it goes now, the least recently used first.
    void SetCapacity(size_t bytes);
    size_t Capacity() const;
    size_t Bytes() const;

    // The values of request: kept ones, or read now on the library's threads (and kept
    // when they fit). A read running in the background for the same request is waited
    // for, not repeated. A block that cannot be read leaves its zones NaN and is listed in
    // errors; a Failure for a request that cannot be served (a time state or variable
    // outside the dataset, memory).
    std::shared_ptr<const BoxValues> Get(const BoxRequest &request);

    // Starts reading request in the background unless it is kept already. Its failure,
    // if any, is dropped (the request that needs it reads it again and reports it).
    void Prefetch(const BoxRequest &request);

    // Waits until no background read runs.
    void Wait();
    // Cuts a background read short (what it read is dropped) and waits for it.
    void Cancel();
    // The time state being read ahead, -1 when none.
    int AheadTimeState() const;
    // Drops everything kept.
    void Clear();

    // hits: requests served from what was kept; of them, prefetched: read in the
    // background before they were asked for; misses: requests read on the spot.
    struct Counters {
        long hits = 0, prefetched = 0, misses = 0, evicted = 0;
    };
    Counters Count() const;

  private:
    struct Entry {
        std::shared_ptr<const BoxValues> values;
        bool prefetched = false;
    };
    std::shared_ptr<const BoxValues> Read(const BoxRequest &request);
    void Keep(const std::shared_ptr<const BoxValues> &v, bool prefetched);
    void Evict(size_t room);
    void CheckGeneration();

    Dataset &ds;
    mutable std::mutex lock;
    size_t capacity = 0;
    size_t bytes = 0;
    std::list<Entry> entries;  // most recently used first
    std::string generation;
    Counters counters;
    // A released box's mapping waits here for the next box of its size (the pages are in
    // place: no faults when a box is read into it).
    BlockMemoryReuse reuse;
    base::Later background;  // the read ahead
    bool backgroundRunning = false;
    BoxRequest backgroundRequest;
    std::atomic<bool> stop{false};
    const std::atomic<bool> *userCancel = nullptr;
};

}  // namespace zem

#endif
