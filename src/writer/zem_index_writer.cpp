// Gathers and writes a dataset's integrity index (zem_index_writer.h).
#include "zem_index_writer.h"

#include "zem_atomic_file.h"
#include "zem_codec.h"
#include "zem_dataset_writer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cmath>
#include <cstring>

namespace zemwriter
{

// Collects one fixed-size record per block and time state in memory and writes them after a head
// as the index file beside a dataset's header. A record comes from a block's encoded bytes or,
// through SetFromFile, from a block file read back; both end in Set, which places it by time state
// and block. Write must follow the last Set, because it reads the records without taking the lock.
// The head carries the size and CRC of the header's text, which tie the index to that text;
// RetieIndex moves the tie when the text changes.
std::string IndexPath(const std::string &header) { return header + zemindex::kSuffix; }

// Records share one width, so the count comes from the block with the most levels, capped at
// kMaxLevels. No blocks give 0.
int IndexLevels(const std::vector<BlockExtent> &blocks)
{
    int levels = 0;
    for (const BlockExtent &b : blocks)
        levels = std::max(levels, zem_level_count(b.size[0], b.size[1], b.size[2]));
    return std::min(levels, zemindex::kMaxLevels);
}

// recordBytes_ is computed from the clamped levels_, so levels_ must stay declared before it in
// the class.
IndexBuilder::IndexBuilder(int numblocks, int levels)
    : numblocks_(numblocks), levels_(std::max(0, std::min(levels, zemindex::kMaxLevels))),
      recordBytes_(zemindex::RecordBytes(levels_))
{
}

void IndexBuilder::Set(int ts, int block, const zemindex::Entry &e)
{
    // Time state first, then block: with 8 blocks, state 2 and block 3 use record 2 * 8 + 3 = 19.
    // block must be below numblocks_, or the record lands in a later state's slots.
    const size_t at = (static_cast<size_t>(ts) * numblocks_ + static_cast<size_t>(block)) * recordBytes_;
    unsigned char *slot;
    {
        std::lock_guard<std::mutex> hold(grow_);
        // Grows with zeros to the end of state ts at once, so states may arrive in any order.
        // Write takes a slot that is still all zero as never set.
        if (records_.size() < at + recordBytes_)
            records_.resize((static_cast<size_t>(ts) + 1) * numblocks_ * recordBytes_);
        slot = records_.data() + at;
        // Packed under the lock: a later resize moves the records.
        zemindex::PackEntry(e, levels_, slot);
    }
}

void IndexBuilder::SetFromBytes(int ts, int block, int cycle, const unsigned char *bytes, size_t n,
                                double maxError)
{
    zemindex::Entry e = zemindex::MakeEntry(bytes, n, levels_, cycle);
    // A negative, NaN or infinite error means none was measured, as when SetFromFile passes -1.0;
    // the entry then stays as MakeEntry made it.
    if (maxError >= 0.0 && std::isfinite(maxError)) {
        e.errorKnown = true;
        e.maxError = static_cast<float>(maxError);
    }
    Set(ts, block, e);
}

// Only the head changes; the records are written back as read. Returns false, with the file
// untouched, when the index cannot be opened or read or is not tied to oldText, and throws a
// DatasetError when the rewrite fails.
bool RetieIndex(const std::string &header, const std::string &oldText, const std::string &newText)
{
    const std::string path = IndexPath(header);
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (fp == nullptr)
        return false;
    std::vector<unsigned char> bytes;
    unsigned char chunk[1 << 16];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, fp)) > 0;)
        bytes.insert(bytes.end(), chunk, chunk + got);
    const bool readAll = !std::ferror(fp);
    std::fclose(fp);
    zemindex::Head head;
    if (!readAll ||
        zemindex::UnpackHead(bytes.data(), bytes.size(), head) != zemindex::HeadVerdict::Ok ||
        head.headerSize != oldText.size() ||
        head.headerCrc != zemindex::Crc32(0, oldText.data(), oldText.size()))
        return false;
    head.headerSize = newText.size();
    head.headerCrc = zemindex::Crc32(0, newText.data(), newText.size());
    zemindex::PackHead(head, bytes.data());
    try {
        AtomicFile f(path);
        f.Write(bytes.data(), bytes.size());
        f.Commit();
    } catch (const WriterError &e) {
        throw DatasetError(path, WriterReason(e));
    }
    return true;
}

bool IndexBuilder::SetFromFile(int ts, int block, int cycle, const std::string &path,
                               std::string *why)
{
    FILE *fp = std::fopen(path.c_str(), "rb");
    struct stat st = {};
    if (fp == nullptr || ::fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = fp == nullptr ? std::strerror(errno) : "not a regular file";
        if (fp != nullptr)
            std::fclose(fp);
        return false;
    }
    std::vector<unsigned char> bytes(static_cast<size_t>(st.st_size));
    const size_t got = bytes.empty() ? 0 : std::fread(bytes.data(), 1, bytes.size(), fp);
    const bool ok = got == bytes.size() && !std::ferror(fp);
    std::fclose(fp);
    if (!ok) {
        *why = "cannot be read whole";
        return false;
    }
    SetFromBytes(ts, block, cycle, bytes.data(), bytes.size(), -1.0);
    return true;
}

void IndexBuilder::Write(const std::string &header, const std::string &headerText, int states) const
{
    zemindex::Head head;
    head.levels = static_cast<uint32_t>(levels_);
    head.numblocks = static_cast<uint32_t>(numblocks_);
    head.states = static_cast<uint32_t>(states);
    head.headerSize = headerText.size();
    head.headerCrc = zemindex::Crc32(0, headerText.data(), headerText.size());
    unsigned char first[zemindex::kHeadBytes];
    zemindex::PackHead(head, first);
    // Sized by states, not by what was set: slots past the end of records_ are written as absent,
    // and records of later states are left out.
    const size_t records = static_cast<size_t>(states) * numblocks_ * recordBytes_;
    // Slots never set: "not present" records with a valid CRC.
    std::vector<unsigned char> absent(recordBytes_);
    zemindex::PackEntry(zemindex::Entry(), levels_, absent.data());
    const std::string path = IndexPath(header);
    try {
        AtomicFile f(path);
        f.Write(first, sizeof first);
        std::vector<unsigned char> chunk;
        chunk.reserve(1u << 20);
        for (size_t at = 0; at < records; at += recordBytes_) {
            const bool set = at + recordBytes_ <= records_.size() &&
                             std::any_of(records_.begin() + at, records_.begin() + at + recordBytes_,
                                         [](unsigned char c) { return c != 0; });
            const unsigned char *r = set ? records_.data() + at : absent.data();
            chunk.insert(chunk.end(), r, r + recordBytes_);
            if (chunk.size() >= (1u << 20)) {
                f.Write(chunk.data(), chunk.size());
                chunk.clear();
            }
        }
        f.Write(chunk.data(), chunk.size());
        f.Commit();
    } catch (const WriterError &e) {
        throw DatasetError(path, WriterReason(e));
    }
}

}  // namespace zemwriter
