// The scalar variable of one block at one time state: the block file is loaded whole,
// brick 0 decoded (straight into the result array's storage when there is no stride),
// thinned by the stride, and converted back from its log encoding for "delogify".
#include "avtZEMFileFormat.h"
#include "avtZEMReaderInternal.h"
#include "zem_codec.h"

#include <vtkFloatArray.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

namespace
{

const char *const P = "avtZEMFileFormat::GetVar: ";
const int kPathBuffer = 2000;

// User data of the direct-decompression allocator: the one request of exactly size
// bytes (0: none expected) receives buffer, the result array's storage.
struct DirectBuffer
{
    int   size;
    void *buffer;
    int   count;
};

void *direct_alloc(void *user, uint32_t size)
{
    DirectBuffer *db = static_cast<DirectBuffer *>(user);
    if (db != nullptr && db->size != 0 && size == static_cast<uint32_t>(db->size))
    {
        ++db->count;
        if (db->count == 1)
            return db->buffer;
    }
    return plain_alloc(nullptr, size);
}

void direct_free(void *user, void *block)
{
    DirectBuffer *db = static_cast<DirectBuffer *>(user);
    if (block != nullptr && db != nullptr && block == db->buffer)
        return;  // the result array's storage: it stays with the array
    plain_free(nullptr, block);
}

// Undoes the signed log encoding: sign(v) * 10^(16|v| - 8), in place.
void Delogify(float *v, long long n)
{
    const double base = 10.0, factor = 16.0, offset = 8.0, threshold = 0.0;
    for (long long i = 0; i < n; ++i)
    {
        double x = v[i];
        double s = x >= threshold ? 1.0 : -1.0;
        v[i] = static_cast<float>(s * std::pow(base, factor * std::fabs(x) - offset));
    }
}

}  // namespace

vtkDataArray *
avtZEMFileFormat::GetVar(int ts, int domain, const char *varname)
{
    ZEM_LOG(debug4_real, P << "start");

    const bool delogify = varname != nullptr && std::strcmp(varname, "delogify") == 0;

    DetermineCyclesAndTimes();
    if (ts < 0 || static_cast<size_t>(ts) >= cycles.size())
    {
        ZEM_LOG(debug1_real, P << "time state " << ts << " of block " << domain
                               << " is outside 0 to "
                               << static_cast<long long>(cycles.size()) - 1
                               << "; no variable");
        ZEM_LOG(debug4_real, P << "end");
        return nullptr;
    }
    const int cycle = cycles[static_cast<size_t>(ts)];
    ZEM_LOG(debug4_real, P << "Time state[" << ts << "] is really " << cycle);

    size_t length = 0;
    unsigned char *bytes = GetZEMBytesForDomainAtTime(domain, cycle, false, &length);
    char path[kPathBuffer];
    if (bytes == nullptr)
    {
        int err = errno;
        ZEM_LOG(debug4_real, P << "Could not get ZEM bytes for var at domain=" << domain
                               << " timestate=" << ts);
        GetFilenameForDomain(path, kPathBuffer, domain, cycle);
        if (path[0] == '\0')
            ZEM_LOG(debug1_real, P << "cannot read the file of block " << domain
                                   << " at time state " << ts << " (cycle " << cycle
                                   << "): no path can be formed");
        else
            ZEM_LOG(debug1_real, P << "cannot read " << path << " (block " << domain
                                   << ", time state " << ts << "): the file cannot be opened ("
                                   << std::strerror(err) << ")");
        ZEM_LOG(debug4_real, P << "end");
        return nullptr;
    }

    DirectBuffer db = {0, nullptr, 0};
    const bool direct = header.stride[0] == 1 && header.stride[1] == 1 && header.stride[2] == 1;
    zem_context *ctx = direct ? zem_create_context(direct_alloc, direct_free, &db)
                              : zem_create_context(plain_alloc, plain_free, nullptr);

    zeminfo *info = zem_getzeminfo(ctx, bytes, length);
    vtkFloatArray *arr = nullptr;
    if (info == nullptr)
        ZEM_LOG(debug4_real, P << "zem_getzeminfo returned 0!");
    // The reason of a level-1 refusal; empty while all is well.
    std::string failure = ZEMBrickZeroProblem(ctx, info);

    long long n = 0;
    int xs = 0, ys = 0, zs = 0;
    if (failure.empty())
    {
        xs = info->xs[0];
        ys = info->ys[0];
        zs = info->zs[0];
        n = static_cast<long long>(xs) * ys * zs;
        if (xs < 1 || ys < 1 || zs < 1 || 4 * n > INT_MAX)
            failure = "brick 0 has an unusable size " + std::to_string(xs) + "x" +
                      std::to_string(ys) + "x" + std::to_string(zs);
        // Its compressed samples (deflate: at most 1032 to 1) must fit in the file; a
        // short file must not make the result array (up to 2 GiB) be allocated.
        else if (2 * n > 1032LL * static_cast<long long>(length) + 1032)
            failure = "brick 0 states " + std::to_string(xs) + "x" + std::to_string(ys) +
                      "x" + std::to_string(zs) + " samples, more than the file's " +
                      std::to_string(length) + " bytes can hold";
    }

    // The variable must fit the mesh that is built from the block table.
    if (failure.empty() && bofDimensions != nullptr && domain >= 0 &&
        domain < header.numblocks)
    {
        const int *row = bofDimensions + 6 * static_cast<long long>(domain);
        if (row[0] != xs || row[1] != ys || row[2] != zs)
            failure = "its brick is " + std::to_string(xs) + "x" + std::to_string(ys) + "x" +
                      std::to_string(zs) + " zones but the mesh of block " +
                      std::to_string(domain) + " is " + std::to_string(row[0]) + "x" +
                      std::to_string(row[1]) + "x" + std::to_string(row[2]) + " zones";
    }

    if (failure.empty())
    {
        ZEM_LOG(debug4_real, P << "Allocated " << static_cast<unsigned>(n)
                               << " floats in which to decompress zem data");
        arr = vtkFloatArray::New();

        if (direct)
        {
            ZEM_LOG(debug4_real, P << "Setting up buffer for direct decompression");
            arr->SetNumberOfTuples(n);
            db.size = static_cast<int>(4 * n);
            db.buffer = arr->GetPointer(0);
        }

        ZEM_LOG(debug4_real, P << "Calling zem2bof");
        float *values = zem2bof(ctx, bytes, length, 0);

        if (values == nullptr)
        {
            failure = "brick 0 cannot be decoded";
            if (ctx->errmsg != nullptr && ctx->errmsg[0] != '\0')
                failure += std::string(" (") + ctx->errmsg + ")";
            arr->Delete();
            arr = nullptr;
            db.size = 0;
            db.buffer = nullptr;
        }
        else if (direct)
        {
            float *out = arr->GetPointer(0);
            // From here on direct_free releases every block it is given.
            db.size = 0;
            db.buffer = nullptr;
            if (values != out)
            {
                // The handed-out buffer went to an earlier request of the same size:
                // the decoded values came back in a block of their own.
                std::memcpy(out, values, static_cast<size_t>(n) * sizeof(float));
                ctx->free_fn(ctx->user_data, values);
            }
            if (delogify)
            {
                ZEM_LOG(debug4_real, P << "Delogifying data");
                Delogify(out, n);
            }
        }
        else
        {
            int size[3] = {xs, ys, zs};
            int s[3];
            ComputeStridedSize(size, s);
            long long total = static_cast<long long>(s[0]) * s[1] * s[2];
            arr->SetNumberOfTuples(total);
            ZEM_LOG(debug4_real, P << "Strided data size: " << s[0] << ", " << s[1] << ", "
                                   << s[2]);
            ZEM_LOG(debug4_real, P << "Copying strided data into smaller brick.");
            const long long tx = header.stride[0], ty = header.stride[1],
                            tz = header.stride[2];
            const long long plane = static_cast<long long>(xs) * ys;
            float *out = arr->GetPointer(0);
            long long o = 0;
            for (long long k = 0; k < s[2]; ++k)
                for (long long j = 0; j < s[1]; ++j)
                    for (long long i = 0; i < s[0]; ++i)
                        out[o++] = values[(k * tz) * plane + (j * ty) * xs + i * tx];
            ctx->free_fn(ctx->user_data, values);
            if (delogify)
            {
                ZEM_LOG(debug4_real, P << "Delogifying data");
                Delogify(out, total);
            }
        }
    }

    if (!failure.empty())
    {
        GetFilenameForDomain(path, kPathBuffer, domain, cycle);
        ZEM_LOG(debug1_real, P << "cannot read " << path << " (block " << domain
                               << ", time state " << ts << "): " << failure);
    }

    zem_freezeminfo(ctx, info);
    delete[] bytes;
    zem_destroy_context(ctx);
    ZEM_LOG(debug4_real, P << "end");
    return arr;
}
