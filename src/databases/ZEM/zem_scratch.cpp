// The scratch pool of zem_scratch.h.
#include "zem_scratch.h"

namespace zem_internal {

// Serves large requests from blocks that earlier calls gave back and passes the rest to an
// underlying allocator pair. A large block moves between two unordered tables: out while the
// caller holds it, kept while it waits for reuse. Init must run first; run again on a pool that
// still keeps blocks, it would forget them without freeing them.
void zem_scratch_init(zem_scratch *pool, zem_alloc_fn alloc_fn, zem_free_fn free_fn, void *user_data,
                      size_t max_kept, uint32_t min_block)
{
    if (alloc_fn == nullptr || free_fn == nullptr) {
        alloc_fn = zem_default_alloc;
        free_fn = zem_default_free;
    }
    pool->alloc_fn = alloc_fn;
    pool->free_fn = free_fn;
    pool->user_data = user_data;
    pool->max_kept = max_kept;
    pool->min_block = min_block != 0 ? min_block : kZemScratchMinBlock;
    pool->nkept = 0;
    pool->nout = 0;
    pool->kept_bytes = 0;
    pool->hits = 0;
    pool->misses = 0;
}

void *zem_scratch_alloc(void *user, uint32_t size)
{
    zem_scratch *pool = static_cast<zem_scratch *>(user);
    if (size < pool->min_block)
        return pool->alloc_fn(pool->user_data, size);
    // The smallest kept block that serves the request without wasting more than half.
    int best = -1;
    for (int k = 0; k < pool->nkept; ++k) {
        const uint32_t cap = pool->kept[k].capacity;
        // Halving keeps the test free of overflow. For a request of 100 KiB a kept block of 200
        // KiB qualifies, one of 300 KiB does not (150 > 100).
        if (cap >= size && cap / 2 <= size && (best < 0 || cap < pool->kept[best].capacity))
            best = k;
    }
    zem_scratch_block b;
    if (best >= 0) {
        b = pool->kept[best];
        // The last entry fills the gap, so b must be copied out first. Its full capacity goes with
        // it, so a smaller request does not shrink the block's recorded size.
        pool->kept[best] = pool->kept[--pool->nkept];
        pool->kept_bytes -= b.capacity;
        ++pool->hits;
    } else {
        b.block = pool->alloc_fn(pool->user_data, size);
        b.capacity = size;
        ++pool->misses;
        if (b.block == nullptr)
            return nullptr;
    }
    // An untracked block (all slots busy) is simply not kept when it comes back.
    if (pool->nout < kZemScratchOutstanding)
        pool->out[pool->nout++] = b;
    return b.block;
}

void zem_scratch_free(void *user, void *block)
{
    zem_scratch *pool = static_cast<zem_scratch *>(user);
    if (block == nullptr)
        return;
    for (int k = 0; k < pool->nout; ++k) {
        if (pool->out[k].block != block)
            continue;
        const zem_scratch_block b = pool->out[k];
        pool->out[k] = pool->out[--pool->nout];
        // With max_kept 0 this fails for every tracked block, since capacities are never 0.
        if (pool->nkept < kZemScratchSlots && pool->kept_bytes + b.capacity <= pool->max_kept) {
            pool->kept[pool->nkept++] = b;
            pool->kept_bytes += b.capacity;
        } else {
            pool->free_fn(pool->user_data, b.block);
        }
        return;
    }
    // Reached by blocks below min_block and by large ones that found no slot in out.
    pool->free_fn(pool->user_data, block);
}

void zem_scratch_release(zem_scratch *pool)
{
    for (int k = 0; k < pool->nkept; ++k)
        pool->free_fn(pool->user_data, pool->kept[k].block);
    pool->nkept = 0;
    pool->kept_bytes = 0;
}

} // namespace zem_internal
