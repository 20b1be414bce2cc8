// Shared pieces of the writer tests: sample fields, reading the bytes of a brick region,
// and small helpers around the codec.
#ifndef WRITER_TEST_UTIL_H
#define WRITER_TEST_UTIL_H

#include "zem_writer.h"
#include "zem_codec.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace wtest
{

using zemwriter::Bytes;

inline int32_t Be32(const Bytes &b, size_t at)
{
    const uint32_t u = (uint32_t(b.at(at)) << 24) | (uint32_t(b.at(at + 1)) << 16) |
                       (uint32_t(b.at(at + 2)) << 8) | uint32_t(b.at(at + 3));
    int32_t v;
    std::memcpy(&v, &u, 4);
    return v;
}
inline int16_t Be16(const Bytes &b, size_t at)
{
    const uint16_t u = static_cast<uint16_t>((b.at(at) << 8) | b.at(at + 1));
    int16_t v;
    std::memcpy(&v, &u, 2);
    return v;
}
inline float BeF(const Bytes &b, size_t at)
{
    const uint32_t u = static_cast<uint32_t>(Be32(b, at));
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// The parts of one brick region as they lie in its bytes.
struct RegionView {
    int nout = 0;
    std::vector<std::pair<int32_t, float>> outliers;
    std::vector<float> scales;
    size_t streamAt = 0, streamLength = 0;
};

// nbands must be known to the caller (1 for notran).
inline RegionView ViewRegion(const Bytes &r, int nbands)
{
    RegionView v;
    v.nout = r.at(38);
    size_t at = 39;
    for (int i = 0; i < v.nout; ++i, at += 8)
        v.outliers.push_back({Be32(r, at), BeF(r, at + 4)});
    for (int j = 0; j < nbands; ++j, at += 4)
        v.scales.push_back(BeF(r, at));
    v.streamAt = at;
    v.streamLength = r.size() - at;
    return v;
}

// Inflates a zlib stream (windowBits 15) or a gzip image (31); the 16-bit samples
// (little-endian). Empty on failure or when the output is not exactly `count` samples.
inline std::vector<int16_t> InflateSamples(const Bytes &r, const RegionView &v, size_t count,
                                           int windowBits)
{
    std::vector<unsigned char> raw(count * 2 + 16);
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit2(&zs, windowBits) != Z_OK)
        return {};
    zs.next_in = const_cast<Bytef *>(r.data() + v.streamAt);
    zs.avail_in = static_cast<uInt>(v.streamLength);
    zs.next_out = raw.data();
    zs.avail_out = static_cast<uInt>(raw.size());
    const int rc = inflate(&zs, Z_FINISH);
    const size_t produced = zs.total_out;
    const bool allInput = zs.avail_in == 0;
    inflateEnd(&zs);
    if (rc != Z_STREAM_END || produced != count * 2 || !allInput)
        return {};
    std::vector<int16_t> q(count);
    for (size_t i = 0; i < count; ++i)
        q[i] = static_cast<int16_t>(static_cast<uint16_t>(raw[2 * i] | (raw[2 * i + 1] << 8)));
    return q;
}

enum class Field {
    Smooth,  // a few low-frequency waves plus an offset
    Rough,   // deterministic pseudo-random values over a wide range
    Spiky,   // smooth, with a few isolated spikes far outside its range
};

inline const char *FieldName(Field f)
{
    return f == Field::Smooth ? "smooth" : f == Field::Rough ? "rough" : "spiky";
}

inline std::vector<float> MakeField(Field kind, int xs, int ys, int zs, uint32_t seed = 1)
{
    std::vector<float> s(size_t(xs) * ys * zs);
    uint32_t state = seed * 2654435761u + 12345u;
    auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    for (int z = 0; z < zs; ++z)
        for (int y = 0; y < ys; ++y)
            for (int x = 0; x < xs; ++x) {
                const size_t i = x + size_t(xs) * (y + size_t(ys) * z);
                if (kind == Field::Rough)
                    s[i] = static_cast<float>(int32_t(next() % 2000001u) - 1000000) * 1e-3f;
                else
                    s[i] = 300.0f + 2.0f * std::sin(0.21f * x) * std::cos(0.17f * y) +
                           std::sin(0.05f * (x + 2 * y + 3 * z)) + 0.01f * z;
            }
    if (kind == Field::Spiky)
        for (size_t i = s.size() / 7; i < s.size(); i += s.size() / 3 + 1)
            s[i] += 5000.0f;
    return s;
}

struct ContextDeleter {
    void operator()(zem_context *c) const { zem_destroy_context(c); }
};
using Context = std::unique_ptr<zem_context, ContextDeleter>;

// Brick i of a container through zem2bof; fails the test (empty result) on null.
inline std::vector<float> Decode(const Bytes &image, int i = 0)
{
    Context ctx(zem_create_context(nullptr, nullptr, nullptr));
    if (!ctx) {
        ADD_FAILURE() << "no codec context";
        return {};
    }
    float *out = zem2bof(ctx.get(), image.data(), image.size(), i);
    if (!out) {
        ADD_FAILURE() << "zem2bof refused brick " << i << ": "
                      << (ctx->errmsg ? ctx->errmsg : "(no message)");
        return {};
    }
    zeminfo *info = zem_getzeminfo(ctx.get(), image.data(), image.size());
    if (!info) {
        ctx->free_fn(ctx->user_data, out);
        ADD_FAILURE() << "zem_getzeminfo refused the image";
        return {};
    }
    const size_t n = size_t(info->xs[i]) * info->ys[i] * info->zs[i];
    zem_freezeminfo(ctx.get(), info);
    std::vector<float> v(out, out + n);
    ctx->free_fn(ctx->user_data, out);
    return v;
}

}  // namespace wtest

#endif
