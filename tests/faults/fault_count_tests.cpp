// Counts beyond what the grid and the files hold, and very many time states: each row is
// refused at once or runs to its end, with the file and the reason, and the child's time
// and peak memory recorded. The bounds are those of a run that stays bounded at all (the
// runs before ran for minutes or allocated gigabytes), not measurements of speed.
#include "fault_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace zemfault;

// AddressSanitizer's shadow memory and the quarantine of freed blocks raise a child's
// peak several times over what the program itself holds: the rows' bounds are for the
// program, so they are widened by this factor in a sanitizer build.
#if defined(__SANITIZE_ADDRESS__)
#define ZEM_COUNT_TESTS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEM_COUNT_TESTS_ASAN 1
#endif
#endif
#ifdef ZEM_COUNT_TESTS_ASAN
constexpr long kSanitizerMemory = 4;
#else
constexpr long kSanitizerMemory = 1;
#endif

namespace
{

// The fault dataset's header with some lines replaced (key -> whole new line; an empty
// line drops the key) and extra lines added.
std::string Rewritten(const std::string &header,
                      const std::vector<std::pair<std::string, std::string>> &set)
{
    std::string text = ReadFile(header), out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        bool replaced = false;
        for (const auto &kv : set)
            if (line.compare(0, kv.first.size() + 1, kv.first + " ") == 0) {
                replaced = true;
                if (!kv.second.empty())
                    out += kv.second + "\n";
            }
        if (!replaced)
            out += line + "\n";
    }
    for (const auto &kv : set)
        if (text.find("\n" + kv.first + " ") == std::string::npos &&
            text.compare(0, kv.first.size() + 1, kv.first + " ") != 0 && !kv.second.empty())
            out += kv.second + "\n";
    return out;
}

struct CountRow {
    const char *name;
    std::vector<std::pair<std::string, std::string>> header;  // lines replaced
    std::function<std::vector<std::string>(const std::string &h, const std::string &dir)> args;
    int status;
    std::string says;  // "@H@" stands for the header's path
    long maxMb;        // peak memory of the child
};

}  // namespace

TEST_F(Faults, CountsBeyondTheGridAndFilesAreRefusedAtOnce)
{
    zemtest::ScratchDir scratch("fault-counts");
    // 2 x 2 x 1 blocks of 8^3 zones, two time states (cycles 0 and 10).
    const zemtest::Dataset ds = MakeDataset(scratch / "data", 8, 2);
    const std::string sparse = scratch / "zeros.txt";
    {
        const int fd = open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 3LL << 30), 0) << "a sparse 3 GB file of NUL bytes";
        close(fd);
    }
    auto cmd = [](std::vector<std::string> a) {
        return [a](const std::string &h, const std::string &dir) {
            std::vector<std::string> out;
            for (std::string s : a) {
                for (size_t at; (at = s.find("@H@")) != std::string::npos;)
                    s.replace(at, 3, h);
                for (size_t at; (at = s.find("@D@")) != std::string::npos;)
                    s.replace(at, 3, dir);
                out.push_back(s);
            }
            return out;
        };
    };
    const std::vector<CountRow> rows = {
        {"10^8 blocks on a grid of 2048 zones",
         {{"numblocks", "numblocks 100000000"}},
         cmd({"blocks", "@H@"}),
         1,
         "@H@: numblocks is 100000000, more blocks than the 2048 zones of the grid (16 x 16 x 8)",
         200},
        {"2^31-1 blocks, zem check",
         {{"numblocks", "numblocks 2147483647"}},
         cmd({"check", "@H@"}),
         1,
         "numblocks is 2147483647, more blocks than the 2048 zones",
         200},
        {"2^31-1 blocks that a huge grid holds, 4 files: check stops at the first round",
         {{"numblocks", "numblocks 2147483647"}, {"nx", "nx 2147483647"}, {"ny", "ny 2147483647"}},
         cmd({"check", "@H@"}),
         1,
         "checked the first 2048 of 4294967294 files",
         300},
        {"10^8 blocks that a grid of 10^9 zones holds, 4 files: the connectivity stops at "
         "block 4",
         {{"numblocks", "numblocks 100000000"},
          {"nx", "nx 1000"},
          {"ny", "ny 1000"},
          {"nz", "nz 1000"}},
         cmd({"blocks", "@H@"}),
         1,
         "d4.zem: block 4, time state 0: no such file",
         300},
        {"nx -16",
         {{"nx", "nx -16"}},
         cmd({"extract", "@H@", "--ts", "0", "--out", "@D@/x.npy"}),
         1,
         "@H@: nx is -16; it must be 1 or more",
         200},
        {"dz -1",
         {{"dz", "dz -1"}},
         cmd({"info", "@H@"}),
         1,
         "@H@: dz is -1; it must be 1 or more",
         200},
        // The rows are streamed: memory of one chunk, whatever numblocks says; a serial
        // run stops after a chunk with 2048 or more files that cannot be read.
        {"10^7 blocks that a grid of 10^9 zones holds, 4 files: zem ranges streams and stops",
         {{"numblocks", "numblocks 10000000"},
          {"nx", "nx 1000"},
          {"ny", "ny 1000"},
          {"nz", "nz 1000"}},
         cmd({"ranges", "@H@", "--ts", "0"}),
         1,
         "@H@: stopped at block 4096 of 10000000 after 2048 or more block files",
         100},
        {"10^7 blocks, zem ranges --json",
         {{"numblocks", "numblocks 10000000"},
          {"nx", "nx 1000"},
          {"ny", "ny 1000"},
          {"nz", "nz 1000"}},
         cmd({"ranges", "@H@", "--json"}),
         1,
         "@H@: stopped at block 4096 of 10000000",
         100},
        {"400000 time states listed by --ts 0-400000",
         {{"orvex_timefile", "orvex_times 400000 0 10 0.0 1.0"}},
         cmd({"ranges", "@H@", "--ts", "0-400000"}),
         1,
         "no time state 400000 (the dataset has 400000)",
         300},
        {"a sparse 3 GB time file of NUL bytes",
         {{"orvex_timefile", "orvex_timefile " + sparse}},
         cmd({"info", "@H@"}),
         0,
         "warning: @H@: the time file " + sparse + " holds a NUL byte at line 1",
         200},
        {"10^7 time states, export of the first",
         {{"orvex_timefile", "orvex_times 10000000 0 10 0.0 1.0"}},
         cmd({"export", "@H@", "--ts", "0", "--jobs", "1", "--out", "@D@/e"}),
         0,
         "exported 1 time state of 4 blocks",
         2000},
    };
    int n = 0;
    for (const CountRow &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string dir = scratch / ("r" + std::to_string(n++));
        mkdir(dir.c_str(), 0755);
        const std::string header = dir + "/h.txt";
        zemtest::WriteTextFile(header, Rewritten(ds.headerPath, row.header));
        Ended e = RunToEnd(Zem(row.args(header, dir)));
        std::string says = row.says;
        for (size_t at; (at = says.find("@H@")) != std::string::npos;)
            says.replace(at, 3, header);
        EXPECT_TRUE(e.exited && e.code == row.status) << Describe(e);
        EXPECT_TRUE(Contains(e.out + e.err, says)) << says << "\n" << Describe(e);
        EXPECT_LT(e.maxRssKb, row.maxMb * 1024 * kSanitizerMemory) << "peak memory";
        EXPECT_FALSE(Contains(e.err, "ActivateTimeStep")) << "the reader's trace: " << e.err;
        RecordProperty(std::string("row") + std::to_string(n) + "_seconds",
                       std::to_string(e.seconds));
        RecordProperty(std::string("row") + std::to_string(n) + "_max_rss_kb",
                       std::to_string(e.maxRssKb));
        std::printf("[ count row ] %-80.80s %6.2f s %7ld KB\n", row.name, e.seconds, e.maxRssKb);
    }

    // The time states are held once per dataset, not once per worker: four reading
    // threads take hardly more memory than one (each worker's reader held its own copy of
    // the 120 MB of cycles and times).
    const std::string header = scratch / "r-many.txt";
    zemtest::WriteTextFile(
        header,
        Rewritten(ds.headerPath, {{"orvex_timefile", "orvex_times 10000000 0 10 0.0 1.0"}}));
    long peak[2] = {0, 0};
    int k = 0;
    for (const char *jobs : {"1", "4"}) {
        Ended e = RunToEnd(Zem({"export", header, "--ts", "0", "--jobs", jobs, "--out",
                                scratch / (std::string("many-") + jobs)}));
        ASSERT_TRUE(e.exited && e.code == 0) << Describe(e);
        peak[k++] = e.maxRssKb;
        std::printf("[ count row ] 10^7 time states, export on %s thread(s): %7ld KB\n", jobs,
                    e.maxRssKb);
    }
    EXPECT_LT(peak[1], peak[0] + 60 * 1024);
}

// A block whose file of time state 0 records another size than its later files: the
// block table comes from time state 0, so a read of time state 1 names that file too.
TEST_F(Faults, BlockTableFromABadTimeState0FileIsNamedWhenALaterStateIsRead)
{
    zemtest::ScratchDir scratch("fault-ts0-blame");
    std::vector<float> grid(16 * 16 * 16);
    for (size_t i = 0; i < grid.size(); ++i)
        grid[i] = (float)(i % 97);
    const std::string raw = scratch / "g.f32";
    zemtest::WriteTextFile(raw, std::string((const char *)grid.data(), grid.size() * 4));
    const std::string dir = scratch / "d";
    ASSERT_EQ(RunToEnd(Zem({"create", "--dims", "16", "16", "16", "--block", "8", "8", "8", "--in",
                            raw, raw, "--out", dir}))
                  .code,
              0);
    const std::string header = dir + "/data.txt";
    const std::string ts0 = dir + "/data_blocks/gen1/top3/blk0003/g0/c000000_3.zem";
    const std::string ts1 = dir + "/data_blocks/gen1/top3/blk0003/g0/c000001_3.zem";
    ASSERT_TRUE(Exists(ts0) && Exists(ts1));
    const std::string small = scratch / "small.f32";
    zemtest::WriteTextFile(small, std::string((const char *)grid.data(), 4 * 8 * 8 * 4));
    ASSERT_EQ(RunToEnd(Zem({"encode", "--dims", "4", "8", "8", "--origin", "8", "8", "0", "--in",
                            small, "--out", ts0}))
                  .code,
              0);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"extract", header, "--ts", "1", "--out", scratch / "x.npy"},
          std::vector<std::string>{"read", header, "--block", "3", "--ts", "1"}}) {
        SCOPED_TRACE(args[0]);
        Ended e = RunToEnd(Zem(args));
        EXPECT_TRUE(e.exited && e.code == 1) << Describe(e);
        EXPECT_TRUE(Contains(e.err, ts1)) << e.err;
        EXPECT_TRUE(Contains(e.err, "the block's file of time state 0 (" + ts0 + ")")) << e.err;
        EXPECT_FALSE(Contains(e.err, "ActivateTimeStep")) << "the reader's trace: " << e.err;
    }
}
