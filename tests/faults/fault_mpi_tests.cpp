// Faults of one rank of a parallel job: a failure of each kind (memory, a system
// resource, a plain standard exception, a throw of something that is no standard
// exception), made by the tool's ZEM_TEST_FAULT hook on each rank in turn, inside the
// work on the rank's blocks, before the first step and in rank 0's report. The whole job
// must end, with exit status 1, the file and the reason on stderr, no temporary or lock
// left and no rank talking of a signal.
#include "fault_support.h"

#include <gtest/gtest.h>

using namespace zemfault;

namespace
{

constexpr int kRanks = 3;

struct Kind {
    const char *name;
    const char *says;  // in the reason rank 0 prints
};

const Kind kKinds[] = {
    {"bad_alloc", "out of memory"},
    {"system_error", "injected at"},
    {"exception", "injected at"},
    {"other", "not a standard exception"},
};

struct CommandRow {
    const char *name;
    std::vector<std::string> (*args)(const std::string &header, const std::string &out);
    bool writes;  // into out
};

const CommandRow kCommands[] = {
    {"check --decode",
     [](const std::string &h, const std::string &) {
         return std::vector<std::string>{"check", h, "--decode", "--jobs", "2"};
     },
     false},
    {"export",
     [](const std::string &h, const std::string &o) {
         return std::vector<std::string>{"export", h, "--out", o, "--jobs", "2"};
     },
     true},
    // The ranks lend each other their blocks' faces in collective reads.
    {"export --ghost",
     [](const std::string &h, const std::string &o) {
         return std::vector<std::string>{"export", h, "--out", o, "--ghost", "1", "--jobs", "2"};
     },
     true},
    {"ranges",
     [](const std::string &h, const std::string &) {
         return std::vector<std::string>{"ranges", h, "--ts", "all"};
     },
     false},
};

ChildCommand UnderMpi(const std::vector<std::string> &args, const std::string &fault)
{
    ChildCommand c;
    c.program = ZEM_MPIEXEC;
    c.args = {"-np", std::to_string(kRanks), "--oversubscribe", ZEM_EXE};
    c.args.insert(c.args.end(), args.begin(), args.end());
    c.env = {{"OMPI_ALLOW_RUN_AS_ROOT", "1"},
             {"OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1"},
             {"ZEM_TEST_FAULT", fault}};
    return c;
}

// One run with the fault; what it must give.
void ExpectWholeJobFails(const CommandRow &cmd, const zemtest::Dataset &ds, const std::string &out,
                         int rank, const Kind &kind, const std::string &place)
{
    SCOPED_TRACE(std::string(cmd.name) + ", " + kind.name + " on rank " + std::to_string(rank) +
                 " at " + place);
    const std::string fault = std::to_string(rank) + ":" + kind.name + ":" + place;
    Ended e = RunToEnd(UnderMpi(cmd.args(ds.headerPath, out), fault));
    ASSERT_TRUE(e.exited && e.code == 1) << Describe(e);
    EXPECT_TRUE(Contains(e.err, kind.says)) << e.err;
    if (std::string(kind.name) == "system_error" || std::string(kind.name) == "exception") {
        EXPECT_TRUE(Contains(e.err, "injected at " + place + " on rank " + std::to_string(rank)))
            << e.err;
    }
    // The file: the dataset, or the export's directory or time state.
    EXPECT_TRUE(Contains(e.err, "zem: " + ds.headerPath + ": ") || Contains(e.err, "zem: " + out))
        << e.err;
    EXPECT_FALSE(Contains(e.err, "interrupted by")) << e.err;
    EXPECT_LT(e.seconds, 60.0);
    if (cmd.writes) {
        EXPECT_EQ(HiddenEntries(out), std::vector<std::string>{}) << "a temporary or the lock";
        std::string stem = ds.headerPath.substr(ds.headerPath.find_last_of('/') + 1);
        stem = stem.substr(0, stem.find_last_of('.'));
        EXPECT_FALSE(Exists(out + "/" + stem + ".pvd"));
    }
}

}  // namespace

TEST_F(Faults, RankThatThrowsInItsBlocksEndsTheWholeJobWithItsReason)
{
    zemtest::ScratchDir scratch("fault-mpi-blocks");
    const zemtest::Dataset ds = MakeDataset(scratch / "data", 8, 2, 'C', 3);
    int run = 0;
    for (const CommandRow &cmd : kCommands)
        for (const Kind &kind : kKinds)
            for (int rank = 0; rank < kRanks; ++rank)
                ExpectWholeJobFails(cmd, ds, scratch / ("out" + std::to_string(run++)), rank, kind,
                                    "blocks");
}

// zem check with each kind on each rank; the other commands with the kinds taken in
// turn by the ranks.
TEST_F(Faults, RankThatThrowsBeforeTheFirstStepOrInRank0sReportIsHeardByAll)
{
    zemtest::ScratchDir scratch("fault-mpi-start");
    const zemtest::Dataset ds = MakeDataset(scratch / "data", 8, 2, 'C', 3);
    int run = 0;
    for (const CommandRow &cmd : kCommands) {
        const bool every = &cmd == &kCommands[0];
        int k = 0;
        for (const Kind &kind : kKinds) {
            for (int rank = 0; rank < kRanks; ++rank)
                if (every || rank == k % kRanks)
                    ExpectWholeJobFails(cmd, ds, scratch / ("out" + std::to_string(run++)), rank,
                                        kind, "start");
            if (every || k == 0)
                ExpectWholeJobFails(cmd, ds, scratch / ("out" + std::to_string(run++)), 0, kind,
                                    "report");
            ++k;
        }
    }
}

TEST_F(Faults, WithoutAFaultTheJobSucceeds)
{
    zemtest::ScratchDir scratch("fault-mpi-none");
    const zemtest::Dataset ds = MakeDataset(scratch / "data", 8, 2, 'C', 3);
    for (const CommandRow &cmd : kCommands) {
        SCOPED_TRACE(cmd.name);
        const std::string out = scratch / "out";
        Ended e = RunToEnd(UnderMpi(cmd.args(ds.headerPath, out), ""));
        EXPECT_TRUE(e.exited && e.code == 0) << Describe(e);
    }
}
