// Block files of a ZEM dataset: their paths, loading them (whole or the first 500
// bytes), the size and origin of their first brick, strided sizes, and the reader's
// plain allocator pair for the codec.
#include "avtZEMFileFormat.h"
#include "avtZEMFilenamePattern.h"
#include "avtZEMReaderInternal.h"
#include "zem_codec.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace
{

// Capacity of a block file path, terminating zero included.
const int kPathBuffer = 2000;
// Bytes loaded when only the container header is wanted.
const size_t kHeaderBytes = 500;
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

}  // namespace

std::string ZEMBrickZeroProblem(const zem_context *ctx, const zeminfo *info)
{
    if (info == nullptr)
    {
        std::string reason = "the container header cannot be parsed";
        if (ctx->errmsg != nullptr && ctx->errmsg[0] != '\0')
            reason += std::string(" (") + ctx->errmsg + ")";
        return reason;
    }
    if (info->numzem < 1)
        return "the container holds no brick";
    return std::string();
}

void *
plain_alloc(void *, uint32_t size)
{
    // The size rounded up to whole 32-bit words must still fit in 32 bits; a larger
    // request stands for 4294967295 bytes, which is refused.
    if (size > 4294967292u)
        throw std::bad_alloc();
    return new uint32_t[(static_cast<size_t>(size) + 3u) / 4u];
}

void
plain_free(void *, void *block)
{
    if (block != nullptr)
        delete[] static_cast<uint32_t *>(block);
}

void
avtZEMFileFormat::GetFilenameForDomain(char *path, int pathSize, int domain, int cycle)
{
    if (path == nullptr || pathSize <= 0)
        return;
    path[0] = '\0';
    const char *P = "avtZEMFileFormat::GetFilenameForDomain: ";

    if (header.filenamepat == nullptr)
    {
        ZEM_LOG(debug1_real, P << "no file name pattern; no path for dom=" << domain
                               << ", ts=" << cycle);
        return;
    }
    if (header.topdirmod == 0)
    {
        ZEM_LOG(debug1_real, P << "topdirmod is 0; no path for dom=" << domain
                               << ", ts=" << cycle);
        return;
    }

    // x % -1 is 0, and computing it directly would overflow for INT_MIN.
    int topdir = header.topdirmod == -1 ? 0 : domain % header.topdirmod;
    int values[5] = {topdir, domain, (cycle / kCycleGroup) * kCycleGroup, cycle, domain};
    int capacity = pathSize < kPathBuffer ? pathSize : kPathBuffer;
    if (!ZEMFormatFilename(header.filenamepat, values, path, capacity))
    {
        path[0] = '\0';
        std::string why = ZEMCheckFilenamePattern(header.filenamepat);
        if (why.empty())
            ZEM_LOG(debug1_real, P << "the path for dom=" << domain << ", ts=" << cycle
                                   << " is longer than " << (capacity - 1)
                                   << " characters; no file is opened");
        else
            ZEM_LOG(debug1_real, P << "no path for dom=" << domain << ", ts=" << cycle
                                   << ": " << why);
        return;
    }
    ZEM_LOG(debug4_real, P << "filename for dom=" << domain << ", ts=" << cycle
                           << " is: " << path);
}

unsigned char *
avtZEMFileFormat::GetZEMBytesForDomainAtTime(int domain, int cycle, bool headerOnly,
                                             size_t *length)
{
    const char *P = "avtZEMFileFormat::GetZEMBytesForDomainAtTime: ";
    if (length != nullptr)
        *length = 0;

    char path[kPathBuffer];
    GetFilenameForDomain(path, kPathBuffer, domain, cycle);
    if (path[0] == '\0')
    {
        errno = ENOENT;
        return nullptr;
    }

    FILE *fp = ZEMOpenForReading(path, "rb", true);
    if (fp == nullptr)
        return nullptr;

    // Only a regular file has a length to read (a directory opens, but reads nothing).
    struct stat st = {};
    if (fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode))
    {
        int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        std::fclose(fp);
        errno = err;
        return nullptr;
    }

    size_t size = kHeaderBytes;
    if (!headerOnly)
    {
        long end = -1;
        if (std::fseek(fp, 0, SEEK_END) != 0 || (end = std::ftell(fp)) < 0 ||
            std::fseek(fp, 0, SEEK_SET) != 0)
        {
            int err = errno;
            std::fclose(fp);
            errno = err;
            return nullptr;
        }
        size = static_cast<size_t>(end);
        ZEM_LOG(debug4_real, P << "Determined the file is " << size << " bytes long");
    }
    ZEM_LOG(debug4_real, P << "Allocating " << size << " bytes.");

    unsigned char *bytes = new unsigned char[size];
    size_t got = size > 0 ? std::fread(bytes, 1, size, fp) : 0;
    std::fclose(fp);
    // A file shorter than the request leaves nothing unset for the parse to see.
    if (got < size)
        std::memset(bytes + got, 0, size - got);
    if (length != nullptr)
        *length = got;
    return bytes;
}

bool
avtZEMFileFormat::ReadSingleBOFDimensions(int domain, int cycle, int dims[6])
{
    const char *P = "avtZEMFileFormat::ReadSingleBOFDimensions: ";

    size_t length = 0;
    unsigned char *bytes = GetZEMBytesForDomainAtTime(domain, cycle, true, &length);
    if (bytes == nullptr)
    {
        int err = errno;
        ZEM_LOG(debug4_real, P << "Failed to get zem bytes!");
        char path[kPathBuffer];
        GetFilenameForDomain(path, kPathBuffer, domain, cycle);
        if (path[0] == '\0')
            ZEM_LOG(debug1_real, P << "cannot read the file of block " << domain
                                   << " at cycle " << cycle << ": no path can be formed");
        else
            ZEM_LOG(debug1_real, P << "cannot read " << path << ": the file cannot be opened ("
                                   << std::strerror(err) << ")");
        return false;
    }

    zem_context *ctx = zem_create_context(plain_alloc, plain_free, nullptr);
    zeminfo *info = zem_getzeminfo(ctx, bytes, length);
    if (info == nullptr)
        ZEM_LOG(debug4_real, P << "zem_getzeminfo returned 0!");
    const std::string reason = ZEMBrickZeroProblem(ctx, info);
    const bool ok = reason.empty();
    if (ok)
    {
        CopyBrickZeroDims(info, dims);
        ZEM_LOG(debug4_real, P << GetFilename() << "ZEM info = \n" << *info);
    }

    if (!ok)
    {
        char path[kPathBuffer];
        GetFilenameForDomain(path, kPathBuffer, domain, cycle);
        ZEM_LOG(debug1_real, P << "cannot read " << path << ": " << reason);
    }

    zem_freezeminfo(ctx, info);
    delete[] bytes;
    zem_destroy_context(ctx);
    return ok;
}

void
avtZEMFileFormat::ComputeStridedSize(const int size[3], int strided[3]) const
{
    for (int a = 0; a < 3; ++a)
    {
        // In 64 bits: no overflow for INT_MIN / -1; a stride of 0 keeps one sample.
        long long s = header.stride[a] != 0
                          ? static_cast<long long>(size[a]) / header.stride[a]
                          : 1;
        if (s < 1)
            s = 1;
        if (s > INT_MAX)
            s = INT_MAX;
        strided[a] = static_cast<int>(s);
    }
}

bool
avtZEMFileFormat::GetDomainFileStatus(int ts, int domain, avtDomainFileStatus &status)
{
    status = avtDomainFileStatus();
    DetermineCyclesAndTimes();
    if (ts < 0 || static_cast<size_t>(ts) >= cycles.size())
    {
        status.reason = "time state " + std::to_string(ts) + " is outside 0 to " +
                        std::to_string(static_cast<long long>(cycles.size()) - 1);
        return true;
    }
    int cycle = cycles[static_cast<size_t>(ts)];

    char path[kPathBuffer];
    GetFilenameForDomain(path, kPathBuffer, domain, cycle);
    status.path = path;
    if (path[0] == '\0')
    {
        status.reason = "no path can be formed for block " + std::to_string(domain) +
                        " at cycle " + std::to_string(cycle);
        return true;
    }

    size_t length = 0;
    unsigned char *bytes = GetZEMBytesForDomainAtTime(domain, cycle, true, &length);
    if (bytes == nullptr)
    {
        status.reason = std::string("the file cannot be opened (") + std::strerror(errno) + ")";
        return true;
    }
    status.readable = true;

    zem_context *ctx = zem_create_context(plain_alloc, plain_free, nullptr);
    zeminfo *info = zem_getzeminfo(ctx, bytes, length);
    status.reason = ZEMBrickZeroProblem(ctx, info);
    status.parsed = status.reason.empty();
    struct stat st = {};
    if (stat(path, &st) == 0)
        status.fileLength = static_cast<long long>(st.st_size);
    if (status.parsed)
    {
        CopyBrickZeroDims(info, status.dims);
        status.version = info->version;
        status.brickCount = info->numzem;
        status.bricksInside = true;
        for (int i = 0; i < info->numzem; ++i)
        {
            const long long end = static_cast<long long>(info->offset[i]) + info->size[i];
            if (end > status.neededLength)
                status.neededLength = end;
            if (info->offset[i] < 0 || info->size[i] < 0 || end > status.fileLength)
                status.bricksInside = false;
        }
        status.valueMin = info->v0[0];
        status.valueMax = info->v1[0];
        status.blockNumber = info->bi[0];
        status.timeIndex = info->ti[0];
        status.usable = std::none_of(status.dims, status.dims + 6, [](int v) { return v < 0; });
        if (!status.usable)
            status.reason = "brick 0 has a negative size or origin";
    }
    zem_freezeminfo(ctx, info);
    delete[] bytes;
    zem_destroy_context(ctx);
    return true;
}
