// Which inflater serves version-C streams: libdeflate when the codec is built with it
// and nothing else in the process installs libdeflate's allocator hook, zlib otherwise;
// both decode alike.
#include "codec_test_support.h"
#include "reference_decode.h"

#include <zem_internal.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <random>

using namespace codec_test;

namespace
{

// Decodes a brick and compares it with the reference; returns the backend in use.
std::string decode_and_check()
{
    std::mt19937 rng(77);
    Brick b;
    b.xs = 9;
    b.ys = 8;
    b.zs = 7;
    b.v0 = -4.0f;
    b.v1 = 6.0f;
    for (size_t j = 0; j < reference::band_sizes(9, 8, 7).size(); ++j)
        b.scales.push_back(100.0f + float(rng() % 900));
    for (int k = 0; k < 9 * 8 * 7; ++k)
        b.samples.push_back(int16_t(int(rng() % 4001) - 2000));
    const Bytes img = single_container(b);
    RecordingContext rc;
    float *out = zem2bof(rc.ctx, img.data(), img.size(), 0);
    EXPECT_NE(out, nullptr) << rc.last();
    if (out != nullptr) {
        const std::vector<float> got(out, out + 9 * 8 * 7);
        const auto want = reference::decode(reference_input(b));
        EXPECT_TRUE(want.has_value());
        if (want) {
            EXPECT_EQ(std::memcmp(got.data(), want->data(), got.size() * sizeof(float)), 0);
        }
        rc.ctx->free_fn(rc.ctx->user_data, out);
        // The inflater's memory came through the context's allocator either way.
        size_t requests = 0;
        for (const auto &e : rc.alloc.events)
            requests += e.alloc;
        EXPECT_GT(requests, 15u + 1u + 1u + 1u + 5u);  // zeminfo, gzlib, samples, output, transform
    }
    EXPECT_EQ(rc.leaked(), 0u);
    return zem_internal::inflate_backend();
}

}  // namespace

TEST(Backend, AsBuiltWhenNothingElseInstallsTheHook)
{
    EXPECT_EQ(decode_and_check(), std::string(ZEM_TEST_BACKEND));
}

TEST(Backend, ZlibWhenAnotherObjectInstallsTheHook)
{
#ifndef ZEM_TEST_HOOK_USER
    GTEST_SKIP() << "built without libdeflate";
#else
    void *other = dlopen(ZEM_TEST_HOOK_USER, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(other, nullptr) << dlerror();
    EXPECT_EQ(decode_and_check(), std::string("zlib"));
    dlclose(other);
#endif
}
