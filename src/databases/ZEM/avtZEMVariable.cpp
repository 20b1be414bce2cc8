// The scalar variable of one block at one time state: the block file is loaded whole,
// brick 0 decoded (straight into the result array's storage when there is no stride),
// thinned by the stride, and converted back from its log encoding for "delogify".
#include "avtZEMFileFormat.h"
#include "avtZEMReaderInternal.h"
#include "zem_codec.h"
#include "zem_index.h"

#include <vtkAbstractArray.h>
#include <vtkFloatArray.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace
{

const char *const kPrefix = ZEM_PREFIX("GetVar");

// User data of the direct-decompression allocator: the one request of exactly size
// bytes (0: none expected) receives buffer, the result array's storage. Every other
// request is served from the reader's recycled scratch blocks.
struct DirectBuffer {
    int size;
    void *buffer;
    int count;
    ZEMBlockPool *scratch;
};

void *direct_alloc(void *user, uint32_t size)
{
    DirectBuffer *db = static_cast<DirectBuffer *>(user);
    if (db->size != 0 && size == static_cast<uint32_t>(db->size)) {
        ++db->count;
        if (db->count == 1)
            return db->buffer;
    }
    return pooled_alloc(db->scratch, size);
}

void direct_free(void *user, void *block)
{
    DirectBuffer *db = static_cast<DirectBuffer *>(user);
    if (block != nullptr && block == db->buffer)
        return;  // the result array's storage: it stays with the array
    pooled_free(db->scratch, block);
}

// Undoes the signed log encoding: sign(v) * 10^(16|v| - 8), in place.
void Delogify(float *v, long long n)
{
    const double base = 10.0, factor = 16.0, offset = 8.0, threshold = 0.0;
    for (long long i = 0; i < n; ++i) {
        double x = v[i];
        double s = x >= threshold ? 1.0 : -1.0;
        v[i] = static_cast<float>(s * std::pow(base, factor * std::fabs(x) - offset));
    }
}

// A result array of n floats whose storage comes from pool and goes back to it when the
// array's owner frees the array.
vtkFloatArray *PooledArray(ZEMBlockPool *pool, long long n)
{
    float *storage = static_cast<float *>(pool->Take(static_cast<size_t>(n) * sizeof(float)));
    vtkFloatArray *arr = vtkFloatArray::New();
    arr->SetArray(storage, n, 0, vtkAbstractArray::VTK_DATA_ARRAY_USER_DEFINED);
    arr->SetArrayFreeFunction(ZEMBlockPool::Give);
    return arr;
}

struct ArrayDeleter {
    void operator()(vtkFloatArray *a) const { a->Delete(); }
};

// The codec's message after a failure, as " (message)"; empty when it recorded none.

// Brick 0's sample counts as "XxYxZ".
std::string BrickZeroSize(const zeminfo *info)
{
    return std::to_string(info->xs[0]) + "x" + std::to_string(info->ys[0]) + "x" +
           std::to_string(info->zs[0]);
}

}  // namespace

vtkDataArray *avtZEMFileFormat::GetVar(int ts, int domain, const char *varname)
{
    ZEM_LOG(debug4_real, kPrefix << "start");

    const bool delogify = varname != nullptr && std::strcmp(varname, "delogify") == 0;

    DetermineCyclesAndTimes();
    if (ts < 0 || static_cast<size_t>(ts) >= CycleList().size()) {
        ZEM_LOG(debug1_real,
                kPrefix << "time state " << ts << " of block " << domain << " is outside 0 to "
                        << static_cast<long long>(CycleList().size()) - 1 << "; no variable");
        ZEM_LOG(debug4_real, kPrefix << "end");
        return nullptr;
    }
    const int cycle = CycleList()[static_cast<size_t>(ts)];
    ZEM_LOG(debug4_real, kPrefix << "Time state[" << ts << "] is really " << cycle);

    DirectBuffer db = {0, nullptr, 0, kept->scratch.get()};
    const bool direct = header.stride[0] == 1 && header.stride[1] == 1 && header.stride[2] == 1;
    std::unique_ptr<zem_context, ZEMContextDeleter> ctx(
        direct ? zem_create_context(direct_alloc, direct_free, &db)
               : zem_create_context(pooled_alloc, pooled_free, kept->scratch.get()));

    vtkFloatArray *arr = nullptr;
    const std::string where =
        " (block " + std::to_string(domain) + ", time state " + std::to_string(ts) + ")";
    {
        ZEMBlockFile file;
        // A level of detail needs the head of the stream only: read that first.
        if (level > 0) {
            file.prefixFraction = 1.0 / static_cast<double>(1LL << std::min(3 * level, 62));
        }
        // With the integrity index, exactly the bytes it covers for this level are read
        // and checked against it.
        zemindex::Entry entry;
        const bool indexed = IndexEntry(ts, domain, cycle, entry);
        if (indexed) {
            uint64_t length = 0;
            uint32_t crc = 0;
            zemindex::Expected(entry, level, &length, &crc);
            file.exactLength = static_cast<long long>(length);
        }
        // The row the brick must match, worked out before the block's own bytes are read.
        if (domain >= 0 && domain < header.numblocks)
            PrepareBlockTableRow(domain);
        LoadBlockFile(domain, cycle, level > 0 ? ZEMLoad::Prefix : ZEMLoad::Needed, ctx.get(),
                      file);
        // The reason of a level-1 refusal; empty while all is well.
        std::string failure;
        if (file.stage < ZEMBlockFile::NotParsed) {
            ZEM_LOG(debug4_real, kPrefix << "Could not get ZEM bytes for var at domain=" << domain
                                         << " timestate=" << ts);
            failure = file.reason;
        } else if (indexed && !(failure = IndexDisagreement(file, entry, level)).empty()) {
            // A file that disagrees with the index is not decoded at all.
        } else {
            if (file.info == nullptr)
                ZEM_LOG(debug4_real, kPrefix << "zem_getzeminfo returned 0!");
            failure = file.HasBrickZero() ? BrickSizeProblem(file) : file.reason;
        }
        if (failure.empty()) {
            try {
                arr = DecodeBrickZero(file, direct, &db, failure);
            } catch (const std::bad_alloc &) {
                // Named like every other refusal of this block, so that a tool can say
                // which file could not be had and go on with the others.
                failure =
                    "out of memory decoding brick 0 (" + BrickZeroSize(file.info) + " samples)";
                db.size = 0;
                db.buffer = nullptr;
            }
        }
        if (arr != nullptr && delogify) {
            ZEM_LOG(debug4_real, kPrefix << "Delogifying data");
            Delogify(arr->GetPointer(0), arr->GetNumberOfTuples());
        }
        if (!failure.empty())
            ZEM_LOG(debug1_real, kPrefix << file.CannotRead(where, failure));
    }
    ctx.reset();
    ZEM_LOG(debug4_real, kPrefix << "end");
    return arr;
}

std::string avtZEMFileFormat::BrickSizeProblem(const ZEMBlockFile &file)
{
    const zeminfo *info = file.info;
    const int xs = info->xs[0], ys = info->ys[0], zs = info->zs[0];
    const std::string size = BrickZeroSize(info);
    const long long n = static_cast<long long>(xs) * ys * zs;
    if (xs < 1 || ys < 1 || zs < 1 || 4 * n > INT_MAX)
        return "brick 0 has an unusable size " + size;
    // Its compressed samples (deflate: at most 1032 to 1) must fit in the file; a short
    // file must not make the result array (up to 2 GiB) be allocated.
    // (A level of detail holds the head of the file; the file's need is what counts.)
    const long long have = std::max(static_cast<long long>(file.length), file.neededLength);
    if (2 * n > 1032LL * have + 1032)
        return "brick 0 states " + size + " samples, more than the file's " + std::to_string(have) +
               " bytes can hold";

    // The variable (at the level served) must fit the mesh that is built from the block
    // table, and lie where the table puts the block: a brick of another place (a file of
    // another block, or one rewritten with another layout) is refused, not served there.
    const int domain = file.domain;
    int tableRow[6];
    if (domain >= 0 && domain < header.numblocks && BlockTableRow(domain, tableRow)) {
        const int *row = tableRow;
        int box[3] = {xs, ys, zs};
        zem_level_box(xs, ys, zs, level, &box[0], &box[1], &box[2]);
        // The table's origins are those of the level served: the full-resolution origins
        // of a level the blocks offer are multiples of 2^level.
        const long long origin[3] = {info->x0[0], info->y0[0], info->z0[0]};
        bool same = true;
        for (int a = 0; a < 3; ++a)
            same = same && row[a] == box[a] &&
                   origin[a] == (static_cast<long long>(row[3 + a]) << level);
        if (!same) {
            auto extent = [](long long x0, long long y0, long long z0, long long nx,
                             long long ny, long long nz) {
                return "[" + std::to_string(x0) + ", " + std::to_string(x0 + nx) + ") x [" +
                       std::to_string(y0) + ", " + std::to_string(y0 + ny) + ") x [" +
                       std::to_string(z0) + ", " + std::to_string(z0 + nz) + ")";
            };
            const std::string at = level == 0 ? std::string()
                                               : " (zones of level " + std::to_string(level) + ")";
            std::string text =
                "its brick covers zones " +
                extent(origin[0] >> level, origin[1] >> level, origin[2] >> level, box[0], box[1],
                       box[2]) +
                " but block " + std::to_string(domain) + " of the block table covers " +
                extent(row[3], row[4], row[5], row[0], row[1], row[2]) + at;
            // The table comes from the block's file of time state 0: name it, for it may
            // be the one at fault.
            char first[kZEMPathBuffer] = {0};
            if (!CycleList().empty() && CycleList()[0] != file.cycle)
                GetFilenameForDomain(first, sizeof first, domain, CycleList()[0]);
            if (first[0] != 0)
                text +=
                    std::string(", as the block's file of time state 0 (") + first + ") gave it";
            return text;
        }
    }
    return std::string();
}

bool avtZEMFileFormat::BlockTableRow(int domain, int row[6]) const
{
    if (bofDimensions != nullptr) {
        const int *r = bofDimensions + 6 * static_cast<long long>(domain);
        std::copy(r, r + 6, row);
        return true;
    }
    const auto kept = blockRows.find(domain);
    if (kept == blockRows.end())
        return false;
    std::copy(kept->second.begin(), kept->second.end(), row);
    return true;
}

vtkFloatArray *avtZEMFileFormat::DecodeBrickZero(ZEMBlockFile &file, bool direct,
                                                 void *directBuffer, std::string &failure)
{
    zem_context *ctx = file.ctx;
    // The brick's box at the level served (the brick itself at level 0).
    int size[3] = {file.info->xs[0], file.info->ys[0], file.info->zs[0]};
    zem_level_box(size[0], size[1], size[2], level, &size[0], &size[1], &size[2]);
    const long long n = static_cast<long long>(size[0]) * size[1] * size[2];
    ZEM_LOG(debug4_real, kPrefix << "Allocated " << static_cast<unsigned>(n)
                                 << " floats in which to decompress zem data");
    kept->SizeFor(static_cast<size_t>(n) * sizeof(float));

    // Released on every way out but the successful one (an allocation may throw).
    std::unique_ptr<vtkFloatArray, ArrayDeleter> arr;
    DirectBuffer *db = static_cast<DirectBuffer *>(directBuffer);
    if (direct) {
        ZEM_LOG(debug4_real, kPrefix << "Setting up buffer for direct decompression");
        arr.reset(PooledArray(kept->arrays.get(), n));
        db->size = static_cast<int>(4 * n);
        db->buffer = arr->GetPointer(0);
    }

    ZEM_LOG(debug4_real, kPrefix << "Calling zem2bof");
    float *values = nullptr;
    if (level == 0) {
        values = zem2bof(ctx, file.bytes, file.length, 0);
    } else if (file.info->notran[0] != 0) {
        // A brick stored without transform keeps no coarser level in its stream: the whole
        // brick is decoded and its level computed with the decomposition's forward
        // low-pass, so that its values mean what a transformed brick's coarse values mean.
        if (!file.indexed && ExtendBlockFile(file))
            ZEM_LOG(debug4_real, kPrefix << "level " << level << " of a brick stored without "
                                         << "transform needs all of " << file.path << ": read "
                                         << file.length << " bytes");
        const int sized = db != nullptr ? db->size : 0;
        if (direct)
            db->size = 0;  // the full decode is scratch, not the array's storage
        float *full = zem2bof(ctx, file.bytes, file.length, 0);
        if (direct)
            db->size = sized;
        if (full != nullptr) {
            values =
                zem_coarsen(ctx, full, file.info->xs[0], file.info->ys[0], file.info->zs[0], level);
            ctx->free_fn(ctx->user_data, full);
        }
    } else {
        // The head of the file first; the rest only when the level's samples need it.
        // Bytes checked against the integrity index (file.indexed) are the head the level
        // reads, all checked: nothing is read past them, and nothing more needs checking.
        const size_t length = static_cast<size_t>(
            std::max<long long>(file.neededLength, static_cast<long long>(file.length)));
        values = zem2bof_level_held(ctx, file.bytes, file.length, length, 0, level);
        if (values == nullptr && zem_last_result(ctx) == ZEM_MORE_IMAGE_NEEDED &&
            !file.indexed && ExtendBlockFile(file)) {
            ZEM_LOG(debug4_real, kPrefix << "level " << level << " needs more of " << file.path
                                         << ": read up to " << file.length << " bytes");
            if (direct)
                db->count = 0;  // the failed call took no output
            values = zem2bof_level_held(ctx, file.bytes, file.length, length, 0, level);
        }
        if (values != nullptr) {
            // The level's values stand only when the stream they come from holds.
            const int sized = db != nullptr ? db->size : 0;
            if (direct)
                db->size = 0;  // the check's window is scratch
            const bool sound = VerifyRestOfStream(file);
            if (direct)
                db->size = sized;
            if (!sound) {
                ctx->free_fn(ctx->user_data, values);  // the array's storage stays with it
                values = nullptr;
            }
        }
    }

    if (direct) {
        float *out = arr->GetPointer(0);
        // From here on direct_free releases every block it is given.
        db->size = 0;
        db->buffer = nullptr;
        if (values != nullptr && values != out) {
            // The handed-out buffer went to an earlier request of the same size: the
            // decoded values came back in a block of their own.
            std::memcpy(out, values, static_cast<size_t>(n) * sizeof(float));
            ctx->free_fn(ctx->user_data, values);
        }
    } else if (values != nullptr) {
        int s[3];
        ComputeStridedSize(size, s);
        try {
            arr.reset(PooledArray(kept->arrays.get(), static_cast<long long>(s[0]) * s[1] * s[2]));
        } catch (...) {
            ctx->free_fn(ctx->user_data, values);
            throw;
        }
        ZEM_LOG(debug4_real,
                kPrefix << "Strided data size: " << s[0] << ", " << s[1] << ", " << s[2]);
        ZEM_LOG(debug4_real, kPrefix << "Copying strided data into smaller brick.");
        ThinByStride(values, size, s, arr.get());
        ctx->free_fn(ctx->user_data, values);
    }

    if (values == nullptr) {
        failure = "brick 0 cannot be decoded" + ZEMCodecMessage(ctx);
        return nullptr;
    }
    return arr.release();
}

bool avtZEMFileFormat::VerifyRestOfStream(ZEMBlockFile &file)
{
    // Bytes the integrity index vouched for are all the level reads: nothing is left to
    // check. Without an index the whole stream is inflated through a window.
    if (!verifyLevels || file.indexed)
        return true;
    if (ExtendBlockFile(file))
        ZEM_LOG(debug4_real, kPrefix << "checking the stream of " << file.path << ": read "
                                     << file.length << " bytes");
    return zem_verify_stream(file.ctx, file.bytes, file.length, 0) == 0;
}

void avtZEMFileFormat::ThinByStride(const float *values, const int size[3], const int s[3],
                                    vtkFloatArray *arr)
{
    const long long tx = header.stride[0], ty = header.stride[1], tz = header.stride[2];
    const long long xs = size[0];
    const long long plane = xs * size[1];
    float *out = arr->GetPointer(0);
    long long o = 0;
    for (long long k = 0; k < s[2]; ++k)
        for (long long j = 0; j < s[1]; ++j)
            for (long long i = 0; i < s[0]; ++i)
                out[o++] = values[(k * tz) * plane + (j * ty) * xs + i * tx];
}
