// Block files of a ZEM dataset: their paths, loading them (whole or the first 500
// bytes), the size and origin of their first brick, strided sizes, and the reader's
// plain allocator pair for the codec.
#include "avtZEMFileFormat.h"
#include "avtZEMFilenamePattern.h"
#include "avtZEMReaderInternal.h"
#include "zem_codec.h"
#include "zem_index.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace
{

const int kPathBuffer = kZEMPathBuffer;
const size_t kHeaderBytes = kZEMHeaderBytes;
// Cycles are grouped in directories of this many.
const int kCycleGroup = 500;

// The dimension record of brick 0: xs, ys, zs, x0, y0, z0.
void CopyBrickZeroDims(const zeminfo *info, int dims[6])
{
    dims[0] = info->xs[0];
    dims[1] = info->ys[0];
    dims[2] = info->zs[0];
    dims[3] = info->x0[0];
    dims[4] = info->y0[0];
    dims[5] = info->z0[0];
}

// Where the records of the container whose first bytes are image end; 0 when these
// bytes are not the start of a container.
long long RecordsEnd(const unsigned char *image, size_t length)
{
    if (length < 8 || image[0] != 'z' || image[1] != 'e' || image[2] != 'm')
        return 0;
    // Big-endian, as every field of the container.
    const int32_t v = static_cast<int32_t>(
        static_cast<uint32_t>(image[4]) << 24 | static_cast<uint32_t>(image[5]) << 16 |
        static_cast<uint32_t>(image[6]) << 8 | static_cast<uint32_t>(image[7]));
    // Magic and version, then the single brick's size field (its record from offset 4 on),
    // or the negated brick count and the records from ZEM_CONTAINER_HEAD.
    if (v >= 0)
        return 4 + ZEM_RECORD_BYTES;
    return ZEM_CONTAINER_HEAD - ZEM_RECORD_BYTES * static_cast<long long>(v);
}

// The end of the container's last brick region: the bytes it needs.
long long NeededLength(const zeminfo *info)
{
    long long needed = 0;
    for (int i = 0; i < info->numzem; ++i)
        needed = std::max(needed, static_cast<long long>(info->offset[i]) + info->size[i]);
    return needed;
}

// Reads bytes [from, to) of fp into image; the number read, short at the end of the file
// or on an error (errno kept).
size_t ReadRange(FILE *fp, unsigned char *image, size_t from, size_t to)
{
    if (to <= from)
        return 0;
    if (fseeko(fp, static_cast<off_t>(from), SEEK_SET) != 0)
        return 0;
    return std::fread(image + from, 1, to - from, fp);
}

}  // namespace

void ZEMContextDeleter::operator()(zem_context *ctx) const { zem_destroy_context(ctx); }

ZEMBlockFile::~ZEMBlockFile()
{
    if (info != nullptr)
        zem_freezeminfo(ctx, info);
    if (ownsBytes)
        delete[] bytes;
}

unsigned char *ZEMBlockFile::TakeBytes()
{
    if (!ownsBytes)
        return nullptr;
    unsigned char *b = bytes;
    bytes = nullptr;
    ownsBytes = false;
    return b;
}

std::string ZEMBlockFile::CannotRead(const std::string &context, const std::string &why) const
{
    if (path.empty())
        return "cannot read the file of block " + std::to_string(domain) + " at cycle " +
               std::to_string(cycle) + ": " + why;
    return "cannot read " + path + context + ": " + why;
}

std::string ZEMBrickZeroProblem(const zem_context *ctx, const zeminfo *info)
{
    if (info == nullptr)
        return "the container header cannot be parsed" + ZEMCodecMessage(ctx);
    if (info->numzem < 1)
        return "the container holds no brick";
    return std::string();
}

bool ZEMRecordIsUsable(const int dims[6])
{
    // A brick of no zones covers nothing: served, it would leave its block's region empty
    // without a word.
    return std::none_of(dims, dims + 6, [](int v) { return v < 0; }) &&
           std::none_of(dims, dims + 3, [](int v) { return v == 0; });
}

std::string ZEMCodecMessage(const zem_context *ctx)
{
    if (ctx->errmsg != nullptr && ctx->errmsg[0] != '\0')
        return std::string(" (") + ctx->errmsg + ")";
    return std::string();
}

std::string ZEMRecordText(const int dims[6])
{
    return "size[" + std::to_string(dims[0]) + ", " + std::to_string(dims[1]) + ", " +
           std::to_string(dims[2]) + "] offset[" + std::to_string(dims[3]) + ", " +
           std::to_string(dims[4]) + ", " + std::to_string(dims[5]) + "]";
}

std::string ZEMRecordProblem(const int dims[6])
{
    if (std::none_of(dims, dims + 6, [](int v) { return v < 0; }))
        return "brick 0 has a size of zero zones (" + ZEMRecordText(dims) + ")";
    return "brick 0 has a negative size or origin (" + ZEMRecordText(dims) + ")";
}

void *plain_alloc(void *, uint32_t size)
{
    // The size rounded up to whole 32-bit words must still fit in 32 bits; a larger
    // request stands for 4294967295 bytes, which is refused.
    if (size > 4294967292u)
        throw std::bad_alloc();
    return new uint32_t[(static_cast<size_t>(size) + 3u) / 4u];
}

void plain_free(void *, void *block)
{
    if (block != nullptr)
        delete[] static_cast<uint32_t *>(block);
}

void avtZEMFileFormat::GetFilenameForDomain(char *path, int pathSize, int domain, int cycle)
{
    if (path == nullptr || pathSize <= 0)
        return;
    path[0] = '\0';
    const char *const kPrefix = ZEM_PREFIX("GetFilenameForDomain");

    if (header.filenamepat == nullptr) {
        ZEM_LOG(debug1_real,
                kPrefix << "no file name pattern; no path for dom=" << domain << ", ts=" << cycle);
        return;
    }
    if (header.topdirmod == 0) {
        ZEM_LOG(debug1_real,
                kPrefix << "topdirmod is 0; no path for dom=" << domain << ", ts=" << cycle);
        return;
    }

    // x % -1 is 0, and computing it directly would overflow for INT_MIN.
    int topdir = header.topdirmod == -1 ? 0 : domain % header.topdirmod;
    int values[5] = {topdir, domain, (cycle / kCycleGroup) * kCycleGroup, cycle, domain};
    int capacity = pathSize < kPathBuffer ? pathSize : kPathBuffer;
    if (!ZEMFormatFilename(header.filenamepat, values, path, capacity)) {
        path[0] = '\0';
        std::string why = ZEMCheckFilenamePattern(header.filenamepat);
        if (why.empty())
            ZEM_LOG(debug1_real, kPrefix << "the path for dom=" << domain << ", ts=" << cycle
                                         << " is longer than " << (capacity - 1)
                                         << " characters; no file is opened");
        else
            ZEM_LOG(debug1_real,
                    kPrefix << "no path for dom=" << domain << ", ts=" << cycle << ": " << why);
        return;
    }
    ZEM_LOG(debug4_real,
            kPrefix << "filename for dom=" << domain << ", ts=" << cycle << " is: " << path);
}

bool avtZEMFileFormat::LoadBlockFile(int domain, int cycle, ZEMLoad how, zem_context *ctx,
                                     ZEMBlockFile &file)
{
    const char *const kPrefix = ZEM_PREFIX("GetZEMBytesForDomainAtTime");
    file.domain = domain;
    file.cycle = cycle;
    file.ctx = ctx;

    char path[kPathBuffer];
    GetFilenameForDomain(path, kPathBuffer, domain, cycle);
    file.path = path;
    if (path[0] == '\0') {
        file.stage = ZEMBlockFile::NoPath;
        file.error = ENOENT;
        file.reason = "no path can be formed";
        return false;
    }

    file.stage = ZEMBlockFile::NotOpened;
    struct stat st = {};
    FILE *fp = ZEMOpenForReading(path, "rb", true, &st);
    if (fp == nullptr) {
        file.error = errno;
        file.reason = std::string("the file cannot be opened (") + std::strerror(file.error) + ")";
        // Something that is not a regular file: say what it is.
        struct stat what = {};
        if ((file.error == EINVAL || file.error == EISDIR) && stat(path, &what) == 0) {
            const char *kind = S_ISDIR(what.st_mode)    ? "a directory"
                               : S_ISFIFO(what.st_mode) ? "a FIFO"
                               : S_ISSOCK(what.st_mode) ? "a socket"
                               : S_ISCHR(what.st_mode)  ? "a character device"
                               : S_ISBLK(what.st_mode)  ? "a block device"
                                                        : "not a regular file";
            file.reason = std::string("the file cannot be opened: it is ") + kind +
                          (std::strcmp(kind, "not a regular file") == 0 ? ""
                                                                       : ", not a regular file");
        }
        return false;
    }
    file.fileLength = static_cast<long long>(st.st_size);
    file.mtimeNs = ZEMModifiedNs(st);
    const size_t onDisk = static_cast<size_t>(st.st_size);

    // What to read. The header's bytes first in every mode but WholeFile; Records and
    // Needed then extend the read by what those bytes say.
    size_t want = kHeaderBytes;
    if (how == ZEMLoad::WholeFile) {
        want = onDisk;
        ZEM_LOG(debug4_real, kPrefix << "Determined the file is " << want << " bytes long");
    }
    const size_t buffer = how == ZEMLoad::HeaderBytes ? kHeaderBytes : std::min(want, onDisk);
    if (how == ZEMLoad::HeaderBytes || how == ZEMLoad::WholeFile)
        ZEM_LOG(debug4_real, kPrefix << "Allocating " << buffer << " bytes.");

    try {
        if (how == ZEMLoad::WholeFile) {
            file.bytes = new unsigned char[buffer > 0 ? buffer : 1];
            file.ownsBytes = true;
        } else {
            file.bytes = kept->image.Reserve(buffer, 0);
        }
        size_t got = ReadRange(fp, file.bytes, 0, std::min(buffer, onDisk));
        file.length = got;
        file.recordsEnd = RecordsEnd(file.bytes, got);

        // All the records, when the first bytes say they run further.
        if ((how == ZEMLoad::Records || how == ZEMLoad::Needed) && got == buffer &&
            file.recordsEnd > static_cast<long long>(got) && file.recordsEnd <= file.fileLength) {
            const size_t end = static_cast<size_t>(file.recordsEnd);
            file.bytes = kept->image.Reserve(end, got);
            got += ReadRange(fp, file.bytes, got, end);
            file.length = got;
        }
        if (ctx != nullptr)
            file.info = zem_getzeminfo(ctx, file.bytes, file.length);

        // What the container needs, and no more: a file far longer than that is not read
        // whole. A level of detail reads the head of brick 0's stream only.
        // With an exact length (the integrity index's), that many bytes are read also when
        // the container header cannot be parsed: the check against the index says why.
        if ((how == ZEMLoad::Needed || how == ZEMLoad::Prefix) &&
            (file.info != nullptr || file.exactLength >= 0)) {
            long long needed = file.info != nullptr
                                   ? std::min(NeededLength(file.info), file.fileLength)
                                   : file.fileLength;
            file.neededLength = needed;
            if (how == ZEMLoad::Prefix && file.info != nullptr && file.info->numzem > 0) {
                const long long tables =
                    ZEM_REGION_HEAD + 1 + 8LL * ZEM_MAX_OUTLIERS + 4LL * ZEM_MAX_BANDS;
                const long long size = file.info->size[0];
                const long long head =
                    tables + static_cast<long long>(file.prefixFraction * 2.0 * size) + 4096;
                needed = std::min(needed, file.info->offset[0] + std::min(size, head));
            }
            if (file.exactLength >= 0)
                needed = std::min(file.exactLength, file.fileLength);
            if (needed > static_cast<long long>(got)) {
                const size_t end = static_cast<size_t>(needed);
                ZEM_LOG(debug4_real,
                        kPrefix << "Determined the file is " << file.fileLength << " bytes long");
                ZEM_LOG(debug4_real, kPrefix << "Allocating " << end << " bytes.");
                file.bytes = kept->image.Reserve(end, got);
                got += ReadRange(fp, file.bytes, got, end);
                file.length = got;
            }
        }
        if (std::ferror(fp)) {
            file.error = errno != 0 ? errno : EIO;
            std::fclose(fp);
            file.reason =
                std::string("the file cannot be read (") + std::strerror(file.error) + ")";
            return false;
        }
        // A file shorter than the header's 500 bytes leaves nothing unset for the parse to
        // see.
        if (how == ZEMLoad::HeaderBytes && got < kHeaderBytes)
            std::memset(file.bytes + got, 0, kHeaderBytes - got);
    } catch (const std::bad_alloc &) {
        std::fclose(fp);
        file.error = ENOMEM;
        file.reason = "out of memory loading " + std::to_string(file.fileLength) + " bytes";
        return false;
    }
    std::fclose(fp);
    if (ctx == nullptr) {
        file.stage = ZEMBlockFile::NotParsed;
        return false;
    }

    // The verdict on brick 0. The block table reads the first 500 bytes only; a longer
    // container header is refused for that reason (when the file does hold it, or once it
    // was parsed).
    const bool headerTooLong = file.recordsEnd > static_cast<long long>(kHeaderBytes);
    const std::string tooLong = "its container header needs " + std::to_string(file.recordsEnd) +
                                " bytes, more than the " + std::to_string(kHeaderBytes) +
                                " read for the block table";
    file.reason = ZEMBrickZeroProblem(ctx, file.info);
    if (!file.reason.empty()) {
        file.stage = ZEMBlockFile::NotParsed;
        if (file.info == nullptr)
            file.code = zem_last_result(ctx);
        if (headerTooLong && file.recordsEnd <= file.fileLength) {
            file.reason = tooLong;
            file.code = 0;
        }
        return false;
    }
    int dims[6];
    CopyBrickZeroDims(file.info, dims);
    file.stage = ZEMBlockFile::Unusable;
    if (headerTooLong)
        file.reason = tooLong;
    else if (!ZEMRecordIsUsable(dims))
        file.reason = ZEMRecordProblem(dims);
    else
        file.stage = ZEMBlockFile::Usable;
    return file.stage == ZEMBlockFile::Usable;
}

bool avtZEMFileFormat::ExtendBlockFile(ZEMBlockFile &file)
{
    if (file.ownsBytes || file.neededLength <= static_cast<long long>(file.length))
        return false;
    struct stat st = {};
    FILE *fp = ZEMOpenForReading(file.path.c_str(), "rb", true, &st);
    if (fp == nullptr)
        return false;
    const size_t from = file.length, to = static_cast<size_t>(file.neededLength);
    bool ok = false;
    try {
        file.bytes = kept->image.Reserve(to, from);
        file.length = from + ReadRange(fp, file.bytes, from, to);
        ok = !std::ferror(fp) && file.length > from;
    } catch (const std::bad_alloc &) {
    }
    std::fclose(fp);
    return ok;
}

unsigned char *avtZEMFileFormat::GetZEMBytesForDomainAtTime(int domain, int cycle, bool headerOnly,
                                                            size_t *length)
{
    if (length != nullptr)
        *length = 0;
    ZEMBlockFile file;
    LoadBlockFile(domain, cycle, headerOnly ? ZEMLoad::HeaderBytes : ZEMLoad::WholeFile, nullptr,
                  file);
    if (file.stage < ZEMBlockFile::NotParsed) {
        errno = file.error;
        return nullptr;
    }
    if (headerOnly) {
        // The reader's buffer: the caller gets a copy of its own.
        unsigned char *bytes = new unsigned char[kHeaderBytes];
        std::memcpy(bytes, file.bytes, kHeaderBytes);
        if (length != nullptr)
            *length = file.length;
        return bytes;
    }
    if (length != nullptr)
        *length = file.length;
    return file.TakeBytes();
}

bool avtZEMFileFormat::ReadSingleBOFDimensions(int domain, int cycle, int dims[6])
{
    const char *const kPrefix = ZEM_PREFIX("ReadSingleBOFDimensions");

    std::unique_ptr<zem_context, ZEMContextDeleter> ctx(
        zem_create_context(plain_alloc, plain_free, nullptr));
    bool parsed = false;
    {
        ZEMBlockFile file;
        LoadBlockFile(domain, cycle, ZEMLoad::HeaderBytes, ctx.get(), file);
        if (file.stage < ZEMBlockFile::NotParsed)
            ZEM_LOG(debug4_real, kPrefix << "Failed to get zem bytes!");
        else if (file.info == nullptr)
            ZEM_LOG(debug4_real, kPrefix << "zem_getzeminfo returned 0!");
        // Dimensions are handed out whenever brick 0 was parsed; whether the block table
        // can use them is the caller's rule (ZEMRecordIsUsable).
        parsed = file.HasBrickZero();
        if (parsed) {
            CopyBrickZeroDims(file.info, dims);
            ZEM_LOG(debug4_real, kPrefix << GetFilename() << "ZEM info = \n" << *file.info);
        } else {
            ZEM_LOG(debug1_real, kPrefix << file.CannotRead("", file.reason));
        }
    }
    return parsed;
}

void avtZEMFileFormat::ComputeStridedSize(const int size[3], int strided[3]) const
{
    for (int a = 0; a < 3; ++a) {
        // In 64 bits: no overflow for INT_MIN / -1; a stride of 0 keeps one sample.
        long long s =
            header.stride[a] != 0 ? static_cast<long long>(size[a]) / header.stride[a] : 1;
        if (s < 1)
            s = 1;
        if (s > INT_MAX)
            s = INT_MAX;
        strided[a] = static_cast<int>(s);
    }
}

bool avtZEMFileFormat::GetDomainFileStatus(int ts, int domain, avtDomainFileStatus &status)
{
    return FileStatusAt(ts, domain, status, false);
}

bool avtZEMFileFormat::FileStatusAt(int ts, int domain, avtDomainFileStatus &status, bool verify)
{
    status = avtDomainFileStatus();
    DetermineCyclesAndTimes();
    if (ts < 0 || static_cast<size_t>(ts) >= CycleList().size()) {
        status.reason = "time state " + std::to_string(ts) + " is outside 0 to " +
                        std::to_string(static_cast<long long>(CycleList().size()) - 1);
        return true;
    }
    const int cycle = CycleList()[static_cast<size_t>(ts)];
    zemindex::Entry entry;
    const bool indexed = IndexEntry(ts, domain, cycle, entry);
    if (indexed) {
        status.indexed = true;
        status.errorKnown = entry.errorKnown;
        status.maxError = entry.maxError;
    }
    // To be checked against the index, the file is read whole (once, for both).
    verify = verify && indexed;

    std::unique_ptr<zem_context, ZEMContextDeleter> ctx(
        zem_create_context(plain_alloc, plain_free, nullptr));
    {
        ZEMBlockFile file;
        if (verify)
            file.exactLength = static_cast<long long>(entry.size);
        LoadBlockFile(domain, cycle, verify ? ZEMLoad::Needed : ZEMLoad::Records, ctx.get(), file);
        if (verify && file.stage >= ZEMBlockFile::NotParsed) {
            status.verified = true;
            status.integrityProblem = IndexDisagreement(file, entry, 0);
        }
        status.path = file.path;
        status.fileLength = file.fileLength;
        status.readable = file.stage >= ZEMBlockFile::NotParsed;
        status.parsed = file.HasBrickZero();
        status.usable = file.stage == ZEMBlockFile::Usable;
        status.reason = file.reason;
        status.code = file.code;
        status.error = file.error;
        if (file.stage == ZEMBlockFile::NoPath)
            status.reason = "no path can be formed for block " + std::to_string(domain) +
                            " at cycle " + std::to_string(cycle);
        if (status.parsed) {
            const zeminfo *info = file.info;
            CopyBrickZeroDims(info, status.dims);
            status.version = info->version;
            status.brickCount = info->numzem;
            status.neededLength = NeededLength(info);
            status.bricksInside = true;
            for (int i = 0; i < info->numzem; ++i) {
                const long long end = static_cast<long long>(info->offset[i]) + info->size[i];
                if (info->offset[i] < 0 || info->size[i] < 0 || end > status.fileLength)
                    status.bricksInside = false;
            }
            status.valueMin = info->v0[0];
            status.valueMax = info->v1[0];
            status.blockNumber = info->bi[0];
            status.timeIndex = info->ti[0];
        }
    }
    return true;
}

int avtZEMFileFormat::ReadRecordFromAnotherTimeState(int domain, int dims[6])
{
    const std::vector<int> &cycles = CycleList();
    const size_t end = std::min(cycles.size(), static_cast<size_t>(kFallbackStates) + 1);
    for (size_t ts = 1; ts < end; ++ts) {
        std::unique_ptr<zem_context, ZEMContextDeleter> ctx(
            zem_create_context(plain_alloc, plain_free, nullptr));
        ZEMBlockFile file;
        if (LoadBlockFile(domain, cycles[ts], ZEMLoad::HeaderBytes, ctx.get(), file)) {
            CopyBrickZeroDims(file.info, dims);
            return static_cast<int>(ts);
        }
    }
    return -1;
}

void avtZEMFileFormat::PrepareBlockTableRow(int domain)
{
    if (bofDimensions != nullptr || blockRows.count(domain) != 0)
        return;
    const std::vector<int> &cycles = CycleList();
    if (cycles.empty())
        return;
    int rec[6] = {0, 0, 0, 0, 0, 0};
    bool found = false;
    {
        std::unique_ptr<zem_context, ZEMContextDeleter> ctx(
            zem_create_context(plain_alloc, plain_free, nullptr));
        ZEMBlockFile first;
        if (LoadBlockFile(domain, cycles[0], ZEMLoad::HeaderBytes, ctx.get(), first)) {
            CopyBrickZeroDims(first.info, rec);
            found = ZEMRecordIsUsable(rec);
        }
    }
    if (!found)
        found = ReadRecordFromAnotherTimeState(domain, rec) > 0;
    if (!found)
        return;
    // At the level served, as the table holds it.
    int X, Y, Z;
    if (level > 0 && zem_level_box(rec[0], rec[1], rec[2], level, &X, &Y, &Z) == 0) {
        rec[0] = X;
        rec[1] = Y;
        rec[2] = Z;
    }
    for (int a = 0; a < 3; ++a)
        rec[3 + a] >>= level;
    std::array<int, 6> r;
    std::copy(rec, rec + 6, r.begin());
    blockRows.emplace(domain, r);
}

std::string avtZEMFileFormat::WhyUnusable(int domain, int cycle, std::string &path)
{
    std::unique_ptr<zem_context, ZEMContextDeleter> ctx(
        zem_create_context(plain_alloc, plain_free, nullptr));
    ZEMBlockFile file;
    LoadBlockFile(domain, cycle, ZEMLoad::HeaderBytes, ctx.get(), file);
    path = file.path;
    if (!file.reason.empty())
        return file.reason;
    if (file.HasBrickZero()) {
        int dims[6];
        CopyBrickZeroDims(file.info, dims);
        if (!ZEMRecordIsUsable(dims))
            return ZEMRecordProblem(dims);
    }
    return "it cannot be read";
}
