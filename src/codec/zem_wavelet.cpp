// Band tables and the inverse 5/3 lifting transform as the codec's interface names it:
// zem_level_sizes, the zem_wavelet object and the reference steps zem_unlift_levels, _x,
// _y and _z, in place in the brick's array. The decoder rebuilds bricks through the
// faster drivers of zem_transform.cpp, which give the same bits. The lifting arithmetic
// itself is in zem_lifting.h.
#include "zem_codec.h"
#include "zem_internal.h"
#include "zem_lifting.h"

#include <cstring>

using namespace zem_internal;

namespace
{

// Halvings needed to bring s down to 1: ceil(log2 s) for s >= 1.
int halvings(int s)
{
    int k = 0;
    while (s > 1) {
        s = s / 2 + (s & 1);  // (s + 1) / 2 without the overflow of s + 1 at INT_MAX
        ++k;
    }
    return k;
}
}  // namespace

int zem_internal::band_count(int xs, int ys, int zs)
{
    return 1 + halvings(xs) + halvings(ys) + halvings(zs);
}

extern "C" {

int zem_level_count(int xs, int ys, int zs)
{
    if (xs <= 0 || ys <= 0 || zs <= 0)
        return -1;
    int k = halvings(xs);
    if (halvings(ys) > k)
        k = halvings(ys);
    if (halvings(zs) > k)
        k = halvings(zs);
    return k;
}

int zem_level_box(int xs, int ys, int zs, int level, int *X, int *Y, int *Z)
{
    if (xs <= 0 || ys <= 0 || zs <= 0 || level < 0)
        return -1;
    int64_t s[3] = {xs, ys, zs};
    for (int k = 0; k < level && (s[0] > 1 || s[1] > 1 || s[2] > 1); ++k)
        for (int64_t &v : s)
            v = (v + 1) / 2;
    *X = static_cast<int>(s[0]);
    *Y = static_cast<int>(s[1]);
    *Z = static_cast<int>(s[2]);
    return 0;
}

int zem_level_sizes(int xs, int ys, int zs, int *sizes, int *count)
{
    *count = 0;
    if (xs <= 0 || ys <= 0 || zs <= 0)
        return -1;
    if (zem_internal::band_count(xs, ys, zs) > ZEM_MAX_BANDS)
        return -1;
    if (static_cast<int64_t>(xs) * ys * zs > INT32_MAX)
        return -1;
    int list[ZEM_MAX_BANDS];
    int len = 0;
    int64_t X = xs, Y = ys, Z = zs;
    int64_t D = X * Y * Z;
    for (;;) {
        if (X > 1) {
            X = (X + 1) / 2;
            list[len++] = static_cast<int>(D - X * Y * Z);
            D = X * Y * Z;
        } else if (Y <= 1 && Z <= 1) {
            break;
        }
        if (Y > 1) {
            Y = (Y + 1) / 2;
            list[len++] = static_cast<int>(D - X * Y * Z);
            D = X * Y * Z;
        }
        if (Z > 1) {
            Z = (Z + 1) / 2;
            list[len++] = static_cast<int>(D - X * Y * Z);
            D = X * Y * Z;
        }
    }
    sizes[0] = 1;
    for (int k = 0; k < len; ++k)
        sizes[1 + k] = list[len - 1 - k];
    *count = len + 1;
    return 0;
}

zem_wavelet *zem_wavelet_create(int nx, int ny, int nz, zem_alloc_fn alloc_fn, zem_free_fn free_fn,
                                void *user_data)
{
    if (alloc_fn == nullptr || free_fn == nullptr) {
        alloc_fn = zem_default_alloc;
        free_fn = zem_default_free;
    }
    if (nx <= 0 || ny <= 0 || nz <= 0)
        return nullptr;
    const uint64_t n =
        static_cast<uint64_t>(nx) * static_cast<uint64_t>(ny) * static_cast<uint64_t>(nz);
    if (n * sizeof(float) > UINT32_MAX)
        return nullptr;
    zem_wavelet *w =
        static_cast<zem_wavelet *>(alloc_fn(user_data, static_cast<uint32_t>(sizeof(zem_wavelet))));
    if (w == nullptr)
        return nullptr;
    w->alloc_fn = alloc_fn;
    w->free_fn = free_fn;
    w->user_data = user_data;
    w->nx = nx;
    w->ny = ny;
    w->nz = nz;
    w->work = nullptr;
    w->zeros = nullptr;
    w->row_lo = nullptr;
    w->row_hi = nullptr;
    const uint32_t row = static_cast<uint32_t>(nx) * sizeof(float);
    w->work = static_cast<float *>(alloc_fn(user_data, static_cast<uint32_t>(n * sizeof(float))));
    if (w->work != nullptr)
        w->zeros = static_cast<float *>(alloc_fn(
            user_data, static_cast<uint32_t>((static_cast<uint64_t>(nx) + 40) * sizeof(float))));
    if (w->zeros != nullptr)
        w->row_lo = static_cast<float *>(alloc_fn(user_data, row));
    if (w->row_lo != nullptr)
        w->row_hi = static_cast<float *>(alloc_fn(user_data, row));
    if (w->row_hi == nullptr) {
        zem_wavelet_free(w);
        return nullptr;
    }
    for (int k = 0; k < nx + 40; ++k)
        w->zeros[k] = 0.0f;
    return w;
}

void zem_wavelet_free(zem_wavelet *w)
{
    if (w == nullptr)
        return;
    if (w->row_hi != nullptr)
        w->free_fn(w->user_data, w->row_hi);
    if (w->row_lo != nullptr)
        w->free_fn(w->user_data, w->row_lo);
    if (w->zeros != nullptr)
        w->free_fn(w->user_data, w->zeros);
    if (w->work != nullptr)
        w->free_fn(w->user_data, w->work);
    w->free_fn(w->user_data, w);
}

void zem_wavelet_inverse(zem_wavelet *w, float *data)
{
    zem_unlift_levels(w, data, w->nx, w->ny, w->nz);
}

void zem_unlift_levels(zem_wavelet *w, float *data, int X, int Y, int Z)
{
    if (X <= 1 && Y <= 1 && Z <= 1)
        return;
    const int Xh = X > 1 ? (X + 1) / 2 : X;
    const int Yh = Y > 1 ? (Y + 1) / 2 : Y;
    const int Zh = Z > 1 ? (Z + 1) / 2 : Z;
    zem_unlift_levels(w, data, Xh, Yh, Zh);
    if (Z > 1)
        zem_unlift_z(w, data, Xh, Yh, Z);
    if (Y > 1)
        zem_unlift_y(w, data, Xh, Y, Z);
    if (X > 1)
        zem_unlift_x(w, data, X, Y, Z);
}

void zem_unlift_x(zem_wavelet *w, float *data, int X, int Y, int Z)
{
    unlift_x_rows<false>(w, data, X, Y, Z, 0.0, 0.0);
}

void zem_unlift_y(zem_wavelet *w, float *data, int X, int Y, int Z)
{
    const long c = (Y + 1) / 2;
    const long h = Y / 2;
    const long x_n = X;
    const long box = x_n * Y * Z;
    std::memcpy(w->work, data, sizeof(float) * static_cast<size_t>(box));
    const float *low = w->work;
    const float *high = w->work + x_n * c * Z;
    // Each slice z reads and writes only its own rows: its even rows, then its odd rows,
    // one slice after the other while the slice is in cache.
    for (long z = 0; z < Z; ++z) {
        for (long m = 0; m < c; ++m) {
            const float *h_this = (m < h) ? high + x_n * (m + h * z) : w->zeros;
            const float *h_prev = (m > 0) ? high + x_n * (m - 1 + h * z) : w->zeros;
            even_row(low + x_n * (m + c * z), h_this, h_prev, x_n, data + x_n * (2 * m + Y * z));
        }
        for (long m = 0; m < h; ++m) {
            const long j = 2 * m + 1;
            const float *e_prev = data + x_n * (j - 1 + Y * z);
            const float *e_next = (j + 1 < Y) ? data + x_n * (j + 1 + Y * z) : e_prev;
            odd_row(high + x_n * (m + h * z), e_prev, e_next, x_n, data + x_n * (j + Y * z));
        }
    }
}

void zem_unlift_z(zem_wavelet *w, float *data, int X, int Y, int Z)
{
    const long c = (Z + 1) / 2;
    const long h = Z / 2;
    const long x_n = X;
    const long slice = x_n * Y;
    std::memcpy(w->work, data, sizeof(float) * static_cast<size_t>(slice * Z));
    const float *low = w->work;
    const float *high = w->work + slice * c;
    // Odd slice m needs the rebuilt even slices m and m+1 only: it is rebuilt right after
    // even slice m+1, while both are in cache.
    auto odd_slice = [&](long m) {
        const long k = 2 * m + 1;
        for (long y = 0; y < Y; ++y) {
            const float *e_prev = data + slice * (k - 1) + x_n * y;
            const float *e_next = (k + 1 < Z) ? data + slice * (k + 1) + x_n * y : e_prev;
            odd_row(high + slice * m + x_n * y, e_prev, e_next, x_n, data + slice * k + x_n * y);
        }
    };
    for (long m = 0; m < c; ++m) {
        for (long y = 0; y < Y; ++y) {
            const float *h_this = (m < h) ? high + slice * m + x_n * y : w->zeros;
            const float *h_prev = (m > 0) ? high + slice * (m - 1) + x_n * y : w->zeros;
            even_row(low + slice * m + x_n * y, h_this, h_prev, x_n,
                     data + slice * (2 * m) + x_n * y);
        }
        if (m > 0 && m - 1 < h)
            odd_slice(m - 1);
    }
    if (h == c)  // even Z: the last odd slice has no even slice after it
        odd_slice(h - 1);
}

}  // extern "C"
