// Bad time files, block paths that do not fit, containers cut at every byte, and the
// legacy path's scratch directory (shell characters, planted files and links).
#include "hostile_support.h"

#include <avtZEMFileFormat.h>
#include <avtVariableCache.h>
#include <OrvexException.h>
#include <TimingsManager.h>
#include <zem_codec.h>

#include <vtkDataArray.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using namespace hostile;

// ---- Time files with nothing usable ---------------------------------------------------

struct TimeRow {
    const char *name;
    std::string content;
};
std::ostream &operator<<(std::ostream &os, const TimeRow &r) { return os << r.name; }

class UnusableTimeFile : public ::testing::TestWithParam<TimeRow>
{
  protected:
    zemtest::ScratchDir dir{"hostile_times"};
};

// A time file that opens but holds no usable line gives the fallback series, with its
// reason at level 1 and a warning of every zem run; a file of NUL bytes is not read on.
TEST_P(UnusableTimeFile, GivesTheFallbackWithAVisibleWarning)
{
    const std::string times = dir / "times.txt";
    zemtest::WriteTextFile(times, GetParam().content);
    const OneBlock ds =
        WriteOneBlock(dir.path(), WriterBrick(4, 3, 2), "orvex_timefile " + times + "\n");
    const std::string why = std::string(GetParam().name) == "binary"
                                ? "holds a NUL byte at line 1"
                                : "holds no line with a cycle and a time";

    avtZEMFileFormat reader(ds.header.c_str());
    avtVariableCache cache;
    reader.SetCache(&cache);
    zemtest::LogCapture log(1);
    EXPECT_EQ(reader.GetNTimesteps(), 366);
    std::vector<int> cycles;
    reader.GetCycles(cycles);
    ASSERT_EQ(cycles.size(), 366u);
    EXPECT_EQ(cycles.front(), 50);
    EXPECT_FALSE(log.Matching("the time file " + times + " " + why).empty()) << log.Text();
    EXPECT_FALSE(log.Matching("Reverting to fallback time determination method.").empty())
        << log.Text();
    orvexTimer->ClearRecords();

    ZemRun info = RunWith(ZemExe(), {"info", ds.header});
    EXPECT_EQ(info.status, 0) << info.out << info.err;
    EXPECT_NE(info.err.find("warning: " + ds.header + ": the time file " + times + " " + why),
              std::string::npos)
        << info.err;
    ZemRun ck = RunWith(ZemExe(), {"check", ds.header});
    EXPECT_EQ(ck.status, 1) << ck.out << ck.err;
    EXPECT_NE(ck.out.find("the time file " + times + " " + why), std::string::npos)
        << ck.out << ck.err;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UnusableTimeFile,
    ::testing::Values(TimeRow{"empty", ""}, TimeRow{"comments_only", "# cycle time\n#10 0.5\n"},
                      TimeRow{"garbage", "garbage\nten 0.5\n--- ---\n"},
                      TimeRow{"lone_numbers", "10\n20\n30"},
                      TimeRow{"time_before_cycle_text", "x 10 0.5\n"},
                      TimeRow{"binary", std::string("\0\0\xff\xfe\x01\n\0", 7)},
                      TimeRow{"blank_lines", "\n\n \t \r\n\n"},
                      TimeRow{"one_long_line", std::string(5000, '1') + "x\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- A block path over 1999 characters --------------------------------------------------

TEST(PathTooLong, NoFileIsOpenedAndEveryReadIsRefused)
{
    zemtest::ScratchDir dir("hostile_path");
    // 1990 digits of zero padding: the path is over 1999 characters however it is cut.
    const std::string header = dir / "dataset.txt";
    zemtest::WriteTextFile(header, "nx 8\nny 8\nnz 8\ndx 1\ndy 1\ndz 1\ntopdirmod 1\nnumblocks 1\n"
                                   "filenamepat " +
                                       dir.path() +
                                       "/%01990d\n"
                                       "orvex_times 1 0 1 0.0 1.0\n");
    avtZEMFileFormat reader(header.c_str());
    char path[2000];
    reader.GetFilenameForDomain(path, sizeof path, 0, 0);
    EXPECT_STREQ(path, "");

    zemtest::LogCapture log(1);
    EXPECT_THROW(reader.ActivateTimestep(0), InvalidFilesException);
    EXPECT_EQ(reader.GetVar(0, 0, "var"), nullptr);
    EXPECT_FALSE(log.Matching("is longer than 1999 characters; no file is opened").empty())
        << log.Text();
    EXPECT_FALSE(
        log.Matching("cannot read the file of block 0 at cycle 0: no path can be formed").empty())
        << log.Text();
    orvexTimer->ClearRecords();

    ZemRun rd = RunWith(ZemExe(), {"read", header, "--block", "0"});
    EXPECT_EQ(rd.status, 1) << rd.out << rd.err;
    EXPECT_NE(rd.err.find("no path can be formed"), std::string::npos) << rd.err;
    ZemRun ck = RunWith(ZemExe(), {"check", header});
    EXPECT_EQ(ck.status, 1) << ck.out << ck.err;
    EXPECT_NE(ck.out.find("no path can be formed"), std::string::npos) << ck.out;
}

// ---- FIFOs planted at the dataset's paths ------------------------------------------------

// Opening a FIFO waits for a writer: none of the reader's files may be opened that way.
TEST(PlantedFifo, TimeFileAndBlockFileAreNeverWaitedOn)
{
    zemtest::ScratchDir dir("hostile_fifo");
    const std::string times = dir / "times.txt";
    ASSERT_EQ(mkfifo(times.c_str(), 0600), 0);
    const OneBlock ds = WriteOneBlock(dir.path(), Bytes(), "orvex_timefile " + times + "\n");
    std::remove(ds.block.c_str());
    ASSERT_EQ(mkfifo(ds.block.c_str(), 0600), 0);

    avtZEMFileFormat reader(ds.header.c_str());
    avtVariableCache cache;
    reader.SetCache(&cache);
    zemtest::LogCapture log(1);
    // The time file cannot be read: the fallback list.
    EXPECT_EQ(reader.GetNTimesteps(), 366);
    EXPECT_FALSE(log.Matching("could not read " + times).empty()) << log.Text();
    EXPECT_THROW(reader.ActivateTimestep(0), InvalidFilesException);
    EXPECT_EQ(reader.GetVar(0, 0, "var"), nullptr);
    orvexTimer->ClearRecords();

    // With computed time states the block file itself is the FIFO.
    zemtest::ScratchDir dir2("hostile_fifo2");
    const OneBlock ds2 = WriteOneBlock(dir2.path(), Bytes());
    std::remove(ds2.block.c_str());
    ASSERT_EQ(mkfifo(ds2.block.c_str(), 0600), 0);
    avtZEMFileFormat reader2(ds2.header.c_str());
    reader2.SetCache(&cache);
    log.Clear();
    try {
        reader2.ActivateTimestep(0);
        ADD_FAILURE() << "a FIFO was read as a block file";
    } catch (const InvalidFilesException &) {
    }
    EXPECT_EQ(log.Matching("cannot read " + ds2.block + ": the file cannot be opened").size(), 3u)
        << log.Text();
    log.Clear();
    EXPECT_EQ(reader2.GetVar(0, 0, "var"), nullptr);
    EXPECT_EQ(log.Matching("cannot read " + ds2.block).size(), 1u) << log.Text();
    orvexTimer->ClearRecords();

    ZemRun rd = RunWith(ZemExe(), {"read", ds2.header, "--block", "0"});
    EXPECT_EQ(rd.status, 1) << rd.out << rd.err;
    EXPECT_NE(rd.err.find(ds2.block), std::string::npos) << rd.err;
    // What the file is, not "(Invalid argument)"; a device likewise.
    EXPECT_NE(rd.err.find("it is a FIFO, not a regular file"), std::string::npos) << rd.err;
    std::remove(ds2.block.c_str());
    ASSERT_EQ(symlink("/dev/null", ds2.block.c_str()), 0);
    ZemRun dev = RunWith(ZemExe(), {"read", ds2.header, "--block", "0"});
    EXPECT_EQ(dev.status, 1) << dev.out << dev.err;
    EXPECT_NE(dev.err.find("it is a character device, not a regular file"), std::string::npos)
        << dev.err;
    std::remove(ds2.block.c_str());
    ASSERT_EQ(mkfifo(ds2.block.c_str(), 0600), 0);
    ZemRun ck = RunWith(ZemExe(), {"check", ds2.header});
    EXPECT_EQ(ck.status, 1) << ck.out << ck.err;
    EXPECT_NE(ck.out.find(ds2.block + ": block 0"), std::string::npos) << ck.out;
}

// ---- Containers cut at every byte -------------------------------------------------------

struct CutKind {
    const char *name;
    Bytes full;
};
void PrintTo(const CutKind &k, std::ostream *os) { *os << k.name; }

std::vector<CutKind> CutKinds()
{
    return {
        {"single_C", WriterBrick(4, 3, 2)},
        {"single_notran_C", WriterBrick(3, 2, 2, 'C', true)},
        {"multi_C", zemwriter::MakeContainer({WriterBrick(4, 2, 2, 'C', false, false, 0),
                                              WriterBrick(3, 3, 1, 'C', true, false, 1),
                                              WriterBrick(2, 2, 2, 'C', false, true, 2)})},
        {"single_B", WriterBrick(3, 2, 2, 'B')},
    };
}

class CutContainer : public ::testing::TestWithParam<CutKind>
{
  protected:
    zemtest::ScratchDir dir{"hostile_cut"};
};

// Every prefix: the header parse refuses it or states bricks whose regions are either
// whole in the prefix (decoded exactly as from the whole file) or refused.
TEST_P(CutContainer, EveryPrefixIsRefusedOrDecodesItsWholeBricks)
{
    const Bytes &full = GetParam().full;
    const std::string scratch = dir / "scratch";
    mkdir(scratch.c_str(), 0700);
    ScopedEnv env({{"ZEM_TMPDIR", scratch}});

    zem_context *ctx = zem_create_context(nullptr, nullptr, nullptr);
    zeminfo *whole = zem_getzeminfo(ctx, full.data(), full.size());
    ASSERT_NE(whole, nullptr);
    std::vector<std::vector<float>> reference;
    for (int i = 0; i < whole->numzem; ++i) {
        float *out = zem2bof(ctx, full.data(), full.size(), i);
        ASSERT_NE(out, nullptr) << ctx->errmsg;
        size_t n = static_cast<size_t>(whole->xs[i]) * whole->ys[i] * whole->zs[i];
        reference.emplace_back(out, out + n);
        ctx->free_fn(ctx->user_data, out);
    }

    for (size_t cut = 0; cut < full.size(); ++cut) {
        // An exact-size copy, so that the sanitizer sees any read past the prefix.
        std::vector<unsigned char> prefix(full.begin(), full.begin() + static_cast<long>(cut));
        const void *p = prefix.empty() ? nullptr : prefix.data();
        zeminfo *info = zem_getzeminfo(ctx, p, cut);
        if (info == nullptr) {
            EXPECT_EQ(zem_last_result(ctx), ZEM_IMAGE_TOO_SHORT) << "cut at " << cut;
        }
        for (int i = 0; i < whole->numzem; ++i) {
            const bool intact =
                static_cast<size_t>(whole->offset[i]) + whole->size[i] <= cut && info != nullptr;
            float *out = zem2bof(ctx, p, cut, i);
            if (intact) {
                ASSERT_NE(out, nullptr)
                    << "cut at " << cut << ", brick " << i << ": " << ctx->errmsg;
                EXPECT_EQ(std::memcmp(out, reference[i].data(), reference[i].size() * 4), 0);
            } else {
                EXPECT_EQ(out, nullptr) << "cut at " << cut << ", brick " << i;
                EXPECT_NE(ctx->errmsg[0], '\0');
            }
            if (out != nullptr)
                ctx->free_fn(ctx->user_data, out);
        }
        zem_freezeminfo(ctx, info);
    }
    zem_freezeminfo(ctx, whole);
    zem_destroy_context(ctx);
    EXPECT_EQ(ListDir(scratch), std::vector<std::string>());
}

// A dataset whose block d is the container cut after d bytes: the reader refuses every
// block whose brick 0 is cut, naming its file, and zem check --decode lists exactly those.
TEST_P(CutContainer, ReaderAndZemNameEveryCutBlock)
{
    const Bytes &full = GetParam().full;
    const std::string scratch = dir / "scratch";
    mkdir(scratch.c_str(), 0700);
    ScopedEnv env({{"ZEM_TMPDIR", scratch}});
    zem_context *ctx = zem_create_context(nullptr, nullptr, nullptr);
    zeminfo *whole = zem_getzeminfo(ctx, full.data(), full.size());
    ASSERT_NE(whole, nullptr);
    const size_t brick0End = static_cast<size_t>(whole->offset[0]) + whole->size[0];
    zem_freezeminfo(ctx, whole);
    zem_destroy_context(ctx);

    const int n = static_cast<int>(full.size());
    const std::string header = dir / "dataset.txt";
    // topdirmod above every block number: the first value is the block number.
    zemtest::WriteTextFile(header, "nx 64\nny 64\nnz 64\ndx 1\ndy 1\ndz 1\ntopdirmod 100000\n"
                                   "numblocks " +
                                       std::to_string(n) + "\nfilenamepat " + dir.path() +
                                       "/cut%d.zem\norvex_times 1 0 1 0.0 1.0\n");
    auto blockPath = [&](int d) { return dir / ("cut" + std::to_string(d) + ".zem"); };
    for (int d = 0; d < n; ++d)
        WriteBytes(blockPath(d), Bytes(full.begin(), full.begin() + d));

    avtZEMFileFormat reader(header.c_str());
    zemtest::LogCapture log(1);
    for (int d = 0; d < n; ++d) {
        log.Clear();
        vtkDataArray *a = reader.GetVar(0, d, "var");
        if (static_cast<size_t>(d) >= brick0End) {
            EXPECT_NE(a, nullptr) << "block " << d;
        } else {
            EXPECT_EQ(a, nullptr) << "block " << d;
            EXPECT_EQ(log.Matching("cannot read " + blockPath(d) + " ").size(), 1u)
                << "block " << d << ": " << log.Text();
        }
        if (a != nullptr)
            a->Delete();
    }

    // Every prefix is shorter than its container, also where brick 0 is whole: each file
    // is a problem (the JSON lists them all; the text only a few per kind).
    ZemRun ck =
        RunWith(ZemExe(), {"check", "--decode", "--json", header}, {{"ZEM_TMPDIR", scratch}});
    EXPECT_EQ(ck.status, 1) << ck.err;
    for (int d = 0; d < n; ++d) {
        const bool listed = ck.out.find("\"file\": \"" + blockPath(d) + "\",\n      \"block\": " +
                                        std::to_string(d) + ",") != std::string::npos;
        EXPECT_TRUE(listed) << "block " << d << "\n" << ck.out;
    }
    EXPECT_EQ(ListDir(scratch), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Kinds, CutContainer, ::testing::ValuesIn(CutKinds()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- The legacy path's scratch directory --------------------------------------------------

// The decoded floats of a version-B brick and of the same samples as version C agree.
std::vector<float> Decode(const Bytes &b, std::string *error = nullptr)
{
    zem_context *ctx = zem_create_context(nullptr, nullptr, nullptr);
    float *out = zem2bof(ctx, b.data(), b.size(), 0);
    std::vector<float> v;
    if (out != nullptr) {
        zeminfo *info = zem_getzeminfo(ctx, b.data(), b.size());
        v.assign(out, out + static_cast<size_t>(info->xs[0]) * info->ys[0] * info->zs[0]);
        zem_freezeminfo(ctx, info);
        ctx->free_fn(ctx->user_data, out);
    } else if (error != nullptr)
        *error = ctx->errmsg;
    zem_destroy_context(ctx);
    return v;
}

TEST(LegacyScratch, ShellCharactersInTheDirectoryAreNeverInterpreted)
{
    zemtest::ScratchDir dir("hostile_shell");
    // Commands a shell would run, creating canary files in the working directory.
    const std::string scratch =
        dir / "a b;touch canary1 $(touch canary2) `touch canary3` |&<>*?'\"\\ -x";
    ASSERT_EQ(mkdir(scratch.c_str(), 0700), 0);
    ScopedEnv env({{"ZEM_TMPDIR", scratch}});
    const std::vector<float> expected = Decode(WriterBrick(5, 3, 2, 'C'));
    std::string error;
    EXPECT_EQ(Decode(WriterBrick(5, 3, 2, 'B'), &error), expected) << error;
    EXPECT_EQ(ListDir(scratch), std::vector<std::string>());
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>({ListDir(dir.path()).front()}))
        << "something besides the scratch directory appeared";

    // The same through the zem command.
    const OneBlock ds = WriteOneBlock(dir.path(), WriterBrick(5, 3, 2, 'B'));
    ZemRun rd = RunWith(ZemExe(), {"read", ds.header, "--block", "0"}, {{"ZEM_TMPDIR", scratch}});
    EXPECT_EQ(rd.status, 0) << rd.err;
    EXPECT_EQ(ListDir(scratch), std::vector<std::string>());
    for (const char *k : {"canary1", "canary2", "canary3"}) {
        EXPECT_NE(access(k, F_OK), 0) << "a shell ran: " << k;
        EXPECT_NE(access((dir / k).c_str(), F_OK), 0) << "a shell ran: " << k;
    }
}

// Links to a sentinel and plain files planted at every name the legacy path could use in
// the shared directory: none is followed, read, changed or removed, and the decode is
// right.
TEST(LegacyScratch, PlantedFilesAndLinksAreNeverFollowedOrRead)
{
    zemtest::ScratchDir dir("hostile_plant");
    const std::string scratch = dir / "shared";
    ASSERT_EQ(mkdir(scratch.c_str(), 0777), 0);
    const std::string sentinel = dir / "sentinel";
    zemtest::WriteTextFile(sentinel, "keep me");
    struct stat before;
    ASSERT_EQ(stat(sentinel.c_str(), &before), 0);

    // ti 0, bi 3, vi 0 in this process: the customary names, with and without ".gz",
    // and the same names for nearby process ids.
    Bytes legacy;
    {
        zemwriter::BrickParams p;
        p.xs = 4;
        p.ys = 2;
        p.zs = 3;
        p.bi = 3;
        p.version = 'B';
        std::vector<float> v = WriterSamples(4, 2, 3);
        legacy = zemwriter::EncodeBrick(v.data(), p);
        p.version = 'C';
        Bytes modern = zemwriter::EncodeBrick(v.data(), p);
        std::vector<std::string> planted;
        const int pid = static_cast<int>(getpid());
        for (int q = pid - 2; q <= pid + 2; ++q) {
            std::string base = scratch + "/bof2zem_tmp0_3_0_" + std::to_string(q);
            for (const std::string &name : {base, base + ".gz"}) {
                if (q == pid)
                    ASSERT_EQ(symlink(sentinel.c_str(), name.c_str()), 0);
                else if (q % 2 == 0)
                    zemtest::WriteTextFile(name, "planted");
                else
                    ASSERT_EQ(symlink((dir / "dangling").c_str(), name.c_str()), 0);
                planted.push_back(name.substr(scratch.size() + 1));
            }
        }
        std::sort(planted.begin(), planted.end());

        ScopedEnv env({{"ZEM_TMPDIR", scratch}});
        std::string error;
        EXPECT_EQ(Decode(legacy, &error), Decode(modern)) << error;
        EXPECT_EQ(ListDir(scratch), planted) << "a scratch entry survived or a planted one went";
    }
    struct stat after;
    ASSERT_EQ(stat(sentinel.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(hostile::ReadBytes(sentinel), Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    EXPECT_NE(access((dir / "dangling").c_str(), F_OK), 0) << "a dangling link was followed";
}

}  // namespace

// ---- zem check under mpirun --------------------------------------------------------------

namespace
{

TEST(ZemCheckUnderMpirun, ReportsWhatTheSerialRunReports)
{
    zemtest::ScratchDir dir("hostile_mpicheck");
    const int blocks = 10;
    const std::string header = dir / "dataset.txt";
    zemtest::WriteTextFile(header, "nx 40\nny 4\nnz 2\ndx 1\ndy 1\ndz 1\ntopdirmod 1\n"
                                   "numblocks 10\nfilenamepat " +
                                       dir.path() +
                                       "/%.0db%d_g%d_c%d.zem\norvex_times 2 0 10 0.0 1.0\n");
    auto path = [&](int d, int c) {
        return dir / ("b" + std::to_string(d) + "_g0_c" + std::to_string(c) + ".zem");
    };
    for (int c : {0, 10})
        for (int d = 0; d < blocks; ++d)
            WriteBytes(path(d, c), RowBrick(d, d + c));
    // One fault in several ranks' shares, at both time states.
    std::remove(path(1, 0).c_str());
    WriteBytes(path(4, 10), Bytes(100, 0x11));
    Bytes cut = ReadBytes(path(7, 10));
    cut.resize(cut.size() - 3);
    WriteBytes(path(7, 10), cut);
    WriteBytes(path(9, 0), Bytes());

    const std::map<std::string, std::string> env = {{"OMPI_ALLOW_RUN_AS_ROOT", "1"},
                                                    {"OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1"}};
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"check", header}, {"check", "--decode", header}}) {
        ZemRun serial = RunWith(ZemExe(), args, env);
        ZemRun parallel = RunWith(ZemExe(), args, env, true);
        EXPECT_EQ(serial.status, 1) << serial.out << serial.err;
        EXPECT_EQ(parallel.status, 1) << parallel.out << parallel.err;
        EXPECT_EQ(parallel.out, serial.out) << parallel.err;
        for (const std::string &p : {path(1, 0), path(9, 0)})
            EXPECT_NE(serial.out.find(p + ": block "), std::string::npos) << serial.out;
    }
}

}  // namespace
