// zem check on damaged copies of a small dataset: each kind of damage is found, named
// with its file, block and time state (or as a finding of the dataset), with and without
// --decode, and nothing else is reported; the same under mpirun -np 4; a header of a
// million missing blocks gives bounded output.
#include "zem_subprocess.h"
#include "zem_tool_support.h"

#include <ZEMTestDataset.h>
#include <zem_writer.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <cstdlib>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <tuple>

using nlohmann::json;
namespace fs = std::filesystem;

namespace
{

using zemtest::Bytes;
using zemtool::kZem;
using zemtool::Zem;

// A field that does not compress to nothing, so that files are some kilobytes long.
float Rough(int x, int y, int z, int ts)
{
    return std::sin(0.7f * x + 1.3f * y) * std::cos(0.9f * z + ts) +
           0.001f * ((x * 7919 + y * 104729 + z * 1299709) % 1000);
}

// 2 x 2 x 1 blocks of 16 x 16 x 8 zones (grid 32 x 32 x 8), time states at cycles 0, 10, 20.
zemtest::DatasetSpec Plan(const std::string &dir)
{
    zemtest::DatasetSpec plan;
    plan.dir = dir;
    plan.blocks = zemtest::Tiling(2, 2, 1, 16, 16, 8);
    plan.cycles = {0, 10, 20};
    plan.field = Rough;
    return plan;
}

// What a finding must be: kind, severity, block and time state (-1: a dataset finding, or
// a dataset finding of no time state).
struct Want {
    std::string kind;
    bool problem;
    int block;
    int ts;
    bool operator<(const Want &o) const
    {
        return std::tie(kind, problem, block, ts) < std::tie(o.kind, o.problem, o.block, o.ts);
    }
    bool operator==(const Want &o) const { return !(*this < o) && !(o < *this); }
};

std::ostream &operator<<(std::ostream &os, const Want &w)
{
    return os << "{" << w.kind << (w.problem ? " problem" : " warning") << " block " << w.block
              << " ts " << w.ts << "}";
}

std::multiset<Want> Findings(const json &j)
{
    std::multiset<Want> out;
    for (const char *list : {"problems", "dataset_problems", "warnings"})
        for (const json &f : j.at(list))
            out.insert({f.at("kind").get<std::string>(), std::string(list) != "warnings",
                        f.value("block", -1), f.value("ts", -1)});
    return out;
}

struct Damage {
    const char *name;
    // Changes the plan before the dataset is written (grid size, time states).
    std::function<void(zemtest::DatasetSpec &)> plan;
    // Damages the written dataset.
    std::function<void(const zemtest::Dataset &)> damage;
    std::multiset<Want> headers;  // findings without --decode
    std::multiset<Want> decoded;  // findings with --decode
};
void PrintTo(const Damage &d, std::ostream *os) { *os << d.name; }

std::string Path(const zemtest::Dataset &ds, int block, int ts)
{
    return ds.BlockPath(block, ds.plan.cycles[static_cast<size_t>(ts)]);
}

void Cut(const std::string &path, long size) { ASSERT_EQ(truncate(path.c_str(), size), 0) << path; }

// Block 3's file at time state 1 as a container of its own brick and a second brick
// (block 3's samples of time state 2).
Bytes TwoBricks(const zemtest::Dataset &ds)
{
    const std::vector<float> a = ds.Samples(3, 1), b = ds.Samples(3, 2);
    return zemwriter::MakeContainer({zemwriter::EncodeBrick(a.data(), ds.Params(3, 1)),
                                     zemwriter::EncodeBrick(b.data(), ds.Params(3, 2))});
}

// Rewrites every file with the block number and time index of index(block, ts).
void RewriteIndices(const zemtest::Dataset &ds,
                    const std::function<std::pair<int, int>(int, int)> &index)
{
    for (int ts = 0; ts < static_cast<int>(ds.plan.cycles.size()); ++ts)
        for (int b = 0; b < ds.NumBlocks(); ++b) {
            zemwriter::BrickParams p = ds.Params(b, ts);
            std::tie(p.bi, p.ti) = index(b, ts);
            zemtest::WriteBrickFile(Path(ds, b, ts), ds.Samples(b, ts), p);
        }
}

std::vector<Damage> Damages()
{
    auto none = [](zemtest::DatasetSpec &) {};
    std::vector<Damage> rows = {
        {"payload_cut_2000_of_2440",
         none,
         [](const zemtest::Dataset &ds) {
             const std::string p = Path(ds, 1, 1);
             Cut(p, static_cast<long>(fs::file_size(p) * 2000 / 2440));
         },
         {{"short", true, 1, 1}},
         {{"short", true, 1, 1}}},
        {"cut_to_100_bytes",
         none,
         [](const zemtest::Dataset &ds) { Cut(Path(ds, 2, 2), 100); },
         {{"short", true, 2, 2}},
         {{"short", true, 2, 2}}},
        {"second_brick_cut",
         none,
         [](const zemtest::Dataset &ds) {
             Bytes two = TwoBricks(ds);
             two.resize(two.size() - 10);
             zemtest::WriteFileBytes(Path(ds, 3, 1), two);
         },
         {{"short", true, 3, 1}},
         {{"short", true, 3, 1}}},
        {"second_brick_corrupt",
         none,
         [](const zemtest::Dataset &ds) {
             // The second brick's stream filled with garbage: only decoding sees it.
             Bytes two = TwoBricks(ds);
             for (size_t i = two.size() - 200; i < two.size(); ++i)
                 two[i] = static_cast<unsigned char>(0x5a ^ i);
             zemtest::WriteFileBytes(Path(ds, 3, 1), two);
         },
         {},
         {{"decode", true, 3, 1}}},
        {"trailing_bytes",
         none,
         [](const zemtest::Dataset &ds) {
             Bytes b = zemtest::ReadFileBytes(Path(ds, 0, 2));
             b.insert(b.end(), 100, 0);
             zemtest::WriteFileBytes(Path(ds, 0, 2), b);
         },
         {{"trailing", true, 0, 2}},
         {{"trailing", true, 0, 2}}},
        {"block_2_replaced_by_block_3",
         none,
         [](const zemtest::Dataset &ds) {
             zemtest::WriteFileBytes(Path(ds, 2, 0), zemtest::ReadFileBytes(Path(ds, 3, 0)));
         },
         {{"index", false, 2, 0},
          {"overlap", true, -1, 0},
          {"uncovered", true, -1, 0},
          {"table", true, 2, 1},
          {"table", true, 2, 2}},
         {{"index", false, 2, 0},
          {"overlap", true, -1, 0},
          {"uncovered", true, -1, 0},
          {"table", true, 2, 1},
          {"table", true, 2, 2}}},
        {"origin_moved_onto_the_neighbour",
         none,
         [](const zemtest::Dataset &ds) {
             zemwriter::BrickParams p = ds.Params(1, 1);
             p.x0 -= 4;
             zemtest::WriteBrickFile(Path(ds, 1, 1), ds.Samples(1, 1), p);
         },
         {{"table", true, 1, 1}, {"overlap", true, -1, 1}, {"uncovered", true, -1, 1}},
         {{"table", true, 1, 1}, {"overlap", true, -1, 1}, {"uncovered", true, -1, 1}}},
        {"origin_moved_at_time_state_0",
         none,
         [](const zemtest::Dataset &ds) {
             zemwriter::BrickParams p = ds.Params(3, 0);
             p.y0 -= 8;
             zemtest::WriteBrickFile(Path(ds, 3, 0), ds.Samples(3, 0), p);
         },
         {{"overlap", true, -1, 0},
          {"uncovered", true, -1, 0},
          {"table", true, 3, 1},
          {"table", true, 3, 2}},
         {{"overlap", true, -1, 0},
          {"uncovered", true, -1, 0},
          {"table", true, 3, 1},
          {"table", true, 3, 2}}},
        {"stale_copy_of_another_time_state",
         none,
         [](const zemtest::Dataset &ds) {
             zemtest::WriteFileBytes(Path(ds, 1, 2), zemtest::ReadFileBytes(Path(ds, 1, 0)));
         },
         {{"index", false, 1, 2}},
         {{"index", false, 1, 2}}},
        {"writer_that_records_no_indices",
         none,
         [](const zemtest::Dataset &ds) {
             // Every brick header says block 0, time state 0: a stale copy cannot be told.
             RewriteIndices(ds, [](int, int) { return std::make_pair(0, 0); });
             zemtest::WriteFileBytes(Path(ds, 1, 2), zemtest::ReadFileBytes(Path(ds, 1, 0)));
         },
         {},
         {}},
        {"writer_that_records_cycles",
         none,
         [](const zemtest::Dataset &ds) {
             RewriteIndices(ds, [&ds](int b, int ts) {
                 return std::make_pair(b, ds.plan.cycles[static_cast<size_t>(ts)]);
             });
         },
         {},
         {}},
        {"duplicate_cycles",
         [](zemtest::DatasetSpec &p) {
             p.cycles = {0, 10, 10};
         },
         nullptr,
         {{"cycles", true, -1, 2}},
         {{"cycles", true, -1, 2}}},
        {"falling_cycles",
         [](zemtest::DatasetSpec &p) {
             p.cycles = {0, 20, 10};
         },
         nullptr,
         {{"cycles", false, -1, 2}},
         {{"cycles", false, -1, 2}}},
        {"grid_larger_than_the_blocks_reach",
         [](zemtest::DatasetSpec &p) { p.nx = 40; },
         nullptr,
         {{"uncovered", true, -1, 0}},
         {{"uncovered", true, -1, 0}}},
        {"numblocks_too_small",
         [](zemtest::DatasetSpec &p) {
             p.nx = 32;
             p.ny = 32;
             p.blocks.resize(3);
         },
         nullptr,
         {{"uncovered", true, -1, 0}},
         {{"uncovered", true, -1, 0}}},
        {"grid_smaller_than_the_blocks",
         [](zemtest::DatasetSpec &p) { p.nx = 24; },
         nullptr,
         {},
         {}},
        {"time_file_typo",
         none,
         [](const zemtest::Dataset &ds) {
             std::string h = zemtest::ReadFile(ds.headerPath);
             const size_t at = h.find("times.txt");
             ASSERT_NE(at, std::string::npos) << h;
             h.replace(at, 9, "timse.txt");
             zemtest::WriteTextFile(ds.headerPath, h);
         },
         {},
         {}},
    };
    for (Damage &d : rows) {
        const std::string name = d.name;
        for (auto *set : {&d.headers, &d.decoded}) {
            if (name == "grid_smaller_than_the_blocks") {
                // Blocks 1 and 3 reach beyond x = 24 at every time state.
                for (int ts = 0; ts < 3; ++ts)
                    for (int b : {1, 3})
                        set->insert({"grid", true, b, ts});
            } else if (name == "duplicate_cycles") {
                // Time states 1 and 2 read the files written last, those of time state 2.
                for (int b = 0; b < 4; ++b)
                    set->insert({"index", false, b, 1});
            } else if (name == "time_file_typo") {
                // The fallback's cycles 50, 100, ... name none of the files: no block
                // table, every file of every fallback time state missing, and the files
                // written are named by none of them.
                set->insert({"times", true, -1, -1});
                set->insert({"table", true, -1, -1});
                for (int ts = 0; ts < 366; ++ts)
                    for (int b = 0; b < 4; ++b)
                        set->insert({"unusable", true, b, ts});
                for (int i = 0; i < 12; ++i)
                    set->insert({"unnamed", false, -1, -1});
            }
        }
    }
    return rows;
}

class DamagedCopy : public ::testing::TestWithParam<Damage>
{
};

TEST_P(DamagedCopy, CheckFindsTheDamageAndNothingElse)
{
    const Damage &d = GetParam();
    zemtest::ScratchDir dir("check-damage");
    zemtest::DatasetSpec plan = Plan(dir.path());
    d.plan(plan);
    const zemtest::Dataset ds = zemtest::WriteDataset(plan);
    if (d.damage)
        d.damage(ds);

    for (bool decode : {false, true}) {
        SCOPED_TRACE(decode ? "--decode" : "headers only");
        std::vector<std::string> args = {"check", ds.headerPath};
        if (decode)
            args.push_back("--decode");
        const std::multiset<Want> &want = decode ? d.decoded : d.headers;
        const bool bad =
            std::any_of(want.begin(), want.end(), [](const Want &w) { return w.problem; });

        args.push_back("--json");
        RunResult jr = Zem(args);
        EXPECT_EQ(jr.status, bad ? 1 : 0) << jr.out << jr.err;
        json j = json::parse(jr.out);
        EXPECT_EQ(j.at("ok").get<bool>(), !bad);
        EXPECT_EQ(Findings(j), want) << jr.out;
        for (const json &f : j.at("problems")) {
            EXPECT_EQ(f.at("file"), ds.BlockPath(f.at("block"), f.at("cycle")));
            EXPECT_FALSE(f.at("reason").get<std::string>().empty());
        }

        // The text names each file finding with its file, block, time state and cycle.
        args.pop_back();
        RunResult t = Zem(args);
        EXPECT_EQ(t.status, jr.status);
        std::map<std::string, int> shown;  // the text shows the first few of each kind
        for (const json &f : j.at("problems")) {
            if (++shown[f.at("kind").get<std::string>()] > 10)
                continue;
            const int b = f.at("block"), ts = f.at("ts"), cycle = f.at("cycle");
            const std::string line = ds.BlockPath(b, cycle) + ": block " + std::to_string(b) +
                                     ", time state " + std::to_string(ts) + " (cycle " +
                                     std::to_string(cycle) +
                                     "): " + f.at("reason").get<std::string>() + "\n";
            EXPECT_NE(t.out.find(line), std::string::npos) << line << t.out;
        }
        if (!bad) {
            EXPECT_NE(t.out.find("): no problems"), std::string::npos) << t.out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, DamagedCopy, ::testing::ValuesIn(Damages()),
                         [](const auto &info) { return std::string(info.param.name); });

// The reasons say what is wrong in numbers the user can check.
TEST(CheckReasons, StateTheLengthsTheGridAndTheOtherBlock)
{
    zemtest::ScratchDir dir("check-reasons");
    zemtest::DatasetSpec plan = Plan(dir.path());
    plan.nx = 24;
    const zemtest::Dataset ds = zemtest::WriteDataset(plan);
    const std::string cut = Path(ds, 0, 1), tail = Path(ds, 2, 1);
    const long size = static_cast<long>(fs::file_size(cut));
    Cut(cut, size - 440);
    Bytes b = zemtest::ReadFileBytes(tail);
    const size_t tailSize = b.size();
    b.insert(b.end(), 7, 1);
    zemtest::WriteFileBytes(tail, b);
    zemtest::WriteFileBytes(Path(ds, 2, 2), zemtest::ReadFileBytes(Path(ds, 0, 0)));

    RunResult r = Zem({"check", ds.headerPath, "--json"});
    ASSERT_EQ(r.status, 1) << r.out << r.err;
    json j = json::parse(r.out);
    std::map<std::tuple<std::string, int, int>, std::string> reason;
    for (const char *list : {"problems", "warnings"})
        for (const json &f : j.at(list))
            reason[{f.at("kind"), f.at("block"), f.at("ts")}] = f.at("reason");
    struct Row {
        std::string kind;
        int block, ts;
        std::string text;
    };
    for (const Row &row : {
             Row{"short", 0, 1,
                 "the file is cut short: it is " + std::to_string(size - 440) +
                     " bytes long, its container needs " + std::to_string(size) + " bytes"},
             Row{"trailing", 2, 1,
                 "7 bytes after its last brick (the file is " + std::to_string(tailSize + 7) +
                     " bytes long, its container needs " + std::to_string(tailSize) + " bytes)"},
             Row{"grid", 1, 0,
                 "brick size 16 16 8 at 16 0 0 does not fit the grid of 24 32 8 zones"},
             Row{"index", 2, 2, "its brick header records block 0 and time state 0"},
         }) {
        auto it = reason.find({row.kind, row.block, row.ts});
        ASSERT_NE(it, reason.end()) << row.kind << " " << row.block << " " << row.ts << "\n"
                                    << r.out;
        EXPECT_NE(it->second.find(row.text), std::string::npos) << it->second;
    }
}

// A file far larger than its container needs is reported with its excess and still
// decoded without being loaded whole.
TEST(CheckReasons, AFileOfGibibytesHoldingOneSmallBrick)
{
    zemtest::ScratchDir dir("check-huge");
    const zemtest::Dataset ds = zemtest::WriteDataset(Plan(dir.path()));
    const std::string big = Path(ds, 3, 2);
    const long long size = static_cast<long long>(fs::file_size(big));
    ASSERT_EQ(truncate(big.c_str(), 3LL << 30), 0);  // sparse: no disk is used
    for (bool decode : {false, true}) {
        std::vector<std::string> args = {"check", ds.headerPath, "--json"};
        if (decode)
            args.push_back("--decode");
        RunResult r = Zem(args);
        ASSERT_EQ(r.status, 1) << r.out << r.err;
        json j = json::parse(r.out);
        EXPECT_EQ(Findings(j), (std::multiset<Want>{{"trailing", true, 3, 2}})) << r.out;
        const std::string why = j["problems"][0]["reason"];
        EXPECT_NE(why.find(std::to_string((3LL << 30) - size) + " bytes) after its last brick"),
                  std::string::npos)
            << why;
        EXPECT_NE(why.find("3.0 GiB"), std::string::npos) << why;
    }
}

// A copied dataset whose absolute pattern still names the original's files: every file
// is a warning, a few lines of text and then a count.
TEST(CheckOutside, ACopyThatReadsTheOriginalIsNamed)
{
    zemtest::ScratchDir dir("check-outside");
    fs::create_directories(dir / "original");
    const zemtest::Dataset ds = zemtest::WriteDataset(Plan(dir / "original"));
    const std::string copy = dir / "copy";
    fs::copy(dir / "original", copy, fs::copy_options::recursive);
    const std::string header = copy + "/" + fs::path(ds.headerPath).filename().string();

    RunResult j = Zem({"check", header, "--json"});
    EXPECT_EQ(j.status, 0) << j.out << j.err;
    std::multiset<Want> want;
    for (int ts = 0; ts < 3; ++ts)
        for (int b = 0; b < 4; ++b)
            want.insert({"outside", false, b, ts});
    EXPECT_EQ(Findings(json::parse(j.out)), want);

    RunResult t = Zem({"check", header});
    EXPECT_EQ(t.status, 0);
    size_t lines = 0;
    for (size_t at = t.out.find("warning: the file lies outside"); at != std::string::npos;
         at = t.out.find("warning: the file lies outside", at + 1))
        ++lines;
    EXPECT_EQ(lines, 10u) << t.out;
    EXPECT_NE(
        t.out.find(
            "... and 2 more block files outside the header's directory (warnings) (12 in all"),
        std::string::npos)
        << t.out;

    // The original itself is fine.
    RunResult o = Zem({"check", ds.headerPath, "--json"});
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(Findings(json::parse(o.out)).empty()) << o.out;
}

// A header refused as a whole still gives a JSON object that says why.
TEST(CheckJson, ARefusedHeaderGivesAnObjectWithTheReason)
{
    zemtest::ScratchDir dir("check-refused");
    struct Row {
        const char *name;
        std::string text;  // empty: no header file at all
        const char *reason;
    };
    for (const Row &row :
         {Row{"missing", "", ""}, Row{"no_nz", "nx 4\nny 4\ndx 1\ndy 1\ndz 1\nnumblocks 1\n", ""},
          Row{"binary", std::string("zem\x43\0\0\0\x26", 8), ""}}) {
        SCOPED_TRACE(row.name);
        const std::string header = dir / (std::string(row.name) + ".txt");
        if (!row.text.empty())
            zemtest::WriteTextFile(header, row.text);
        RunResult r = Zem({"check", header, "--json"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        json j = json::parse(r.out);
        EXPECT_FALSE(j.at("ok").get<bool>());
        EXPECT_EQ(j.at("header"), header);
        EXPECT_FALSE(j.at("reason").get<std::string>().empty());
        EXPECT_EQ(Findings(j), (std::multiset<Want>{{"header", true, -1, -1}}));
        EXPECT_NE(r.err.find(header), std::string::npos) << r.err;
    }
}

// A million blocks whose files are all missing: a few lines, a count, and the other time
// states are not visited once the block table cannot be built.
RunResult ZemOnFourRanks(const std::vector<std::string> &args);

TEST(CheckBounded, AMillionMissingBlocksGiveAFewLines)
{
    zemtest::ScratchDir dir("check-million");
    const std::string header = dir / "million.txt";
    zemtest::WriteTextFile(header, "nx 1000\nny 1000\nnz 1000\ndx 1\ndy 1\ndz 1\ntopdirmod 1\n"
                                   "numblocks 1000000\nfilenamepat " +
                                       dir.path() +
                                       "/b%.0d%d_%d_%d_%d.zem\norvex_times 2 0 10 0.0 1.0\n");
    RunResult r = Zem({"check", header});
    EXPECT_EQ(r.status, 1) << r.err.substr(0, 2000);
    EXPECT_LT(r.out.size(), 4000u) << r.out.substr(0, 4000);
    EXPECT_LT(r.err.size(), 4000u) << r.err.substr(0, 4000);
    // As the reader, the check goes no further than the first round of files with an
    // unusable one: it does not look for every one of a million files.
    EXPECT_NE(r.out.find("... and 2038 more files the reader cannot use (2048 in all"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("the block table cannot be built (2048 of the first 2048 of the 1000000 "
                         "files of time state 0 cannot be used), so no other file is checked"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("checked the first 2048 of 2000000 files (1000000 blocks x 2 time "
                         "states): 2049 problems"),
              std::string::npos)
        << r.out;
    // Under mpirun it stops at the same file.
    RunResult par = ZemOnFourRanks({"check", header});
    EXPECT_EQ(par.out, r.out);
}

// zem under mpirun -np 4. OpenMPI refuses root without the first two settings; its own
// allocations are not the tool's leaks.
RunResult ZemOnFourRanks(const std::vector<std::string> &args)
{
    setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 0);
    setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 0);
    setenv("LSAN_OPTIONS", "suppressions=" ZEM_MPI_LSAN_SUPP ":fast_unwind_on_malloc=0", 0);
    std::vector<std::string> par = {"-np", "4", "--oversubscribe", kZem};
    par.insert(par.end(), args.begin(), args.end());
    return RunProgram(ZEM_MPIEXEC, par);
}

// Under mpirun -np 4 the output is the serial run's, byte for byte, for a dataset with
// several kinds of damage in several ranks' shares.
TEST(CheckMpi, FourRanksPrintWhatOneProcessPrints)
{
    zemtest::ScratchDir dir("check-mpi");
    zemtest::DatasetSpec plan = Plan(dir.path());
    plan.blocks = zemtest::Tiling(4, 2, 2, 8, 8, 4);
    const zemtest::Dataset ds = zemtest::WriteDataset(plan);
    Cut(Path(ds, 1, 1), 100);
    Bytes b = zemtest::ReadFileBytes(Path(ds, 14, 2));
    b.push_back(0);
    zemtest::WriteFileBytes(Path(ds, 14, 2), b);
    zemtest::WriteFileBytes(Path(ds, 6, 0), zemtest::ReadFileBytes(Path(ds, 7, 0)));
    zemtest::WriteFileBytes(Path(ds, 9, 2), zemtest::ReadFileBytes(Path(ds, 9, 1)));
    Bytes stream = zemtest::ReadFileBytes(Path(ds, 12, 1));
    for (size_t i = stream.size() - 60; i < stream.size(); ++i)
        stream[i] ^= 0xa5;
    zemtest::WriteFileBytes(Path(ds, 12, 1), stream);

    for (const std::vector<std::string> &extra : {std::vector<std::string>{},
                                                  {"--json"},
                                                  {"--decode"},
                                                  {"--decode", "--json", "--jobs", "2"}}) {
        std::vector<std::string> args = {"check", ds.headerPath};
        args.insert(args.end(), extra.begin(), extra.end());
        RunResult serial = Zem(args);
        RunResult parallel = ZemOnFourRanks(args);
        EXPECT_EQ(serial.status, 1) << serial.out << serial.err;
        EXPECT_EQ(parallel.status, serial.status) << parallel.err;
        EXPECT_EQ(parallel.out, serial.out) << parallel.err;
        EXPECT_NE(serial.out.find(Path(ds, 1, 1)), std::string::npos) << serial.out;
        EXPECT_NE(serial.out.find(Path(ds, 14, 2)), std::string::npos) << serial.out;
        const bool decode = std::find(extra.begin(), extra.end(), "--decode") != extra.end();
        EXPECT_EQ(serial.out.find(Path(ds, 12, 1)) != std::string::npos, decode) << serial.out;
    }
}

// One hostile file in each rank's share in turn (4 blocks on 4 ranks: block k is rank
// k's): the job ends, the file is named with its reason, and the output is the serial run's.
TEST(CheckMpi, AHostileFileOnEachRankInTurn)
{
    struct Fault {
        const char *name;
        std::function<void(const std::string &)> plant;
        const char *kind;
    };
    const std::vector<Fault> faults = {
        {"fifo",
         [](const std::string &p) {
             std::remove(p.c_str());
             ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
         },
         "unusable"},
        {"directory",
         [](const std::string &p) {
             std::remove(p.c_str());
             ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
         },
         "unusable"},
        {"64_GiB_holding_a_small_brick", [](const std::string &p) { Cut(p, 64L << 30); },
         "trailing"},
        {"garbage_after_the_brick_header",
         [](const std::string &p) {
             Bytes b = zemtest::ReadFileBytes(p);
             for (size_t i = 38; i < b.size(); ++i)
                 b[i] = static_cast<unsigned char>(i * 37);
             zemtest::WriteFileBytes(p, b);
         },
         "decode"},
    };
    for (int rank = 0; rank < 4; ++rank) {
        const Fault &fault = faults[static_cast<size_t>(rank)];
        SCOPED_TRACE(std::string(fault.name) + " on rank " + std::to_string(rank));
        zemtest::ScratchDir dir("check-mpi-fault");
        zemtest::DatasetSpec plan = Plan(dir.path());
        plan.blocks = zemtest::Tiling(4, 1, 1, 8, 8, 4);
        plan.cycles = {0, 10};
        const zemtest::Dataset ds = zemtest::WriteDataset(plan);
        const std::string bad = Path(ds, rank, 1);
        fault.plant(bad);

        const std::vector<std::string> args = {"check", ds.headerPath, "--decode", "--json"};
        RunResult serial = Zem(args);
        RunResult parallel = ZemOnFourRanks(args);
        EXPECT_EQ(serial.status, 1) << serial.out << serial.err;
        EXPECT_EQ(parallel.status, 1) << parallel.out << parallel.err;
        EXPECT_EQ(parallel.out, serial.out) << parallel.err;
        json j = json::parse(serial.out);
        ASSERT_EQ(j.at("problems").size(), 1u) << serial.out;
        EXPECT_EQ(j["problems"][0].at("file"), bad);
        EXPECT_EQ(j["problems"][0].at("block"), rank);
        EXPECT_EQ(j["problems"][0].at("kind"), fault.kind);
    }
}

}  // namespace

// zem check on a fresh demo dataset, its damaged files found through the host's database.
namespace
{

using zemtool::FreshDemo;
using zemtool::HostDb;

TEST(ZemCheck, NamesDeletedAndTruncatedBlockFiles)
{
    zemtest::ScratchDir dir("zem-check");
    std::string header = FreshDemo(dir);
    RunResult ok = Zem({"check", header, "--decode"});
    EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
    EXPECT_NE(ok.out.find("96 files"), std::string::npos) << ok.out;

    std::string gone, cut, cutPayload;
    {
        HostDb db(header);
        gone = db.FilePath(2, 5);
        cut = db.FilePath(3, 6);
        cutPayload = db.FilePath(4, 7);
    }
    ASSERT_EQ(std::remove(gone.c_str()), 0);
    ASSERT_EQ(truncate(cut.c_str(), 20), 0);          // inside the container header
    ASSERT_EQ(truncate(cutPayload.c_str(), 300), 0);  // inside the compressed stream

    struct Expect {
        std::string path;
        int block, ts;
    };
    for (bool decode : {false, true}) {
        SCOPED_TRACE(decode ? "--decode" : "headers only");
        std::vector<Expect> want = {{gone, 5, 2}, {cut, 6, 3}};
        if (decode)
            want.push_back({cutPayload, 7, 4});
        std::vector<std::string> args = {"check", header};
        if (decode)
            args.push_back("--decode");
        RunResult t = Zem(args);
        EXPECT_EQ(t.status, 1);
        for (const Expect &e : want) {
            std::string prefix = e.path + ": block " + std::to_string(e.block) + ", time state " +
                                 std::to_string(e.ts) + " (cycle " + std::to_string(100 * e.ts) +
                                 "): ";
            size_t at = t.out.find(prefix);
            ASSERT_NE(at, std::string::npos) << t.out;
            size_t end = t.out.find('\n', at);
            EXPECT_GT(end - at, prefix.size() + 5) << "no reason given";
        }

        args.push_back("--json");
        RunResult jr = Zem(args);
        EXPECT_EQ(jr.status, 1);
        json j = json::parse(jr.out);
        EXPECT_FALSE(j["ok"].get<bool>());
        EXPECT_EQ(j["files"], 96);
        ASSERT_GE(j["problems"].size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            const json &p = j["problems"][i];
            EXPECT_EQ(p["file"], want[i].path);
            EXPECT_EQ(p["block"], want[i].block);
            EXPECT_EQ(p["ts"], want[i].ts);
            EXPECT_FALSE(p["reason"].get<std::string>().empty());
        }
        if (decode) {
            EXPECT_EQ(j["problems"].size(), want.size());
        }
    }
}

}  // namespace
