// The integrity index: each level's head of a brick (MakeEntry) is enough for the codec's
// level decode and gives its values bit for bit, and is shorter than the file where the
// stream holds coarser levels; the records and the head refuse damage; the dataset writer
// writes an index whose entries are its files' and whose errors are the ones it measured.
#include "writer_test_util.h"
#include "zem_dataset_writer.h"
#include "zem_index.h"
#include "zem_index_writer.h"

#include <writer_brick.h>
#include <zem_test_util.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace zemwriter;

namespace
{

bool SameFloats(const float *a, const float *b, size_t n)
{
    return a != nullptr && b != nullptr && std::memcmp(a, b, n * sizeof(float)) == 0;
}

}  // namespace

// For bricks of several kinds, level k decoded from the head the entry gives equals the
// level decoded from the whole file; the head of a transformed zlib brick is shorter at
// every level than at the level below, the head of one that a level decodes whole (stored
// without transform, a gzip stream) is the whole file.
TEST(IndexEntry, EachLevelsHeadDecodesThatLevel)
{
    struct Case {
        const char *name;
        int xs, ys, zs;
        char version;
        bool notran, spike;
        bool wholeFile;  // every level reads all of it
    };
    const std::vector<Case> cases = {
        {"cube", 32, 32, 32, 'C', false, false, false},
        {"odd sizes with an outlier", 33, 17, 9, 'C', false, true, false},
        {"flat", 40, 24, 1, 'C', false, false, false},
        {"large", 64, 64, 64, 'C', false, true, false},
        {"without transform", 16, 16, 16, 'C', true, false, true},
        {"gzip stream", 16, 16, 16, 'B', false, false, true},
    };
    zem_context *ctx = zem_create_context(nullptr, nullptr, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = zemtest::WriterBrick(c.xs, c.ys, c.zs, c.version, c.notran, c.spike);
        const int levels = zemindex::LevelsOf(file.data(), file.size());
        ASSERT_EQ(levels, zem_level_count(c.xs, c.ys, c.zs));
        const zemindex::Entry e = zemindex::MakeEntry(file.data(), file.size(), levels, 7);
        EXPECT_EQ(e.cycle, 7);
        EXPECT_EQ(e.size, file.size());
        EXPECT_EQ(e.crc, zemindex::Crc32(0, file.data(), file.size()));
        for (int k = 1; k <= levels; ++k) {
            SCOPED_TRACE("level " + std::to_string(k));
            const uint64_t head = e.prefix[k - 1];
            EXPECT_EQ(e.prefixCrc[k - 1], zemindex::Crc32(0, file.data(), head));
            if (c.wholeFile) {
                EXPECT_EQ(head, file.size());
                continue;
            }
            EXPECT_LT(head, k == 1 ? file.size() : e.prefix[k - 2]);
            int X, Y, Z;
            zem_level_box(c.xs, c.ys, c.zs, k, &X, &Y, &Z);
            float *whole = zem2bof_level(ctx, file.data(), file.size(), 0, k);
            float *fromHead = zem2bof_level_held(ctx, file.data(), head, file.size(), 0, k);
            EXPECT_TRUE(SameFloats(whole, fromHead, static_cast<size_t>(X) * Y * Z))
                << (fromHead == nullptr ? ctx->errmsg : "other values");
            ctx->free_fn(ctx->user_data, whole);
            ctx->free_fn(ctx->user_data, fromHead);
        }
    }
    zem_destroy_context(ctx);
}

// A record and a head read back as written; any byte of a record changed is refused, and
// the head tells another file, another version and a damaged head apart.
TEST(IndexLayout, RecordsAndHeadRefuseDamage)
{
    const Bytes file = zemtest::WriterBrick(24, 20, 12, 'C', false, true);
    zemindex::Entry e = zemindex::MakeEntry(file.data(), file.size(), 4, 12);
    e.errorKnown = true;
    e.maxError = 0.125f;
    std::vector<unsigned char> rec(zemindex::RecordBytes(4));
    zemindex::PackEntry(e, 4, rec.data());
    zemindex::Entry back;
    ASSERT_TRUE(zemindex::UnpackEntry(rec.data(), 4, back));
    EXPECT_EQ(back.cycle, 12);
    EXPECT_TRUE(back.present && back.errorKnown);
    EXPECT_EQ(back.maxError, 0.125f);
    EXPECT_EQ(back.size, e.size);
    EXPECT_EQ(back.crc, e.crc);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(back.prefix[k], e.prefix[k]);
        EXPECT_EQ(back.prefixCrc[k], e.prefixCrc[k]);
    }
    for (size_t at = 0; at < rec.size(); ++at) {
        std::vector<unsigned char> bad = rec;
        bad[at] ^= 0x04;
        EXPECT_FALSE(zemindex::UnpackEntry(bad.data(), 4, back)) << "byte " << at;
    }

    zemindex::Head head;
    head.levels = 4;
    head.numblocks = 9;
    head.states = 3;
    head.headerSize = 321;
    head.headerCrc = 0xdeadbeef;
    unsigned char h[zemindex::kHeadBytes];
    zemindex::PackHead(head, h);
    zemindex::Head got;
    ASSERT_EQ(zemindex::UnpackHead(h, sizeof h, got), zemindex::HeadVerdict::Ok);
    EXPECT_EQ(got.levels, 4u);
    EXPECT_EQ(got.numblocks, 9u);
    EXPECT_EQ(got.states, 3u);
    EXPECT_EQ(got.headerSize, 321u);
    EXPECT_EQ(got.headerCrc, 0xdeadbeefu);
    struct Spoil {
        size_t at;
        unsigned char value;
        zemindex::HeadVerdict verdict;
    };
    for (const Spoil &s : {Spoil{0, 'z', zemindex::HeadVerdict::NotAnIndex},
                           Spoil{8, 2, zemindex::HeadVerdict::UnknownVersion},
                           Spoil{16, 10, zemindex::HeadVerdict::Damaged},
                           Spoil{33, 0, zemindex::HeadVerdict::Damaged}}) {
        unsigned char bad[zemindex::kHeadBytes];
        std::memcpy(bad, h, sizeof h);
        bad[s.at] = s.value;
        EXPECT_EQ(zemindex::UnpackHead(bad, sizeof bad, got), s.verdict) << "byte " << s.at;
    }
    EXPECT_EQ(got.version, 1u);
    EXPECT_EQ(zemindex::UnpackHead(h, 40, got), zemindex::HeadVerdict::Damaged);
}

// The writer's index belongs to its header, has an entry for every file it wrote (its
// size, CRC and cycle), and records the error it measured, within the bound asked for.
TEST(IndexWriter, TheDatasetWritersIndexIsItsFiles)
{
    zemtest::ScratchDir tmp("zem-index-writer");
    DatasetOptions o;
    o.directory = tmp.path();
    o.dims = {{40, 24, 20}};
    o.block = {{16, 16, 16}};
    o.cycles = {3, 9};
    o.errorBound = 1e-3;
    DatasetWriter w(o);
    std::vector<float> g((size_t)40 * 24 * 20);
    for (int ts = 0; ts < 2; ++ts) {
        for (size_t i = 0; i < g.size(); ++i)
            g[i] = std::sin(0.01f * static_cast<float>(i) + ts);
        w.AddTimeState(g.data());
    }
    const std::string header = w.Finish();
    const Bytes idx = zemtest::ReadFileBytes(IndexPath(header));
    const Bytes text = zemtest::ReadFileBytes(header);
    zemindex::Head head;
    ASSERT_EQ(zemindex::UnpackHead(idx.data(), idx.size(), head), zemindex::HeadVerdict::Ok);
    EXPECT_EQ(head.headerSize, text.size());
    EXPECT_EQ(head.headerCrc, zemindex::Crc32(0, text.data(), text.size()));
    ASSERT_EQ(head.numblocks, w.Blocks().size());
    ASSERT_EQ(head.states, 2u);
    EXPECT_EQ(head.levels, static_cast<uint32_t>(IndexLevels(w.Blocks())));
    EXPECT_EQ(idx.size(), zemindex::RecordOffset(head, 2, 0));
    for (int ts = 0; ts < 2; ++ts)
        for (int b = 0; b < (int)head.numblocks; ++b) {
            SCOPED_TRACE("block " + std::to_string(b) + ", time state " + std::to_string(ts));
            zemindex::Entry e;
            ASSERT_TRUE(zemindex::UnpackEntry(idx.data() + zemindex::RecordOffset(head, ts, b),
                                              static_cast<int>(head.levels), e));
            const Bytes file = zemtest::ReadFileBytes(w.BlockPath(b, o.cycles[ts]));
            EXPECT_TRUE(e.present);
            EXPECT_EQ(e.cycle, o.cycles[ts]);
            EXPECT_EQ(e.size, file.size());
            EXPECT_EQ(e.crc, zemindex::Crc32(0, file.data(), file.size()));
            EXPECT_TRUE(e.errorKnown);
            EXPECT_GT(e.maxError, 0.0f);
            EXPECT_LE(e.maxError, 1e-3f);
        }
}
