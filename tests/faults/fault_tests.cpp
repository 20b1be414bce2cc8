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

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <thread>

using namespace zemfault;

namespace
{

// ---- Full disk and file-size limit ----------------------------------------------------

struct WriteRow {
    // Shown by SCOPED_TRACE when a check fails. Directories are named by the row's index instead,
    // which keeps blanks such as the one in "read --raw" out of the paths.
    const char *name;
    // The command line writing under out; the header and a raw input are given.
    std::function<std::vector<std::string>(const std::string &header, const std::string &raw,
                                           const std::string &out)>
        args;
    // A trailing '/' marks a command that makes its output directory itself and may fail at one of
    // several files in it. MissingDirectoryIsNamedInPlainWords relies on that mark to skip such
    // rows.
    const char *failing;                 // the start of the failing file's path, relative to out
    const char *says = "cannot write ";  // the words before the path
};

// A new row must put its output path last, since the missing-directory test takes args.back() as
// the output, and must write the same bytes on each run, since its files are compared with those
// of a reference run.
const std::vector<WriteRow> kWriteRows = {
    {"export",
     [](const std::string &h, const std::string &, const std::string &o) {
         return std::vector<std::string>{"export", h, "--out", o + "/e"};
     },
     "e/"},
    {"slice",
     [](const std::string &h, const std::string &, const std::string &o) {
         return std::vector<std::string>{"slice", h,      "--axis", "z",     "--index",
                                         "3",     "--ts", "0",      "--out", o + "/s.png"};
     },
     "s.png"},
    {"read --raw",
     [](const std::string &h, const std::string &, const std::string &o) {
         return std::vector<std::string>{"read", h,   "--block", "1",
                                         "--ts", "1", "--raw",   o + "/v.f32"};
     },
     "v.f32"},
    {"encode",
     [](const std::string &, const std::string &raw, const std::string &o) {
         // The dims must match the raw input of WriteFixture, which is one block of 16 x 16 x 16
         // floats; the create row reads the same file.
         return std::vector<std::string>{"encode", "--dims", "16",    "16",        "16",
                                         "--in",   raw,      "--out", o + "/b.zem"};
     },
     "b.zem"},
    {"demo",
     [](const std::string &, const std::string &, const std::string &o) {
         return std::vector<std::string>{"demo", o + "/demo"};
     },
     "demo/"},
    {"extract .npy",
     [](const std::string &h, const std::string &, const std::string &o) {
         return std::vector<std::string>{"extract", h, "--ts", "1", "--out", o + "/x.npy"};
     },
     "x.npy"},
    {"extract .vti",
     [](const std::string &h, const std::string &, const std::string &o) {
         return std::vector<std::string>{"extract", h, "--ts", "1", "--out", o + "/x.vti"};
     },
     "x.vti"},
    {"create",
     [](const std::string &, const std::string &raw, const std::string &o) {
         // Dims of 16 cut into blocks of 8 give 2 x 2 x 2 = 8 blocks, so this command has several
         // files to write and can fail after some of them are complete.
         return std::vector<std::string>{"create", "--dims", "16",   "16", "16",    "--block", "8",
                                         "8",      "8",      "--in", raw,  "--out", o + "/c"};
     },
     "c/", ""},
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
        // The row's index in the table names its directories: "slice" is row 1 and gets good-1.
        // This reference directory lies in scratch and not under out, so it is outside the full
        // disk when out is one.
        const std::string good =
            scratch / (std::string("good-") + std::to_string(&row - &kWriteRows[0]));
        mkdir(good.c_str(), 0755);
        // The reference run has neither the limit nor the full disk. It must succeed first, or a
        // failure below could come from a wrong command line instead of from the fault.
        Ended ref = RunToEnd(Zem(row.args(header, raw, good)));
        ASSERT_TRUE(ref.exited && ref.code == 0) << Describe(ref);
        const auto reference = Contents(good);

        const std::string dir = out + "/" + std::to_string(&row - &kWriteRows[0]);
        // This directory has to exist before the command starts, even on the full disk; otherwise
        // the single-file commands would fail for a missing directory and not for the reason under
        // test.
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ChildCommand command = Zem(row.args(header, raw, dir));
        command.fileSizeLimit = sizeLimit;
        Ended e = RunToEnd(command);
        // exited is as important as the code: a write beyond RLIMIT_FSIZE raises SIGXFSZ, whose
        // default action kills the process, and that would show here as an end by signal.
        EXPECT_TRUE(e.exited && e.code == 1) << Describe(e);
        // For the slice row under directory 1 this looks for "cannot write <out>/1/s.png". For a
        // row ending in '/' the match stops at the directory, so whichever file in it failed first
        // is accepted.
        EXPECT_TRUE(Contains(e.err, row.says + dir + "/" + row.failing)) << e.err;
        EXPECT_TRUE(Contains(e.err, ": " + reason)) << e.err;
        EXPECT_FALSE(Contains(e.err, "zem: : ")) << "a failure without its file: " << e.err;
        EXPECT_EQ(HiddenEntries(dir), std::vector<std::string>{});
        // Files may be missing here, as the run failed, but one that is present must also be in
        // the reference and hold the same bytes. A truncated file under its final name fails this
        // check.
        for (const auto &file : Contents(dir)) {
            auto it = reference.find(file.first);
            ASSERT_NE(it, reference.end()) << file.first;
            EXPECT_TRUE(it->second == file.second) << file.first << " is not complete";
        }
    }
}

// Input shared by the disk and path tests: a dataset of 2 x 2 x 1 blocks with 16^3 zones and two
// time states, and one block's samples as a raw file. The rows ask for block 1 and time state 1,
// so neither count may drop below two.
struct WriteFixture {
    explicit WriteFixture(const zemtest::ScratchDir &dir)
        : ds(MakeDataset(dir / "data", 16, 2)), raw(dir / "in.f32")
    {
        // 16 * 16 * 16 samples of 4 bytes make a file of 16384 bytes, in this machine's byte
        // order.
        std::vector<float> samples = ds.Samples(0, 0);
        zemtest::WriteTextFile(raw, std::string((const char *)samples.data(), samples.size() * 4));
    }
    // Declared before raw, so it is initialised first; the constructor body then needs both.
    zemtest::Dataset ds;
    std::string raw;
};

TEST_F(Faults, FullDiskFailsNamingTheFileAndLeavesOnlyCompleteFiles)
{
    zemtest::ScratchDir scratch("fault-disk");
    WriteFixture fx(scratch);
    // Declared after scratch, so it is destroyed, and with that unmounted, before the scratch
    // directory that contains its mount point goes.
    FullDisk disk(scratch / "full");
    if (!disk.Usable())
        GTEST_SKIP() << "no tmpfs can be mounted here; the file-size limit row covers the writes";
    // A limit of -1 is ChildCommand's default and sets none: here the disk alone makes the writes
    // fail.
    CheckWriteRows(disk.Path(), -1, "No space left on device", fx.ds.headerPath, fx.raw, scratch);
}

TEST_F(Faults, FileSizeLimitFailsWithFileTooLargeNotTheSignal)
{
    zemtest::ScratchDir scratch("fault-fsize");
    WriteFixture fx(scratch);
    const std::string out = scratch / "limited";
    mkdir(out.c_str(), 0755);
    // The limit of 300 bytes must stay below the size of at least one file of each row, or that
    // row would succeed. The samples of read --raw, for example, take 16384 bytes. Files smaller
    // than the limit may still be completed.
    CheckWriteRows(out, 300, "File too large", fx.ds.headerPath, fx.raw, scratch);
}

TEST_F(Faults, MissingDirectoryIsNamedInPlainWords)
{
    zemtest::ScratchDir scratch("fault-nodir");
    WriteFixture fx(scratch);
    const std::string missing = scratch / "no/such";
    int checked = 0;
    for (const WriteRow &row : kWriteRows) {
        const std::vector<std::string> args = row.args(fx.ds.headerPath, fx.raw, missing);
        // Relies on the rows placing their output path last.
        const std::string &out = args.back();
        if (out.compare(0, missing.size(), missing) != 0 || EndsWith(row.failing, "/"))
            continue;  // the commands that create their output directory
        SCOPED_TRACE(row.name);
        ++checked;
        Ended e = RunToEnd(Zem(args));
        EXPECT_TRUE(e.exited && e.code == 1) << Describe(e);
        EXPECT_TRUE(Contains(e.err, "cannot write " + out + ": no such directory")) << e.err;
        // The user is to see the plain message alone: no text with this log mark, and no terminal
        // escape sequence, which begins with ESC and '['.
        EXPECT_FALSE(Contains(e.err, "ERR|")) << e.err;
        EXPECT_FALSE(Contains(e.err, "\x1b[")) << e.err;
        EXPECT_FALSE(Contains(e.err, "disk space")) << e.err;
    }
    // Guards against a loop that skips everything. Of the eight rows export, demo and create end
    // in '/', which leaves slice, read --raw, encode and the two extract rows: 5.
    EXPECT_GE(checked, 5) << "slice, read --raw, encode and extract write a single file";
    // A failed command must not have made the missing parent directory either.
    EXPECT_FALSE(Exists(scratch / "no"));
}

// ---- Signals ---------------------------------------------------------------------------

struct SignalRow {
    int sig;
    const char *name;
};
const std::vector<SignalRow> kSignals = {
    {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

TEST_F(Faults, SignalDuringExportOrCreateLeavesNoTemporaryFile)
{
    zemtest::ScratchDir scratch("fault-sig-write");
    // The run has to last long enough for a poll every 0.5 ms to catch a temporary file. With a
    // much smaller dataset the export could end first, and AwaitWhileRunning would return false.
    zemtest::Dataset ds = MakeDataset(scratch / "data", 40, 3);
    const std::string grid = scratch / "grid.f32";
    {
        // 96^3 = 884736 floats, about 3.5 MB. Blocks of 16 cut this into 6 x 6 x 6 = 216, which
        // gives create many files to be interrupted between.
        std::vector<float> g((size_t)96 * 96 * 96);
        for (size_t i = 0; i < g.size(); ++i)
            g[i] = (float)std::sin(0.001 * (double)i);
        zemtest::WriteTextFile(grid, std::string((const char *)g.data(), g.size() * 4));
    }
    // Both commands take the output directory as their last argument, so one argument list serves
    // the reference run and the three interrupted ones.
    struct Row {
        const char *name;
        std::vector<std::string> args;  // followed by the output directory
        const char *index;              // the file written last, only by a complete run
    };
    const std::vector<Row> commands = {
        {"export", {"export", ds.headerPath, "--out"}, "dataset.pvd"},
        {"create",
         {"create", "--dims", "96", "96", "96", "--block", "16", "16", "16", "--in", grid, "--out"},
         "data.txt"},
    };
    for (const Row &cmd : commands) {
        const std::string good = scratch / (std::string("good-") + cmd.name);
        std::vector<std::string> args = cmd.args;
        args.push_back(good);
        Ended ref = RunToEnd(Zem(args));
        ASSERT_TRUE(ref.exited && ref.code == 0) << Describe(ref);
        // Proves that the index name is right. Without this, a misspelt name would let the check
        // for its absence after a signal pass for nothing.
        ASSERT_TRUE(Exists(good + "/" + cmd.index));
        const auto reference = Contents(good);
        for (const SignalRow &row : kSignals) {
            SCOPED_TRACE(std::string(cmd.name) + ", " + row.name);
            const std::string out = scratch / (std::string(cmd.name) + "-" + row.name);
            args = cmd.args;
            args.push_back(out);
            Child zem(Zem(args));
            // Waiting for a temporary file puts the signal in the middle of the writing, when
            // there is something to clean up. A signal sent at once could arrive before the
            // command has created anything.
            ASSERT_TRUE(AwaitWhileRunning(zem, [&] { return HasTemporary(out); }))
                << "the run ended before a file was being written";
            zem.Signal(row.sig);
            Ended e;
            ASSERT_TRUE(zem.WaitBounded(e)) << "no end after the signal\n" << Describe(e);
            // The command must catch the signal, clean up and exit by itself with the shell's
            // convention for the status: 130 for SIGINT (2), 143 for SIGTERM (15), 129 for SIGHUP
            // (1). A child killed by the signal has exited false.
            EXPECT_TRUE(e.exited && e.code == 128 + row.sig) << Describe(e);
            EXPECT_TRUE(Contains(e.err, std::string("interrupted by ") + row.name)) << e.err;
            EXPECT_EQ(HiddenEntries(out), std::vector<std::string>{});
            EXPECT_FALSE(Exists(out + "/" + cmd.index)) << "the last file of an interrupted run";
            // As with the full disk, blocks finished before the signal may stay, provided they
            // equal the reference byte for byte.
            for (const auto &file : Contents(out)) {
                auto it = reference.find(file.first);
                ASSERT_NE(it, reference.end()) << file.first;
                EXPECT_TRUE(it->second == file.second) << file.first << " is not complete";
            }
        }
    }
}

TEST_F(Faults, SignalDuringGunzipEndsItAndRemovesTheScratchFiles)
{
    zemtest::ScratchDir scratch("fault-sig-gunzip");
    // Version 'B' bricks take the legacy decode, which runs gunzip; with the default 'C' the stuck
    // gunzip would not be started.
    zemtest::Dataset ds = MakeDataset(scratch / "data", 8, 1, 'B', 1);
    for (const SignalRow &row : kSignals) {
        SCOPED_TRACE(row.name);
        // A fresh directory for each signal, so that a pid recorded by the previous round's gunzip
        // cannot be taken for this one's.
        zemtest::ScratchDir run("fault-gunzip-run");
        StuckGunzip gunzip(run);
        const std::string out = run / "out";
        ChildCommand command = Zem({"export", ds.headerPath, "--out", out});
        gunzip.Use(command);
        Child zem(command);
        ASSERT_TRUE(AwaitWhileRunning(zem, [&] { return gunzip.Started(); }))
            << "the export ended before its gunzip started";
        zem.Signal(row.sig);
        Ended e;
        // 2000 polls of 5 ms allow 10 seconds. The stuck gunzip does not finish by itself, so the
        // command ends in time only if the signal gets it out of that wait.
        ASSERT_TRUE(zem.WaitBounded(e, 2000)) << "no end after the signal\n" << Describe(e);
        EXPECT_TRUE(e.exited && e.code == 128 + row.sig) << Describe(e);
        EXPECT_TRUE(gunzip.Ended()) << "the gunzip child is still running";
        // The legacy path's scratch directory itself remains, but must be empty.
        EXPECT_EQ(Tree(gunzip.scratch), std::vector<std::string>{});
        EXPECT_EQ(HiddenEntries(out), std::vector<std::string>{});
    }
}

TEST_F(Faults, SecondSignalEndsAtOnceAndStillLeavesNothing)
{
    zemtest::ScratchDir scratch("fault-sig-twice");
    zemtest::Dataset ds = MakeDataset(scratch / "data", 8, 1, 'B', 1);
    // The decode stays stuck after the first signal ended gunzip: only the second ends it.
    StuckGunzip gunzip(scratch, true);
    const std::string out = scratch / "out";
    ChildCommand command = Zem({"export", ds.headerPath, "--out", out});
    gunzip.Use(command);
    Child zem(command);
    ASSERT_TRUE(AwaitWhileRunning(zem, [&] { return gunzip.Started(); }));
    // Read while the command is still held, since the test has to end this process itself further
    // down.
    const pid_t holder = gunzip.Holder();
    // kill() treats 0 and negative pids as process groups or as all processes, so a failed lookup
    // must stop the test here.
    ASSERT_GT(holder, 0);
    zem.Signal(SIGINT);
    // The first signal is taken once gunzip is ended (a zombie until the decode, which
    // still waits for its output, would collect it).
    const std::string stat = "/proc/" + std::to_string(gunzip.Pid()) + "/stat";
    // The state follows the command name, as in "123 (gunzip) Z 1 ...". The name may itself
    // contain ')', hence the search from the end. Empty text means that the entry in /proc is
    // gone, so the process has ended and been collected.
    ASSERT_TRUE(AwaitWhileRunning(zem, [&] {
        const std::string text = ReadFile(stat);
        const size_t paren = text.rfind(')');
        return text.empty() || (paren != std::string::npos && text.compare(paren, 4, ") Z ") == 0);
    })) << "the first signal did not end gunzip";
    Ended e;
    // Shows that the first signal alone did not end the command. Otherwise the second would have
    // nothing to prove.
    EXPECT_FALSE(zem.Poll(e)) << "ended without the decode ending\n" << Describe(e);
    zem.Signal(SIGTERM);
    ASSERT_TRUE(zem.WaitBounded(e, 2000)) << "no end after the second signal";
    // The holder keeps gunzip's output open on purpose and is no longer needed once the command
    // has ended.
    if (holder > 0)
        kill(holder, SIGKILL);
    EXPECT_TRUE(gunzip.Ended());
    // The second signal decides the status: 143 for SIGTERM, not the 130 that the earlier SIGINT
    // would give.
    EXPECT_TRUE(e.exited && e.code == 128 + SIGTERM) << Describe(e);
    EXPECT_EQ(Tree(gunzip.scratch), std::vector<std::string>{});
    EXPECT_EQ(HiddenEntries(out), std::vector<std::string>{});
}

TEST_F(Faults, InterruptedCheckSaysHowManyFilesItWentThrough)
{
    zemtest::ScratchDir scratch("fault-sig-check");
    // Four blocks, two time states of the legacy version: the decode of the first file
    // waits on a gunzip that never ends until the signal.
    zemtest::Dataset ds = MakeDataset(scratch / "data", 8, 2, 'B', 1);
    StuckGunzip gunzip(scratch);
    // With one job the command stops at its first stuck decode, so it cannot have gone through all
    // the files when the signal comes.
    ChildCommand command = Zem({"check", ds.headerPath, "--decode", "--jobs", "1"});
    gunzip.Use(command);
    Child zem(command);
    ASSERT_TRUE(AwaitWhileRunning(zem, [&] { return gunzip.Started(); }));
    zem.Signal(SIGTERM);
    Ended e;
    ASSERT_TRUE(zem.WaitBounded(e, 5000)) << "no end after the signal";
    EXPECT_TRUE(gunzip.Ended());
    // Not "checked 8 files": the count it went through, of the whole.
    EXPECT_TRUE(Contains(e.out, "checked and decoded the first ")) << Describe(e);
    // The total is blocks times the two time states given to MakeDataset, and must be changed
    // together with that argument.
    EXPECT_TRUE(Contains(e.out, " of " + std::to_string(ds.NumBlocks() * 2) + " files"))
        << Describe(e);
    EXPECT_FALSE(Contains(e.out, "decoded " + std::to_string(ds.NumBlocks() * 2) + " files"))
        << Describe(e);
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
    // The name the writer would try first in this process, built by the writer's own function so
    // that the link is sure to lie in its way.
    const std::string planted = zemwriter::TemporaryName(brick, (long)getpid(), 1);
    ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    const zemwriter::Bytes bytes(1000, 7);
    zemwriter::WriteFileAtomic(brick, bytes);
    // The write must still succeed under another name, with the final file holding all 1000 bytes
    // of value 7.
    EXPECT_EQ(ReadFile(brick), std::string(1000, 7));

    // The zem command: the link is planted by the child at its own pid's name.
    const std::string raw = scratch / "v.f32";
    ChildCommand command = Zem({"read", ds.headerPath, "--block", "0", "--ts", "0", "--raw", raw});
    // Runs in the child before exec. The pid is not known earlier, and exec keeps it, so the name
    // computed here is the one the command will build for itself.
    command.beforeExec = [&] {
        const std::string name = zemwriter::TemporaryName(raw, (long)getpid(), 1);
        if (symlink(victim.c_str(), name.c_str()) != 0)
            _exit(99);
    };
    Ended e = RunToEnd(command);
    EXPECT_TRUE(e.exited && e.code == 0) << Describe(e);
    EXPECT_EQ(ReadFile(raw).size(), 8u * 8 * 8 * 4);
    // One check for both writers, as both links point at this file.
    EXPECT_EQ(ReadFile(victim), "precious");
    struct stat st;
    // lstat looks at the link itself; stat would follow it to the victim and report a regular
    // file.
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
    Ended ref = RunToEnd(readRaw(regular));
    ASSERT_TRUE(ref.exited && ref.code == 0) << Describe(ref);
    // The same block written to a regular file is the measure for what the FIFO and standard
    // output must receive: 8^3 floats, 2048 bytes.
    const std::string expected = ReadFile(regular);
    ASSERT_EQ(expected.size(), 8u * 8 * 8 * 4);

    const std::string out = scratch / "out";
    mkdir(out.c_str(), 0755);
    const std::string link = out + "/null-link";
    ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
    const std::string fifo = out + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);

    struct Row {
        std::string path;
        // Compared with stat, which follows links, so the row for the link to /dev/null expects a
        // character device here; isLink is checked separately with lstat.
        mode_t type;  // what the path must still be
        bool isLink;
    };
    for (const Row &row :
         {Row{"/dev/null", S_IFCHR, false}, Row{link, S_IFCHR, true}, Row{fifo, S_IFIFO, false}}) {
        SCOPED_TRACE(row.path);
        std::string got;
        std::thread reader;
        // Opening a FIFO blocks until the other end is opened too, so the reader needs a thread of
        // its own, started before the command runs.
        if (row.type == S_IFIFO)
            reader = std::thread([&] { got = ReadFile(row.path); });
        Ended e = RunToEnd(readRaw(row.path));
        // got is written by the thread and may be read only after the join.
        if (reader.joinable())
            reader.join();
        EXPECT_TRUE(e.exited && e.code == 0) << Describe(e);
        struct stat st, lst;
        ASSERT_EQ(stat(row.path.c_str(), &st), 0);
        ASSERT_EQ(lstat(row.path.c_str(), &lst), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, row.type) << "replaced by another kind of file";
        EXPECT_EQ(S_ISLNK(lst.st_mode), row.isLink);
        if (row.type == S_IFIFO) {
            // Compared inside EXPECT_TRUE so that a failure prints a size and not two kilobytes of
            // binary data.
            EXPECT_TRUE(got == expected) << "the FIFO's reader got " << got.size() << " bytes";
        }
    }
    // The link and the FIFO were written without a temporary file or lock being left beside them.
    EXPECT_EQ(HiddenEntries(out), std::vector<std::string>{});

    // The command's own standard output, by name: the bytes go where its stdout goes.
    struct stat before;
    ASSERT_EQ(lstat("/dev/stdout", &before), 0);
    Ended e = RunToEnd(readRaw("/dev/stdout"));
    EXPECT_TRUE(e.exited && e.code == 0) << Describe(e);
    // Looks for the samples anywhere in the output, which leaves room for text the command prints
    // there as well.
    EXPECT_TRUE(Contains(e.out, expected)) << "stdout holds " << e.out.size() << " bytes";
    struct stat after;
    ASSERT_EQ(lstat("/dev/stdout", &after), 0);
    EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT) << "/dev/stdout was replaced";
    EXPECT_FALSE(HasTemporary("/dev"));
}

// ---- Text and numbers ------------------------------------------------------------------

TEST_F(Faults, BytesThatAreNotUtf8GiveValidJsonEverywhere)
{
    zemtest::ScratchDir scratch("fault-latin1");
    // A lone 0xE9 is an accented e in Latin-1, but in UTF-8 it opens a three-byte sequence and is
    // invalid without the two bytes that should follow.
    const std::string dir = scratch / "caf\xe9";
    mkdir(dir.c_str(), 0755);
    zemtest::DatasetSpec plan;
    plan.dir = dir;
    plan.blocks = zemtest::Tiling(2, 1, 1, 4, 4, 4);
    // The hex escape ends at 't', which is no hex digit, so this is three bytes: E9, 't', E9.
    plan.varname = "\xe9t\xe9";
    zemtest::Dataset ds = zemtest::WriteDataset(plan);
    const std::string h = ds.headerPath;
    struct Row {
        std::vector<std::string> args;
        // False for blocks, whose output is only required to be valid JSON.
        bool showsName;  // the output holds the variable's name or a path
    };
    for (const Row &row :
         std::vector<Row>{{{"info", h, "--json"}, true},
                          {{"blocks", h, "--json"}, false},
                          {{"read", h, "--block", "1", "--ts", "0", "--json"}, true},
                          {{"check", h, "--json"}, true}}) {
        SCOPED_TRACE(row.args[0]);
        Ended e = RunToEnd(Zem(row.args));
        EXPECT_TRUE(e.exited && e.code == 0) << Describe(e);
        nlohmann::json j;
        // The parser rejects invalid UTF-8 as well as bad syntax, so bytes passed through
        // unchanged would also fail here.
        ASSERT_NO_THROW(j = nlohmann::json::parse(e.out)) << e.out;
        if (row.showsName) {
            // EF BF BD is the UTF-8 form of U+FFFD, the replacement character.
            EXPECT_TRUE(Contains(e.out, "\xEF\xBF\xBD")) << "the byte is not shown as U+FFFD:\n"
                                                         << e.out;
        }
        // nlohmann::json throws a type_error when it serialises a string that is not UTF-8 under
        // its default strict handling; its text must not reach the user.
        EXPECT_FALSE(Contains(e.err, "type_error")) << e.err;
    }
}

}  // namespace
