// zem2bof over the input as a whole container image, placed right before an
// inaccessible page, for every brick index from -1 to numzem; then zem2bof_level for
// every brick at the levels from -1 to its level count + 1 (at most a few per brick).
#include "fuzz_support.h"

#include <counting_allocator.h>
#include <zem_codec.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zemfuzz::Init();
    zemfuzz::GuardedCopy image(data, size);

    // Counts live blocks so that a failure that leaves memory behind is caught at once.
    zemtest::CountingAllocator counter;
    zem_context *ctx = zem_create_context(zemtest::CountingAllocator::alloc,
                                          zemtest::CountingAllocator::release, &counter);
    if (ctx == nullptr)
        std::abort();

    int numzem = 0;
    if (zeminfo *info = zem_getzeminfo(ctx, image.data(), image.size())) {
        numzem = info->numzem;
        zem_freezeminfo(ctx, info);
    }
    for (int i = -1; i <= numzem; ++i) {
        int before = ctx->nerrors;
        float *out = zem2bof(ctx, image.data(), image.size(), i);
        if (out == nullptr) {
            if (ctx->nerrors == before || ctx->errmsg[0] == '\0')
                std::abort();
            if (counter.Live() != 1)  // only the context itself
                std::abort();
        } else {
            if (i < 0 || i >= numzem || ctx->nerrors != before)
                std::abort();
            // Touch the whole output: it must be as long as the brick says.
            if (zeminfo *info = zem_getzeminfo(ctx, image.data(), image.size())) {
                size_t n = static_cast<size_t>(info->xs[i]) * info->ys[i] * info->zs[i];
                volatile float sink = 0.0f;
                for (size_t k = 0; k < n; ++k)
                    sink = sink + out[k];
                (void)sink;
                zem_freezeminfo(ctx, info);
            }
            ctx->free_fn(ctx->user_data, out);
        }
        zemfuzz::CheckNoScratchLeft();
    }
    // Levels: every level of a small brick, a few of a large one; the output is as long
    // as the level's box.
    for (int i = -1; i <= numzem; ++i) {
        int count = 0, xs = 1, ys = 1, zs = 1;
        if (zeminfo *info = zem_getzeminfo(ctx, image.data(), image.size())) {
            if (i >= 0 && i < numzem) {
                xs = info->xs[i];
                ys = info->ys[i];
                zs = info->zs[i];
                count = zem_level_count(xs, ys, zs);
            }
            zem_freezeminfo(ctx, info);
        }
        const int last = count < 0 ? 1 : count + 1;
        for (int level = -1; level <= last; level += (level >= 3 ? 4 : 1)) {
            int before = ctx->nerrors;
            float *out = zem2bof_level(ctx, image.data(), image.size(), i, level);
            if (out == nullptr) {
                if (ctx->nerrors == before || ctx->errmsg[0] == '\0' ||
                    zem_last_result(ctx) == ZEM_OK)
                    std::abort();
                if (counter.Live() != 1)
                    std::abort();
            } else {
                int X = 0, Y = 0, Z = 0;
                if (i < 0 || i >= numzem || level < 0 || ctx->nerrors != before ||
                    zem_level_box(xs, ys, zs, level, &X, &Y, &Z) != 0)
                    std::abort();
                const size_t n = static_cast<size_t>(X) * Y * Z;
                volatile float sink = 0.0f;
                for (size_t k = 0; k < n; ++k)
                    sink = sink + out[k];
                (void)sink;
                ctx->free_fn(ctx->user_data, out);
            }
            zemfuzz::CheckNoScratchLeft();
        }
    }
    zem_destroy_context(ctx);
    if (counter.Live() != 0)
        std::abort();
    return 0;
}
