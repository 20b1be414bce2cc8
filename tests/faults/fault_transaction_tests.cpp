// A dataset's write as a transaction: a rewrite killed at any point (before its first
// block, after some, just before and just after the header's rename) leaves the old
// dataset or the new one, each whole, which a reader and `zem check` accept; the next
// writer sweeps what the dead one left; SIGINT gives exit 130 and the old dataset; a
// second writer is refused while one writes; a reader opened before a rewrite's commit
// reads the old files to the end; times that do not increase are refused.
#include "fault_support.h"

#include <zem_client.h>
#include <zem_dataset_writer.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

using namespace zemfault;

namespace
{

constexpr int kZones = 16;

// A raw float32 grid of kZones^3 zones, different for each seed.
std::string GridFile(const std::string &path, int seed)
{
    std::vector<float> v((size_t)kZones * kZones * kZones);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = (float)std::sin(0.01 * (double)i * (seed + 1) + seed);
    zemtest::WriteTextFile(path, std::string((const char *)v.data(), v.size() * sizeof(float)));
    return path;
}

struct Inputs {
    explicit Inputs(const zemtest::ScratchDir &s)
        : g0(GridFile(s / "g0.f32", 0)),
          g1(GridFile(s / "g1.f32", 1)),
          g2(GridFile(s / "g2.f32", 2))
    {
    }
    std::string g0, g1, g2;
};

std::vector<std::string> Create(const std::string &out, int block,
                                const std::vector<std::string> &in,
                                const std::vector<std::string> &more = {})
{
    const std::string b = std::to_string(block);
    const std::string n = std::to_string(kZones);
    std::vector<std::string> args = {"create", "--dims", n, n, n, "--block", b, b, b, "--in"};
    args.insert(args.end(), in.begin(), in.end());
    args.insert(args.end(), more.begin(), more.end());
    args.push_back("--out");
    args.push_back(out);
    return args;
}

// What a reader makes of time state ts: the whole grid as float32 bytes.
std::string Extracted(const std::string &header, int ts, const std::string &file)
{
    Ended e = RunToEnd(Zem({"extract", header, "--ts", std::to_string(ts), "--out", file}));
    EXPECT_TRUE(e.exited && e.code == 0) << Describe(e);
    return Exists(file) ? ReadFile(file) : std::string();
}

// The generation directories under dir/data_blocks.
std::vector<std::string> Generations(const std::string &dir)
{
    std::vector<std::string> out;
    for (const std::string &p : Tree(dir + "/data_blocks"))
        if (p.compare(0, 3, "gen") == 0 && p.find('/') == p.size() - 1)
            out.push_back(p);
    return out;
}

long BlockFiles(const std::string &dir)
{
    long n = 0;
    for (const std::string &p : Tree(dir))
        n += EndsWith(p, ".zem");
    return n;
}

}  // namespace

TEST_F(Faults, RewriteKilledAtAnyPointLeavesTheOldOrTheNewDatasetWhole)
{
    zemtest::ScratchDir scratch("fault-rewrite");
    Inputs in(scratch);
    // The two datasets as a reader sees them: old 8 blocks over g0 g1, new 64 over g1 g2.
    const std::string refOld = scratch / "ref-old", refNew = scratch / "ref-new";
    ASSERT_EQ(RunToEnd(Zem(Create(refOld, 8, {in.g0, in.g1}))).code, 0);
    ASSERT_EQ(RunToEnd(Zem(Create(refNew, 4, {in.g1, in.g2}))).code, 0);
    const std::string oldTs0 = Extracted(refOld + "/data.txt", 0, scratch / "old.raw");
    const std::string newTs0 = Extracted(refNew + "/data.txt", 0, scratch / "new.raw");
    ASSERT_NE(oldTs0, newTs0);

    struct Row {
        const char *point;
        bool committed;
    };
    // 64 blocks per time state, 128 in all: the first, half way, the last.
    const Row rows[] = {{"before-blocks", false}, {"blocks:1", false},      {"blocks:64", false},
                        {"blocks:128", false},    {"before-commit", false}, {"after-commit", true}};
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.point);
        const std::string dir = scratch / ("d" + std::to_string(n++));
        ASSERT_EQ(RunToEnd(Zem(Create(dir, 8, {in.g0, in.g1}))).code, 0);
        const std::string header = dir + "/data.txt";

        ChildCommand rewrite = Zem(Create(dir, 4, {in.g1, in.g2}, {"--jobs", "1"}));
        rewrite.env = {{"ZEM_TEST_WRITER_KILL", row.point}};
        Ended killed = RunToEnd(rewrite);
        ASSERT_EQ(killed.signal, SIGKILL) << Describe(killed);

        // A reader and the check see one whole dataset.
        EXPECT_EQ(Extracted(header, 0, dir + ".raw"), row.committed ? newTs0 : oldTs0);
        Ended check = RunToEnd(Zem({"check", header, "--decode"}));
        EXPECT_TRUE(check.exited && check.code == 0) << Describe(check);
        EXPECT_TRUE(Contains(check.out, row.committed ? "(64 blocks x 2 time states): no problems"
                                                      : "(8 blocks x 2 time states): no problems"))
            << check.out;

        // The next writer sweeps the dead one's generation (or, after the commit, the old
        // one), its temporaries and its lock; a rewrite with fewer blocks leaves no more.
        Ended next = RunToEnd(Zem(Create(dir, 8, {in.g2})));
        ASSERT_TRUE(next.exited && next.code == 0) << Describe(next);
        EXPECT_EQ(Generations(dir).size(), 1u);
        EXPECT_EQ(BlockFiles(dir), 8);
        EXPECT_EQ(HiddenEntries(dir), std::vector<std::string>{});
        Ended after = RunToEnd(Zem({"check", header}));
        EXPECT_TRUE(after.exited && after.code == 0) << Describe(after);
    }
}

TEST_F(Faults, RewriteInterruptedBySigintExits130AndKeepsTheOldDataset)
{
    zemtest::ScratchDir scratch("fault-rewrite-int");
    Inputs in(scratch);
    const std::string dir = scratch / "d";
    ASSERT_EQ(RunToEnd(Zem(Create(dir, 8, {in.g0, in.g1}))).code, 0);
    const std::string header = dir + "/data.txt";
    const std::string before = Extracted(header, 1, scratch / "before.raw");

    // Blocks of one zone: 4096 files per time state, time to be interrupted.
    Child rewrite(Zem(Create(dir, 1, {in.g1, in.g2, in.g0}, {"--jobs", "1"})));
    ASSERT_TRUE(AwaitWhileRunning(rewrite, [&] { return Exists(dir + "/data_blocks/gen2/top0"); }));
    rewrite.Signal(SIGINT);
    Ended e;
    ASSERT_TRUE(rewrite.WaitBounded(e));
    EXPECT_TRUE(e.exited && e.code == 130) << Describe(e);
    EXPECT_TRUE(Contains(e.err, "interrupted")) << e.err;
    EXPECT_EQ(Extracted(header, 1, scratch / "after.raw"), before);
    EXPECT_EQ(Generations(dir), std::vector<std::string>{"gen1/"});
    EXPECT_EQ(HiddenEntries(dir), std::vector<std::string>{});
}

TEST_F(Faults, SecondWriterIntoTheSameDatasetIsRefusedWhileOneWrites)
{
    zemtest::ScratchDir scratch("fault-two-writers");
    Inputs in(scratch);
    const std::string dir = scratch / "d";
    ASSERT_EQ(RunToEnd(Zem(Create(dir, 8, {in.g0}))).code, 0);

    // Blocks of 2^3 zones: 512 files per time state, time for the second to try.
    Child first(Zem(Create(dir, 2, {in.g1, in.g2}, {"--jobs", "1"})));
    ASSERT_TRUE(AwaitWhileRunning(first, [&] { return Exists(dir + "/data_blocks/gen2/top0"); }));
    Ended second = RunToEnd(Zem(Create(dir, 8, {in.g2})));
    EXPECT_TRUE(second.exited && second.code == 1) << Describe(second);
    EXPECT_TRUE(Contains(second.err, "zem: " + dir)) << second.err;
    EXPECT_TRUE(Contains(second.err, "another writer (process " + std::to_string(first.Pid()) +
                                         ") is writing the dataset data here"))
        << second.err;

    Ended done;
    ASSERT_TRUE(first.WaitBounded(done));
    EXPECT_TRUE(done.exited && done.code == 0) << Describe(done);
    Ended check = RunToEnd(Zem({"check", dir + "/data.txt"}));
    EXPECT_TRUE(Contains(check.out, "(512 blocks x 2 time states): no problems"))
        << Describe(check);
    EXPECT_EQ(Generations(dir), std::vector<std::string>{"gen2/"});

    // In one process too (the writer of zem.write): the second is refused at once.
    zemwriter::DatasetOptions o;
    o.directory = dir;
    o.dims = {{4, 4, 4}};
    o.block = {{4, 4, 4}};
    zemwriter::DatasetWriter w(o);
    try {
        zemwriter::DatasetWriter again(o);
        ADD_FAILURE() << "a second writer was let in";
    } catch (const zemwriter::DatasetError &e) {
        EXPECT_EQ(e.File(), dir);
        EXPECT_TRUE(Contains(e.Reason(), "another writer")) << e.Reason();
    }
}

TEST_F(Faults, ReaderOpenedBeforeTheCommitReadsTheOldFilesToTheEnd)
{
    zemtest::ScratchDir scratch("fault-reader-rewrite");
    Inputs in(scratch);
    const std::string dir = scratch / "d";
    ASSERT_EQ(RunToEnd(Zem(Create(dir, 8, {in.g0, in.g1}))).code, 0);
    const std::string header = dir + "/data.txt";
    std::vector<std::vector<float>> old;
    {
        zem::Dataset ref(header);
        for (int b = 0; b < 8; ++b)
            old.push_back(ref.ReadBlock(b, 1, "var"));
    }
    {
        zem::Dataset reader(header);
        ASSERT_EQ(reader.Blocks().size(), 8u);
        EXPECT_EQ(reader.ReadBlock(0, 0, "var").size(), old[0].size());
        // A rewrite with another layout commits while the reader is open.
        Ended e = RunToEnd(Zem(Create(dir, 4, {in.g2, in.g0})));
        ASSERT_TRUE(e.exited && e.code == 0) << Describe(e);
        EXPECT_EQ(Generations(dir), (std::vector<std::string>{"gen1/", "gen2/"}));
        for (int b = 0; b < 8; ++b)
            EXPECT_EQ(reader.ReadBlock(b, 1, "var"), old[(size_t)b]) << "block " << b;
        zem::Dataset fresh(header);
        EXPECT_EQ(fresh.NumTimeStates(), 2);
        EXPECT_EQ(fresh.Blocks().size(), 64u);
    }
    // Once no reader holds it, the next writer removes the old generation.
    ASSERT_EQ(RunToEnd(Zem(Create(dir, 8, {in.g1}))).code, 0);
    EXPECT_EQ(Generations(dir), std::vector<std::string>{"gen3/"});
}

TEST_F(Faults, TimesThatDoNotIncreaseAreRefusedBeforeAnythingIsWritten)
{
    zemtest::ScratchDir scratch("fault-times-order");
    Inputs in(scratch);
    struct Row {
        std::vector<std::string> options;
        const char *says;
    } rows[] = {
        {{"--times", "0", "0.5", "0.5"}, "times must increase: time state 2 has 0.5 after 0.5"},
        {{"--times", "1", "0.5", "2"}, "times must increase: time state 1 has 0.5 after 1"},
        {{"--cycles", "10", "5", "20"}, "time state 1 has 5 after 10"},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.says);
        const std::string dir = scratch / ("d" + std::to_string(n++));
        Ended e = RunToEnd(Zem(Create(dir, 8, {in.g0, in.g1, in.g2}, row.options)));
        EXPECT_TRUE(e.exited && e.code == 2) << Describe(e);
        EXPECT_TRUE(Contains(e.err, row.says)) << e.err;
        EXPECT_FALSE(Exists(dir + "/data.txt"));
        EXPECT_FALSE(Exists(dir + "/data_blocks"));
    }
}

namespace
{

// The id of a process that has ended (and been reaped).
long DeadPid()
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    int status = 0;
    waitpid(pid, &status, 0);
    return (long)pid;
}

}  // namespace

// What runs ended by SIGKILL leave, found by their dead process ids, goes with the next
// run: the writer's temporaries, an export's temporaries, the legacy decode's scratch
// directories. Those of a live process stay.
TEST_F(Faults, NextRunSweepsWhatDeadRunsLeft)
{
    zemtest::ScratchDir scratch("fault-sweep");
    Inputs in(scratch);
    const std::string dir = scratch / "d";
    ASSERT_EQ(RunToEnd(Zem(Create(dir, 8, {in.g0}))).code, 0);
    const std::string dead = std::to_string(DeadPid());
    const std::string live = std::to_string((long)getpid());

    // The writer's.
    zemtest::WriteTextFile(dir + "/.data.txt.tmp-" + dead, "cut");
    zemtest::WriteTextFile(dir + "/.data.txt.tmp-" + live, "in flight");
    ASSERT_EQ(RunToEnd(Zem(Create(dir, 8, {in.g1}))).code, 0);
    EXPECT_EQ(HiddenEntries(dir), std::vector<std::string>{".data.txt.tmp-" + live});
    unlink((dir + "/.data.txt.tmp-" + live).c_str());

    // An export's, in its directory and a time state's.
    const std::string out = scratch / "e";
    ASSERT_EQ(RunToEnd(Zem({"export", dir + "/data.txt", "--out", out})).code, 0);
    zemtest::WriteTextFile(out + "/.data.pvd.tmp-" + dead, "cut");
    zemtest::WriteTextFile(out + "/data_t0000/.data_t0000_b0001.vtr.tmp-" + dead + "-2", "cut");
    ASSERT_EQ(RunToEnd(Zem({"export", dir + "/data.txt", "--out", out})).code, 0);
    EXPECT_EQ(HiddenEntries(out), std::vector<std::string>{});

    // The legacy decode's scratch directories.
    const std::string tmp = scratch / "tmp";
    mkdir(tmp.c_str(), 0700);
    for (const std::string &who : {dead, live}) {
        const std::string s =
            tmp + "/zem" + who.substr(0, 6) + std::string(6 - std::min<size_t>(6, who.size()), 'x');
        mkdir(s.c_str(), 0700);
        const std::string f = s + "/bof2zem_tmp0_1_0_" + who + ".gz";
        zemtest::WriteTextFile(f, "cut");
        // An hour old: the sweep leaves recent files alone (another machine's decode).
        struct timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
        utimensat(AT_FDCWD, f.c_str(), old, 0);
    }
    ChildCommand info = Zem({"info", dir + "/data.txt"});
    info.env = {{"ZEM_TMPDIR", tmp}};
    ASSERT_EQ(RunToEnd(info).code, 0);
    const std::vector<std::string> left = Tree(tmp);
    ASSERT_EQ(left.size(), 2u) << "only the live one's directory and file";
    EXPECT_TRUE(EndsWith(left[0] + left[1], "_" + live + ".gz") ||
                EndsWith(left[1] + left[0], "_" + live + ".gz"));
}
