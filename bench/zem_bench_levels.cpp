// Levels of detail: what decoding level k of a brick costs against the full decode, per
// level, for the smooth and the rough field on a 64^3 brick, and the "moderate" mix the
// dataset bench uses. For every level: the box, the bytes inflated (the box's 16-bit
// samples), the compressed bytes the inflation reads (zlib's count of input taken), and
// the median time of zem2bof_level, levels timed in alternation in one process.
//
//     zem_bench_levels [--rounds N]
#include "bench_data.h"

#include <zem_codec.h>
#include <zem_encoder.h>

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

struct Field {
    const char *name;
    std::vector<unsigned char> image;
    int xs, ys, zs;
};

Field MakeField(const char *name, int kind, int s)
{
    std::vector<float> v(size_t(s) * s * s);
    for (int z = 0; z < s; ++z)
        for (int y = 0; y < s; ++y)
            for (int x = 0; x < s; ++x) {
                const float smooth = zembench::SmoothField(x, y, z);
                const float rough = zembench::RoughField(x, y, z);
                v[size_t(x) + size_t(s) * (size_t(y) + size_t(s) * z)] =
                    kind == 0   ? smooth
                    : kind == 2 ? rough
                                : 0.5f * (smooth + rough);
            }
    zemwriter::BrickParams p;
    p.xs = p.ys = p.zs = s;
    Field f{name, zemwriter::EncodeBrick(v.data(), p), s, s, s};
    return f;
}

// The compressed bytes zlib takes to produce the first `out` bytes of the stream.
size_t CompressedBytesFor(const Field &f, size_t out)
{
    size_t offset = 0, length = 0;
    if (!zembench::StreamOf(f.image.data(), f.image.size(), &offset, &length))
        return 0;
    std::vector<unsigned char> buf(out);
    z_stream s;
    std::memset(&s, 0, sizeof s);
    s.next_in = const_cast<Bytef *>(f.image.data() + offset);
    s.avail_in = static_cast<uInt>(length);
    s.next_out = buf.data();
    s.avail_out = static_cast<uInt>(out);
    inflateInit(&s);
    int rc = Z_OK;
    while (rc == Z_OK && s.avail_out > 0)
        rc = inflate(&s, Z_NO_FLUSH);
    const size_t used = s.total_in;
    inflateEnd(&s);
    return used;
}

double TimeOnce(zem_context *ctx, const Field &f, int level)
{
    const auto t0 = Clock::now();
    float *out = zem2bof_level(ctx, f.image.data(), f.image.size(), 0, level);
    const auto t1 = Clock::now();
    if (out == nullptr) {
        std::fprintf(stderr, "level %d of %s: %s\n", level, f.name, ctx->errmsg);
        std::exit(1);
    }
    ctx->free_fn(ctx->user_data, out);
    return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

}  // namespace

int main(int argc, char **argv)
{
    int rounds = 41;
    for (int a = 1; a + 1 < argc; ++a)
        if (std::strcmp(argv[a], "--rounds") == 0)
            rounds = std::atoi(argv[a + 1]);

    const Field fields[] = {MakeField("smooth", 0, 64), MakeField("moderate", 1, 64),
                            MakeField("rough", 2, 64)};
    zem_context *ctx = zem_create_context(nullptr, nullptr, nullptr);
    std::printf("brick 64^3, %d rounds, levels timed in alternation (median)\n", rounds);
    std::printf("%-9s %5s %10s %14s %16s %10s %8s\n", "field", "level", "box", "bytes inflated",
                "compressed read", "time us", "x full");
    for (const Field &f : fields) {
        const int count = zem_level_count(f.xs, f.ys, f.zs);
        const int last = count < 3 ? count : 3;
        std::vector<std::vector<double>> times(size_t(last) + 1);
        for (int r = 0; r < rounds; ++r)
            for (int level = 0; level <= last; ++level)
                times[size_t(level)].push_back(TimeOnce(ctx, f, level));
        const double full = zembench::Median(times[0]);
        for (int level = 0; level <= last; ++level) {
            int X, Y, Z;
            zem_level_box(f.xs, f.ys, f.zs, level, &X, &Y, &Z);
            const size_t inflated = 2u * size_t(X) * Y * Z;
            const double t = zembench::Median(times[size_t(level)]);
            const std::string box =
                std::to_string(X) + "x" + std::to_string(Y) + "x" + std::to_string(Z);
            std::printf("%-9s %5d %10s %14zu %16zu %10.1f %8.3f\n", f.name, level, box.c_str(),
                        inflated, CompressedBytesFor(f, inflated), t, t / full);
        }
    }
    zem_destroy_context(ctx);
    return 0;
}
