// The codec and the encoder on many threads at once: each thread with a context of its
// own decodes exactly what a lone decode gives, a refused image records its message in
// its own context's ring only, and encodings at once (sharing the encoders' scratch pool)
// give the bytes a lone encoding gives.
#include "run_together.h"

#include <writer_brick.h>
#include <zem_codec.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{

// What one decode of an image gives in a fresh context: the values, or the messages it
// recorded (their number, the last one's code and text).
struct Outcome {
    std::vector<float> values;
    int messages = 0;
    int code = ZEM_OK;
    std::string text;
    bool operator==(const Outcome &o) const
    {
        return values.size() == o.values.size() &&
               (values.empty() ||
                std::memcmp(values.data(), o.values.data(), values.size() * sizeof(float)) == 0) &&
               messages == o.messages && code == o.code && text == o.text;
    }
};

// Decodes brick 0 of image (n samples) in ctx; the messages counted from before.
Outcome Decode(zem_context *ctx, const zemwriter::Bytes &image, int n)
{
    Outcome o;
    const int before = ctx->nerrors;
    float *v = zem2bof(ctx, image.data(), image.size(), 0);
    if (v != nullptr) {
        o.values.assign(v, v + n);
        ctx->free_fn(ctx->user_data, v);
    }
    o.messages = ctx->nerrors - before;
    if (o.messages > 0) {
        o.code = zem_last_result(ctx);
        o.text = ctx->errmsg;
    }
    return o;
}

struct Brick {
    const char *name;
    zemwriter::Bytes image;
    int samples;
    Outcome alone;  // in a context of its own, with no other thread running
};

}  // namespace

TEST(ConcurrentCodec, EachContextDecodesAndRecordsItsOwn)
{
    std::vector<Brick> bricks = {
        {"version C", zemtest::WriterBrick(12, 10, 8, 'C'), 12 * 10 * 8, {}},
        {"version C, no transform", zemtest::WriterBrick(9, 7, 5, 'C', true), 9 * 7 * 5, {}},
        {"version C, outlier", zemtest::WriterBrick(16, 8, 8, 'C', false, true), 16 * 8 * 8, {}},
        {"version B (gzip image)", zemtest::WriterBrick(8, 8, 8, 'B'), 8 * 8 * 8, {}},
        {"cut inside its records", zemtest::WriterBrick(12, 10, 8, 'C'), 12 * 10 * 8, {}},
        {"wrong magic", zemtest::WriterBrick(12, 10, 8, 'C'), 12 * 10 * 8, {}},
    };
    bricks[4].image.resize(20);
    bricks[5].image[0] = 'x';
    for (Brick &b : bricks) {
        zem_context *ctx = zem_create_context(nullptr, nullptr, nullptr);
        b.alone = Decode(ctx, b.image, b.samples);
        zem_destroy_context(ctx);
    }
    // The table shows both kinds: values, and refusals with their messages.
    for (size_t i = 0; i < bricks.size(); ++i) {
        SCOPED_TRACE(bricks[i].name);
        EXPECT_EQ(bricks[i].alone.values.empty(), i >= 4);
        EXPECT_EQ(bricks[i].alone.messages > 0, i >= 4);
    }

    const std::vector<std::string> problems =
        conctest::RunTogether(12, [&](size_t t, const std::function<void()> &ready) {
            // One context for all of this thread's decodes: a refusal's messages must be
            // the only ones it records, and the next decode must still succeed.
            zem_context *ctx = zem_create_context(nullptr, nullptr, nullptr);
            ready();
            std::string problem;
            for (size_t r = 0; r < 10 && problem.empty(); ++r) {
                const Brick &b = bricks[(t + r) % bricks.size()];
                if (!(Decode(ctx, b.image, b.samples) == b.alone))
                    problem = std::string(b.name) + ": not what a lone decode gives";
            }
            zem_destroy_context(ctx);
            return problem;
        });
    for (size_t t = 0; t < problems.size(); ++t)
        EXPECT_EQ(problems[t], "") << "thread " << t;
}

TEST(ConcurrentCodec, EncodingsAtOnceGiveTheLoneEncodingsBytes)
{
    struct Shape {
        int xs, ys, zs;
        char version;
        bool notran, spike;
    };
    const std::vector<Shape> shapes = {{16, 16, 16, 'C', false, false},
                                       {9, 13, 5, 'C', false, true},
                                       {32, 8, 4, 'C', true, false},
                                       {8, 8, 8, 'B', false, false}};
    std::vector<zemwriter::Bytes> alone;
    for (size_t i = 0; i < shapes.size(); ++i) {
        const Shape &s = shapes[i];
        alone.push_back(
            zemtest::WriterBrick(s.xs, s.ys, s.zs, s.version, s.notran, s.spike, (int)i));
    }
    const std::vector<std::string> problems =
        conctest::RunTogether(12, [&](size_t t, const std::function<void()> &ready) {
            ready();
            std::string problem;
            for (size_t r = 0; r < 4; ++r) {
                const size_t i = (t + r) % shapes.size();
                const Shape &s = shapes[i];
                if (zemtest::WriterBrick(s.xs, s.ys, s.zs, s.version, s.notran, s.spike, (int)i) !=
                    alone[i])
                    problem = "shape " + std::to_string(i) + ": other bytes than alone";
            }
            return problem;
        });
    for (size_t t = 0; t < problems.size(); ++t)
        EXPECT_EQ(problems[t], "") << "thread " << t;
}
