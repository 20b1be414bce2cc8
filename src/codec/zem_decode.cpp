// zem2bof and zem2bof_level: one brick of a container image (or the box of one of its
// levels) to floats, in four steps: the payload is read
// (header, brick checks, outlier table, band scales, stream), the stream inflated and
// dequantised band by band, the outliers placed, and the samples rebuilt and mapped
// onto the value range.
#include "zem_codec.h"
#include "zem_internal.h"
#include "zem_transform.h"

#include <utility>

using zem_internal::Cursor;
using zem_internal::Msg;
using zem_internal::record;

namespace
{

struct Outlier {
    int32_t position;
    float value;
};

// What the payload of brick i says, read within its region.
struct Payload {
    int xs = 0, ys = 0, zs = 0;
    long n = 0;  // xs*ys*zs
    bool notran = false;
    float v0 = 0.0f, v1 = 0.0f;
    uint32_t nout = 0;
    Outlier outliers[ZEM_MAX_OUTLIERS + 1];
    int nbands = 1;
    int sizes[ZEM_MAX_BANDS];
    float scales[ZEM_MAX_BANDS];
    const unsigned char *stream = nullptr;
    size_t stream_length = 0;  // bytes of the stream in the region
    size_t stream_held = 0;    // of which the caller holds the first stream_held
};

// What one call holds. The destructor releases what is still held in the order of the
// decoder's failures: the zeminfo, the 16-bit samples, the output. On success the
// samples are gone before the transform and the output has been handed out, so only the
// zeminfo is released then, last.
struct Decode {
    zem_context *ctx;
    zeminfo *info = nullptr;
    int16_t *samples = nullptr;
    float *output = nullptr;
    explicit Decode(zem_context *c) : ctx(c) {}
    Decode(const Decode &) = delete;
    Decode &operator=(const Decode &) = delete;
    ~Decode()
    {
        zem_freezeminfo(ctx, info);
        release_samples();
        if (output != nullptr)
            ctx->free_fn(ctx->user_data, output);
    }
    void release_samples()
    {
        if (samples != nullptr)
            ctx->free_fn(ctx->user_data, samples);
        samples = nullptr;
    }
    bool fail(Msg m)
    {
        record(ctx, m);
        return false;
    }
};

// The 16-bit little-endian sample at index k of the inflated stream.
inline int16_t sample_at(const int16_t *q, long k)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return q[k];
#else
    const unsigned char *b = reinterpret_cast<const unsigned char *>(q + k);
    return static_cast<int16_t>(static_cast<uint16_t>(b[0] | (b[1] << 8)));
#endif
}

// out[0 .. count) = q[0 .. count) / scale, rounded to float; adds the number of escapes
// (-32768) among them to *escapes. There is no branch per sample.
//
// The quotient is defined as the double division rounded to float. The float division
// gives the same bits: q (16 bits) and the scale are floats exactly, and when a quotient
// is first rounded to double's 53 bits and then to float's 24, the second rounding is
// innocuous because 53 >= 2*24 + 2 (a correctly rounded double quotient never lies on
// the far side of a float rounding boundary). Zeros, denormals, infinities and NaN go
// through both the same IEEE way; tests compare the two over every q.
inline void dequantise_run_body(const int16_t *__restrict q, float *__restrict out, long count,
                                float scale, long *escapes)
{
    long e = 0;
    for (long m = 0; m < count; ++m) {
        const int16_t v = sample_at(q, m);
        e += (v == -32768);
        out[m] = static_cast<float>(v) / scale;
    }
    *escapes += e;
}
ZEM_KERNEL_SET(dequantise_run,
               (const int16_t *__restrict q, float *__restrict out, long count, float scale,
                long *escapes),
               (q, out, count, scale, escapes))

// The band's samples [k, k+count) to their slots in the staged layout, run by run.
void dequantise_band_staged(const int16_t *q, float *out, const zem_internal::StagedLayout &L,
                            long k, long count, float scale, long *escapes)
{
    const long end = k + count;
    while (k < end) {
        long run_end;
        const long d = zem_internal::staged_dest(L, k, &run_end);
        const long len = (run_end < end ? run_end : end) - k;
        dequantise_run(q + k, out + d, len, scale, escapes);
        k += len;
    }
}

// Where the records of a container image end, from its first 8 bytes (0 when they are
// not held).
uint64_t records_end(const void *image, size_t held)
{
    Cursor c;
    int32_t v;
    if (image == nullptr || !zem_internal::cursor_at(image, held, 4, &c) ||
        !zem_internal::take_i32(c, &v))
        return 0;
    return v < 0 ? ZEM_CONTAINER_HEAD + uint64_t(ZEM_RECORD_BYTES) * uint64_t(-int64_t(v))
                 : uint64_t(ZEM_REGION_HEAD);
}

// Step 1: the header, the brick's checks and its payload tables. Of the image's length
// bytes only the first `held` are at hand (held <= length): the checks use length, the
// reads stay within held, and what lies beyond held is MoreImageNeeded.
bool read_payload(Decode &d, const void *image, size_t length, size_t held, int i, Payload *p)
{
    if (held < length) {
        const uint64_t end = records_end(image, held);
        if (end == 0 || end > held)
            return d.fail(Msg::MoreImageNeeded);
    }
    d.info = zem_getzeminfo(d.ctx, image, held < length ? held : length);
    if (d.info == nullptr)
        return d.fail(Msg::HeaderRefused);
    const zeminfo *info = d.info;
    if (i < 0 || i >= info->numzem)
        return d.fail(Msg::BrickOutOfRange);
    const int64_t offset = info->offset[i];
    const int64_t size = info->size[i];
    p->xs = info->xs[i];
    p->ys = info->ys[i];
    p->zs = info->zs[i];
    p->notran = info->notran[i] != 0;
    p->v0 = info->v0[i];
    p->v1 = info->v1[i];
    if (offset < 0 || size < 0 || static_cast<uint64_t>(offset + size) > length)
        return d.fail(Msg::RegionPastEnd);
    if (p->xs <= 0 || p->ys <= 0 || p->zs <= 0)
        return d.fail(Msg::BrickSizeRefused);
    if (!p->notran && zem_internal::band_count(p->xs, p->ys, p->zs) > ZEM_MAX_BANDS)
        return d.fail(Msg::TooManyBands);
    const uint64_t n =
        static_cast<uint64_t>(p->xs) * static_cast<uint64_t>(p->ys) * static_cast<uint64_t>(p->zs);
    if (n * sizeof(float) > UINT32_MAX)
        return d.fail(Msg::BrickTooLarge);
    p->n = static_cast<long>(n);
    if (p->notran)
        p->sizes[0] = static_cast<int>(n);
    else
        zem_level_sizes(p->xs, p->ys, p->zs, p->sizes,
                        &p->nbands);  // cannot fail after the checks above

    // Outlier count and table, band scales; the stream takes the rest of the region. The
    // part of the region held: all of it unless the caller holds a prefix of the image.
    const uint64_t region_end = static_cast<uint64_t>(offset + size);
    const size_t in_hand =
        region_end <= held
            ? static_cast<size_t>(size)
            : (static_cast<uint64_t>(offset) < held ? held - static_cast<size_t>(offset) : 0);
    Cursor c;
    bool ok = size >= ZEM_REGION_HEAD &&
              zem_internal::cursor_at(static_cast<const unsigned char *>(image) + offset, in_hand,
                                      ZEM_REGION_HEAD, &c) &&
              zem_internal::take_u8(c, &p->nout);
    for (uint32_t l = 0; ok && l < p->nout; ++l)
        ok = zem_internal::take_i32(c, &p->outliers[l].position) &&
             zem_internal::take_f32(c, &p->outliers[l].value);
    for (int j = 0; ok && j < p->nbands; ++j)
        ok = zem_internal::take_f32(c, &p->scales[j]);
    if (!ok)
        return d.fail(in_hand < static_cast<size_t>(size) ? Msg::MoreImageNeeded
                                                          : Msg::NegativeStream);
    p->stream = c.p;
    p->stream_held = c.left;
    p->stream_length = c.left + (static_cast<size_t>(size) - in_hand);
    return true;
}

// Step 2: the samples, inflated, to coefficients in the slots the plan gives them;
// returns the number of escapes met.
long dequantise(const Payload &p, const zem_internal::TransformPlan &plan, const int16_t *q,
                float *out)
{
    long escapes = 0;
    if (plan.driver != zem_internal::Driver::Staged) {
        long k = 0;
        for (int j = 0; j < p.nbands; ++j) {
            dequantise_run(q + k, out + k, p.sizes[j], p.scales[j], &escapes);
            k += p.sizes[j];
        }
        return escapes;
    }
    // The coarser levels band by band, then the finest level's three bands slice by
    // slice, so that the output is written in order.
    const zem_internal::StagedLayout &L = plan.layout;
    const int nb = p.nbands;
    long k = 0;
    for (int j = 0; j < nb - 3; ++j) {
        dequantise_band_staged(q, out, L, k, p.sizes[j], p.scales[j], &escapes);
        k += p.sizes[j];
    }
    const float sz = p.scales[nb - 3], sy = p.scales[nb - 2], sx = p.scales[nb - 1];
    const long XY = L.X * L.Y, zrun = L.a * L.Yh, yrun = L.a * L.hy, xrun = L.b * L.Y;
    for (long z = 0; z < L.Z; ++z) {
        float *slot = out + z * XY;
        if (z % 2 == 1)
            dequantise_run(q + L.coarse + zrun * (z / 2), slot, zrun, sz, &escapes);
        dequantise_run(q + L.zband_end + yrun * z, slot + zrun, yrun, sy, &escapes);
        dequantise_run(q + L.yband_end + xrun * z, slot + zrun + yrun, xrun, sx, &escapes);
    }
    return escapes;
}

// Step 3: escapes take the outliers in order, the l-th escape at the position of outlier
// l, the value stored as it is (not divided). With E escapes that holds exactly when the
// first E positions increase strictly and each names an escape (E distinct escapes
// among E are all of them). False when the brick is corrupt.
bool place_outliers(const Payload &p, const zem_internal::TransformPlan &plan, long escapes,
                    const int16_t *q, float *out)
{
    if (escapes > static_cast<long>(p.nout))
        return false;
    for (long l = 0; l < escapes; ++l) {
        const int32_t pos = p.outliers[l].position;
        if (pos < 0 || pos >= p.n || (l > 0 && pos <= p.outliers[l - 1].position) ||
            sample_at(q, pos) != -32768)
            return false;
        out[zem_internal::coefficient_slot(plan, pos)] = p.outliers[l].value;
    }
    return true;
}

// Step 4: the transform (unless notran) and the mapping onto the value range
// (coefficients 0 .. 0.5 cover v0 .. v1). False when the transform object cannot be had.
bool rebuild(Decode &d, const Payload &p, const zem_internal::TransformPlan &plan)
{
    const float f =
        static_cast<float>((static_cast<double>(p.v1) - static_cast<double>(p.v0)) * 2.0);
    zem_wavelet *w = nullptr;
    if (!p.notran) {
        w = zem_wavelet_create(p.xs, p.ys, p.zs, d.ctx->alloc_fn, d.ctx->free_fn, d.ctx->user_data);
        if (w == nullptr)
            return d.fail(Msg::OutOfMemory);
    }
    zem_internal::inverse_transform(plan, w, d.output, p.n, f, p.v0);
    zem_wavelet_free(w);
    return true;
}

// The payload restricted to level k: the box of that level, the first bands (whose
// sizes and scales are the first entries of the brick's tables: the decomposition of the
// box from level k on is that of a brick of the box's sizes) and the same outliers.
bool restrict_to_level(Payload *p, int level)
{
    int X, Y, Z;
    zem_level_box(p->xs, p->ys, p->zs, level, &X, &Y, &Z);
    int sizes[ZEM_MAX_BANDS], nb = 0;
    if (zem_level_sizes(X, Y, Z, sizes, &nb) != 0 || nb > p->nbands)
        return false;
    long total = 0;
    for (int j = 0; j < nb; ++j) {
        if (sizes[j] != p->sizes[j])
            return false;
        total += sizes[j];
    }
    p->xs = X;
    p->ys = Y;
    p->zs = Z;
    p->n = total;
    p->nbands = nb;
    return total == static_cast<long>(X) * Y * Z;
}

bool decode_brick(Decode &d, const void *image, size_t length, size_t held, int i, int level)
{
    Payload p;
    if (!read_payload(d, image, length, held, i, &p))
        return false;
    if (level < 0)
        return d.fail(Msg::LevelOutOfRange);
    if (level > 0 && p.notran)
        return d.fail(Msg::NoCoarserLevel);
    if (level > 0 && !restrict_to_level(&p, level))
        return d.fail(Msg::CorruptedData);  // cannot happen: the tables agree by construction
    d.samples = zem_internal::inflate_samples(d.ctx, d.info, i, p.stream, p.stream_length,
                                              static_cast<uint64_t>(p.n), p.stream_held);
    if (d.samples == nullptr)
        return false;  // the inflation recorded why
    d.output = static_cast<float *>(
        d.ctx->alloc_fn(d.ctx->user_data, static_cast<uint32_t>(p.n * sizeof(float))));
    if (d.output == nullptr)
        return d.fail(Msg::OutOfMemory);
    zem_internal::TransformPlan plan;
    zem_internal::plan_transform(p.xs, p.ys, p.zs, p.notran, p.sizes, p.nbands, &plan);
    const long escapes = dequantise(p, plan, d.samples, d.output);
    if (!place_outliers(p, plan, escapes, d.samples, d.output))
        return d.fail(Msg::CorruptedData);
    d.release_samples();
    return rebuild(d, p, plan);
}

}  // namespace

extern "C" {

float *zem2bof(zem_context *ctx, const void *image, size_t length, int i)
{
    Decode d(ctx);
    float *result = nullptr;
    if (decode_brick(d, image, length, length, i, 0))
        std::swap(result, d.output);
    return result;
}

int zem_verify_stream(zem_context *ctx, const void *image, size_t length, int i)
{
    Decode d(ctx);
    Payload p;
    if (!read_payload(d, image, length, length, i, &p))
        return -1;
    return zem_internal::verify_samples(ctx, d.info, p.stream, p.stream_length,
                                        2u * static_cast<uint64_t>(p.n))
               ? 0
               : -1;
}

float *zem2bof_level(zem_context *ctx, const void *image, size_t length, int i, int level)
{
    return zem2bof_level_held(ctx, image, length, length, i, level);
}

float *zem2bof_level_held(zem_context *ctx, const void *image, size_t held, size_t length, int i,
                          int level)
{
    Decode d(ctx);
    float *result = nullptr;
    if (decode_brick(d, image, length, held < length ? held : length, i, level))
        std::swap(result, d.output);
    return result;
}

}  // extern "C"
