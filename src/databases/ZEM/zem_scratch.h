// A scratch pool for the codec's allocator pair: large blocks released by one decode are
// kept for the next one, so that a process decoding brick after brick does not get
// fresh pages from the kernel for every call (with the C library's default heap, blocks
// of megabytes are mapped and unmapped, or trimmed, on each call and every page of them
// faults again on first touch).
//
// The pool is an allocator pair itself (zem_scratch_alloc, zem_scratch_free, with the
// pool as user data) over an underlying pair. The codec's requests and their order are
// unchanged; only where a large block comes from differs: a kept block of at least the
// requested size (and at most twice it) instead of a new one. Blocks below min_block
// bytes go straight to the underlying pair. What is kept is bounded by max_kept bytes
// and kZemScratchSlots blocks; zem_scratch_release hands it all back (memory, not data:
// a block is scratch again once the codec released it).
//
// One pool serves one thread at a time, like a codec context. Not part of the codec's
// exported interface.
#ifndef ZEM_SCRATCH_H
#define ZEM_SCRATCH_H

#include "zem_codec.h"

#include <cstddef>
#include <cstdint>

namespace zem_internal {

const int kZemScratchSlots = 8;        // blocks kept at most
const int kZemScratchOutstanding = 16; // large blocks handed out and tracked at most
const uint32_t kZemScratchMinBlock = 64u << 10;

struct zem_scratch_block {
    void *block;
    uint32_t capacity;
};

struct zem_scratch {
    zem_alloc_fn alloc_fn; // the underlying pair
    zem_free_fn free_fn;
    void *user_data;
    size_t max_kept;
    uint32_t min_block;
    int nkept;
    int nout;
    size_t kept_bytes;
    zem_scratch_block kept[kZemScratchSlots];
    zem_scratch_block out[kZemScratchOutstanding];
    // What the pool did, for benchmarks and tests.
    long long hits;   // large requests served from a kept block
    long long misses; // large requests passed to the underlying allocator
};

// A pool over (alloc_fn, free_fn, user_data); null callbacks: the codec's defaults.
// max_kept bounds the bytes kept between calls (0: nothing is kept, the pool only
// passes requests on); min_block 0 means kZemScratchMinBlock.
void zem_scratch_init(zem_scratch *pool, zem_alloc_fn alloc_fn, zem_free_fn free_fn, void *user_data,
                      size_t max_kept, uint32_t min_block = 0);
// The allocator pair over a pool (user data: the zem_scratch).
void *zem_scratch_alloc(void *pool, uint32_t size);
void zem_scratch_free(void *pool, void *block);
// Hands every kept block back to the underlying allocator. Blocks still handed out stay
// valid and are released through the pool as usual.
void zem_scratch_release(zem_scratch *pool);

} // namespace zem_internal

#endif
