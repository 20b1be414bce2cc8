// Memory a reader keeps between calls so that reading block after block does not pay for
// fresh pages every time: recycled blocks for the codec's scratch buffers, recycled
// storage for the result arrays (handed back by VTK when the host frees an array), and
// one file image buffer. All of it is memory, never data: nothing read from one block is
// seen by the next, and everything is bounded to a few blocks' worth.
#ifndef AVT_ZEM_MEMORY_H
#define AVT_ZEM_MEMORY_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// A bounded set of idle blocks of memory, reused for requests of about the same size.
// Every block carries a small header (its capacity and the pool it came from) in front
// of the address handed out, so that a release needs only that address.
class ZEMBlockPool
{
  public:
    // Blocks smaller than this are never kept: the heap serves them from warm memory.
    static constexpr size_t kSmallest = 64 * 1024;

    // maxIdle: blocks kept at most; shared: releases may come from other threads (and
    // after the owner let go of the pool, see Close).
    ZEMBlockPool(int maxIdle, bool shared);

    // A block of at least bytes bytes (16-byte aligned), recycled when an idle block
    // fits; throws std::bad_alloc when none can be had.
    void *Take(size_t bytes);
    // Gives back a block from Take of any pool: kept for reuse while its pool is open and
    // has room, otherwise released. Accepts null.
    static void Give(void *block);

    // The pool a block from Take will go back to; null for a small block, which the
    // heap takes back.
    static const ZEMBlockPool *Owner(const void *block);

    // Idle blocks are kept while they add up to at most this many bytes.
    void SetByteLimit(size_t bytes);
    size_t IdleBytes() const;
    int IdleBlocks() const;
    // Releases every idle block (the pool stays usable).
    void Trim();

    // The owner's release: idle blocks are freed, the pool keeps nothing more, and it
    // deletes itself once the last block it handed out is given back.
    void Close();

    // What precedes every block handed out (16 bytes).
    struct Header;

  private:
    ~ZEMBlockPool();
    friend struct ZEMBlockPoolDeleter;

    // The lock, taken when the pool is shared.
    std::unique_lock<std::mutex> Guard() const
    {
        return shared ? std::unique_lock<std::mutex>(lock) : std::unique_lock<std::mutex>();
    }
    void Keep(Header *h);
    void DropOldest();  // releases the oldest idle block (lock held when shared)

    const int maxIdle;
    const bool shared;
    mutable std::mutex lock;
    std::vector<Header *> idle;
    size_t idleBytes = 0;
    size_t byteLimit = 0;
    long refs = 1;  // the owner plus every block handed out
    bool open = true;
};

// Closes a pool (for std::unique_ptr).
struct ZEMBlockPoolDeleter {
    void operator()(ZEMBlockPool *p) const;
};

// The codec allocator pair over a ZEMBlockPool (user data): large blocks are recycled,
// the others come from the heap as plain_alloc's do. Sizes are rounded up to whole
// 4-byte words; a failure throws std::bad_alloc.
void *pooled_alloc(void *pool, uint32_t size);
void pooled_free(void *pool, void *block);

// A growable byte buffer kept between loads (one file image at most).
class ZEMImageBuffer
{
  public:
    ZEMImageBuffer() = default;
    ~ZEMImageBuffer();
    ZEMImageBuffer(const ZEMImageBuffer &) = delete;
    ZEMImageBuffer &operator=(const ZEMImageBuffer &) = delete;

    // Room for bytes bytes; the first keep bytes are preserved. Throws std::bad_alloc.
    unsigned char *Reserve(size_t bytes, size_t keep);
    unsigned char *Data() const { return data; }
    size_t Capacity() const { return capacity; }
    void Release();

  private:
    unsigned char *data = nullptr;
    size_t capacity = 0;
};

#endif
