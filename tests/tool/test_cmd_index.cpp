// zem index and the commands that use the integrity index: the index it writes makes every
// changed file a finding of zem check without --decode and a refusal of zem extract at
// every level; a file it cannot read gets no entry and is named; zem ranges shows the
// error the writer measured where the index has it.
#include "zem_subprocess.h"
#include "zem_tool_support.h"

#include <ZEMTestDataset.h>
#include <zem_dataset_writer.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

using nlohmann::json;
using zemtool::Zem;

namespace
{

zemtest::Dataset Write(const std::string &dir)
{
    std::filesystem::create_directories(dir);
    zemtest::DatasetSpec plan;
    plan.dir = dir;
    plan.blocks = zemtest::Tiling(2, 2, 1, 16, 16, 8);
    plan.cycles = {0, 10};
    plan.field = [](int x, int y, int z, int ts) {
        return std::sin(0.3f * x + 0.2f * y) + 0.05f * z + 0.5f * ts;
    };
    return zemtest::WriteDataset(plan);
}

void Flip(const std::string &path, size_t at)
{
    zemtest::Bytes b = zemtest::ReadFileBytes(path);
    b.at(at) ^= 0x10;
    zemtest::WriteFileBytes(path, b);
}

}  // namespace

// A dataset written elsewhere, indexed: a byte of a band scale changed afterwards (which
// zlib's checksum does not cover) is a finding of zem check without --decode, and zem
// extract refuses it at every level, naming the file.
TEST(ZemIndex, ChangedFilesAreFoundAndRefused)
{
    zemtest::ScratchDir dir("zem-index-tool");
    const zemtest::Dataset ds = Write(dir.path());
    const RunResult made = Zem({"index", ds.headerPath});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out, "indexed 8 block files of 2 time states in " + ds.headerPath + ".zemidx\n");
    const RunResult clean = Zem({"check", ds.headerPath});
    EXPECT_EQ(clean.status, 0) << clean.out << clean.err;

    const std::string path = ds.BlockPath(2, 10);
    Flip(path, 60);
    const RunResult check = Zem({"check", ds.headerPath, "--json"});
    EXPECT_EQ(check.status, 1);
    const json j = json::parse(check.out);
    ASSERT_EQ(j["problems"].size(), 1u) << check.out;
    const json &f = j["problems"][0];
    EXPECT_EQ(f["kind"], "integrity");
    EXPECT_EQ(f["file"], path);
    EXPECT_EQ(f["block"], 2);
    EXPECT_EQ(f["ts"], 1);
    EXPECT_EQ(f["reason"].get<std::string>().rfind("damaged: its bytes disagree with the "
                                                   "integrity index " + ds.headerPath + ".zemidx",
                                                   0),
              0u)
        << f["reason"];
    for (const char *level : {"0", "1", "2"}) {
        const RunResult r = Zem({"extract", ds.headerPath, "--ts", "1", "--level", level,
                                          "--out", dir.path() + "/x.npy"});
        EXPECT_EQ(r.status, 1) << "level " << level;
        EXPECT_EQ(r.err.rfind("zem: " + path + ": block 2, time state 1: damaged", 0), 0u)
            << "level " << level << ": " << r.err;
    }
}

// A file zem index cannot read gets no entry: it is named, the exit status is 1, and the
// other files are indexed and read as before.
TEST(ZemIndex, AFileItCannotReadIsNamed)
{
    zemtest::ScratchDir dir("zem-index-missing");
    const zemtest::Dataset ds = Write(dir.path());
    const std::string gone = ds.BlockPath(1, 10);
    ASSERT_EQ(std::remove(gone.c_str()), 0);
    const RunResult made = Zem({"index", ds.headerPath});
    EXPECT_EQ(made.status, 1);
    EXPECT_NE(made.err.find("zem: warning: " + gone + ": block 1, time state 1: not indexed"),
              std::string::npos)
        << made.err;
    EXPECT_EQ(made.out, "indexed 7 block files of 2 time states in " + ds.headerPath + ".zemidx\n");
    const RunResult r =
        Zem({"extract", ds.headerPath, "--ts", "0", "--out", dir.path() + "/x.npy"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// zem ranges shows the writer's measured error per block where the index records it, and
// no error where it has none (an index made by zem index).
TEST(ZemIndex, RangesShowTheMeasuredError)
{
    zemtest::ScratchDir dir("zem-index-ranges");
    zemwriter::DatasetOptions o;
    o.directory = dir.path() + "/w";
    o.dims = {{32, 16, 16}};
    o.block = {{16, 16, 16}};
    o.errorBound = 2e-3;
    std::string header;
    {
        zemwriter::DatasetWriter w(o);
        std::vector<float> g(32 * 16 * 16);
        for (size_t i = 0; i < g.size(); ++i)
            g[i] = std::cos(0.02f * static_cast<float>(i));
        w.AddTimeState(g.data());
        header = w.Finish();
    }
    const RunResult r = Zem({"ranges", header, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json blocks = json::parse(r.out)["time_states"][0]["blocks"];
    ASSERT_EQ(blocks.size(), 2u);
    for (const json &b : blocks) {
        ASSERT_TRUE(b.contains("max_error")) << b;
        EXPECT_GT(b["max_error"].get<double>(), 0.0);
        EXPECT_LE(b["max_error"].get<double>(), 2e-3);
    }
    const RunResult text = Zem({"ranges", header});
    EXPECT_NE(text.out.find("  block  min            max            error\n"), std::string::npos)
        << text.out;

    ASSERT_EQ(Zem({"index", header}).status, 0);
    const json after = json::parse(Zem({"ranges", header, "--json"}).out);
    for (const json &b : after["time_states"][0]["blocks"])
        EXPECT_FALSE(b.contains("max_error")) << b;
}

// zem relocate of an indexed copy ties the index to the rewritten header: the copy's
// check says nothing, and a file changed in the copy is still refused.
TEST(ZemIndex, RelocateTakesTheIndexAlong)
{
    zemtest::ScratchDir dir("zem-index-relocate");
    const zemtest::Dataset ds = Write(dir.path() + "/a");
    ASSERT_EQ(Zem({"index", ds.headerPath}).status, 0);
    const std::string copy = dir.path() + "/b";
    std::filesystem::copy(dir.path() + "/a", copy, std::filesystem::copy_options::recursive);
    const std::string header = copy + "/dataset.txt";
    const RunResult moved = Zem({"relocate", header, "--to", copy});
    ASSERT_EQ(moved.status, 0) << moved.err;
    EXPECT_NE(moved.out.find(header + ".zemidx: the integrity index follows\n"), std::string::npos)
        << moved.out;
    const RunResult check = Zem({"check", header});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(check.err, "");
    const std::string path = copy + ds.BlockPath(3, 10).substr(dir.path().size() + 2);
    Flip(path, 60);
    const RunResult r = Zem({"read", header, "--block", "3", "--ts", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(path + ": block 3, time state 1: damaged"), std::string::npos) << r.err;
}
