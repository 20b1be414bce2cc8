// zem_getzeminfo over the input as a whole container image, placed right before an
// inaccessible page: a read past the image's length faults.
#include "fuzz_support.h"

#include <zem_codec.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zemfuzz::Init();
    zemfuzz::GuardedCopy image(data, size);

    zem_context *ctx = zem_create_context(nullptr, nullptr, nullptr);
    if (ctx == nullptr)
        std::abort();
    zeminfo *info = zem_getzeminfo(ctx, image.data(), image.size());
    if (info == nullptr) {
        // A refusal always leaves its message.
        if (ctx->nerrors != 1 || ctx->errmsg[0] == '\0' || std::strlen(ctx->errmsg) >= ZEM_ERRLEN)
            std::abort();
    } else {
        if (ctx->nerrors != 0 || info->numzem < 1)
            std::abort();
        // Every record lies inside the image.
        size_t need = info->numzem == 1 ? ZEM_REGION_HEAD
                                        : ZEM_CONTAINER_HEAD +
                                              ZEM_RECORD_BYTES * static_cast<size_t>(info->numzem);
        if (need > size)
            std::abort();
        std::ostringstream dump;
        dump << *info;
        zem_freezeminfo(ctx, info);
    }
    zem_destroy_context(ctx);
    return 0;
}
