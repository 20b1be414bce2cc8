// The options every subcommand takes: the debug log, its file and the timings.
#include "zem_tool_support.h"

#include <gtest/gtest.h>

namespace
{

using namespace zemtool;

TEST_F(ZemDemo, DebugAndTimingOptions)
{
    std::string log = scratch->path() + "/debug.log";
    RunResult r = Zem({"blocks", header, "--debug", "4", "--debug-file", log, "--timings"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = zemtest::ReadFile(log);
    EXPECT_NE(text.find("avtZEMFileFormat::ReadDomainConnectivity: "), std::string::npos);
    EXPECT_NE(text.find("avtZEMFileFormat::ActivateTimeStep: ts=0"), std::string::npos);
    EXPECT_EQ(r.err.find("ActivateTimeStep"), std::string::npos) << "the log goes to the file";
    EXPECT_NE(r.err.find("timing: stage1"), std::string::npos) << r.err;

    RunResult quiet = Zem({"blocks", header});
    EXPECT_EQ(quiet.err, "");  // level-1 lines are only shown on failure or with --debug
}

}  // namespace
