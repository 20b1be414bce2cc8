// Context, message ring, file helpers and the scratch directory rule.
#include "codec_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

using namespace codec_test;

// Half a callback pair is tried both ways, free alone and then alloc alone. Mixing a caller's
// function with a default one would release memory through the wrong allocator, so both defaults
// are taken together, while user_data is still stored.
TEST(Context, OneNullCallbackSelectsBothDefaults)
{
    RecordingAllocator user;
    zem_context *a = zem_create_context(nullptr, RecordingAllocator::release, &user);
    zem_context *b = zem_create_context(RecordingAllocator::alloc, nullptr, &user);
    for (zem_context *c : {a, b}) {
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->alloc_fn, &zem_default_alloc);
        EXPECT_EQ(c->free_fn, &zem_default_free);
        EXPECT_EQ(c->user_data, &user);
        EXPECT_EQ(c->nerrors, 0);
        // With no message yet, errmsg already points at slot 0, which holds an empty string, so a
        // caller can print it without a null check.
        EXPECT_EQ(c->errmsg, c->errbuf[0]);
        EXPECT_STREQ(c->errmsg, "");
        zem_destroy_context(c);
    }
    EXPECT_TRUE(user.events.empty());  // the given callback was never used

    zem_context *c =
        zem_create_context(RecordingAllocator::alloc, RecordingAllocator::release, &user);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(user.requests, 1);  // the context itself comes from the given allocator
    zem_destroy_context(c);
    EXPECT_TRUE(user.live.empty());  // and goes back to it
    EXPECT_FALSE(user.bad_free);

    RecordingAllocator refusing;
    // reset(1) makes the first request fail, which is the one for the context itself, so creation
    // gives null after a single request.
    refusing.reset(1);
    EXPECT_EQ(zem_create_context(RecordingAllocator::alloc, RecordingAllocator::release, &refusing),
              nullptr);
    EXPECT_EQ(refusing.requests, 1);
    EXPECT_TRUE(refusing.live.empty());
}

TEST(Context, RingWrapsAfterEightMessages)
{
    zem_context *c = zem_create_context(nullptr, nullptr, nullptr);
    // Message k lands in slot (k - 1) % 8, so message 9 overwrites message 1 in slot 0.
    for (int k = 1; k <= 9; ++k)
        std::snprintf(zem_next_errmsg(c)->errmsg, ZEM_ERRLEN, "message %d", k);
    // nerrors counts every message ever recorded, not the slots in use, so it goes past 8.
    EXPECT_EQ(c->nerrors, 9);
    EXPECT_EQ(c->errmsg, c->errbuf[0]);
    EXPECT_STREQ(c->errbuf[0], "message 9");
    // Messages 2 to 8 must survive the wrap in slots 1 to 7.
    for (int k = 2; k <= 8; ++k)
        EXPECT_EQ(std::string(c->errbuf[k - 1]), "message " + std::to_string(k));
    zem_destroy_context(c);
}

TEST(Context, DecoderFailuresGoThroughTheRing)
{
    // Nine failed decodes of a bad image: two messages each, in ring order.
    zem_context *c = zem_create_context(nullptr, nullptr, nullptr);
    // Eight bytes are enough for the magic to be judged: the inner code below is ZEM_BAD_MAGIC,
    // not ZEM_IMAGE_TOO_SHORT.
    const uint8_t bad[8] = {'z', 'e', 'm', 'D', 0, 0, 0, 0};
    for (int k = 0; k < 9; ++k)
        EXPECT_EQ(zem2bof(c, bad, sizeof bad, 0), nullptr);
    // Each decode records the inner cause first and the zem2bof message after it. The eighteenth
    // message has index 17 and sits in slot 1, its cause with index 16 in slot 0.
    EXPECT_EQ(c->nerrors, 18);
    EXPECT_STREQ(c->errmsg, "*** zem2bof: bad magic number");
    EXPECT_EQ(c->errmsg, c->errbuf[17 % 8]);
    EXPECT_STREQ(c->errbuf[16 % 8], "bad magic number");
    // The last result is the outer refusal. The cause has to be read from errcode, which uses the
    // same slot numbers as errbuf.
    EXPECT_EQ(zem_last_result(c), ZEM_HEADER_REFUSED);
    EXPECT_EQ(c->errcode[16 % 8], ZEM_BAD_MAGIC);
    zem_destroy_context(c);
}

// The codec's texts, each once: every other test checks the code only (and the test
// contexts check that each recorded text is its code's).
TEST(Context, EveryResultCodeHasItsFixedText)
{
    const std::pair<zem_result, const char *> table[] = {
        {ZEM_OK, ""},
        {ZEM_BAD_MAGIC, "bad magic number"},
        {ZEM_IMAGE_TOO_SHORT, "image too short"},
        {ZEM_BAD_BRICK_COUNT, "bad brick count"},
        {ZEM_BAD_BRICK_SIZE, "bad brick size"},
        {ZEM_OUT_OF_MEMORY, "out of memory"},
        {ZEM_HEADER_REFUSED, "*** zem2bof: bad magic number"},
        {ZEM_BRICK_OUT_OF_RANGE, "*** zem2bof: zemi out of range"},
        {ZEM_REGION_PAST_END, "*** zem2bof: brick runs past the end of the image"},
        {ZEM_BRICK_SIZE_REFUSED, "*** zem2bof: bad brick size"},
        {ZEM_TOO_MANY_BANDS, "*** zem2bof: too many bands"},
        {ZEM_BRICK_TOO_LARGE, "*** zem2bof: brick too large"},
        {ZEM_NEGATIVE_STREAM, "*** zem2bof: negative stream length"},
        {ZEM_GZLIB_CREATE_FAILED, "gzlib_create failed"},
        {ZEM_GZLIB_INFLATE_FAILED, "gzlib_inflate failed"},
        {ZEM_GUNZIP_FAILED, "*** zem2bof: gunzip failed"},
        {ZEM_SHORT_STREAM, "*** zem2bof: short stream"},
        {ZEM_LONG_STREAM, "*** zem2bof: stream holds more samples than the brick"},
        {ZEM_CORRUPTED_DATA, "*** zem2bof: corrupted data"},
        {ZEM_INFLATE_INIT_FAILED, "inflateInit failed"},
        {ZEM_INFLATE_FAILED, "inflate failed"},
        {ZEM_INFLATE_END_FAILED, "inflateEnd failed"},
        {ZEM_LEVEL_OUT_OF_RANGE, "*** zem2bof: level out of range"},
        {ZEM_MORE_IMAGE_NEEDED, "*** zem2bof: more of the image is needed"},
        {ZEM_STREAM_CHECK_FAILED, "*** zem2bof: stream fails its check"},
        {ZEM_NO_COARSER_LEVEL,
         "*** zem2bof: a brick stored without transform has no coarser level"},
    };
    // A result code added without a row here changes the count and stops the test before the texts
    // are compared.
    ASSERT_EQ(sizeof table / sizeof table[0], size_t(ZEM_RESULT_COUNT));
    for (const auto &row : table)
        EXPECT_STREQ(zem_result_text(row.first), row.second) << row.first;
    // Values on either side of the table, above and below, must give a fixed text and not index
    // outside it.
    EXPECT_STREQ(zem_result_text(ZEM_RESULT_COUNT), "unknown result code");
    EXPECT_STREQ(zem_result_text(-7), "unknown result code");

    // A new context has no result; a caller's own message has no code of the codec's.
    zem_context *c = zem_create_context(nullptr, nullptr, nullptr);
    EXPECT_EQ(zem_last_result(c), ZEM_OK);
    // The caller only takes a slot and writes text, setting no code, and that alone must change
    // the last result from ZEM_OK.
    std::snprintf(zem_next_errmsg(c)->errmsg, ZEM_ERRLEN, "mine");
    EXPECT_EQ(zem_last_result(c), ZEM_CALLER_MESSAGE);
    zem_destroy_context(c);
}

TEST(FileHelpers, ReadRefusesEmptyMissingAndDirectory)
{
    TempDir d;
    std::ofstream(d.file("empty")).close();
    zem_context *c = zem_create_context(nullptr, nullptr, nullptr);
    for (std::string p : {d.file("empty"), d.file("missing"), d.path}) {
        // The length starts at 99 so that the zero below shows it is written on failure too.
        size_t len = 99;
        EXPECT_EQ(zem_read_file(c, p.c_str(), &len), nullptr) << p;
        EXPECT_EQ(len, 0u);
    }
    // A failed read is told by the null return alone; it adds nothing to the ring.
    EXPECT_EQ(c->nerrors, 0);
    zem_destroy_context(c);
}

TEST(FileHelpers, ReadKeepsEveryByteAndWriteTruncates)
{
    TempDir d;
    const std::string p = d.file("data");
    // Line ends in both orders, a zero byte and 0x1A would be changed or cut short by text-mode or
    // string handling.
    const Bytes bytes = {0x0D, 0x0A, 'a', 0x00, 0x0A, 0x0D, 0xFF, 0x1A};
    ASSERT_EQ(zem_write_file(p.c_str(), bytes.size(), bytes.data()), 0);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // umask can only be read by setting it, so it is set to 0 and put back at once.
    const mode_t mask = umask(0);
    umask(mask);
    // A mask of 022 leaves 0644, while 077 leaves 0600.
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);

    zem_context *c = zem_create_context(nullptr, nullptr, nullptr);
    size_t len = 0;
    auto *got = static_cast<uint8_t *>(zem_read_file(c, p.c_str(), &len));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(Bytes(got, got + len), bytes);
    // The caller owns the returned buffer and gives it back through the context's own free
    // function.
    c->free_fn(c->user_data, got);

    // Over a longer file exactly length bytes remain.
    const Bytes shorter = {1, 2, 3};
    // Three bytes go over eight; without truncation the last five old bytes would still be read
    // back.
    ASSERT_EQ(zem_write_file(p.c_str(), shorter.size(), shorter.data()), 0);
    got = static_cast<uint8_t *>(zem_read_file(c, p.c_str(), &len));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(Bytes(got, got + len), shorter);
    c->free_fn(c->user_data, got);

    // Missing parent directories are not created; the write fails with -1.
    EXPECT_EQ(zem_write_file(d.file("no/such/dir").c_str(), 3, shorter.data()), -1);
    zem_destroy_context(c);
}

TEST(FileHelpers, ReadReleasesItsBufferWhenAllocationFails)
{
    TempDir d;
    const std::string p = d.file("data");
    ASSERT_EQ(zem_write_file(p.c_str(), 5, "hello"), 0);
    RecordingContext rc;
    rc.alloc.reset(1);
    // The length pointer may be null, here on the path where the first allocation is refused.
    EXPECT_EQ(zem_read_file(rc.ctx, p.c_str(), nullptr), nullptr);
    EXPECT_EQ(rc.leaked(), 0u);
    EXPECT_EQ(rc.ctx->nerrors, 0);
}

TEST(FileHelpers, IsDirectory)
{
    TempDir d;
    std::ofstream(d.file("f")).close();
    EXPECT_EQ(zem_is_directory(d.path.c_str()), 1);
    // A regular file and a missing path both give 0, so 0 does not tell whether the path exists.
    EXPECT_EQ(zem_is_directory(d.file("f").c_str()), 0);
    EXPECT_EQ(zem_is_directory(d.file("missing").c_str()), 0);
}

TEST(FileHelpers, ScratchDirectoryRule)
{
    EnvGuard guard("ZEM_TMPDIR");
    char buf[ZEM_PATHLEN];

    // A variable set to an empty value is not the same as an unset one: it gives an empty path,
    // not the default.
    setenv("ZEM_TMPDIR", "", 1);
    // The fill shows that the terminator is really written, since a buffer left alone would not
    // read as empty.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(zem_tmpdir(buf), 0);
    EXPECT_STREQ(buf, "");

    // Spaces and quotes come back unchanged, with no escaping added.
    setenv("ZEM_TMPDIR", "/some where/it's", 1);
    EXPECT_EQ(zem_tmpdir(buf), 0);
    EXPECT_STREQ(buf, "/some where/it's");

    unsetenv("ZEM_TMPDIR");
    EXPECT_EQ(zem_tmpdir(buf), 0);
    // The default depends on the machine, so the expected value is worked out by the same test for
    // /var/tmp.
    EXPECT_STREQ(buf, zem_is_directory("/var/tmp") ? "/var/tmp" : ".");

    // A value that cannot fit the buffer is refused rather than cut.
    setenv("ZEM_TMPDIR", std::string(ZEM_PATHLEN, 'a').c_str(), 1);
    // ZEM_PATHLEN characters need one more byte for the terminator than the buffer has.
    EXPECT_EQ(zem_tmpdir(buf), -1);
    // The earlier path is cleared on refusal, so no stale or partial directory name is left to
    // use.
    EXPECT_STREQ(buf, "");
    // The longest accepted value fills the buffer exactly, terminator included.
    setenv("ZEM_TMPDIR", std::string(ZEM_PATHLEN - 1, 'a').c_str(), 1);
    EXPECT_EQ(zem_tmpdir(buf), 0);
    EXPECT_EQ(std::strlen(buf), size_t(ZEM_PATHLEN - 1));
}
