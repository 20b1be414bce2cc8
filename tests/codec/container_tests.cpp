// Container header parsing, release and the text dump.
#include "codec_test_support.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace codec_test;

namespace
{

// Builds a plain brick: stored without transform, so with one scale, and with zeros for samples. A
// test that clears notran must replace scales too. size_t(xs) comes first so that the whole
// product is computed in size_t.
Brick small_brick(int16_t xs, int16_t ys, int16_t zs)
{
    Brick b;
    b.xs = xs;
    b.ys = ys;
    b.zs = zs;
    b.notran = true;
    b.scales = {1.0f};
    b.samples.assign(size_t(xs) * ys * zs, 0);
    return b;
}

}  // namespace

TEST(Container, SingleBrickLayout)
{
    Brick b = small_brick(3, 2, 1);
    b.ti = 5;
    b.notran = false;
    b.bi = -7;
    b.vi = -3;
    b.v0 = -1.5f;
    b.v1 = 2.25f;
    b.x0 = 10;
    b.y0 = -20;
    b.z0 = 30;
    b.scales.assign(4, 1.0f);
    Bytes img = single_container(b);
    RecordingContext rc;
    zeminfo *info = zem_getzeminfo(rc.ctx, img.data(), img.size());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->version, 'C');
    EXPECT_EQ(info->numzem, 1);
    // With one brick the region is the whole image, magic included, so it starts at 0 and is as
    // long as the image.
    EXPECT_EQ(info->offset[0], 0);
    EXPECT_EQ(info->size[0], int32_t(img.size()));
    EXPECT_EQ(info->notran[0], 0);
    EXPECT_EQ(info->ti[0], 5);
    EXPECT_EQ(info->bi[0], -7);
    EXPECT_EQ(info->vi[0], -3);
    EXPECT_EQ(info->v0[0], -1.5f);
    EXPECT_EQ(info->v1[0], 2.25f);
    EXPECT_EQ(info->xs[0], 3);
    EXPECT_EQ(info->ys[0], 2);
    EXPECT_EQ(info->zs[0], 1);
    EXPECT_EQ(info->x0[0], 10);
    EXPECT_EQ(info->y0[0], -20);
    EXPECT_EQ(info->z0[0], 30);
    // record + 14 arrays of 4 bytes
    ASSERT_EQ(rc.alloc.events.size(), 15u);
    EXPECT_EQ(rc.alloc.events[0].size, sizeof(zeminfo));
    for (int k = 1; k < 15; ++k)
        EXPECT_EQ(rc.alloc.events[k].size, 4u);
    zem_freezeminfo(rc.ctx, info);
    EXPECT_EQ(rc.leaked(), 0u);
    // Release order: the 14 arrays, then the record.
    ASSERT_EQ(rc.alloc.events.size(), 30u);
    // The thirty events are 15 requests and 15 releases. Event 15 + k must give back the block of
    // event 1 + k, so the arrays are freed in the order they were requested; event 29 frees the
    // record, which came first.
    for (int k = 0; k < 14; ++k)
        EXPECT_EQ(rc.alloc.events[15 + k].block, rc.alloc.events[1 + k].block);
    EXPECT_EQ(rc.alloc.events[29].block, rc.alloc.events[0].block);
}

// The transform flag travels in the sign of the stored ti. A brick without transform stores -1 -
// ti, so 1 becomes -2 and 0 becomes -1, and even ti 0 can carry the flag. The parser has to undo
// this and return both notran and the plain ti.
TEST(Container, MultiBrickOffsetsAndTransformFlag)
{
    Brick a = small_brick(1, 1, 1), b = small_brick(2, 1, 1), c = small_brick(1, 3, 1);
    a.ti = 1;  // stored as -2
    b.ti = 5;
    b.notran = false;
    b.scales = {1.0f, 1.0f};
    c.ti = 0;  // stored as -1
    Bytes img = multi_container({a, b, c});
    RecordingContext rc;
    zeminfo *info = zem_getzeminfo(rc.ctx, img.data(), img.size());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->numzem, 3);
    // Offsets count from the start of the image. The head and three records end at 110, and each
    // later region begins where the one before it ends.
    EXPECT_EQ(info->offset[0], 110);
    EXPECT_EQ(info->offset[1], 110 + info->size[0]);
    EXPECT_EQ(info->offset[2], info->offset[1] + info->size[1]);
    EXPECT_EQ(info->offset[2] + info->size[2], int32_t(img.size()));
    EXPECT_EQ(info->notran[0], 1);
    EXPECT_EQ(info->ti[0], 1);
    EXPECT_EQ(info->notran[1], 0);
    EXPECT_EQ(info->ti[1], 5);
    EXPECT_EQ(info->notran[2], 1);
    EXPECT_EQ(info->ti[2], 0);
    EXPECT_EQ(rc.alloc.events[1].size, 12u);
    zem_freezeminfo(rc.ctx, info);
    EXPECT_EQ(rc.leaked(), 0u);
}

// The version byte is read as a signed value and accepted up to 'C'. 0x80 is -128 and 0xFF is -1,
// so both pass, while 'D' (68) and 0x7F (127) do not.
TEST(Container, SignedSizesAndVersions)
{
    Bytes img = single_container(small_brick(1, 1, 1));
    // The record starts at byte 4 and xs lies 22 bytes into it, high byte first, so FF FE is -2.
    // The parser passes such a size on; the decoder is what refuses it.
    img[4 + 22] = 0xFF;  // xs = FF FE
    img[4 + 23] = 0xFE;
    struct Case {
        uint8_t version;
        bool accepted;
    } cases[] = {{'C', true},  {'B', true},  {'A', true},  {0x80, true},
                 {0xFF, true}, {'D', false}, {0x7F, false}};
    for (const Case &k : cases) {
        img[3] = k.version;
        RecordingContext rc;
        zeminfo *info = zem_getzeminfo(rc.ctx, img.data(), img.size());
        if (k.accepted) {
            ASSERT_NE(info, nullptr) << int(k.version);
            EXPECT_EQ(info->version, int(int8_t(k.version)));
            EXPECT_EQ(info->xs[0], -2);
            zem_freezeminfo(rc.ctx, info);
        } else {
            EXPECT_EQ(info, nullptr);
            EXPECT_EQ(rc.code(), ZEM_BAD_MAGIC);
            // A bad version is refused before the first allocation.
            EXPECT_EQ(rc.alloc.events.size(), 0u);
        }
        EXPECT_EQ(rc.leaked(), 0u);
    }
}

TEST(Container, RefusedHeaders)
{
    Bytes one = single_container(small_brick(1, 1, 1));
    Bytes three =
        multi_container({small_brick(1, 1, 1), small_brick(1, 1, 1), small_brick(1, 1, 1)});
    // Overwrites the count at bytes 4 to 7, high byte first. An image with several bricks stores
    // it negated, so -4 claims four bricks.
    auto with_count = [&](int32_t v) {
        Bytes b = three;
        b[4] = uint8_t(uint32_t(v) >> 24);
        b[5] = uint8_t(uint32_t(v) >> 16);
        b[6] = uint8_t(uint32_t(v) >> 8);
        b[7] = uint8_t(uint32_t(v));
        return b;
    };
    Bytes wrong_magic = one;
    wrong_magic[1] = 'E';
    // Sizes whose running sum leaves the 32-bit range.
    Bytes overflow = three;
    // The size is the first field of a record. Two sizes of 0x7FFFFFFF are enough: 110 +
    // 0x7FFFFFFF, the offset of the second brick, is already past INT32_MAX.
    for (int r = 0; r < 2; ++r) {
        size_t at = ZEM_CONTAINER_HEAD + ZEM_RECORD_BYTES * r;
        overflow[at] = 0x7F;
        overflow[at + 1] = overflow[at + 2] = overflow[at + 3] = 0xFF;
    }
    struct Case {
        const char *name;
        Bytes image;
        size_t length;
        zem_result code;
    } cases[] = {
        {"empty", {}, 0, ZEM_IMAGE_TOO_SHORT},
        {"magic only", Bytes(one.begin(), one.begin() + 4), 4, ZEM_IMAGE_TOO_SHORT},
        {"single record cut", Bytes(one.begin(), one.begin() + 37), 37, ZEM_IMAGE_TOO_SHORT},
        {"records cut",
         Bytes(three.begin(), three.begin() + ZEM_CONTAINER_HEAD + ZEM_RECORD_BYTES * 3 - 1),
         ZEM_CONTAINER_HEAD + ZEM_RECORD_BYTES * 3 - 1, ZEM_IMAGE_TOO_SHORT},
        {"wrong magic", wrong_magic, wrong_magic.size(), ZEM_BAD_MAGIC},
        {"count past image", with_count(-4), ZEM_CONTAINER_HEAD + ZEM_RECORD_BYTES * 4 - 1,
         ZEM_IMAGE_TOO_SHORT},
        {"huge count", with_count(-2000000000), three.size(), ZEM_BAD_BRICK_COUNT},
        {"most negative count", with_count(INT32_MIN), three.size(), ZEM_BAD_BRICK_COUNT},
        {"offset overflow", overflow, overflow.size(), ZEM_BAD_BRICK_SIZE},
    };
    for (Case &k : cases) {
        RecordingContext rc;
        // The copy is just as long as the case allows, so a read beyond the given length also
        // leaves the buffer. The min keeps the range valid where length exceeds the image.
        Bytes exact(k.image.begin(), k.image.begin() + std::min(k.length, k.image.size()));
        EXPECT_EQ(zem_getzeminfo(rc.ctx, exact.data(), exact.size()), nullptr) << k.name;
        EXPECT_EQ(rc.code(), k.code) << k.name;
        EXPECT_EQ(rc.ctx->nerrors, 1) << k.name;
        EXPECT_EQ(rc.leaked(), 0u) << k.name;
        EXPECT_FALSE(rc.alloc.bad_free);
    }
    // Regions are not required to lie in the image: a header read from the first bytes
    // of a file parses.
    RecordingContext rc;
    zeminfo *info = zem_getzeminfo(rc.ctx, three.data(), ZEM_CONTAINER_HEAD + ZEM_RECORD_BYTES * 3);
    ASSERT_NE(info, nullptr);
    zem_freezeminfo(rc.ctx, info);
}

TEST(Container, EveryAllocationFailureLeavesNothing)
{
    // k is the request that fails: 1 is the record, 2 to 15 are the arrays. At k = 15 all but the
    // last array were granted and must be given back. The number of requests does not grow with
    // the bricks.
    Bytes img = multi_container({small_brick(1, 1, 1), small_brick(2, 2, 2)});
    for (long k = 1; k <= 15; ++k) {
        RecordingContext rc;
        rc.alloc.reset(k);
        EXPECT_EQ(zem_getzeminfo(rc.ctx, img.data(), img.size()), nullptr);
        EXPECT_EQ(rc.code(), ZEM_OUT_OF_MEMORY);
        EXPECT_EQ(rc.leaked(), 0u) << k;
    }
}

namespace
{

// A zeminfo with n bricks whose fields are distinct, for the dump.
std::string dump_of(int n)
{
    // Parses an image of n bricks and returns the printed zeminfo. xs counts from 1, ti from 100
    // and v0 in steps of 0.5, so each value in the text shows which brick it came from.
    std::vector<Brick> bricks;
    for (int k = 0; k < n; ++k) {
        Brick b = small_brick(int16_t(k + 1), 1, 1);
        b.ti = 100 + k;
        b.v0 = 0.5f * k;
        b.v1 = 1.0f / 3.0f;
        bricks.push_back(b);
    }
    Bytes img = n == 1 ? single_container(bricks[0]) : multi_container(bricks);
    zem_context *c = zem_create_context(nullptr, nullptr, nullptr);
    zeminfo *info = zem_getzeminfo(c, img.data(), img.size());
    std::ostringstream os;
    os << *info;
    // The text is already in os. info has to be freed before the context, whose allocator it came
    // from.
    zem_freezeminfo(c, info);
    zem_destroy_context(c);
    return os.str();
}

}  // namespace

TEST(Container, DumpOfOneBrick)
{
    const std::string d = dump_of(1);
    // The version prints as a number: 67 is the code of 'C'.
    EXPECT_EQ(d.substr(0, d.find("\tsize")), "zeminfo = {\n\tversion = 67\n\tnumzem = 1\n");
    EXPECT_NE(d.find("\toffset = {0}\n\tnotran = {1}\n\tti = {100}\n"), std::string::npos) << d;
    EXPECT_NE(d.find("\tv0 = {0}\n\tv1 = {0.333333}\n}\n"), std::string::npos) << d;
    // One line per array between the header lines and the closing brace.
    EXPECT_EQ(std::count(d.begin(), d.end(), '\n'), 3 + 14 + 1);
}

TEST(Container, DumpBreaksLinesAfterEightValues)
{
    // After the eighth value a bare newline takes the place of the comma and space, so 107 and 108
    // have nothing else between them.
    const std::string ten = dump_of(10);
    EXPECT_NE(ten.find("\tti = {100, 101, 102, 103, 104, 105, 106, 107\n108, 109}\n"),
              std::string::npos)
        << ten;
    EXPECT_NE(ten.find("\txs = {1, 2, 3, 4, 5, 6, 7, 8\n9, 10}\n"), std::string::npos) << ten;
    EXPECT_NE(ten.find("\tv0 = {0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5\n4, 4.5}\n"), std::string::npos)
        << ten;

    // The break follows the eighth value whether or not more come, so with exactly eight the
    // closing brace lands on a line of its own.
    const std::string eight = dump_of(8);
    EXPECT_NE(eight.find("\tti = {100, 101, 102, 103, 104, 105, 106, 107\n}\n"), std::string::npos)
        << eight;
    EXPECT_EQ(eight.substr(eight.size() - 2), "}\n");
}
