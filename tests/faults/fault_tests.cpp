// Faults from outside, each with what the user sees and what is left on disk: a full
// disk and a file-size limit under every command that writes, signals during an export
// and during a legacy decode's gunzip, a planted link at a temporary name, outputs that
// are devices or FIFOs, a re-export that fails half-way, two exports into one directory,
// bytes that are not UTF-8 in --json output, and times that are not numbers.
#include "fault_support.h"

#include <ZEMTestDataset.h>
#include <zem_atomic_file.h>
#include <zem_writer.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

using zemfault::Child;
using zemfault::ChildSpec;
using zemfault::Ended;

namespace
{

const std::string kZem = ZEM_EXE;

ChildSpec Zem(const std::vector<std::string> &args)
{
    ChildSpec spec;
    spec.program = kZem;
    spec.args = args;
    return spec;
}

std::string Describe(const Ended &e)
{
    std::string how = e.exited ? "exit " + std::to_string(e.code)
                               : "killed by signal " + std::to_string(e.signal);
    return how + "\nstdout:\n" + e.out + "\nstderr:\n" + e.err;
}

bool Contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

bool EndsWith(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A dataset of 2x2x1 blocks; version 'C' unless told otherwise.
zemtest::Dataset MakeDataset(const std::string &dir, int zones, int timeStates, char version = 'C')
{
    mkdir(dir.c_str(), 0755);
    zemtest::DatasetSpec plan;
    plan.dir = dir;
    plan.blocks = zemtest::Tiling(2, 2, 1, zones, zones, zones);
    plan.cycles.clear();
    for (int t = 0; t < timeStates; ++t)
        plan.cycles.push_back(10 * t);
    plan.brick.version = version;
    plan.field = [](int x, int y, int z, int ts) {
        return (float)(std::sin(0.2 * x) + std::cos(0.3 * y) * z + 0.25 * ts);
    };
    return zemtest::WriteDataset(plan);
}

// Temporary files of the atomic writer anywhere under dir.
bool HasTemporary(const std::string &dir)
{
    for (const std::string &p : zemfault::HiddenEntries(dir))
        if (Contains(p, ".tmp-"))
            return true;
    return false;
}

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

// A gunzip that records its pid and then waits until it is ended, so that a decode is
// held inside its gunzip step for as long as a test needs.
struct StuckGunzip
{
    explicit StuckGunzip(const zemtest::ScratchDir &dir)
        : bin(dir / "bin"), pidFile(dir / "gunzip.pid"), scratch(dir / "scratch")
    {
        mkdir(bin.c_str(), 0755);
        mkdir(scratch.c_str(), 0700);
        const std::string script = bin + "/gunzip";
        zemtest::WriteTextFile(script, "#!/bin/sh\n"
                                       "echo $$ > \"" + pidFile + ".new\"\n"
                                       "mv \"" + pidFile + ".new\" \"" + pidFile + "\"\n"
                                       "exec sleep 600\n");
        chmod(script.c_str(), 0755);
    }
    void Use(ChildSpec &spec) const
    {
        const char *path = std::getenv("PATH");
        spec.env.push_back({"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")});
        spec.env.push_back({"ZEM_TMPDIR", scratch});
    }
    bool Started() const { return Exists(pidFile); }
    pid_t Pid() const { return (pid_t)std::atol(zemfault::ReadFile(pidFile).c_str()); }
    // True when the gunzip process is gone (reaped here if it was left to this process).
    bool Ended() const
    {
        const pid_t pid = Pid();
        for (int i = 0; i < 2000; ++i) {
            int st;
            waitpid(pid, &st, WNOHANG);
            if (kill(pid, 0) != 0 && errno == ESRCH)
                return true;
            usleep(5000);
        }
        kill(pid, SIGKILL);
        return false;
    }
    std::string bin, pidFile, scratch;
};

class Faults : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // A gunzip left behind by the zem child comes to this process, which reaps it.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
};

// ---- Full disk and file-size limit ----------------------------------------------------

struct WriteRow
{
    const char *name;
    // The command line writing under out; the header and a raw input are given.
    std::function<std::vector<std::string>(const std::string &header, const std::string &raw,
                                           const std::string &out)>
        args;
    const char *failing;  // the start of the failing file's path, relative to out
};

const std::vector<WriteRow> kWriteRows = {
    {"export",
     [](const std::string &h, const std::string &, const std::string &o) {
         return std::vector<std::string>{"export", h, "--out", o + "/e"};
     },
     "e/"},
    {"slice",
     [](const std::string &h, const std::string &, const std::string &o) {
         return std::vector<std::string>{"slice", h,    "--axis", "z",  "--index",
                                         "3",     "--ts", "0",   "--out", o + "/s.png"};
     },
     "s.png"},
    {"read --raw",
     [](const std::string &h, const std::string &, const std::string &o) {
         return std::vector<std::string>{"read", h,    "--block", "1",
                                         "--ts", "1",  "--raw",   o + "/v.f32"};
     },
     "v.f32"},
    {"encode",
     [](const std::string &, const std::string &raw, const std::string &o) {
         return std::vector<std::string>{"encode", "--dims", "16",  "16",   "16",
                                         "--in",   raw,      "--out", o + "/b.zem"};
     },
     "b.zem"},
    {"demo",
     [](const std::string &, const std::string &, const std::string &o) {
         return std::vector<std::string>{"demo", o + "/demo"};
     },
     "demo/"},
};

// Runs every row under one fault and checks what is left: a failure naming the file and
// the reason, no temporary file, and nothing but complete files (each byte-equal to the
// same file of a run without the fault).
void CheckWriteRows(const std::string &out, long sizeLimit, const std::string &reason,
                    const std::string &header, const std::string &raw,
                    const zemtest::ScratchDir &scratch)
{
    for (const WriteRow &row : kWriteRows) {
        SCOPED_TRACE(row.name);
        const std::string good = scratch / (std::string("good-") + std::to_string(&row - &kWriteRows[0]));
        mkdir(good.c_str(), 0755);
        Ended ref = zemfault::Run(Zem(row.args(header, raw, good)));
        ASSERT_TRUE(ref.exited && ref.code == 0) << Describe(ref);
        const auto reference = zemfault::Contents(good);

        const std::string dir = out + "/" + std::to_string(&row - &kWriteRows[0]);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ChildSpec spec = Zem(row.args(header, raw, dir));
        spec.fileSizeLimit = sizeLimit;
        Ended e = zemfault::Run(spec);
        EXPECT_TRUE(e.exited && e.code == 1) << Describe(e);
        EXPECT_TRUE(Contains(e.err, "cannot write " + dir + "/" + row.failing)) << e.err;
        EXPECT_TRUE(Contains(e.err, ": " + reason)) << e.err;
        EXPECT_EQ(zemfault::HiddenEntries(dir), std::vector<std::string>{});
        for (const auto &file : zemfault::Contents(dir)) {
            auto it = reference.find(file.first);
            ASSERT_NE(it, reference.end()) << file.first;
            EXPECT_TRUE(it->second == file.second) << file.first << " is not complete";
        }
    }
}

struct WriteFixture
{
    explicit WriteFixture(const zemtest::ScratchDir &dir)
        : ds(MakeDataset(dir / "data", 16, 2)), raw(dir / "in.f32")
    {
        std::vector<float> samples = ds.Samples(0, 0);
        zemtest::WriteTextFile(raw, std::string((const char *)samples.data(), samples.size() * 4));
    }
    zemtest::Dataset ds;
    std::string raw;
};

TEST_F(Faults, FullDiskFailsNamingTheFileAndLeavesOnlyCompleteFiles)
{
    zemtest::ScratchDir scratch("fault-disk");
    WriteFixture fx(scratch);
    zemfault::FullDisk disk(scratch / "full");
    if (!disk.Usable())
        GTEST_SKIP() << "no tmpfs can be mounted here; the file-size limit row covers the writes";
    CheckWriteRows(disk.Path(), -1, "No space left on device", fx.ds.headerPath, fx.raw, scratch);
}

TEST_F(Faults, FileSizeLimitFailsWithFileTooLargeNotTheSignal)
{
    zemtest::ScratchDir scratch("fault-fsize");
    WriteFixture fx(scratch);
    const std::string out = scratch / "limited";
    mkdir(out.c_str(), 0755);
    CheckWriteRows(out, 300, "File too large", fx.ds.headerPath, fx.raw, scratch);
}

// ---- Signals ---------------------------------------------------------------------------

struct SignalRow
{
    int sig;
    const char *name;
};
const std::vector<SignalRow> kSignals = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

TEST_F(Faults, SignalDuringExportLeavesNoTemporaryFile)
{
    zemtest::ScratchDir scratch("fault-sig-export");
    zemtest::Dataset ds = MakeDataset(scratch / "data", 40, 3);
    for (const SignalRow &row : kSignals) {
        SCOPED_TRACE(row.name);
        const std::string out = scratch / (std::string("out-") + row.name);
        Child zem(Zem({"export", ds.headerPath, "--out", out}));
        ASSERT_TRUE(zemfault::AwaitWhileRunning(zem, [&] { return HasTemporary(out); }))
            << "the export ended before a file was being written";
        zem.Signal(row.sig);
        Ended e;
        ASSERT_TRUE(zem.WaitBounded(e)) << "no end after the signal\n" << Describe(e);
        EXPECT_TRUE(e.exited && e.code == 128 + row.sig) << Describe(e);
        EXPECT_TRUE(Contains(e.err, std::string("interrupted by ") + row.name)) << e.err;
        EXPECT_EQ(zemfault::HiddenEntries(out), std::vector<std::string>{});
        for (const auto &file : zemfault::Contents(out)) {
            EXPECT_FALSE(EndsWith(file.first, ".pvd")) << "an index after an interrupted export";
            EXPECT_TRUE(EndsWith(file.second, "</VTKFile>\n")) << file.first << " is cut";
        }
    }
}

TEST_F(Faults, SignalDuringGunzipEndsItAndRemovesTheScratchFiles)
{
    zemtest::ScratchDir scratch("fault-sig-gunzip");
    zemtest::Dataset ds = MakeDataset(scratch / "data", 8, 1, 'B');
    for (const SignalRow &row : kSignals) {
        SCOPED_TRACE(row.name);
        zemtest::ScratchDir run("fault-gunzip-run");
        StuckGunzip gunzip(run);
        const std::string out = run / "out";
        ChildSpec spec = Zem({"export", ds.headerPath, "--out", out});
        gunzip.Use(spec);
        Child zem(spec);
        ASSERT_TRUE(zemfault::AwaitWhileRunning(zem, [&] { return gunzip.Started(); }))
            << "the export ended before its gunzip started";
        zem.Signal(row.sig);
        Ended e;
        ASSERT_TRUE(zem.WaitBounded(e, 2000)) << "no end after the signal\n" << Describe(e);
        EXPECT_TRUE(e.exited && e.code == 128 + row.sig) << Describe(e);
        EXPECT_TRUE(gunzip.Ended()) << "the gunzip child is still running";
        EXPECT_EQ(zemfault::Tree(gunzip.scratch), std::vector<std::string>{});
        EXPECT_EQ(zemfault::HiddenEntries(out), std::vector<std::string>{});
    }
}

// ---- Output paths ----------------------------------------------------------------------

TEST_F(Faults, PlantedLinkAtTheTemporaryNameIsNotFollowed)
{
    zemtest::ScratchDir scratch("fault-link");
    zemtest::Dataset ds = MakeDataset(scratch / "data", 8, 1);
    const std::string victim = scratch / "victim";
    zemtest::WriteTextFile(victim, "precious");

    // The brick writer, in this process.
    const std::string brick = scratch / "brick.zem";
    const std::string planted = zemwriter::TemporaryName(brick, (long)getpid(), 1);
    ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    const zemwriter::Bytes bytes(1000, 7);
    zemwriter::WriteFileAtomic(brick, bytes);
    EXPECT_EQ(zemfault::ReadFile(brick), std::string(1000, 7));

    // The zem command: the link is planted by the child at its own pid's name.
    const std::string raw = scratch / "v.f32";
    ChildSpec spec = Zem({"read", ds.headerPath, "--block", "0", "--ts", "0", "--raw", raw});
    spec.beforeExec = [&] {
        const std::string name = zemwriter::TemporaryName(raw, (long)getpid(), 1);
        if (symlink(victim.c_str(), name.c_str()) != 0)
            _exit(99);
    };
    Ended e = zemfault::Run(spec);
    EXPECT_TRUE(e.exited && e.code == 0) << Describe(e);
    EXPECT_EQ(zemfault::ReadFile(raw).size(), 8u * 8 * 8 * 4);
    EXPECT_EQ(zemfault::ReadFile(victim), "precious");
    struct stat st;
    ASSERT_EQ(lstat(planted.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the planted link was replaced";
}

TEST_F(Faults, OutputThatIsNotARegularFileIsWrittenInPlace)
{
    zemtest::ScratchDir scratch("fault-special");
    zemtest::Dataset ds = MakeDataset(scratch / "data", 8, 1);
    auto readRaw = [&](const std::string &raw) {
        return Zem({"read", ds.headerPath, "--block", "2", "--ts", "0", "--raw", raw});
    };
    const std::string regular = scratch / "regular.f32";
    Ended ref = zemfault::Run(readRaw(regular));
    ASSERT_TRUE(ref.exited && ref.code == 0) << Describe(ref);
    const std::string expected = zemfault::ReadFile(regular);
    ASSERT_EQ(expected.size(), 8u * 8 * 8 * 4);

    const std::string out = scratch / "out";
    mkdir(out.c_str(), 0755);
    const std::string link = out + "/null-link";
    ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
    const std::string fifo = out + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);

    struct Row
    {
        std::string path;
        mode_t type;   // what the path must still be
        bool isLink;
    };
    for (const Row &row : {Row{"/dev/null", S_IFCHR, false}, Row{link, S_IFCHR, true},
                           Row{fifo, S_IFIFO, false}}) {
        SCOPED_TRACE(row.path);
        std::string got;
        std::thread reader;
        if (row.type == S_IFIFO)
            reader = std::thread([&] { got = zemfault::ReadFile(row.path); });
        Ended e = zemfault::Run(readRaw(row.path));
        if (reader.joinable())
            reader.join();
        EXPECT_TRUE(e.exited && e.code == 0) << Describe(e);
        struct stat st, lst;
        ASSERT_EQ(stat(row.path.c_str(), &st), 0);
        ASSERT_EQ(lstat(row.path.c_str(), &lst), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, row.type) << "replaced by another kind of file";
        EXPECT_EQ(S_ISLNK(lst.st_mode), row.isLink);
        if (row.type == S_IFIFO) {
            EXPECT_TRUE(got == expected) << "the FIFO's reader got " << got.size() << " bytes";
        }
    }
    EXPECT_EQ(zemfault::HiddenEntries(out), std::vector<std::string>{});
}

// ---- Exports over exports --------------------------------------------------------------

TEST_F(Faults, ReExportThatFailsHalfWayLeavesNoIndexOverAMix)
{
    zemtest::ScratchDir scratch("fault-reexport");
    zemtest::Dataset ds = MakeDataset(scratch / "data", 12, 3);
    const std::string out = scratch / "out";
    Ended first = zemfault::Run(Zem({"export", ds.headerPath, "--out", out}));
    ASSERT_TRUE(first.exited && first.code == 0) << Describe(first);
    const auto before = zemfault::Contents(out);

    // New values for the first time state, and the last time state's block 3 gone: the
    // re-export replaces files of the first state and then fails.
    zemtest::DatasetSpec changed = ds.plan;
    changed.field = [](int x, int y, int z, int ts) { return (float)(x * y - z + 100 * ts); };
    zemtest::Dataset ds2 = zemtest::WriteDataset(changed);
    ASSERT_EQ(unlink(ds2.BlockPath(3, ds2.plan.cycles.back()).c_str()), 0);

    Ended again = zemfault::Run(Zem({"export", ds2.headerPath, "--out", out}));
    EXPECT_TRUE(again.exited && again.code == 1) << Describe(again);
    EXPECT_EQ(zemfault::HiddenEntries(out), std::vector<std::string>{});

    std::string pvd;
    for (const auto &file : zemfault::Contents(out))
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
            EXPECT_TRUE(zemfault::ReadFile(out + "/" + f) == it->second)
                << pvd << " lists " << f << ", which the failed re-export replaced";
        }
    }
}

TEST_F(Faults, SecondExportIntoTheSameDirectoryIsRefused)
{
    zemtest::ScratchDir scratch("fault-two-exports");
    zemtest::Dataset legacy = MakeDataset(scratch / "legacy", 8, 1, 'B');
    zemtest::Dataset other = MakeDataset(scratch / "other", 8, 1);
    const std::string out = scratch / "out";

    // The first export is held inside its first decode.
    StuckGunzip gunzip(scratch);
    ChildSpec spec = Zem({"export", legacy.headerPath, "--out", out});
    gunzip.Use(spec);
    Child first(spec);
    ASSERT_TRUE(zemfault::AwaitWhileRunning(first, [&] { return gunzip.Started(); }));

    Ended second = zemfault::Run(Zem({"export", other.headerPath, "--out", out}));
    EXPECT_TRUE(second.exited && second.code == 1) << Describe(second);
    EXPECT_TRUE(Contains(second.err, out)) << second.err;
    EXPECT_TRUE(Contains(second.err, "another zem export is writing into this directory"))
        << second.err;
    for (const auto &file : zemfault::Contents(out))
        ADD_FAILURE() << "the refused export wrote " << file.first;

    first.Signal(SIGTERM);
    Ended e;
    ASSERT_TRUE(first.WaitBounded(e, 2000)) << Describe(e);
    EXPECT_TRUE(gunzip.Ended());
    EXPECT_EQ(zemfault::HiddenEntries(out), std::vector<std::string>{});
}

// ---- Text and numbers ------------------------------------------------------------------

TEST_F(Faults, BytesThatAreNotUtf8GiveValidJsonEverywhere)
{
    zemtest::ScratchDir scratch("fault-latin1");
    const std::string dir = scratch / "caf\xe9";
    mkdir(dir.c_str(), 0755);
    zemtest::DatasetSpec plan;
    plan.dir = dir;
    plan.blocks = zemtest::Tiling(2, 1, 1, 4, 4, 4);
    plan.varname = "\xe9t\xe9";
    zemtest::Dataset ds = zemtest::WriteDataset(plan);
    const std::string h = ds.headerPath;
    struct Row
    {
        std::vector<std::string> args;
        bool showsName;  // the output holds the variable's name or a path
    };
    for (const Row &row : std::vector<Row>{
             {{"info", h, "--json"}, true},
             {{"blocks", h, "--json"}, false},
             {{"read", h, "--block", "1", "--ts", "0", "--json"}, true},
             {{"check", h, "--json"}, true}}) {
        SCOPED_TRACE(row.args[0]);
        Ended e = zemfault::Run(Zem(row.args));
        EXPECT_TRUE(e.exited && e.code == 0) << Describe(e);
        nlohmann::json j;
        ASSERT_NO_THROW(j = nlohmann::json::parse(e.out)) << e.out;
        if (row.showsName) {
            EXPECT_TRUE(Contains(e.out, "\xEF\xBF\xBD")) << "the byte is not shown as U+FFFD:\n"
                                                         << e.out;
        }
        EXPECT_FALSE(Contains(e.err, "type_error")) << e.err;
    }
}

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
    Ended e = zemfault::Run(Zem({"export", ds.headerPath, "--out", out}));
    ASSERT_TRUE(e.exited && e.code == 0) << Describe(e);
    EXPECT_TRUE(Contains(e.err, "time state 1 has the time nan")) << e.err;
    EXPECT_TRUE(Contains(e.err, "time state 2 has the time inf")) << e.err;

    std::string pvd;
    for (const auto &file : zemfault::Contents(out))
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
