// zem2bof over the input as a whole container image, placed right before an
// inaccessible page, for every brick index from -1 to numzem.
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
    zem_destroy_context(ctx);
    if (counter.Live() != 0)
        std::abort();
    return 0;
}
