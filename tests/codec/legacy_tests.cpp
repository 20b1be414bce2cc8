// The legacy path: gzip images handed to the external gunzip through a private scratch
// directory.
#include "codec_test_support.h"
#include "reference_decode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <pthread.h>
#include <signal.h>

using namespace codec_test;

namespace
{

Brick legacy_brick(int ti, int bi, int vi)
{
    Brick b;
    b.xs = 5;
    b.ys = 4;
    b.zs = 3;
    b.ti = ti;
    b.bi = bi;
    b.vi = int16_t(vi);
    b.v0 = -3.0f;
    b.v1 = 8.5f;
    std::mt19937 rng(ti * 31 + bi);
    for (size_t j = 0; j < reference::band_sizes(5, 4, 3).size(); ++j)
        b.scales.push_back(100.0f + float(rng() % 1000));
    for (int k = 0; k < 60; ++k)
        b.samples.push_back(int16_t(int(rng() % 20001) - 10000));
    b.samples[17] = -32768;
    b.outliers = {{17, 42.0f}};
    return b;
}

std::vector<float> expected(const Brick &b) { return *reference::decode(reference_input(b)); }

struct LegacyResult {
    bool ok = false;
    std::vector<float> values;
    std::string message;
    zem_result code = ZEM_OK;
    size_t leaked = 0;
};

LegacyResult run(const Bytes &img, long fail_at = 0)
{
    RecordingContext rc;
    rc.alloc.reset(fail_at);
    float *out = zem2bof(rc.ctx, img.data(), img.size(), 0);
    LegacyResult r;
    r.message = rc.last();
    r.code = rc.code();
    if (out) {
        r.ok = true;
        r.values.assign(out, out + 60);
        rc.ctx->free_fn(rc.ctx->user_data, out);
    }
    r.leaked = rc.leaked();
    return r;
}

}  // namespace

TEST(Legacy, DecodesThroughGunzipInAnAwkwardlyNamedDirectory)
{
    EnvGuard guard("ZEM_TMPDIR");
    TempDir dir("a b;$(x)'`|&*");
    setenv("ZEM_TMPDIR", dir.path.c_str(), 1);
    for (char version : {'B', 'A'}) {
        const Brick b = legacy_brick(3, 14, 2);
        LegacyResult r = run(single_container(b, version));
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_TRUE(same_bits(r.values, expected(b)));
        EXPECT_EQ(r.leaked, 0u);
        EXPECT_TRUE(dir.entries().empty());
    }
    // A multi-brick legacy container, brick 1.
    const Brick b0 = legacy_brick(1, 1, 1), b1 = legacy_brick(2, 2, 2);
    Bytes img = multi_container({b0, b1}, 'B');
    RecordingContext rc;
    float *out = zem2bof(rc.ctx, img.data(), img.size(), 1);
    ASSERT_NE(out, nullptr) << rc.last();
    EXPECT_TRUE(same_bits(std::vector<float>(out, out + 60), expected(b1)));
    rc.ctx->free_fn(rc.ctx->user_data, out);
    EXPECT_TRUE(dir.entries().empty());
}

TEST(Legacy, FailuresLeaveNothingBehind)
{
    EnvGuard guard("ZEM_TMPDIR");
    TempDir dir;
    setenv("ZEM_TMPDIR", dir.path.c_str(), 1);
    Brick bad = legacy_brick(0, 0, 0);
    bad.stream = Bytes(50, 0x1F);
    Brick shortened = legacy_brick(0, 0, 0);
    shortened.stream = gzip_image(le_samples({1, 2, 3}));
    Brick empty_output = legacy_brick(0, 0, 0);
    empty_output.stream = gzip_image({});
    struct Case {
        const char *name;
        Brick brick;
        zem_result code;
    } cases[] = {
        {"not gzip", bad, ZEM_GUNZIP_FAILED},
        {"empty output", empty_output, ZEM_GUNZIP_FAILED},
        {"short output", shortened, ZEM_SHORT_STREAM},
    };
    for (const Case &k : cases) {
        LegacyResult r = run(single_container(k.brick, 'B'));
        EXPECT_FALSE(r.ok) << k.name;
        EXPECT_EQ(r.code, k.code) << k.name;
        EXPECT_EQ(r.leaked, 0u) << k.name;
        EXPECT_TRUE(dir.entries().empty()) << k.name;
    }
}

TEST(Legacy, GunzipAbsent)
{
    EnvGuard tmp("ZEM_TMPDIR"), path("PATH");
    TempDir dir, empty_bin("bin");
    setenv("ZEM_TMPDIR", dir.path.c_str(), 1);
    setenv("PATH", empty_bin.path.c_str(), 1);
    LegacyResult r = run(single_container(legacy_brick(1, 2, 3), 'B'));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, ZEM_GUNZIP_FAILED);
    EXPECT_EQ(r.leaked, 0u);
    EXPECT_TRUE(dir.entries().empty());
}

TEST(Legacy, PlantedScratchNamesAreNeverFollowed)
{
    EnvGuard guard("ZEM_TMPDIR");
    TempDir dir, elsewhere("victims");
    setenv("ZEM_TMPDIR", dir.path.c_str(), 1);
    const Brick b = legacy_brick(7, 8, 9);
    const std::string name = "bof2zem_tmp7_8_9_" + std::to_string(getpid());
    const std::string victim = elsewhere.file("victim"), victim_gz = elsewhere.file("victim.gz");
    std::ofstream(victim) << "precious";
    std::ofstream(victim_gz) << "precious too";
    ASSERT_EQ(symlink(victim.c_str(), dir.file(name).c_str()), 0);
    ASSERT_EQ(symlink(victim_gz.c_str(), dir.file(name + ".gz").c_str()), 0);

    LegacyResult r = run(single_container(b, 'B'));
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_TRUE(same_bits(r.values, expected(b)));
    EXPECT_EQ(zemtest::ReadFile(victim), "precious");
    EXPECT_EQ(zemtest::ReadFile(victim_gz), "precious too");
    std::vector<std::string> left = dir.entries();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{name, name + ".gz"}));
    char target[ZEM_PATHLEN] = {};
    ASSERT_GT(readlink(dir.file(name).c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), victim);
}

TEST(Legacy, ScratchNamesTooLongFailLikeADecompression)
{
    EnvGuard guard("ZEM_TMPDIR");
    TempDir dir;
    // A directory whose path leaves room for the private directory but not for the
    // scratch names inside it.
    std::string deep = dir.path;
    while (deep.size() + 200 < ZEM_PATHLEN - 20) {
        deep += "/" + std::string(199, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    const size_t pad = ZEM_PATHLEN - 20 - deep.size() - 1;
    deep += "/" + std::string(pad, 'e');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    ASSERT_LT(deep.size() + std::strlen("/zemXXXXXX"), size_t(ZEM_PATHLEN));
    setenv("ZEM_TMPDIR", deep.c_str(), 1);
    LegacyResult r = run(single_container(legacy_brick(1, 1, 1), 'B'));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, ZEM_GUNZIP_FAILED);
    struct stat st;
    ASSERT_EQ(stat(deep.c_str(), &st), 0);
    EXPECT_EQ(zemtest::ListDir(deep), std::vector<std::string>{});

    // A value longer than the buffer itself.
    setenv("ZEM_TMPDIR", std::string(ZEM_PATHLEN + 5, 'x').c_str(), 1);
    r = run(single_container(legacy_brick(1, 1, 1), 'B'));
    EXPECT_EQ(r.code, ZEM_GUNZIP_FAILED);
}

TEST(Legacy, EveryAllocationFailureIsCleanlyRefused)
{
    EnvGuard guard("ZEM_TMPDIR");
    TempDir dir;
    setenv("ZEM_TMPDIR", dir.path.c_str(), 1);
    const Bytes img = single_container(legacy_brick(4, 5, 6), 'B');
    for (long k = 1; k <= 22; ++k) {  // 15 zeminfo, buffer, output, 5 transform
        LegacyResult r = run(img, k);
        EXPECT_FALSE(r.ok) << k;
        EXPECT_TRUE(r.code == ZEM_OUT_OF_MEMORY || r.code == ZEM_GUNZIP_FAILED ||
                    r.code == ZEM_HEADER_REFUSED)
            << k << ": " << r.message;
        EXPECT_EQ(r.leaked, 0u) << k;
        EXPECT_TRUE(dir.entries().empty()) << k;
    }
    EXPECT_TRUE(run(img, 23).ok);
}

namespace
{

// n copies of one gzip member, which gunzip reads as one stream of n times its output.
Bytes repeated_members(const Bytes &member, int n)
{
    Bytes out;
    out.reserve(member.size() * size_t(n));
    for (int k = 0; k < n; ++k)
        out.insert(out.end(), member.begin(), member.end());
    return out;
}

// For one test: a scratch directory as ZEM_TMPDIR, and a "gunzip" script (install)
// alone on PATH; marks is a directory for the script's own files.
struct FakeGunzip {
    EnvGuard tmp{"ZEM_TMPDIR"}, path{"PATH"};
    TempDir dir, marks{"marks"}, bin{"bin"};
    FakeGunzip()
    {
        setenv("ZEM_TMPDIR", dir.path.c_str(), 1);
        setenv("PATH", bin.path.c_str(), 1);
    }
    void install(const std::string &body) const
    {
        const std::string script = bin.file("gunzip");
        std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
        chmod(script.c_str(), 0755);
    }
};

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

// The brick's sample count bounds what the legacy path inflates: a stream with more
// samples than promised is refused like a version 'C' one, a bomb is refused without
// being inflated, and nothing stays in the scratch directory.
TEST(Legacy, StreamsLongerThanTheBrickAreRefused)
{
    EnvGuard guard("ZEM_TMPDIR");
    TempDir dir;
    setenv("ZEM_TMPDIR", dir.path.c_str(), 1);
    Brick base = legacy_brick(2, 3, 4);  // 60 samples
    std::vector<int16_t> twice = base.samples;
    twice.insert(twice.end(), base.samples.begin(), base.samples.end());
    std::vector<int16_t> one_more = base.samples;
    one_more.push_back(7);
    // 16 MiB of zeros in one member, 64 times: 1 GiB from about 1 MB of file.
    const Bytes member = gzip_image(Bytes(16u << 20, 0));
    struct Case {
        const char *name;
        char version;
        Bytes stream;
        zem_result code;
    } cases[] = {
        {"twice the samples", 'B', gzip_image(le_samples(twice)), ZEM_LONG_STREAM},
        {"one sample more", 'A', gzip_image(le_samples(one_more)), ZEM_LONG_STREAM},
        {"a gigabyte bomb", 'B', repeated_members(member, 64), ZEM_LONG_STREAM},
        {"twice the samples, version C", 'C', zlib_stream(le_samples(twice)),
         ZEM_GZLIB_INFLATE_FAILED},
        {"one sample more, version C", 'C', zlib_stream(le_samples(one_more)),
         ZEM_GZLIB_INFLATE_FAILED},
        {"a bomb, version C", 'C', zlib_stream(Bytes(16u << 20, 0)), ZEM_GZLIB_INFLATE_FAILED},
    };
    for (const Case &k : cases) {
        Brick b = base;
        b.stream = k.stream;
        LegacyResult r = run(single_container(b, k.version));
        EXPECT_FALSE(r.ok) << k.name;
        EXPECT_EQ(r.code, k.code) << k.name;
        EXPECT_EQ(r.leaked, 0u) << k.name;
        EXPECT_TRUE(dir.entries().empty()) << k.name;
    }
    // The exact count still decodes (a gzip warning such as trailing bytes stands).
    Brick exact = base;
    Bytes trailing = gzip_image(le_samples(base.samples));
    trailing.insert(trailing.end(), {0, 0, 0, 0});
    for (const Bytes &stream : {gzip_image(le_samples(base.samples)), trailing}) {
        exact.stream = stream;
        LegacyResult r = run(single_container(exact, 'B'));
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_TRUE(same_bits(r.values, expected(base)));
        EXPECT_TRUE(dir.entries().empty());
    }
}

// A decompressor that would go on producing is stopped as soon as it exceeds the
// brick: the script's last line, which runs only when its output was all taken, never
// runs, and nothing is written to the scratch directory.
TEST(Legacy, AnEndlessDecompressorIsStoppedAtTheBound)
{
    FakeGunzip fake;
    const std::string finished = fake.marks.file("finished");
    fake.install("/usr/bin/head -c 67108864 /dev/zero || exit 1\necho > '" + finished + "'");
    LegacyResult r = run(single_container(legacy_brick(1, 2, 3), 'B'));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, ZEM_LONG_STREAM);
    EXPECT_EQ(r.leaked, 0u);
    EXPECT_FALSE(exists(finished));
    EXPECT_TRUE(fake.dir.entries().empty());
}

// A decompressor that fails after writing the samples is a failed decompression, like
// gunzip's own error exit, which removes its output.
TEST(Legacy, ADecompressorErrorIsAFailure)
{
    FakeGunzip fake;
    fake.install("/usr/bin/head -c 120 /dev/zero; exit 1");
    LegacyResult r = run(single_container(legacy_brick(1, 2, 3), 'B'));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, ZEM_GUNZIP_FAILED);
    EXPECT_TRUE(fake.dir.entries().empty());
}

namespace
{
std::atomic<int> g_interrupted{0};
extern "C" void on_usr1(int) { g_interrupted.fetch_add(zem_legacy_interrupt()); }
}  // namespace

// A signal handler that calls zem_legacy_interrupt ends the running gunzip child and
// removes the scratch directory; the interrupted decode then fails.
TEST(Legacy, InterruptEndsTheChildAndRemovesTheScratchDirectory)
{
    FakeGunzip fake;
    const std::string started = fake.marks.file("started");
    // The child records its pid, then would wait far longer than the test runs.
    fake.install("echo $$ > '" + started + "'\nexec /bin/sleep 1000");
    const TempDir &dir = fake.dir;
    struct sigaction sa = {}, old = {};
    sa.sa_handler = on_usr1;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    const Bytes img = single_container(legacy_brick(5, 6, 7), 'B');
    std::atomic<bool> done{false};
    LegacyResult r;
    std::thread decoder([&] {
        r = run(img);
        done = true;
    });
    // Wait for the child, then signal the decoding thread until its decode ends (its
    // pid is recorded right after the child starts). Bounded: the fallback ends the
    // child itself so that a failure cannot hang the test.
    pid_t child = 0;
    for (int k = 0; k < 2000 && child == 0; ++k) {
        std::ifstream in(started);
        if (!(in >> child))
            child = 0;
        usleep(5000);
    }
    ASSERT_GT(child, 0);
    EXPECT_FALSE(dir.entries().empty());  // the private scratch directory
    for (int k = 0; k < 400 && !done; ++k) {
        pthread_kill(decoder.native_handle(), SIGUSR1);
        usleep(5000);
    }
    const bool ended_by_interrupt = done;
    if (!done)
        kill(child, SIGKILL);
    decoder.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_TRUE(ended_by_interrupt);
    EXPECT_GE(g_interrupted.load(), 1);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, ZEM_GUNZIP_FAILED);
    EXPECT_EQ(r.leaked, 0u);
    EXPECT_TRUE(dir.entries().empty());
    // Nothing is running any more: a call finds no decode.
    EXPECT_EQ(zem_legacy_interrupt(), 0);
}
