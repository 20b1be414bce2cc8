// The dataset's integrity index (HEADER.zemidx, laid out in zem_index.h): opened once per
// reader at its first use; its entry of a block file is the file's size and CRC-32 and,
// for each level of detail, the head of the file the level's decode reads with its CRC-32.
// A read that has an entry checks the bytes it holds against it (the whole file at full
// resolution, the level's head at a level of detail) and refuses a file that disagrees;
// an index that is not this header's (stale, another dataset's), of an unknown version or
// damaged is not used, with a warning.
#include "avtZEMFileFormat.h"
#include "avtZEMReaderInternal.h"
#include "zem_index.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

const char *const kPrefix = ZEM_PREFIX("Index");

// Pads to eight digits, so 0x1a2b gives "00001a2b" and two CRCs line up in a message; eight digits
// and the terminating zero fit in the 16 bytes.
std::string Hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

// Size and CRC-32 of the file at path, read in pieces; false when it cannot be read.
bool FileCrc(const char *path, uint64_t *size, uint32_t *crc, int *error)
{
    // A FIFO, directory or other non-regular file is refused here with errno set, so the error
    // handed back below is meaningful for these too.
    FILE *fp = ZEMOpenForReading(path, "rb", true);
    if (fp == nullptr) {
        *error = errno;
        return false;
    }
    std::vector<unsigned char> buf(64u << 10);
    uint32_t c = 0;
    uint64_t n = 0;
    size_t got;
    // The running CRC is fed back in for each piece, so the result does not depend on how the file
    // was cut up. A count of zero ends the loop both at the end of the file and on a read error.
    while ((got = std::fread(buf.data(), 1, buf.size(), fp)) > 0) {
        c = zemindex::Crc32(c, buf.data(), got);
        n += got;
    }
    // Only ferror tells a failed read from the end of the file, and it must be asked while fp is
    // still open. The error code is also taken before fclose, which may change errno.
    const bool ok = !std::ferror(fp);
    *error = ok ? 0 : (errno != 0 ? errno : EIO);
    std::fclose(fp);
    *size = n;
    *crc = c;
    // After a failed read, size and crc cover only the part that was read, so callers must test
    // the result before using them.
    return ok;
}

// Why a file disagrees with its entry: its size, or the CRC-32 of its first `length` bytes
// (all of them when length is the file's size); newer adds that the file is younger than
// the index.
std::string Disagreement(const std::string &index, long long size, const zemindex::Entry &e,
                         uint64_t length, uint32_t have, uint32_t want, const std::string &newer)
{
    // A negative size means the length is unknown and counts as a mismatch; it is tested before
    // the cast, which would turn it into a huge number. have and want are not used on this path.
    if (size < 0 || static_cast<uint64_t>(size) != e.size)
        return "damaged: the file is " + std::to_string(size) + " bytes long, the integrity index " +
               index + " gives " + std::to_string(e.size) + newer;
    return "damaged: its " +
           (length == e.size ? std::string("bytes") : "first " + std::to_string(length) + " bytes") +
           " disagree with the integrity index " + index + " (CRC-32 " + Hex(have) +
           ", the index gives " + Hex(want) + ")" + newer;
}

}  // namespace

// Returns a suffix for a message, empty when the file is no younger than the index; equal times
// count as not newer. It relies on the time OpenIndex stores for a usable index, which is 0 until
// then.
std::string avtZEMFileFormat::IndexNewer(long long mtimeNs)
{
    if (mtimeNs <= indexState->mtimeNs)
        return std::string();
    return "; the file was changed after the index was made: if that was meant, `zem index " +
           std::string(GetFilename()) + "` makes a new one";
}

// Each test relies on the ones before it: the head's fields are compared only once its verdict is
// good, and the header's CRC-32 is computed only then. The first test that fails sets the warning
// and leaves usable false, so reading goes on without the index.
void avtZEMFileFormat::OpenIndex()
{
    IndexState &x = *indexState;
    if (x.looked)
        return;
    // Set before the attempt, so that a missing or refused index is not opened, checked and logged
    // again for every block.
    x.looked = true;
    const std::string headerPath = GetFilename();
    x.path = headerPath + zemindex::kSuffix;
    // Filled from the opened file itself, so the length and time used below belong to the file
    // whose head is read, even if the path is replaced meanwhile.
    struct stat st = {};
    FILE *fp = ZEMOpenForReading(x.path.c_str(), "rb", true, &st);
    if (fp == nullptr) {
        // An absent index is a normal case and gives no warning; any other failure to open does.
        if (errno != ENOENT)
            x.warning = "the integrity index " + x.path + " cannot be opened (" +
                        std::strerror(errno) + "): it is not used";
    } else {
        unsigned char first[zemindex::kHeadBytes] = {0};
        const size_t got = std::fread(first, 1, sizeof first, fp);
        zemindex::Head head;
        const zemindex::HeadVerdict verdict = zemindex::UnpackHead(first, got, head);
        // Added to the damaged and stale warnings only.
        const std::string remake = "; `zem index " + headerPath + "` makes a new one";
        uint64_t size = 0;
        uint32_t crc = 0;
        int error = 0;
        // Must come before the head's count of time states is compared with CycleList().
        DetermineCyclesAndTimes();
        if (verdict == zemindex::HeadVerdict::NotAnIndex)
            x.warning = x.path + " is not an integrity index: it is not used";
        else if (verdict == zemindex::HeadVerdict::UnknownVersion)
            x.warning = "the integrity index " + x.path + " has version " +
                        std::to_string(head.version) +
                        ", which this reader does not know: it is not used";
        else if (verdict == zemindex::HeadVerdict::Damaged)
            x.warning = "the integrity index " + x.path + " is damaged (its head does not "
                        "match its CRC-32): it is not used" + remake;
        else if (!FileCrc(headerPath.c_str(), &size, &crc, &error))
            x.warning = "the header cannot be read again to check the integrity index " + x.path +
                        " (" + std::strerror(error) + "): it is not used";
        else if (size != head.headerSize || crc != head.headerCrc)
            x.warning = "the integrity index " + x.path +
                        " is stale: it was made for another header (" +
                        std::to_string(head.headerSize) + " bytes, CRC-32 " + Hex(head.headerCrc) +
                        "; this one has " + std::to_string(size) + " bytes, CRC-32 " + Hex(crc) +
                        "): it is not used" + remake;
        else if (head.numblocks != static_cast<uint32_t>(header.numblocks) ||
                 head.states != CycleList().size())
            x.warning = "the integrity index " + x.path + " is stale: it was made for " +
                        std::to_string(head.numblocks) + " blocks and " +
                        std::to_string(head.states) + " time states, the dataset has " +
                        std::to_string(header.numblocks) + " and " +
                        std::to_string(CycleList().size()) + ": it is not used" + remake;
        else if (static_cast<uint64_t>(st.st_size) !=
                 zemindex::RecordOffset(head, static_cast<int>(head.states), 0))
            x.warning = "the integrity index " + x.path + " is damaged (it is " +
                        std::to_string(st.st_size) + " bytes long, its head says " +
                        std::to_string(zemindex::RecordOffset(head, static_cast<int>(head.states), 0)) +
                        "): it is not used" + remake;
        else {
            // Here the file's length equals RecordOffset(head, states, 0), the place where one
            // more time state would begin. With 2 time states, numbered 0 and 1, the file must end
            // where state 2 would start.
            x.usable = true;
            // IndexState owns the open file from here and closes it in its destructor; clearing
            // the local pointer keeps the fclose below for refused indexes only.
            x.fp = fp;
            fp = nullptr;
            x.levels = head.levels;
            x.numblocks = head.numblocks;
            x.states = head.states;
            x.mtimeNs = ZEMModifiedNs(st);
        }
        if (fp != nullptr)
            std::fclose(fp);
    }
    if (!x.warning.empty())
        ZEM_LOG(debug1_real, kPrefix << x.warning);
    else if (x.usable)
        ZEM_LOG(debug4_real, kPrefix << "using the integrity index " << x.path);
}

// False means the block is to be read without a check, not that the read failed. entry may be
// partly filled then, so use it only when the result is true.
bool avtZEMFileFormat::IndexEntry(int ts, int domain, int cycle, zemindex::Entry &entry)
{
    OpenIndex();
    IndexState &x = *indexState;
    // Negative numbers are ruled out before the casts to unsigned. The upper bounds keep the
    // record read inside the length OpenIndex checked.
    if (!x.usable || ts < 0 || domain < 0 || static_cast<uint32_t>(ts) >= x.states ||
        static_cast<uint32_t>(domain) >= x.numblocks)
        return false;
    zemindex::Head head;
    head.levels = x.levels;
    head.numblocks = x.numblocks;
    const size_t n = zemindex::RecordBytes(static_cast<int>(x.levels));
    std::unique_ptr<unsigned char[]> record(new unsigned char[n]);
    // pread takes an absolute offset and leaves the file position alone, so no call depends on
    // where another stopped.
    const ssize_t got = pread(fileno(x.fp), record.get(), n,
                              static_cast<off_t>(zemindex::RecordOffset(head, ts, domain)));
    // A failed read (-1) and a short one are both treated as damage, and a partial record is never
    // unpacked.
    if (got != static_cast<ssize_t>(n) ||
        !zemindex::UnpackEntry(record.get(), static_cast<int>(x.levels), entry)) {
        // Only this record is given up: usable stays true, so other blocks are still checked.
        ZEM_LOG(debug1_real, kPrefix << "the integrity index " << x.path << " is damaged at block "
                                     << domain << ", time state " << ts
                                     << ": that file is read without it");
        return false;
    }
    if (!entry.present)
        return false;
    // Records are found by position, so the count of time states alone does not prove a match. If
    // cycles 0, 10, 20 became 10, 20, 30, the count is still 3, but time state 0 gives cycle 0
    // where the dataset has 10.
    if (entry.cycle != cycle) {
        ZEM_LOG(debug1_real, kPrefix << "the integrity index " << x.path << " gives cycle "
                                     << entry.cycle << " for time state " << ts
                                     << ", the dataset " << cycle
                                     << " (the time states changed after it was made): block "
                                     << domain << " is read without it");
        return false;
    }
    return true;
}

// Returns an empty string when the file agrees, otherwise the reason. entry must come from an
// IndexEntry call that returned true. file is changed only on success, when its length is cut to
// the checked bytes.
std::string avtZEMFileFormat::IndexDisagreement(ZEMBlockFile &file, const zemindex::Entry &entry,
                                                int level)
{
    const IndexState &x = *indexState;
    uint64_t length = 0;
    uint32_t crc = 0;
    zemindex::Expected(entry, level, &length, &crc);
    const std::string newer = IndexNewer(file.mtimeNs);
    // The size on disk is compared even when only a head is read. With an entry size of 1000 and a
    // head of 400 bytes, a file cut to 900 is refused although its head is whole.
    if (file.fileLength < 0 || static_cast<uint64_t>(file.fileLength) != entry.size)
        return Disagreement(x.path, file.fileLength, entry, length, 0, 0, newer);
    // Keeps the CRC below from running past the image, for example when 300 bytes are held and 400
    // are needed. The size on disk already matched, so this is reported as a short read.
    if (file.length < length)
        return "damaged: only " + std::to_string(file.length) + " of the " +
               std::to_string(length) + " bytes the integrity index " + x.path +
               " gives could be read";
    const uint32_t have = zemindex::Crc32(0, file.bytes, static_cast<size_t>(length));
    if (have != crc)
        return Disagreement(x.path, file.fileLength, entry, length, have, crc, newer);
    // Only what was checked is decoded.
    file.length = static_cast<size_t>(length);
    file.indexed = true;
    return std::string();
}

bool avtZEMFileFormat::VerifyDomainFile(int ts, int domain, avtDomainFileStatus &status)
{
    return FileStatusAt(ts, domain, status, true);
}

void avtZEMFileFormat::IndexFields(std::vector<avtFileFormatField> &fields)
{
    // Makes the answer right even when no block has been read yet.
    OpenIndex();
    const IndexState &x = *indexState;
    auto text = [&fields](const char *name, const std::string &value) {
        avtFileFormatField f;
        f.name = name;
        f.kind = avtFileFormatField::TEXT;
        f.text = value;
        fields.push_back(f);
    };
    // At most one of the two fields is added, since OpenIndex sets either usable or a warning;
    // with no index there, neither is.
    if (x.usable)
        text("index", x.path);
    if (!x.warning.empty())
        text("indexWarning", x.warning);
}
