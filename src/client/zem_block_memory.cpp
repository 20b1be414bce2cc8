// One mapping for many blocks' values, counted by the arrays that borrow its parts.
//
// Every part is preceded by one cache line that holds the address of the mapping's
// control record, so that VTK's free callback (which is given only the part's address)
// finds what to release.
#include "zem_block_memory.h"

#include "zem_session.h"

#include <vtkAbstractArray.h>
#include <vtkFloatArray.h>
#include <vtkUnsignedCharArray.h>

#include <sys/mman.h>

#include <atomic>
#include <algorithm>
#include <mutex>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

namespace zem
{

namespace
{

const size_t kLine = 64;
const size_t kHugePage = size_t(2) << 20;

std::string SizeText(size_t n) { return HumanBytes((long long)n); }

}  // namespace

struct BlockMemoryReuse::Shared {
    mutable std::mutex lock;
    void *base = nullptr;  // the mapping that waits, if any
    size_t length = 0;

    ~Shared()
    {
        if (base != nullptr)
            munmap(base, length);
    }
    // Takes the waiting mapping if it has `want` bytes; otherwise gives it back to the
    // system (so that the new one is not mapped beside it). nullptr when none is taken.
    void *Take(size_t want)
    {
        std::lock_guard<std::mutex> g(lock);
        void *got = nullptr;
        if (base != nullptr && length == want)
            got = base;
        else if (base != nullptr)
            munmap(base, length);
        base = nullptr;
        length = 0;
        return got;
    }
    void Park(void *b, size_t n)
    {
        std::lock_guard<std::mutex> g(lock);
        if (base != nullptr)
            munmap(base, length);
        base = b;
        length = n;
    }
};

BlockMemoryReuse::BlockMemoryReuse() : shared(std::make_shared<Shared>()) {}

BlockMemoryReuse::~BlockMemoryReuse() = default;

size_t BlockMemoryReuse::Waiting() const
{
    std::lock_guard<std::mutex> g(shared->lock);
    return shared->base != nullptr ? shared->length : 0;
}

struct BlockMemory::Control {
    void *base = nullptr;
    size_t length = 0;
    std::atomic<long> refs{1};  // the owner plus every part lent to an array
    std::weak_ptr<BlockMemoryReuse::Shared> reuse;  // where the mapping waits when released

    void Unref()
    {
        if (refs.fetch_sub(1) == 1) {
            if (std::shared_ptr<BlockMemoryReuse::Shared> r = reuse.lock())
                r->Park(base, length);
            else
                munmap(base, length);
            delete this;
        }
    }

    // VTK's free callback: the part's address, whose line before holds the control.
    static void Release(void *part)
    {
        if (part == nullptr)
            return;
        Control *c = nullptr;
        std::memcpy(&c, static_cast<char *>(part) - kLine, sizeof c);
        c->Unref();
    }
};

std::shared_ptr<BlockMemory> BlockMemory::Make(const std::vector<long> &counts,
                                               const std::string &what,
                                               BlockMemoryReuse *reuse)
{
    std::shared_ptr<BlockMemory> m(new BlockMemory);
    size_t at = 0;
    for (long n : counts) {
        at += kLine;  // the control's address
        m->offsets.push_back(at);
        at += ((size_t)(n > 0 ? n : 0) * sizeof(float) + kLine - 1) / kLine * kLine;
    }
    m->counts = counts;
    m->bytes = at;
    const size_t length = std::max(kHugePage, (at + kHugePage - 1) / kHugePage * kHugePage);
    Control *control = nullptr;
    try {
        control = new Control;
    } catch (const std::bad_alloc &) {
        throw Failure(what, "out of memory: " + SizeText(at) + " cannot be had");
    }
    void *start = reuse != nullptr ? reuse->shared->Take(length) : nullptr;
    if (start == nullptr) {
        // Aligned to a huge page (over-allocated by one, the unaligned head and tail
        // given back), so that a system that backs all anonymous memory with huge pages
        // can back every part with them. No MADV_HUGEPAGE: where the kernel then
        // compacts memory to find huge pages for a mapping (defrag=madvise), the first
        // touches of a time state's memory stall for seconds.
        void *raw = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) {
            const int err = errno;
            delete control;
            throw Failure(what, "out of memory: " + SizeText(at) + " cannot be had (" +
                                    std::strerror(err) + ")");
        }
        const uintptr_t aligned = ((uintptr_t)raw + kHugePage - 1) / kHugePage * kHugePage;
        const size_t head = aligned - (uintptr_t)raw;
        if (head > 0)
            munmap(raw, head);
        if (kHugePage - head > 0)
            munmap((char *)aligned + length, kHugePage - head);
        start = (void *)aligned;
    }
    m->control = control;
    m->control->base = start;
    m->control->length = length;
    if (reuse != nullptr)
        m->control->reuse = reuse->shared;
    for (size_t off : m->offsets)
        std::memcpy((char *)start + off - kLine, &m->control, sizeof m->control);
    return m;
}

BlockMemory::~BlockMemory()
{
    if (control != nullptr)
        control->Unref();
}

float *BlockMemory::Part(size_t i) const
{
    return reinterpret_cast<float *>(static_cast<char *>(control->base) + offsets[i]);
}

namespace
{

// A new VTK array of count values over memory it borrows: one more reference to the
// mapping, given back by release when VTK frees the array.
template <class ArrayT, class ValueT>
ArrayT *Lend(ValueT *values, long count, const char *name, std::atomic<long> &refs,
             void (*release)(void *))
{
    ArrayT *a = ArrayT::New();
    refs.fetch_add(1);
    a->SetArray(values, (vtkIdType)count, 0, vtkAbstractArray::VTK_DATA_ARRAY_USER_DEFINED);
    a->SetArrayFreeFunction(release);
    if (name != nullptr)
        a->SetName(name);
    return a;
}

}  // namespace

vtkFloatArray *BlockMemory::Array(size_t i, const char *name, long tuples)
{
    return Lend<vtkFloatArray>(Part(i), std::min(tuples, counts[i]), name, control->refs,
                               &Control::Release);
}

vtkUnsignedCharArray *BlockMemory::ByteArray(size_t i, const char *name, long count)
{
    return Lend<vtkUnsignedCharArray>(Bytes(i), std::min(count, 4 * counts[i]), name,
                                      control->refs, &Control::Release);
}

}  // namespace zem