// zem2bof: one brick of a container image to floats.
#include "zem_codec.h"
#include "zem_internal.h"

namespace zem_internal {
// In zem_wavelet.cpp: zem_wavelet_inverse, then x*f + v0 over every sample.
void wavelet_inverse_mapped(zem_wavelet *w, float *data, float f, float v0);
// In zem_wavelet.cpp: the same for coefficients in the staged layout L.
void wavelet_inverse_staged(zem_wavelet *w, float *data, const StagedLayout &L, float f, float v0);
} // namespace zem_internal

using zem_internal::Cursor;
using zem_internal::record;

namespace {

const int kRegionHeader = 38; // magic, version letter and the brick's record

struct Outlier {
    int32_t position;
    float value;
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

// out[k .. k+count) = q[k .. k+count) / scale (double division, rounded to float);
// adds the number of escapes among them to *escapes and returns k + count.
ZEM_KERNEL void dequantise_run(const int16_t *__restrict q, float *__restrict out, long count,
                               double scale, long *escapes)
{
    long e = 0;
    for (long m = 0; m < count; ++m) {
        const int16_t v = sample_at(q, m);
        e += (v == -32768);
        out[m] = static_cast<float>(static_cast<double>(v) / scale);
    }
    *escapes += e;
}

inline long dequantise_band(const int16_t *q, float *out, long k, long count, double scale, long *escapes)
{
    dequantise_run(q + k, out + k, count, scale, escapes);
    return k + count;
}

// The same into the staged layout L: the band's samples [k, k+count) go to their
// destinations run by run.
long dequantise_band_staged(const int16_t *q, float *out, const zem_internal::StagedLayout &L, long k,
                            long count, double scale, long *escapes)
{
    const long end = k + count;
    while (k < end) {
        long run_end;
        const long d = zem_internal::staged_dest(L, k, &run_end);
        const long len = (run_end < end ? run_end : end) - k;
        dequantise_run(q + k, out + d, len, scale, escapes);
        k += len;
    }
    return end;
}

// x*f + v0 over the n values, in double from the float operands, rounded once.
ZEM_KERNEL void map_range(float *__restrict out, long n, float f, float v0)
{
    const double fd = f, v0d = v0;
    for (long m = 0; m < n; ++m)
        out[m] = static_cast<float>(static_cast<double>(out[m]) * fd + v0d);
}

} // namespace

extern "C" {

float *zem2bof(zem_context *ctx, const void *image, size_t length, int i)
{
    zeminfo *info = zem_getzeminfo(ctx, image, length);
    if (info == nullptr) {
        record(ctx, "*** zem2bof: bad magic number");
        return nullptr;
    }
    if (i < 0 || i >= info->numzem) {
        zem_freezeminfo(ctx, info);
        record(ctx, "*** zem2bof: zemi out of range");
        return nullptr;
    }
    const int64_t offset = info->offset[i];
    const int64_t size = info->size[i];
    const int xs = info->xs[i], ys = info->ys[i], zs = info->zs[i];
    const bool notran = info->notran[i] != 0;
    const float v0 = info->v0[i], v1 = info->v1[i];

    // The brick's region must lie inside the image.
    if (offset < 0 || size < 0 || static_cast<uint64_t>(offset + size) > length) {
        zem_freezeminfo(ctx, info);
        record(ctx, "*** zem2bof: brick runs past the end of the image");
        return nullptr;
    }
    if (xs <= 0 || ys <= 0 || zs <= 0) {
        zem_freezeminfo(ctx, info);
        record(ctx, "*** zem2bof: bad brick size");
        return nullptr;
    }
    if (!notran && zem_internal::band_count(xs, ys, zs) > ZEM_MAX_BANDS) {
        zem_freezeminfo(ctx, info);
        record(ctx, "*** zem2bof: too many bands");
        return nullptr;
    }
    const uint64_t n64 = static_cast<uint64_t>(xs) * static_cast<uint64_t>(ys) * static_cast<uint64_t>(zs);
    if (n64 * sizeof(float) > UINT32_MAX) {
        zem_freezeminfo(ctx, info);
        record(ctx, "*** zem2bof: brick too large");
        return nullptr;
    }
    const int n = static_cast<int>(n64);

    // Band table.
    int sizes[ZEM_MAX_BANDS];
    int nbands = 1;
    if (notran)
        sizes[0] = n;
    else
        zem_level_sizes(xs, ys, zs, sizes, &nbands); // cannot fail after the checks above

    // Payload, read within the region: outlier count and table, band scales, then the
    // stream, which takes the rest of the region.
    Cursor c;
    bool ok = size >= kRegionHeader &&
              zem_internal::cursor_at(static_cast<const unsigned char *>(image) + offset,
                                      static_cast<size_t>(size), kRegionHeader, &c);
    uint32_t nout = 0;
    ok = ok && zem_internal::take_u8(c, &nout);
    Outlier outliers[ZEM_MAX_OUTLIERS + 1];
    for (uint32_t l = 0; ok && l < nout; ++l)
        ok = zem_internal::take_i32(c, &outliers[l].position) &&
             zem_internal::take_f32(c, &outliers[l].value);
    float scales[ZEM_MAX_BANDS];
    for (int j = 0; ok && j < nbands; ++j)
        ok = zem_internal::take_f32(c, &scales[j]);
    if (!ok) {
        zem_freezeminfo(ctx, info);
        record(ctx, "*** zem2bof: negative stream length");
        return nullptr;
    }

    int16_t *samples = zem_inflate_brick(ctx, info, i, c.p, c.left);
    if (samples == nullptr) {
        zem_freezeminfo(ctx, info);
        return nullptr;
    }

    float *output = static_cast<float *>(
        ctx->alloc_fn(ctx->user_data, static_cast<uint32_t>(n64 * sizeof(float))));
    if (output == nullptr) {
        zem_freezeminfo(ctx, info);
        ctx->free_fn(ctx->user_data, samples);
        record(ctx, "out of memory");
        return nullptr;
    }

    // Dequantise band by band: q / scale in double, rounded to float, for every sample,
    // escapes included (their slots are overwritten below). The loop only counts the
    // escapes (-32768); it has no branch per sample.
    const int16_t *q = samples;
    long escapes = 0;
    zem_internal::StagedLayout layout;
    if (!notran)
        zem_internal::staged_layout(xs, ys, zs, &layout);
    if (layout.on && nbands >= 4 && sizes[nbands - 3] == layout.zband_end - layout.coarse &&
        sizes[nbands - 2] == layout.yband_end - layout.zband_end &&
        sizes[nbands - 1] == static_cast<long>(n) - layout.yband_end) {
        // The coarser levels band by band, then the finest level's three bands slice by
        // slice, so that the output is written in order.
        long k = 0;
        for (int j = 0; j < nbands - 3; ++j)
            k = dequantise_band_staged(q, output, layout, k, sizes[j], static_cast<double>(scales[j]), &escapes);
        const double sz = scales[nbands - 3], sy = scales[nbands - 2], sx = scales[nbands - 1];
        const long XY = layout.X * layout.Y, zs = layout.a * layout.Yh, ys = layout.a * layout.hy,
                   xs = layout.b * layout.Y;
        for (long z = 0; z < layout.Z; ++z) {
            float *slot = output + z * XY;
            if (z % 2 == 1)
                dequantise_run(q + layout.coarse + zs * (z / 2), slot, zs, sz, &escapes);
            dequantise_run(q + layout.zband_end + ys * z, slot + zs, ys, sy, &escapes);
            dequantise_run(q + layout.yband_end + xs * z, slot + zs + ys, xs, sx, &escapes);
        }
    } else {
        long k = 0;
        for (int j = 0; j < nbands; ++j)
            k = layout.on ? dequantise_band_staged(q, output, layout, k, sizes[j], static_cast<double>(scales[j]),
                                                   &escapes)
                          : dequantise_band(q, output, k, sizes[j], static_cast<double>(scales[j]), &escapes);
    }
    // Escapes take the outliers in order: the l-th escape must sit at the position of
    // outlier l. With E escapes that holds exactly when the first E positions increase
    // strictly and each names an escape (E distinct escapes among E are all of them).
    bool corrupt = escapes > static_cast<long>(nout);
    for (long l = 0; !corrupt && l < escapes; ++l) {
        const int32_t pos = outliers[l].position;
        corrupt = pos < 0 || pos >= n || (l > 0 && pos <= outliers[l - 1].position) ||
                  sample_at(q, pos) != -32768;
        if (!corrupt) {
            long run_end;
            output[layout.on ? zem_internal::staged_dest(layout, pos, &run_end) : pos] =
                outliers[l].value; // stored as it is, not divided
        }
    }
    if (corrupt) {
        record(ctx, "*** zem2bof: corrupted data");
        zem_freezeminfo(ctx, info);
        ctx->free_fn(ctx->user_data, samples);
        ctx->free_fn(ctx->user_data, output);
        return nullptr;
    }
    ctx->free_fn(ctx->user_data, samples);

    // Then the transform and the mapping onto the value range (coefficients 0 .. 0.5
    // cover v0 .. v1), which is done during the transform's last pass.
    const float f = static_cast<float>((static_cast<double>(v1) - static_cast<double>(v0)) * 2.0);
    if (!notran) {
        zem_wavelet *w = zem_wavelet_create(xs, ys, zs, ctx->alloc_fn, ctx->free_fn, ctx->user_data);
        if (w == nullptr) {
            zem_freezeminfo(ctx, info);
            ctx->free_fn(ctx->user_data, output);
            record(ctx, "out of memory");
            return nullptr;
        }
        if (layout.on)
            zem_internal::wavelet_inverse_staged(w, output, layout, f, v0);
        else
            zem_internal::wavelet_inverse_mapped(w, output, f, v0);
        zem_wavelet_free(w);
    } else {
        map_range(output, n, f, v0);
    }


    zem_freezeminfo(ctx, info);
    return output;
}

} // extern "C"
