// Faults of `zem export` over a directory it shares: a re-export that fails half-way
// must leave no index that lists a mix of two exports, a second export into the same
// directory at once is refused, and times that are not numbers still give a valid
// collection.
#include "fault_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <regex>

using namespace zemfault;

namespace
{

// The files a VTK collection or multiblock file lists (file="..."), relative to it.
std::vector<std::string> ListedFiles(const std::string &xml)
{
    std::vector<std::string> files;
    static const std::regex attr("file=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), attr); it != std::sregex_iterator();
         ++it)
        files.push_back((*it)[1]);
    return files;
}

// Every file the index lists, and every file those list in turn, relative to dir.
std::vector<std::string> ReachableFromIndex(const std::string &dir, const std::string &index)
{
    std::vector<std::string> out;
    for (const std::string &vtm : ListedFiles(zemfault::ReadFile(dir + "/" + index))) {
        out.push_back(vtm);
        for (const std::string &vtr : ListedFiles(zemfault::ReadFile(dir + "/" + vtm)))
            out.push_back(vtr);
    }
    return out;
}

// ---- Exports over exports --------------------------------------------------------------

TEST_F(Faults, ReExportThatFailsHalfWayLeavesNoIndexOverAMix)
{
    zemtest::ScratchDir scratch("fault-reexport");
    zemtest::Dataset ds = MakeDataset(scratch / "data", 12, 3);
    const std::string out = scratch / "out";
    Ended first = RunToEnd(Zem({"export", ds.headerPath, "--out", out}));
    ASSERT_TRUE(first.exited && first.code == 0) << Describe(first);
    const auto before = Contents(out);

    // New values for the first time state, and the last time state's block 3 gone: the
    // re-export replaces files of the first state and then fails.
    zemtest::DatasetSpec changed = ds.plan;
    changed.field = [](int x, int y, int z, int ts) { return (float)(x * y - z + 100 * ts); };
    zemtest::Dataset ds2 = zemtest::WriteDataset(changed);
    ASSERT_EQ(unlink(ds2.BlockPath(3, ds2.plan.cycles.back()).c_str()), 0);

    Ended again = RunToEnd(Zem({"export", ds2.headerPath, "--out", out}));
    EXPECT_TRUE(again.exited && again.code == 1) << Describe(again);
    EXPECT_EQ(HiddenEntries(out), std::vector<std::string>{});

    std::string pvd;
    for (const auto &file : Contents(out))
        if (EndsWith(file.first, ".pvd"))
            pvd = file.first;
    if (Contains(again.err, "no .pvd")) {
        EXPECT_EQ(pvd, "") << "the message says there is no .pvd:\n" << again.err;
    }
    if (!pvd.empty()) {
        // An index that is still there lists the earlier export only, unchanged.
        for (const std::string &f : ReachableFromIndex(out, pvd)) {
            auto it = before.find(f);
            ASSERT_NE(it, before.end()) << f;
            EXPECT_TRUE(ReadFile(out + "/" + f) == it->second)
                << pvd << " lists " << f << ", which the failed re-export replaced";
        }
    }
}

TEST_F(Faults, SecondExportIntoTheSameDirectoryIsRefused)
{
    zemtest::ScratchDir scratch("fault-two-exports");
    zemtest::Dataset legacy = MakeDataset(scratch / "legacy", 8, 1, 'B', 1);
    zemtest::Dataset other = MakeDataset(scratch / "other", 8, 1);
    const std::string out = scratch / "out";

    // The first export is held inside its first decode.
    StuckGunzip gunzip(scratch);
    ChildCommand command = Zem({"export", legacy.headerPath, "--out", out});
    gunzip.Use(command);
    Child first(command);
    ASSERT_TRUE(AwaitWhileRunning(first, [&] { return gunzip.Started(); }));

    Ended second = RunToEnd(Zem({"export", other.headerPath, "--out", out}));
    EXPECT_TRUE(second.exited && second.code == 1) << Describe(second);
    EXPECT_TRUE(Contains(second.err, out)) << second.err;
    EXPECT_TRUE(Contains(second.err, "another zem export is writing into this directory"))
        << second.err;
    // The first export holds its lock file and has not written a file yet.
    for (const auto &file : Contents(out))
        if (file.first[0] != '.')
            ADD_FAILURE() << "the refused export wrote " << file.first;

    first.Signal(SIGTERM);
    Ended e;
    ASSERT_TRUE(first.WaitBounded(e, 2000)) << Describe(e);
    EXPECT_TRUE(gunzip.Ended());
    EXPECT_EQ(HiddenEntries(out), std::vector<std::string>{});
}

// ---- Times -------------------------------------------------------------------------

TEST_F(Faults, TimesThatAreNotNumbersGiveAValidCollection)
{
    zemtest::ScratchDir scratch("fault-nan");
    zemtest::DatasetSpec plan;
    plan.dir = scratch / "data";
    mkdir(plan.dir.c_str(), 0755);
    plan.blocks = zemtest::Tiling(1, 1, 1, 4, 4, 4);
    plan.cycles = {0, 10, 20, 30};
    plan.times = {0.5, NAN, INFINITY, 2.5};
    zemtest::Dataset ds = zemtest::WriteDataset(plan);
    const std::string out = scratch / "out";
    Ended e = RunToEnd(Zem({"export", ds.headerPath, "--out", out}));
    ASSERT_TRUE(e.exited && e.code == 0) << Describe(e);
    EXPECT_TRUE(Contains(e.err, "time state 1 has the time nan")) << e.err;
    EXPECT_TRUE(Contains(e.err, "time state 2 has the time inf")) << e.err;

    std::string pvd;
    for (const auto &file : Contents(out))
        if (EndsWith(file.first, ".pvd"))
            pvd = file.second;
    ASSERT_FALSE(pvd.empty());
    static const std::regex attr("timestep=\"([^\"]*)\"");
    std::vector<double> steps;
    for (auto it = std::sregex_iterator(pvd.begin(), pvd.end(), attr); it != std::sregex_iterator();
         ++it) {
        const std::string text = (*it)[1];
        char *end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        EXPECT_TRUE(*end == '\0' && std::isfinite(v)) << "timestep=\"" << text << "\"";
        steps.push_back(v);
    }
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0], 0.5);
    EXPECT_EQ(steps[3], 2.5);
}

}  // namespace
