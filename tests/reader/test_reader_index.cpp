// Reads checked against the integrity index: with an index every value a read gives is the
// codec's for the file as indexed, or the read is refused naming the file; an index that
// is not this dataset's (stale, another dataset's, an unknown version) is not used and
// says why; a byte flipped anywhere in a small brick is refused or harmless at every level.
#include <ZEMTestDataset.h>
#include <level_decode.h>
#include <log_capture.h>
#include <avtZEMFileFormat.h>
#include <zem_codec.h>
#include <zem_index.h>
#include <zem_dataset_writer.h>
#include <zem_index_writer.h>

#include <DatabasePluginInfo.h>
#include <avtDatabase.h>

#include <vtkDataArray.h>
#include <vtkFloatArray.h>
#include <vtkSmartPointer.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace
{

using zemtest::BlockBox;

std::string TextOf(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The index of every file of the dataset, as `zem index` writes it.
void WriteIndex(const zemtest::Dataset &ds)
{
    int levels = 0;
    for (const BlockBox &b : ds.plan.blocks)
        levels = std::max(levels, zem_level_count(b.xs, b.ys, b.zs));
    zemwriter::IndexBuilder index(ds.NumBlocks(), levels);
    const int states = static_cast<int>(ds.plan.cycles.size());
    for (int ts = 0; ts < states; ++ts)
        for (int b = 0; b < ds.NumBlocks(); ++b) {
            std::string why;
            ASSERT_TRUE(index.SetFromFile(ts, b, ds.plan.cycles[ts],
                                          ds.BlockPath(b, ds.plan.cycles[ts]), &why))
                << why;
        }
    index.Write(ds.headerPath, TextOf(ds.headerPath), states);
}

std::unique_ptr<avtGenericDatabase> Open(const std::string &header, int level)
{
    DBOptionsAttributes options;
    options.SetInt("Level", level);
    auto *reader = new avtZEMFileFormat(header.c_str(), &options);
    return std::make_unique<avtGenericDatabase>(new avtMTMDFileFormatInterface(reader));
}

// The values a read of block d at time state ts gives (empty when it gives none).
std::vector<float> Read(avtGenericDatabase &db, int ts, int d)
{
    vtkSmartPointer<vtkDataArray> var;
    var.TakeReference(db.GetVar(ts, d, "var"));
    std::vector<float> out;
    if (var != nullptr) {
        const float *v = static_cast<vtkFloatArray *>(var.Get())->GetPointer(0);
        out.assign(v, v + var->GetNumberOfTuples());
    }
    return out;
}

// What block d at time state ts holds at level: the codec's decode of the file (for a
// brick stored without transform, its whole decode brought to the level).
std::vector<float> Expected(const zemtest::Dataset &ds, int ts, int d, int level)
{
    const BlockBox &b = ds.plan.blocks[d];
    const size_t n = static_cast<size_t>(zemtest::Coarse(b.xs, level)) *
                     zemtest::Coarse(b.ys, level) * zemtest::Coarse(b.zs, level);
    const std::string path = ds.BlockPath(d, ds.plan.cycles[ts]);
    if (!ds.plan.brick.notran || level == 0)
        return zemtest::LevelOfFile(path, level, n);
    const zemtest::Bytes bytes = zemtest::ReadFileBytes(path);
    zem_context *ctx = zem_create_context(nullptr, nullptr, nullptr);
    float *full = zem2bof(ctx, bytes.data(), bytes.size(), 0);
    float *v = full != nullptr ? zem_coarsen(ctx, full, b.xs, b.ys, b.zs, level) : nullptr;
    std::vector<float> out;
    if (v != nullptr)
        out.assign(v, v + n);
    EXPECT_EQ(out.size(), n) << path;
    ctx->free_fn(ctx->user_data, v);
    ctx->free_fn(ctx->user_data, full);
    zem_destroy_context(ctx);
    return out;
}

std::string Field(avtGenericDatabase &db, const char *name)
{
    for (const avtFileFormatField &f : db.GetFormatFields())
        if (f.name == name)
            return f.text;
    return std::string();
}

bool SameBits(const std::vector<float> &a, const std::vector<float> &b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

class IndexTest : public ::testing::Test
{
  protected:
    zemtest::Dataset Write(const std::string &sub, bool spike = false)
    {
        zemtest::DatasetSpec plan;
        const std::string where = dir.path() + "/" + sub;
        zemwriter::MakeDirs(where);
        plan.dir = where;
        plan.blocks = {{16, 16, 16, 0, 0, 0}, {16, 16, 16, 16, 0, 0}};
        plan.cycles = {0, 10};
        plan.field = [spike](int x, int y, int z, int t) {
            const float v = std::sin(0.3f * x) + std::cos(0.2f * y) * 0.5f + 0.01f * z + 0.1f * t;
            return spike && x == 5 && y == 6 && z == 7 ? v + 40.0f : v;
        };
        return zemtest::WriteDataset(plan);
    }
    zemtest::ScratchDir dir{"zemindex"};
};

}  // namespace

// With the index every level reads the codec's values, and the format fields name the
// index.
TEST_F(IndexTest, IndexedReadsGiveTheCodecValues)
{
    const zemtest::Dataset ds = Write("a");
    WriteIndex(ds);
    for (int level = 0; level <= 3; ++level) {
        auto db = Open(ds.headerPath, level);
        db->ActivateTimestep(0);
        EXPECT_EQ(Field(*db, "index"), ds.headerPath + ".zemidx");
        EXPECT_EQ(Field(*db, "indexWarning"), "");
        for (int ts = 0; ts < 2; ++ts)
            for (int d = 0; d < 2; ++d)
                EXPECT_TRUE(SameBits(Read(*db, ts, d), Expected(ds, ts, d, level)))
                    << "level " << level << ", block " << d << ", time state " << ts;
    }
}

// An index that is not this dataset's is not used, and says why; the reads are those of a
// dataset without one.
TEST_F(IndexTest, AnIndexNotOfThisDatasetIsNotUsed)
{
    struct Case {
        const char *name;
        std::function<void(const zemtest::Dataset &ds, const zemtest::Dataset &other)> spoil;
        const char *says;
    };
    const std::vector<Case> cases = {
        {"the header changed after indexing",
         [](const zemtest::Dataset &ds, const zemtest::Dataset &) {
             zemtest::WriteTextFile(ds.headerPath, TextOf(ds.headerPath) + "# edited\n");
         },
         "is stale: it was made for another header"},
        {"the index of another dataset",
         [](const zemtest::Dataset &ds, const zemtest::Dataset &other) {
             const zemtest::Bytes theirs = zemtest::ReadFileBytes(other.headerPath + ".zemidx");
             zemtest::WriteFileBytes(ds.headerPath + ".zemidx", theirs);
         },
         "is stale: it was made for another header"},
        {"an unknown version",
         [](const zemtest::Dataset &ds, const zemtest::Dataset &) {
             zemtest::Bytes b = zemtest::ReadFileBytes(ds.headerPath + ".zemidx");
             b[8] = 7;
             zemtest::WriteFileBytes(ds.headerPath + ".zemidx", b);
         },
         "has version 7, which this reader does not know: it is not used"},
        {"a damaged head",
         [](const zemtest::Dataset &ds, const zemtest::Dataset &) {
             zemtest::Bytes b = zemtest::ReadFileBytes(ds.headerPath + ".zemidx");
             b[20] ^= 1;
             zemtest::WriteFileBytes(ds.headerPath + ".zemidx", b);
         },
         "is damaged"},
        {"not an index",
         [](const zemtest::Dataset &ds, const zemtest::Dataset &) {
             zemtest::WriteTextFile(ds.headerPath + ".zemidx", "hello\n");
         },
         "is not an integrity index"},
    };
    int n = 0;
    for (const Case &c : cases) {
        const std::string tag = std::to_string(n++);
        const zemtest::Dataset ds = Write("mine" + tag);
        const zemtest::Dataset other = Write("other" + tag, true);
        WriteIndex(ds);
        WriteIndex(other);
        c.spoil(ds, other);
        auto db = Open(ds.headerPath, 1);
        db->ActivateTimestep(0);
        EXPECT_EQ(Field(*db, "index"), "") << c.name;
        EXPECT_NE(Field(*db, "indexWarning").find(c.says), std::string::npos)
            << c.name << ": " << Field(*db, "indexWarning");
        EXPECT_NE(Field(*db, "indexWarning").find(ds.headerPath + ".zemidx"), std::string::npos)
            << c.name;
        EXPECT_TRUE(SameBits(Read(*db, 1, 0), Expected(ds, 1, 0, 1))) << c.name;
    }
}

// A block file changed after indexing (another block's file in its place, of the same
// size; a value range patched in its brick header) is refused at every level, the reason
// naming the file and saying it is damaged.
TEST_F(IndexTest, AFileChangedAfterIndexingIsRefusedAtEveryLevel)
{
    struct Case {
        const char *name;
        std::function<void(zemtest::Bytes &mine, const zemtest::Bytes &neighbour)> change;
    };
    const std::vector<Case> cases = {
        {"the neighbour's file", [](zemtest::Bytes &mine, const zemtest::Bytes &neighbour) {
             mine = neighbour;
         }},
        {"the stored range", [](zemtest::Bytes &mine, const zemtest::Bytes &) { mine[18] ^= 0x01; }},
        {"the brick's size", [](zemtest::Bytes &mine, const zemtest::Bytes &) {
             mine[26] = 0;
             mine[27] = 0;
         }},
        {"one byte more", [](zemtest::Bytes &mine, const zemtest::Bytes &) { mine.push_back(0); }},
        {"no container header", [](zemtest::Bytes &mine, const zemtest::Bytes &) {
             std::memcpy(mine.data(), "XXXX", 4);
         }},
    };
    int n = 0;
    for (const Case &c : cases) {
        const zemtest::Dataset ds = Write("c" + std::to_string(n++));
        WriteIndex(ds);
        const std::string path = ds.BlockPath(0, 10);
        zemtest::Bytes mine = zemtest::ReadFileBytes(path);
        c.change(mine, zemtest::ReadFileBytes(ds.BlockPath(1, 10)));
        zemtest::WriteFileBytes(path, mine);
        for (int level = 0; level <= 3; ++level) {
            auto db = Open(ds.headerPath, level);
            db->ActivateTimestep(0);
            zemtest::LogCapture log(1);
            EXPECT_TRUE(Read(*db, 1, 0).empty()) << c.name << " at level " << level;
            const std::vector<std::string> refused = log.Matching(path);
            ASSERT_FALSE(refused.empty()) << c.name << " at level " << level;
            EXPECT_NE(refused[0].find("damaged: "), std::string::npos) << refused[0];
            EXPECT_NE(refused[0].find("the integrity index " + ds.headerPath + ".zemidx"),
                      std::string::npos)
                << refused[0];
            // What differs, not what could not be had.
            EXPECT_EQ(refused[0].find("could be read"), std::string::npos) << refused[0];
            // The other block and the other time state are still served.
            EXPECT_TRUE(SameBits(Read(*db, 1, 1), Expected(ds, 1, 1, level))) << c.name;
            EXPECT_TRUE(SameBits(Read(*db, 0, 0), Expected(ds, 0, 0, level))) << c.name;
        }
    }
}

// A level read checks exactly what it reads: a byte flipped inside the head level 2 reads
// is refused there, one flipped past the head level 1 reads leaves level 1's values exact
// (it never reads that byte) while the full read refuses it.
TEST_F(IndexTest, LevelReadsCheckTheHeadTheyRead)
{
    const zemtest::Dataset ds = Write("h");
    WriteIndex(ds);
    const std::string path = ds.BlockPath(0, 0);
    const zemtest::Bytes good = zemtest::ReadFileBytes(path);
    const zemindex::Entry e = zemindex::MakeEntry(good.data(), good.size(), 4, 0);
    ASSERT_LT(e.prefix[1], e.prefix[0]);
    ASSERT_LT(e.prefix[0], good.size());

    zemtest::Bytes inHead = good;
    inHead[e.prefix[1] - 1] ^= 0x40;
    zemtest::WriteFileBytes(path, inHead);
    EXPECT_TRUE(Read(*Open(ds.headerPath, 2), 0, 0).empty());

    zemtest::Bytes pastHead = good;
    pastHead[e.prefix[0] + 1] ^= 0x40;
    zemtest::WriteFileBytes(path, pastHead);
    EXPECT_TRUE(SameBits(Read(*Open(ds.headerPath, 1), 0, 0), Expected(ds, 0, 0, 1)));
    EXPECT_TRUE(Read(*Open(ds.headerPath, 0), 0, 0).empty());
}

// Every byte of a small brick flipped in turn (xor 0x55, and a single bit at every eighth
// byte), each read at every level with the index: the values of the undamaged file or no
// values, never others; and the full read refuses every flip.
TEST_F(IndexTest, FlipCampaign)
{
    struct Brick {
        const char *name;
        bool notran;
        bool spike;
    };
    for (const Brick &k : {Brick{"transformed, with an outlier", false, true},
                           Brick{"stored without transform", true, false}}) {
        zemtest::DatasetSpec plan;
        const std::string where = dir.path() + "/flip" + (k.notran ? "n" : "t");
        zemwriter::MakeDirs(where);
        plan.dir = where;
        plan.blocks = {{12, 10, 8, 0, 0, 0}};
        plan.brick.notran = k.notran;
        const bool spike = k.spike;
        plan.field = [spike](int x, int y, int z, int) {
            const float v = std::sin(0.4f * x) + 0.3f * y - 0.05f * z;
            return spike && x == 3 && y == 4 && z == 5 ? v + 25.0f : v;
        };
        const zemtest::Dataset ds = zemtest::WriteDataset(plan);
        WriteIndex(ds);
        const std::string path = ds.BlockPath(0, 0);
        const zemtest::Bytes good = zemtest::ReadFileBytes(path);
        const int levels = zem_level_count(12, 10, 8);
        std::vector<std::vector<float>> expect;
        for (int level = 0; level <= levels; ++level)
            expect.push_back(Expected(ds, 0, 0, level));
        std::vector<std::unique_ptr<avtGenericDatabase>> dbs;
        for (int level = 0; level <= levels; ++level)
            dbs.push_back(Open(ds.headerPath, level));
        long other = 0, refusedFull = 0, flips = 0;
        for (size_t at = 0; at < good.size(); ++at)
            for (unsigned char mask : {static_cast<unsigned char>(0x55),
                                       static_cast<unsigned char>(1u << (at % 8))}) {
                if (mask != 0x55 && at % 8 != 0)
                    continue;
                zemtest::Bytes bad = good;
                bad[at] ^= mask;
                zemtest::WriteFileBytes(path, bad);
                ++flips;
                for (int level = 0; level <= levels; ++level) {
                    const std::vector<float> got = Read(*dbs[level], 0, 0);
                    if (!got.empty() && !SameBits(got, expect[level])) {
                        ++other;
                        ADD_FAILURE() << k.name << ": byte " << at << " ^ " << int(mask)
                                      << " at level " << level << " gives other values";
                    }
                    if (level == 0 && got.empty())
                        ++refusedFull;
                }
            }
        zemtest::WriteFileBytes(path, good);
        EXPECT_EQ(other, 0) << k.name;
        EXPECT_EQ(refusedFull, flips) << k.name;
    }
}

// An index that lies (its records' CRCs made to match): a head it gives shorter than the
// level needs, or longer than the file, a size far beyond it, a level count beyond the
// format's, a file cut short: no read gives other values, and none crashes.
TEST_F(IndexTest, AnIndexThatLiesGivesNoOtherValues)
{
    struct Case {
        const char *name;
        std::function<void(zemindex::Head &, zemindex::Entry &, const zemtest::Bytes &file)> lie;
        bool cut;  // the index file cut by one byte
    };
    const std::vector<Case> cases = {
        {"a head too short for level 2",
         [](zemindex::Head &, zemindex::Entry &e, const zemtest::Bytes &file) {
             e.prefix[1] = 60;
             e.prefixCrc[1] = zemindex::Crc32(0, file.data(), 60);
         },
         false},
        {"a head beyond the file",
         [](zemindex::Head &, zemindex::Entry &e, const zemtest::Bytes &) {
             e.prefix[1] = uint64_t(1) << 62;
         },
         false},
        {"a size beyond any file",
         [](zemindex::Head &, zemindex::Entry &e, const zemtest::Bytes &) {
             e.size = ~uint64_t(0);
         },
         false},
        {"200 levels", [](zemindex::Head &h, zemindex::Entry &, const zemtest::Bytes &) { h.levels = 200; },
         false},
        {"cut short", [](zemindex::Head &, zemindex::Entry &, const zemtest::Bytes &) {}, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        const zemtest::Dataset ds = Write("lie" + std::to_string(n++));
        WriteIndex(ds);
        const std::string index = ds.headerPath + ".zemidx";
        zemtest::Bytes bytes = zemtest::ReadFileBytes(index);
        zemindex::Head head;
        ASSERT_EQ(zemindex::UnpackHead(bytes.data(), bytes.size(), head), zemindex::HeadVerdict::Ok);
        const int levels = static_cast<int>(head.levels);
        const size_t at = zemindex::RecordOffset(head, 0, 0);
        zemindex::Entry e;
        ASSERT_TRUE(zemindex::UnpackEntry(bytes.data() + at, levels, e));
        c.lie(head, e, zemtest::ReadFileBytes(ds.BlockPath(0, 0)));
        zemindex::PackEntry(e, levels, bytes.data() + at);
        zemindex::PackHead(head, bytes.data());
        if (c.cut)
            bytes.pop_back();
        zemtest::WriteFileBytes(index, bytes);
        for (int level = 0; level <= 3; ++level) {
            auto db = Open(ds.headerPath, level);
            db->ActivateTimestep(0);
            const std::vector<float> got = Read(*db, 0, 0);
            EXPECT_TRUE(got.empty() || SameBits(got, Expected(ds, 0, 0, level)))
                << c.name << " at level " << level;
            EXPECT_TRUE(SameBits(Read(*db, 1, 1), Expected(ds, 1, 1, level))) << c.name;
        }
    }
}
