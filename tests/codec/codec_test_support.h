// Hand-built brick containers and instrumented allocators for the codec tests.
#ifndef ZEM_CODEC_TEST_SUPPORT_H
#define ZEM_CODEC_TEST_SUPPORT_H

#include <zem_codec.h>

#include <gtest/gtest.h>

#include "reference_decode.h"

#include <counting_allocator.h>
#include <zem_test_util.h>

#include <zlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace codec_test
{

using Bytes = std::vector<uint8_t>;

inline void put_be(Bytes &b, uint32_t v, int width)
{
    for (int k = width - 1; k >= 0; --k)
        b.push_back(static_cast<uint8_t>(v >> (8 * k)));
}
inline void put_i32(Bytes &b, int32_t v) { put_be(b, static_cast<uint32_t>(v), 4); }
inline void put_i16(Bytes &b, int16_t v) { put_be(b, static_cast<uint16_t>(v), 2); }
inline void put_f32(Bytes &b, float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    put_be(b, u, 4);
}

inline void set_i32(Bytes &b, size_t at, int32_t v)
{
    for (int k = 0; k < 4; ++k)
        b[at + k] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (24 - 8 * k));
}

inline Bytes le_samples(const std::vector<int16_t> &q)
{
    Bytes b;
    for (int16_t v : q) {
        b.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) & 0xFF));
        b.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
    }
    return b;
}

// zlib-wrapped (windowBits 15) or gzip-wrapped (windowBits 31) deflate of data.
inline Bytes deflate_bytes(const Bytes &data, int window_bits)
{
    z_stream s;
    std::memset(&s, 0, sizeof s);
    if (deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        throw std::runtime_error("deflateInit2");
    Bytes out(deflateBound(&s, data.size()) + 64);
    s.next_in = const_cast<Bytef *>(data.data());
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    if (deflate(&s, Z_FINISH) != Z_STREAM_END)
        throw std::runtime_error("deflate");
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}
inline Bytes zlib_stream(const Bytes &data) { return deflate_bytes(data, 15); }
inline Bytes gzip_image(const Bytes &data) { return deflate_bytes(data, 31); }

// One brick as a writer would describe it. The stream is the compressed samples (zlib
// for versions above 'B', gzip for 'B' and below) unless given explicitly.
struct Brick {
    int32_t ti = 0, bi = 0;
    int16_t vi = 0;
    bool notran = false;
    float v0 = 0.0f, v1 = 1.0f;
    int16_t xs = 1, ys = 1, zs = 1, x0 = 0, y0 = 0, z0 = 0;
    std::vector<std::pair<int32_t, float>> outliers;
    std::vector<float> scales;
    std::vector<int16_t> samples;
    std::optional<Bytes> stream;
    std::optional<int32_t> stored_size;  // overrides the record's size field
};

inline void put_record(Bytes &b, const Brick &k, int32_t size)
{
    put_i32(b, k.stored_size ? *k.stored_size : size);
    put_i32(b, k.notran ? ~k.ti : k.ti);
    put_i32(b, k.bi);
    put_i16(b, k.vi);
    put_f32(b, k.v0);
    put_f32(b, k.v1);
    put_i16(b, k.xs);
    put_i16(b, k.ys);
    put_i16(b, k.zs);
    put_i16(b, k.x0);
    put_i16(b, k.y0);
    put_i16(b, k.z0);
}

inline Bytes payload(const Brick &k, char version)
{
    Bytes p;
    p.push_back(static_cast<uint8_t>(k.outliers.size()));
    for (const auto &o : k.outliers) {
        put_i32(p, o.first);
        put_f32(p, o.second);
    }
    for (float s : k.scales)
        put_f32(p, s);
    Bytes stream = k.stream ? *k.stream
                            : (version > 'B' ? zlib_stream(le_samples(k.samples))
                                             : gzip_image(le_samples(k.samples)));
    p.insert(p.end(), stream.begin(), stream.end());
    return p;
}

// A brick's region: magic, version, its record (size = the region's length), payload.
inline Bytes region(const Brick &k, char version)
{
    Bytes p = payload(k, version);
    Bytes r = {'z', 'e', 'm', static_cast<uint8_t>(version)};
    put_record(r, k, static_cast<int32_t>(ZEM_REGION_HEAD + p.size()));
    r.insert(r.end(), p.begin(), p.end());
    return r;
}

inline Bytes single_container(const Brick &k, char version = 'C') { return region(k, version); }

inline Bytes multi_container(const std::vector<Brick> &bricks, char version = 'C')
{
    Bytes head = {'z', 'e', 'm', static_cast<uint8_t>(version)};
    put_i32(head, -static_cast<int32_t>(bricks.size()));
    Bytes body;
    for (const Brick &k : bricks) {
        Bytes r = region(k, version);
        put_record(head, k, static_cast<int32_t>(r.size()));
        body.insert(body.end(), r.begin(), r.end());
    }
    head.insert(head.end(), body.begin(), body.end());
    return head;
}

// The shared recording allocator of the tests (refuses its k-th request on demand).
using RecordingAllocator = zemtest::CountingAllocator;

// A context over a RecordingAllocator; the context's own block is excluded from the
// checks that follow creation.
struct RecordingContext {
    RecordingAllocator alloc;
    zem_context *ctx;
    void *ctx_block;
    RecordingContext()
    {
        ctx = zem_create_context(RecordingAllocator::alloc, RecordingAllocator::release, &alloc);
        ctx_block = ctx;
        alloc.reset();
    }
    ~RecordingContext()
    {
        // Every message the codec recorded is the text of the code recorded beside it.
        const uint32_t n = static_cast<uint32_t>(ctx->nerrors);
        for (uint32_t k = 0; k < n && k < ZEM_NERRBUF; ++k) {
            const uint32_t slot = (n - 1 - k) % ZEM_NERRBUF;
            if (ctx->errcode[slot] != ZEM_CALLER_MESSAGE) {
                EXPECT_STREQ(ctx->errbuf[slot], zem_result_text(ctx->errcode[slot]));
            }
        }
        zem_destroy_context(ctx);
    }
    // Blocks still live apart from the context itself.
    size_t leaked() const { return alloc.live.size() - (alloc.live.count(ctx_block) ? 1 : 0); }
    std::string last() const { return ctx->errmsg; }
    zem_result code() const { return zem_last_result(ctx); }
    // The k-th most recent message (1 = the last).
    std::string recent(int k) const
    {
        return ctx->errbuf[static_cast<uint32_t>(ctx->nerrors - k) % ZEM_NERRBUF];
    }
    zem_result recent_code(int k) const
    {
        return static_cast<zem_result>(
            ctx->errcode[static_cast<uint32_t>(ctx->nerrors - k) % ZEM_NERRBUF]);
    }
};

// Bit-for-bit equality of two arrays of floats (NaNs and signed zeros included).
inline bool same_bits(const std::vector<float> &a, const std::vector<float> &b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// What one decode call gave: its first n values, its message and result code, and the
// blocks it left live.
struct DecodeResult {
    std::vector<float> values;
    bool ok = false;
    std::string message;
    zem_result code = ZEM_OK;
    size_t leaked = 0;
};

// Takes what a decode call on rc returned: the message and code first, then the first n
// values of out, which is released through the context before the blocks are counted.
inline DecodeResult take_result(RecordingContext &rc, float *out, size_t n)
{
    DecodeResult r;
    r.message = rc.last();
    r.code = rc.code();
    if (out != nullptr) {
        r.ok = true;
        r.values.assign(out, out + n);
        rc.ctx->free_fn(rc.ctx->user_data, out);
    }
    r.leaked = rc.leaked();
    return r;
}

// A fresh directory for one test (a directory of the given name inside a scratch
// directory, so that the name itself can be chosen), removed with its files afterwards.
struct TempDir {
    zemtest::ScratchDir root{"zemtest"};
    std::string path;
    explicit TempDir(const std::string &name = "d") : path(root / name)
    {
        if (mkdir(path.c_str(), 0700) != 0)
            throw std::runtime_error("cannot create " + path);
    }
    // Names in the directory (without "." and "..").
    std::vector<std::string> entries() const { return zemtest::ListDir(path); }
    std::string file(const std::string &name) const { return path + "/" + name; }
};

// Restores an environment variable when the test ends.
using EnvGuard = zemtest::ScopedEnv;

// The reference decoder's view of a hand-built brick.
inline reference::BrickInput reference_input(const Brick &b)
{
    reference::BrickInput in;
    in.xs = b.xs;
    in.ys = b.ys;
    in.zs = b.zs;
    in.notran = b.notran;
    in.v0 = b.v0;
    in.v1 = b.v1;
    in.samples = b.samples;
    in.outliers = b.outliers;
    in.scales = b.scales;
    return in;
}

}  // namespace codec_test

#endif
