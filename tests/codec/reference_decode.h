// A plain transcription of the brick decode arithmetic, kept as the reference that the
// codec must match bit for bit. Deliberately simple: one generic routine rebuilds a box
// along any axis, line by line, with the one-dimensional rule; no buffers are shared.
#ifndef ZEM_REFERENCE_DECODE_H
#define ZEM_REFERENCE_DECODE_H

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace reference
{

struct BrickInput {
    int xs = 1, ys = 1, zs = 1;
    bool notran = false;
    float v0 = 0.0f, v1 = 1.0f;
    std::vector<int16_t> samples;                     // xs*ys*zs quantised values
    std::vector<std::pair<int32_t, float>> outliers;  // (position, value)
    std::vector<float> scales;                        // one per band
};

// Band sizes in storage order: the approximation, then detail bands coarsest first.
inline std::vector<long> band_sizes(long X, long Y, long Z)
{
    std::vector<long> list;
    long D = X * Y * Z;
    for (;;) {
        if (X > 1) {
            X = (X + 1) / 2;
            list.push_back(D - X * Y * Z);
            D = X * Y * Z;
        } else if (Y <= 1 && Z <= 1) {
            break;
        }
        if (Y > 1) {
            Y = (Y + 1) / 2;
            list.push_back(D - X * Y * Z);
            D = X * Y * Z;
        }
        if (Z > 1) {
            Z = (Z + 1) / 2;
            list.push_back(D - X * Y * Z);
            D = X * Y * Z;
        }
    }
    std::vector<long> sizes{1};
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        sizes.push_back(*it);
    return sizes;
}

// The one-dimensional inverse step: n samples from L (ceil(n/2)) and H (floor(n/2)).
inline std::vector<float> unlift_line(const std::vector<float> &L, const std::vector<float> &H)
{
    const size_t a = L.size(), b = H.size(), n = a + b;
    std::vector<float> E(a), O(b);
    for (size_t m = 0; m < a; ++m) {
        float hm = (m < b) ? H[m] : 0.0f;
        float hm1 = (m >= 1) ? H[m - 1] : 0.0f;
        E[m] = static_cast<float>(double(L[m]) - (double(hm) + double(hm1)) * 0.25);
    }
    for (size_t m = 0; m < b; ++m) {
        float e1 = (m + 1 < a) ? E[m + 1] : E[m];
        O[m] = static_cast<float>(double(H[m]) + (double(E[m]) + double(e1)) * 0.5);
    }
    std::vector<float> out(n);
    for (size_t m = 0; m < a; ++m)
        out[2 * m] = E[m];
    for (size_t m = 0; m < b; ++m)
        out[2 * m + 1] = O[m];
    return out;
}

// Undoes one split along axis of the box dims at the front of data: the low box (axis
// size ceil) is stored first, the high box (axis size floor) after it.
inline void unlift_axis(std::vector<float> &data, std::array<long, 3> dims, int axis)
{
    const long N = dims[axis];
    std::array<long, 3> low = dims, high = dims;
    low[axis] = (N + 1) / 2;
    high[axis] = N / 2;
    const long low_count = low[0] * low[1] * low[2];
    auto index = [](const std::array<long, 3> &d, long x, long y, long z) {
        return x + d[0] * (y + d[1] * z);
    };
    const std::vector<float> copy(data.begin(), data.begin() + dims[0] * dims[1] * dims[2]);
    std::array<long, 3> other = dims;
    other[axis] = 1;
    for (long c = 0; c < other[2]; ++c)
        for (long b = 0; b < other[1]; ++b)
            for (long a = 0; a < other[0]; ++a) {
                std::vector<float> L, H;
                auto at = [&](long t) {
                    std::array<long, 3> p{a, b, c};
                    p[axis] = t;
                    return p;
                };
                for (long t = 0; t < low[axis]; ++t) {
                    auto p = at(t);
                    L.push_back(copy[index(low, p[0], p[1], p[2])]);
                }
                for (long t = 0; t < high[axis]; ++t) {
                    auto p = at(t);
                    H.push_back(copy[low_count + index(high, p[0], p[1], p[2])]);
                }
                std::vector<float> line = unlift_line(L, H);
                for (long t = 0; t < N; ++t) {
                    auto p = at(t);
                    data[index(dims, p[0], p[1], p[2])] = line[t];
                }
            }
}

// Coarsest level first; within a level z, then y, then x.
inline void unlift_levels(std::vector<float> &data, long X, long Y, long Z)
{
    if (X <= 1 && Y <= 1 && Z <= 1)
        return;
    long Xh = X > 1 ? (X + 1) / 2 : X;
    long Yh = Y > 1 ? (Y + 1) / 2 : Y;
    long Zh = Z > 1 ? (Z + 1) / 2 : Z;
    unlift_levels(data, Xh, Yh, Zh);
    if (Z > 1)
        unlift_axis(data, {Xh, Yh, Z}, 2);
    if (Y > 1)
        unlift_axis(data, {Xh, Y, Z}, 1);
    if (X > 1)
        unlift_axis(data, {X, Y, Z}, 0);
}

// The decoded floats, or nothing when an escape has no matching outlier.
inline std::optional<std::vector<float>> decode(const BrickInput &in)
{
    const long n = long(in.xs) * in.ys * in.zs;
    std::vector<long> bands = in.notran ? std::vector<long>{n} : band_sizes(in.xs, in.ys, in.zs);
    std::vector<float> x(n);
    long k = 0;
    size_t l = 0;
    for (size_t j = 0; j < bands.size(); ++j)
        for (long s = 0; s < bands[j]; ++s, ++k) {
            int16_t q = in.samples[k];
            if (q == -32768) {
                if (l < in.outliers.size() && in.outliers[l].first == k)
                    x[k] = in.outliers[l++].second;
                else
                    return std::nullopt;
            } else {
                x[k] = static_cast<float>(double(q) / double(in.scales[j]));
            }
        }
    if (!in.notran)
        unlift_levels(x, in.xs, in.ys, in.zs);
    const float f = static_cast<float>((double(in.v1) - double(in.v0)) * 2.0);
    for (float &v : x)
        v = static_cast<float>(double(v) * double(f) + double(in.v0));
    return x;
}

}  // namespace reference

#endif
