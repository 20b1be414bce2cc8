// The codec-dependent part of the benchmark data (see bench_data.h): where a brick's
// compressed stream lies, for the programs that link the codec.
#include "bench_data.h"

#include <zem_codec.h>

namespace zembench
{

bool StreamOf(const unsigned char *image, size_t size, size_t *offset, size_t *length)
{
    zem_context *ctx = zem_create_context(nullptr, nullptr, nullptr);
    zeminfo *info = ctx != nullptr ? zem_getzeminfo(ctx, image, size) : nullptr;
    bool ok = info != nullptr;
    if (ok) {
        int sizes[ZEM_MAX_BANDS], nbands = 1;
        if (!info->notran[0])
            zem_level_sizes(info->xs[0], info->ys[0], info->zs[0], sizes, &nbands);
        const size_t payload = static_cast<size_t>(info->offset[0]) + ZEM_REGION_HEAD;
        const size_t end =
            static_cast<size_t>(info->offset[0]) + static_cast<size_t>(info->size[0]);
        ok = payload < size && end <= size;
        if (ok) {
            *offset = payload + 1 + 8 * static_cast<size_t>(image[payload]) +
                      4 * static_cast<size_t>(nbands);
            ok = *offset <= end;
            *length = ok ? end - *offset : 0;
        }
        zem_freezeminfo(ctx, info);
    }
    zem_destroy_context(ctx);
    return ok;
}

}  // namespace zembench
