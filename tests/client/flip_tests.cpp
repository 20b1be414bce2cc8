// Damaged block files through the client library: every byte of a few small block files
// flipped in turn (and one bit of each), each read at every level the dataset offers,
// without and with the integrity index. A read gives the values the intact file gives at
// that level, bit for bit, or a Failure; never other values. Without the index the fields
// no checksum of the stream covers (the stored range, the transform flag, the band scales
// and the outliers' values) are counted apart; with it they are covered too.
#include <ZEMTestDataset.h>
#include <zem_client.h>
#include <zem_codec.h>
#include <zem_index_writer.h>
#include <zem_test_util.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

struct FlipCase {
    const char *name;
    bool notran;
    char version;
    bool outliers;  // a few samples beyond the stored range, kept as outliers
    int xs, ys, zs;
    int every;      // flip every `every`-th byte (1: all of them)
    bool indexed;   // the dataset has its integrity index
};

std::ostream &operator<<(std::ostream &os, const FlipCase &c) { return os << c.name; }

const FlipCase kFlipCases[] = {
    {"transformed_C_outliers", false, 'C', true, 12, 10, 8, 1, false},
    {"transformed_C", false, 'C', false, 9, 7, 6, 1, false},
    {"notran_C", true, 'C', false, 8, 6, 5, 1, false},
    // The legacy stream goes through gunzip on every read: a sample of the bytes.
    {"transformed_B_outliers", false, 'B', true, 11, 10, 7, 7, false},
    {"notran_B", true, 'B', false, 6, 5, 4, 3, false},
    {"transformed_C_outliers_indexed", false, 'C', true, 12, 10, 8, 1, true},
    {"notran_B_indexed", true, 'B', false, 6, 5, 4, 3, true},
};

// Where a byte of a single-brick file lies, for the fields no checksum covers.
struct FileFields {
    std::set<size_t> unchecked;  // byte offsets of the fields only an index covers
};

FileFields FieldsOf(const std::vector<unsigned char> &bytes, const FlipCase &c)
{
    FileFields f;
    // The brick record: the transform flag is the sign of the time index (offset 8); the
    // stored range is v0, v1 at offsets 18 to 25.
    f.unchecked.insert(8);
    for (size_t o = 18; o < 26; ++o)
        f.unchecked.insert(o);
    const unsigned nout = bytes.at(38);
    for (unsigned l = 0; l < nout; ++l)
        for (size_t o = 0; o < 4; ++o)
            f.unchecked.insert(39 + 8 * l + 4 + o);  // the outlier's value
    int sizes[ZEM_MAX_BANDS], nbands = 1;
    if (!c.notran)
        zem_level_sizes(c.xs, c.ys, c.zs, sizes, &nbands);
    const size_t scales = 39 + 8 * static_cast<size_t>(nout);
    for (size_t o = 0; o < 4 * static_cast<size_t>(nbands); ++o)
        f.unchecked.insert(scales + o);
    return f;
}

struct FlipTest : ::testing::TestWithParam<FlipCase> {
};

bool SameBits(const std::vector<float> &a, const std::vector<float> &b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST_P(FlipTest, EveryReadGivesTheStoredValuesOrAFailure)
{
    const FlipCase &c = GetParam();
    zemtest::ScratchDir dir("flip");
    zemtest::DatasetSpec plan;
    plan.dir = dir.path();
    zemtest::BlockBox b;
    b.xs = c.xs, b.ys = c.ys, b.zs = c.zs;
    plan.blocks = {b};
    plan.cycles = {0, 10};
    plan.brick.version = c.version;
    plan.brick.notran = c.notran;
    // A calm field with three spikes, whose coefficients dominate the fine bands.
    const bool spikes = c.outliers;
    plan.field = [spikes](int x, int y, int z, int ts) {
        const bool spike = (x == 1 && y == 2 && z == 0) || (x == 7 && y == 5 && z == 3) ||
                           (x == 10 && y == 9 && z == 6);
        return spikes && spike ? -2.0e4f
                               : static_cast<float>(0.8 * std::sin(0.9 * x + 0.4 * y) *
                                                    std::cos(0.3 * z + ts));
    };
    const zemtest::Dataset ds = zemtest::WriteDataset(plan);
    if (c.indexed) {
        zemwriter::IndexBuilder index(1, zem_level_count(c.xs, c.ys, c.zs) + 1);
        std::string why;
        for (int ts = 0; ts < 2; ++ts)
            ASSERT_TRUE(index.SetFromFile(ts, 0, plan.cycles[ts], ds.BlockPath(0, plan.cycles[ts]),
                                          &why))
                << why;
        index.Write(ds.headerPath, zemtest::ReadFile(ds.headerPath), 2);
    }
    const std::string file = ds.BlockPath(0, 10);
    const std::vector<unsigned char> intact = zemtest::ReadFileBytes(file);
    const FileFields fields = FieldsOf(intact, c);
    if (c.outliers) {
        ASSERT_GT(intact.at(38), 0) << "the field gave no outliers";
    }

    // One dataset per level and check setting, opened on the intact files; each read
    // loads the block file anew.
    std::vector<std::unique_ptr<zem::Dataset>> verified, unverified;
    std::vector<std::vector<float>> reference;
    const int levels = zem::Dataset(ds.headerPath, ZEM_PLUGIN_PATH).LevelsOffered();
    ASSERT_GE(levels, c.notran ? 1 : 3);
    for (int k = 0; k < levels; ++k) {
        verified.push_back(std::make_unique<zem::Dataset>(ds.headerPath, ZEM_PLUGIN_PATH, k));
        unverified.push_back(
            std::make_unique<zem::Dataset>(ds.headerPath, ZEM_PLUGIN_PATH, k, false));
        reference.push_back(verified.back()->ReadBlock(0, 1, "var"));
        ASSERT_TRUE(SameBits(reference.back(), unverified.back()->ReadBlock(0, 1, "var")));
    }

    std::vector<std::string> wrong;  // reads that gave other values from a checked byte
    long refused = 0, exact = 0, uncheckedWrong = 0, uncheckedServed = 0;
    for (size_t p = 0; p < intact.size(); p += static_cast<size_t>(c.every)) {
        for (const unsigned char mask : {static_cast<unsigned char>(0xff),
                                         static_cast<unsigned char>(1u << (p % 8))}) {
            std::vector<unsigned char> bytes = intact;
            bytes[p] ^= mask;
            zemtest::WriteFileBytes(file, bytes);
            for (int k = 0; k < levels; ++k) {
                std::vector<float> got;
                try {
                    got = verified[k]->ReadBlock(0, 1, "var");
                } catch (const zem::Failure &) {
                    ++refused;
                    continue;
                }
                if (SameBits(got, reference[k])) {
                    ++exact;
                } else if (!c.indexed && fields.unchecked.count(p) != 0) {
                    ++uncheckedWrong;
                } else {
                    std::ostringstream os;
                    os << "byte " << p << " ^ 0x" << std::hex << int(mask) << std::dec
                       << " at level " << k;
                    wrong.push_back(os.str());
                }
                // An unchecked level read of the same file, to show the check does work.
                if (k > 0) {
                    try {
                        if (!SameBits(unverified[k]->ReadBlock(0, 1, "var"), reference[k]))
                            ++uncheckedServed;
                    } catch (const zem::Failure &) {
                    }
                }
            }
        }
    }
    zemtest::WriteFileBytes(file, intact);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " reads gave other values, the first: "
                               << wrong.front();
    EXPECT_GT(refused, 0);
    // Without the index the flips of fields the values do not depend on are served (with
    // it every changed byte a read covers is refused).
    if (!c.indexed) {
        EXPECT_GT(exact, 0);
    }
    RecordProperty("refused", std::to_string(refused));
    RecordProperty("other_values_from_fields_only_an_index_covers", std::to_string(uncheckedWrong));
    // Without the check a damaged stream's head is served at the coarse levels (a brick
    // stored without transform is decoded whole at every level, so it is checked anyway;
    // the index checks what it covers whatever the setting).
    if (!c.notran && !c.indexed) {
        EXPECT_GT(uncheckedServed, 0) << "no flip got past a level read without the check";
    }
}

INSTANTIATE_TEST_SUITE_P(Bricks, FlipTest, ::testing::ValuesIn(kFlipCases),
                         [](const ::testing::TestParamInfo<FlipCase> &i) {
                             return std::string(i.param.name);
                         });

}  // namespace
