// Recycled memory of a reader: block pools for the codec's scratch buffers and the
// result arrays, and the kept file image buffer.
#include "avtZEMMemory.h"

#include <algorithm>
#include <cstring>
#include <new>

// In front of every block handed out: 16 bytes, so the block stays 16-byte aligned.
struct ZEMBlockPool::Header {
    ZEMBlockPool *pool;  // null: a small block from the heap, never kept
    uint32_t capacity;   // bytes usable after the header, in 4-byte words * 4
    uint32_t spare;
    // The capacity in bytes as size_t (blocks may exceed 4 GiB for the result arrays).
    size_t Bytes() const { return static_cast<size_t>(capacity) * 4u; }
};
static_assert(sizeof(ZEMBlockPool::Header) == 16, "the header keeps blocks 16-byte aligned");

namespace
{

ZEMBlockPool::Header *HeaderOf(void *block)
{
    return reinterpret_cast<ZEMBlockPool::Header *>(static_cast<unsigned char *>(block) - 16);
}

void *BlockOf(ZEMBlockPool::Header *h) { return reinterpret_cast<unsigned char *>(h) + 16; }

// A header and words 4-byte words after it, as one array of 16-byte units.
ZEMBlockPool::Header *NewBlock(size_t words)
{
    const size_t units = 1 + (words + 3) / 4;
    struct alignas(16) Unit {
        unsigned char b[16];
    };
    Unit *u = new Unit[units];
    auto *h = reinterpret_cast<ZEMBlockPool::Header *>(u);
    h->pool = nullptr;
    h->capacity = static_cast<uint32_t>(words);
    h->spare = 0;
    return h;
}

void DeleteBlock(ZEMBlockPool::Header *h)
{
    struct alignas(16) Unit {
        unsigned char b[16];
    };
    delete[] reinterpret_cast<Unit *>(h);
}

}  // namespace

ZEMBlockPool::ZEMBlockPool(int maxIdle_, bool shared_) : maxIdle(maxIdle_), shared(shared_) {}

ZEMBlockPool::~ZEMBlockPool()
{
    for (Header *h : idle)
        DeleteBlock(h);
}

void *ZEMBlockPool::Take(size_t bytes)
{
    const size_t words = (bytes + 3) / 4;
    // Capacities are counted in 32-bit words: 16 GiB at most.
    if (words > UINT32_MAX)
        throw std::bad_alloc();
    if (bytes >= kSmallest) {
        std::unique_lock<std::mutex> guard = Guard();
        // The smallest idle block that fits without wasting more than an eighth.
        size_t best = idle.size();
        for (size_t i = 0; i < idle.size(); ++i) {
            const size_t cap = idle[i]->capacity;
            if (cap >= words && cap - words <= words / 8 &&
                (best == idle.size() || cap < idle[best]->capacity))
                best = i;
        }
        if (best != idle.size()) {
            Header *h = idle[best];
            idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(best));
            idleBytes -= h->Bytes();
            ++refs;
            return BlockOf(h);
        }
    }
    Header *h = NewBlock(words);
    if (bytes >= kSmallest) {
        h->pool = this;
        std::unique_lock<std::mutex> guard = Guard();
        ++refs;
    }
    return BlockOf(h);
}

void ZEMBlockPool::Give(void *block)
{
    if (block == nullptr)
        return;
    Header *h = HeaderOf(block);
    ZEMBlockPool *pool = h->pool;
    if (pool == nullptr) {
        DeleteBlock(h);
        return;
    }
    pool->Keep(h);
}

const ZEMBlockPool *ZEMBlockPool::Owner(const void *block)
{
    return block != nullptr ? HeaderOf(const_cast<void *>(block))->pool : nullptr;
}

void ZEMBlockPool::Keep(Header *h)
{
    bool last = false;
    {
        std::unique_lock<std::mutex> guard = Guard();
        const size_t bytes = h->Bytes();
        if (open && maxIdle > 0 && bytes <= byteLimit) {
            // Room is made by letting the oldest idle blocks go.
            while (!idle.empty() &&
                   (static_cast<int>(idle.size()) >= maxIdle || idleBytes + bytes > byteLimit))
                DropOldest();
            idle.push_back(h);
            idleBytes += bytes;
            h = nullptr;
        }
        last = --refs == 0;
    }
    if (h != nullptr)
        DeleteBlock(h);
    if (last)
        delete this;
}

void ZEMBlockPool::SetByteLimit(size_t bytes)
{
    std::unique_lock<std::mutex> guard = Guard();
    byteLimit = bytes;
    while (!idle.empty() && idleBytes > byteLimit)
        DropOldest();
}

size_t ZEMBlockPool::IdleBytes() const
{
    std::unique_lock<std::mutex> guard = Guard();
    return idleBytes;
}

int ZEMBlockPool::IdleBlocks() const
{
    std::unique_lock<std::mutex> guard = Guard();
    return static_cast<int>(idle.size());
}

void ZEMBlockPool::Trim()
{
    std::unique_lock<std::mutex> guard = Guard();
    while (!idle.empty())
        DropOldest();
}

void ZEMBlockPool::DropOldest()
{
    idleBytes -= idle.front()->Bytes();
    DeleteBlock(idle.front());
    idle.erase(idle.begin());
}

void ZEMBlockPool::Close()
{
    bool last = false;
    {
        std::unique_lock<std::mutex> guard = Guard();
        while (!idle.empty())
            DropOldest();
        open = false;
        last = --refs == 0;
    }
    if (last)
        delete this;
}

void ZEMBlockPoolDeleter::operator()(ZEMBlockPool *p) const
{
    if (p != nullptr)
        p->Close();
}

void *pooled_alloc(void *pool, uint32_t size)
{
    return static_cast<ZEMBlockPool *>(pool)->Take(size);
}

void pooled_free(void *, void *block) { ZEMBlockPool::Give(block); }

ZEMImageBuffer::~ZEMImageBuffer() { Release(); }

unsigned char *ZEMImageBuffer::Reserve(size_t bytes, size_t keep)
{
    if (bytes <= capacity)
        return data;
    unsigned char *grown = new unsigned char[bytes];
    if (keep > 0)
        std::memcpy(grown, data, std::min(keep, capacity));
    delete[] data;
    data = grown;
    capacity = bytes;
    return data;
}

void ZEMImageBuffer::Release()
{
    delete[] data;
    data = nullptr;
    capacity = 0;
}
