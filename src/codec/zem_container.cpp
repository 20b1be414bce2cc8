// Container header: parsing into a zeminfo, its release and its text dump.
#include "zem_codec.h"
#include "zem_internal.h"

#include <ostream>

using zem_internal::Cursor;
using zem_internal::Msg;
using zem_internal::record;

namespace
{

// The 14 per-brick arrays in allocation (and release) order.
void **array_slot(zeminfo *info, int k)
{
    switch (k) {
    case 0:
        return reinterpret_cast<void **>(&info->size);
    case 1:
        return reinterpret_cast<void **>(&info->offset);
    case 2:
        return reinterpret_cast<void **>(&info->notran);
    case 3:
        return reinterpret_cast<void **>(&info->ti);
    case 4:
        return reinterpret_cast<void **>(&info->bi);
    case 5:
        return reinterpret_cast<void **>(&info->vi);
    case 6:
        return reinterpret_cast<void **>(&info->xs);
    case 7:
        return reinterpret_cast<void **>(&info->ys);
    case 8:
        return reinterpret_cast<void **>(&info->zs);
    case 9:
        return reinterpret_cast<void **>(&info->x0);
    case 10:
        return reinterpret_cast<void **>(&info->y0);
    case 11:
        return reinterpret_cast<void **>(&info->z0);
    case 12:
        return reinterpret_cast<void **>(&info->v0);
    default:
        return reinterpret_cast<void **>(&info->v1);
    }
}
const int kArrays = 14;

// Releases the arrays that were allocated, then the record.
void release(zem_context *ctx, zeminfo *info)
{
    for (int k = 0; k < kArrays; ++k) {
        void **slot = array_slot(info, k);
        if (*slot != nullptr)
            ctx->free_fn(ctx->user_data, *slot);
    }
    ctx->free_fn(ctx->user_data, info);
}

// Decodes one 34-byte record; false when the record does not lie wholly in the image.
bool decode_record(Cursor c, zeminfo *info, int i)
{
    int32_t tv = 0;
    bool ok = zem_internal::take_i32(c, &info->size[i]) && zem_internal::take_i32(c, &tv) &&
              zem_internal::take_i32(c, &info->bi[i]) && zem_internal::take_i16(c, &info->vi[i]) &&
              zem_internal::take_f32(c, &info->v0[i]) && zem_internal::take_f32(c, &info->v1[i]) &&
              zem_internal::take_i16(c, &info->xs[i]) && zem_internal::take_i16(c, &info->ys[i]) &&
              zem_internal::take_i16(c, &info->zs[i]) && zem_internal::take_i16(c, &info->x0[i]) &&
              zem_internal::take_i16(c, &info->y0[i]) && zem_internal::take_i16(c, &info->z0[i]);
    // A negative stored value flags a brick kept without transform; its complement is ti.
    info->notran[i] = tv < 0 ? 1 : 0;
    info->ti[i] = tv < 0 ? ~tv : tv;
    return ok;
}

// Marks a header parsed without failure (no message is recorded then).
const Msg kParsed = Msg::Count;

// Holds a partly built zeminfo and releases what it holds unless the record is kept.
struct InfoGuard {
    zem_context *ctx;
    zeminfo *info = nullptr;
    ~InfoGuard()
    {
        if (info != nullptr)
            release(ctx, info);
    }
    zeminfo *keep()
    {
        zeminfo *kept = info;
        info = nullptr;
        return kept;
    }
};

// Parses the header of the image into *out; kParsed, or the reason of the refusal with
// nothing left allocated.
Msg parse_header(zem_context *ctx, const void *image, size_t length, zeminfo **out)
{
    if (image == nullptr)
        length = 0;
    Cursor c;
    zem_internal::cursor_at(image, length, 0, &c);
    uint32_t m0, m1, m2;
    int32_t version;
    if (!zem_internal::take_u8(c, &m0) || !zem_internal::take_u8(c, &m1) ||
        !zem_internal::take_u8(c, &m2) || !zem_internal::take_i8(c, &version))
        return Msg::ImageTooShort;
    if (m0 != 'z' || m1 != 'e' || m2 != 'm' || version > 'C')
        return Msg::BadMagic;
    int32_t v;
    if (!zem_internal::take_i32(c, &v))
        return Msg::ImageTooShort;

    // Layout: a negative value counts the bricks of a multi-brick container; otherwise it
    // is the size field of the single brick record at offset 4.
    const int64_t n = v < 0 ? -static_cast<int64_t>(v) : 1;
    const uint64_t first = v < 0 ? ZEM_CONTAINER_HEAD : 4;
    // 14 arrays of 4*n bytes each must fit the allocator's 32-bit size.
    if (n > INT32_MAX || 4 * static_cast<uint64_t>(n) > UINT32_MAX)
        return Msg::BadBrickCount;
    const uint64_t records_end = first + ZEM_RECORD_BYTES * static_cast<uint64_t>(n);
    if (records_end > length)
        return Msg::ImageTooShort;
    int64_t running = (v < 0) ? static_cast<int64_t>(records_end) : 0;

    InfoGuard g{ctx};
    g.info = static_cast<zeminfo *>(
        ctx->alloc_fn(ctx->user_data, static_cast<uint32_t>(sizeof(zeminfo))));
    if (g.info == nullptr)
        return Msg::OutOfMemory;
    zeminfo *info = g.info;
    info->version = version;
    info->numzem = static_cast<int32_t>(n);
    for (int k = 0; k < kArrays; ++k)
        *array_slot(info, k) = nullptr;
    const uint32_t bytes = static_cast<uint32_t>(4 * n);
    for (int k = 0; k < kArrays; ++k) {
        void *a = ctx->alloc_fn(ctx->user_data, bytes);
        if (a == nullptr)
            return Msg::OutOfMemory;
        *array_slot(info, k) = a;
    }

    for (int64_t i = 0; i < n; ++i) {
        Cursor rc;
        if (!zem_internal::cursor_at(image, length,
                                     first + ZEM_RECORD_BYTES * static_cast<uint64_t>(i), &rc) ||
            !decode_record(rc, info, static_cast<int>(i)))
            return Msg::ImageTooShort;  // not reached: the records were checked above
        // Offsets are 64-bit sums of the stored sizes; one that leaves the 32-bit range
        // cannot be represented and the container is refused.
        if (running < INT32_MIN || running > INT32_MAX)
            return Msg::BadBrickSize;
        info->offset[i] = static_cast<int32_t>(running);
        running += info->size[i];
    }
    *out = g.keep();
    return kParsed;
}

template <typename T>
void dump_array(std::ostream &os, const char *name, const T *values, int n)
{
    os << '\t' << name << " = {";
    for (int k = 0; k < n; ++k) {
        os << values[k];
        if (k + 1 < n) {
            if ((k + 1) % 8 == 0)
                os << std::endl;
            else
                os << ", ";
        }
    }
    if (n > 0 && n % 8 == 0)
        os << std::endl;
    os << "}" << std::endl;
}

}  // namespace

extern "C" {

zeminfo *zem_getzeminfo(zem_context *ctx, const void *image, size_t length)
{
    zeminfo *info = nullptr;
    const Msg why = parse_header(ctx, image, length, &info);
    if (why != kParsed)
        record(ctx, why);
    return info;
}

void zem_freezeminfo(zem_context *ctx, zeminfo *info)
{
    if (ctx == nullptr || info == nullptr)
        return;
    release(ctx, info);
}

}  // extern "C"

std::ostream &operator<<(std::ostream &os, const zeminfo &info)
{
    const int n = info.numzem;
    os << "zeminfo = {" << std::endl;
    os << "\tversion = " << info.version << std::endl;
    os << "\tnumzem = " << n << std::endl;
    dump_array(os, "size", info.size, n);
    dump_array(os, "offset", info.offset, n);
    dump_array(os, "notran", info.notran, n);
    dump_array(os, "ti", info.ti, n);
    dump_array(os, "bi", info.bi, n);
    dump_array(os, "vi", info.vi, n);
    dump_array(os, "xs", info.xs, n);
    dump_array(os, "ys", info.ys, n);
    dump_array(os, "zs", info.zs, n);
    dump_array(os, "x0", info.x0, n);
    dump_array(os, "y0", info.y0, n);
    dump_array(os, "z0", info.z0, n);
    dump_array(os, "v0", info.v0, n);
    dump_array(os, "v1", info.v1, n);
    os << "}" << std::endl;
    return os;
}
