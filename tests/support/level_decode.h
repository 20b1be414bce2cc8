// What a level of detail of one block should hold, for the tests of reads at a level: the
// coarse size of an axis and the codec's level decode of a block file.
#pragma once

#include <zem_codec.h>
#include <zem_test_util.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zemtest
{

// An axis of `size` zones at level `level`: halved (rounded up) once per level, never
// below one zone.
inline int Coarse(int size, int level)
{
    for (int k = 0; k < level; ++k)
        size = size > 1 ? (size + 1) / 2 : size;
    return size;
}

// The codec's level decode of brick 0 of a file: its first `n` values (what a read at
// that level must give). A failed decode fails the test and gives no values.
inline std::vector<float> LevelOfFile(const std::string &path, int level, size_t n)
{
    const std::vector<unsigned char> bytes = ReadFileBytes(path);
    zem_context *ctx = zem_create_context(nullptr, nullptr, nullptr);
    float *v = zem2bof_level(ctx, bytes.data(), bytes.size(), 0, level);
    EXPECT_NE(v, nullptr) << path << ": " << ctx->errmsg;
    std::vector<float> out;
    if (v != nullptr)
        out.assign(v, v + n);
    ctx->free_fn(ctx->user_data, v);
    zem_destroy_context(ctx);
    return out;
}

}  // namespace zemtest
