// zem relocate: a copied dataset whose header still names the original's files is
// pointed at its own files (its own values and its own time states are then read, not
// the original's), in one step; a header that cannot be relocated is left as it was.
#include "zem_subprocess.h"
#include "zem_tool_support.h"

#include <ZEMTestDataset.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

using nlohmann::json;
namespace fs = std::filesystem;

namespace
{

using zemtool::Zem;

// What the host reads through the plugin: the times and every block's values at every
// time state.
struct Reading {
    std::vector<double> times;
    std::vector<std::vector<float>> values;  // [ts * blocks + block]
};

Reading Read(const std::string &header)
{
    zemtool::HostDb db(header);
    Reading r;
    r.times = db->GetTimes();
    const int nb = db->GetMetaData(0)->GetMesh(0)->numBlocks;
    for (size_t ts = 0; ts < r.times.size(); ++ts)
        for (int b = 0; b < nb; ++b)
            r.values.push_back(db.Values(static_cast<int>(ts), b, "var"));
    return r;
}

zemtest::Dataset Write(const std::string &dir, float offset, double t0)
{
    fs::create_directories(dir);
    zemtest::DatasetSpec plan;
    plan.dir = dir;
    plan.blocks = zemtest::Tiling(2, 1, 1, 6, 5, 4);
    plan.cycles = {0, 10};
    plan.times = {t0, t0 + 1.0};
    plan.field = [offset](int x, int y, int z, int ts) {
        return offset + static_cast<float>(x + 10 * y + 100 * z + 1000 * ts);
    };
    return zemtest::WriteDataset(plan);
}

// Where the copy's header lies and what relocate is told.
struct Row {
    const char *name;
    bool explicitFrom;  // --from the original's directory
};

class Relocate : public ::testing::TestWithParam<Row>
{
};

// The copy is written with other values and times than the original, then given the
// original's header (which names the original's files): relocate makes it read its own.
TEST_P(Relocate, ACopiedDatasetReadsItsOwnFiles)
{
    zemtest::ScratchDir dir("relocate");
    const std::string original = dir / "runs/original", copy = dir / "elsewhere/copy";
    const zemtest::Dataset a = Write(original, 0.0f, 0.0);
    const zemtest::Dataset b = Write(copy, 0.5f, 100.0);
    const Reading mine = Read(b.headerPath), theirs = Read(a.headerPath);
    const std::string header = copy + "/" + fs::path(a.headerPath).filename().string();
    fs::copy_file(a.headerPath, header, fs::copy_options::overwrite_existing);
    const Reading before = Read(header);
    ASSERT_EQ(before.times, theirs.times);  // the copy reads the original today
    ASSERT_NE(mine.times, theirs.times);
    ASSERT_NE(mine.values, theirs.values);

    std::vector<std::string> args = {"relocate", header, "--to", copy};
    if (GetParam().explicitFrom)
        args.insert(args.end(), {"--from", original});
    RunResult r = Zem(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(copy + "/"), std::string::npos) << r.out;

    const Reading after = Read(header);
    EXPECT_EQ(after.times, mine.times);
    EXPECT_EQ(after.values, mine.values);

    // Only the pattern and time file lines changed, and no temporary file is left.
    std::string was = zemtest::ReadFile(a.headerPath), now = zemtest::ReadFile(header);
    for (std::string *t : {&was, &now}) {
        std::string kept;
        std::istringstream lines(*t);
        for (std::string l; std::getline(lines, l);)
            if (l.rfind("filenamepat ", 0) != 0 && l.rfind("orvex_timefile ", 0) != 0)
                kept += l + "\n";
        *t = kept;
    }
    EXPECT_EQ(now, was);
    for (const auto &e : fs::directory_iterator(copy))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();

    // zem check of the copy finds nothing outside its directory any more.
    RunResult ck = Zem({"check", header, "--json"});
    EXPECT_EQ(ck.status, 0) << ck.out;
    EXPECT_TRUE(json::parse(ck.out).at("warnings").empty()) << ck.out;

    // A second run has nothing to do.
    const std::string relocated = zemtest::ReadFile(header);
    RunResult again = Zem({"relocate", header, "--to", copy});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("nothing changed"), std::string::npos) << again.out;
    EXPECT_EQ(zemtest::ReadFile(header), relocated);
}

INSTANTIATE_TEST_SUITE_P(Rows, Relocate,
                         ::testing::Values(Row{"found", false}, Row{"from_given", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Relocations that cannot give a dataset that reads its own files change nothing.
TEST(RelocateRefused, TheHeaderStaysAsItWas)
{
    zemtest::ScratchDir dir("relocate-refused");
    const zemtest::Dataset a = Write(dir / "original", 0.0f, 0.0);
    const std::string empty = dir / "empty";
    fs::create_directories(empty);
    const std::string header = dir / "copy.txt";
    fs::copy_file(a.headerPath, header);
    const std::string before = zemtest::ReadFile(header);
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        const char *says;
    };
    for (const Case &c : {
             Case{"no_files_there",
                  {"relocate", header, "--to", empty},
                  1,
                  "cannot be pointed at the files under"},
             Case{"wrong_from",
                  {"relocate", header, "--to", empty, "--from", dir / "nowhere"},
                  1,
                  "names nothing under"},
             Case{"not_a_directory",
                  {"relocate", header, "--to", dir / "none"},
                  1,
                  "not a directory"},
             Case{"no_to", {"relocate", header}, 2, "--to"},
         }) {
        SCOPED_TRACE(c.name);
        RunResult r = Zem(c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(zemtest::ReadFile(header), before);
    }
}

}  // namespace
