// The client library with the integrity index: a file changed after indexing is a
// Failure of code damaged naming it, for a block read, a box read and a verified status,
// at full resolution and at a level; the ranges carry the writer's measured errors.
#include <zem_client.h>
#include <zem_dataset_writer.h>

#include <ZEMTestDataset.h>
#include <zem_test_util.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace
{

std::string Write(const std::string &dir)
{
    zemwriter::DatasetOptions o;
    o.directory = dir;
    o.dims = {{32, 32, 16}};
    o.block = {{16, 16, 16}};
    o.errorBound = 1e-3;
    zemwriter::DatasetWriter w(o);
    std::vector<float> g(32 * 32 * 16);
    for (int ts = 0; ts < 2; ++ts) {
        for (size_t i = 0; i < g.size(); ++i)
            g[i] = std::sin(0.01f * static_cast<float>(i) + ts);
        w.AddTimeState(g.data());
    }
    return w.Finish();
}

}  // namespace

TEST(ClientIndex, AChangedFileIsDamagedInEveryRead)
{
    zemtest::ScratchDir dir("zem-client-index");
    const std::string header = Write(dir.path());
    std::string path;
    {
        zem::Dataset ds(header, ZEM_PLUGIN_PATH);
        avtDomainFileStatus st;
        ASSERT_TRUE(ds.FileStatus(1, 2, st));
        path = st.path;
        // The writer's measured errors, within its bound.
        for (const zem::BlockRange &r : ds.Ranges(1, {0, 1, 2, 3}, 2)) {
            EXPECT_TRUE(r.ok && r.errorKnown) << r.block;
            EXPECT_GT(r.maxError, 0.0f);
            EXPECT_LE(r.maxError, 1e-3f);
        }
    }
    zemtest::Bytes b = zemtest::ReadFileBytes(path);
    b.at(60) ^= 0x10;  // a band scale, which no checksum of the format covers
    zemtest::WriteFileBytes(path, b);

    auto expectDamaged = [&](const std::function<void()> &read, const std::string &what) {
        try {
            read();
            ADD_FAILURE() << what << ": no failure";
        } catch (const zem::Failure &f) {
            EXPECT_EQ(f.File(), path) << what;
            EXPECT_EQ(f.Block(), 2) << what;
            EXPECT_EQ(f.Ts(), 1) << what;
            EXPECT_EQ(f.Code(), zem::ErrorCode::Damaged) << what << ": " << f.what();
            EXPECT_EQ(f.Reason().rfind("damaged: ", 0), 0u) << what << ": " << f.Reason();
        }
    };
    for (int level : {0, 1, 2}) {
        zem::Dataset ds(header, ZEM_PLUGIN_PATH, level);
        const std::string at = "level " + std::to_string(level);
        expectDamaged([&] { ds.ReadBlock(2, 1, "var"); }, "ReadBlock at " + at);
        const std::array<int, 3> d = ds.Dims();
        zem::Box whole;
        whole.hi = {{d[0], d[1], d[2]}};
        std::vector<float> out(static_cast<size_t>(d[0]) * d[1] * d[2]);
        expectDamaged([&] { ds.ReadBoxes(1, "var", {whole}, {{1, 1, 1}}, {out.data()}, 2); },
                      "ReadBoxes at " + at);
        // The other time state reads.
        EXPECT_NO_THROW(ds.ReadBoxes(0, "var", {whole}, {{1, 1, 1}}, {out.data()}, 2)) << at;
    }
    zem::Dataset ds(header, ZEM_PLUGIN_PATH);
    const std::vector<avtDomainFileStatus> plain = ds.FileStatuses(1, {2}, 1);
    const std::vector<avtDomainFileStatus> verified = ds.FileStatuses(1, {2}, 1, true);
    EXPECT_FALSE(plain[0].verified);
    EXPECT_TRUE(plain[0].integrityProblem.empty());
    EXPECT_TRUE(verified[0].verified);
    EXPECT_EQ(verified[0].integrityProblem.rfind("damaged: its bytes disagree with the integrity "
                                                 "index " + header + ".zemidx",
                                                 0),
              0u)
        << verified[0].integrityProblem;
}
