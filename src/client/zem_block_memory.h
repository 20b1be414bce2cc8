// Memory for the values of many blocks at once: one allocation (per rank and time state)
// cut into parts, one per block and variable, that VTK arrays can borrow. The memory is
// released when the last array over it is freed and its owner has let go, so a pipeline
// that keeps some blocks keeps the whole allocation, and one that drops them all returns
// it at once. One large mapping is touched once instead of a fresh heap block, page by
// page, for every array; and with a BlockMemoryReuse, a reader's next time state takes
// over the mapping of the one before (once its arrays are freed) and finds its pages in
// place, so that reading time state after time state faults no memory in at all.
#ifndef ZEM_CLIENT_BLOCK_MEMORY_H
#define ZEM_CLIENT_BLOCK_MEMORY_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class vtkFloatArray;
class vtkUnsignedCharArray;

namespace zem
{

// Where a reader's mapping waits, once the last array over it is freed, for the reader's
// next BlockMemory of the same size. One mapping at most waits; it goes back to the
// system when a mapping of another size is asked for, or when the holder is destroyed
// (a reader holds one for as long as it lives). Arrays may be freed on any thread.
class BlockMemoryReuse
{
  public:
    BlockMemoryReuse();
    ~BlockMemoryReuse();
    BlockMemoryReuse(const BlockMemoryReuse &) = delete;
    BlockMemoryReuse &operator=(const BlockMemoryReuse &) = delete;

    // The bytes of the mapping that waits (0 when none does).
    size_t Waiting() const;

    struct Shared;

  private:
    friend class BlockMemory;
    std::shared_ptr<Shared> shared;
};

class BlockMemory
{
  public:
    // Room for counts[i] floats in part i (each part 64-byte aligned). A Failure naming
    // what (e.g. "the values of blocks 0 to 63 of time state 2") and the size in bytes
    // when the memory cannot be had; nothing is half made then. With `reuse`, the mapping
    // that waits there is taken when it has the size needed (its parts then hold what
    // they held, not zeros), and this one waits there in turn when it is released.
    static std::shared_ptr<BlockMemory> Make(const std::vector<long> &counts,
                                             const std::string &what,
                                             BlockMemoryReuse *reuse = nullptr);
    ~BlockMemory();
    BlockMemory(const BlockMemory &) = delete;
    BlockMemory &operator=(const BlockMemory &) = delete;

    size_t Parts() const { return offsets.size(); }
    float *Part(size_t i) const;
    long Capacity(size_t i) const { return counts[i]; }
    size_t Size() const { return bytes; }

    // A new float array (the caller owns it) of `tuples` values, at most Capacity(i),
    // over part i, which it borrows: the memory stays until every such array is freed.
    // Part i must be given to one array only.
    vtkFloatArray *Array(size_t i, const char *name, long tuples);
    // The same as bytes (4 per float of room): a byte array of `count` values, at most
    // 4 * Capacity(i), for a block's ghost marks.
    unsigned char *Bytes(size_t i) const { return reinterpret_cast<unsigned char *>(Part(i)); }
    vtkUnsignedCharArray *ByteArray(size_t i, const char *name, long count);

    struct Control;

  private:
    BlockMemory() = default;
    Control *control = nullptr;
    std::vector<size_t> offsets;
    std::vector<long> counts;
    size_t bytes = 0;
};

}  // namespace zem

#endif
