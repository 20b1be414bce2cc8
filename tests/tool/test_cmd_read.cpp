// zem read and zem ranges: one block's values, size and offset; every block's stored
// value range without decoding.
#include "zem_tool_support.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

#include <sys/stat.h>

using nlohmann::json;

namespace
{

using namespace zemtool;

// Opens the same header in this process through HostDb and takes its values as the reference, so
// the command's summary and its raw file are both held to what a host would read.
TEST_F(ZemDemo, ReadSummarisesAndWritesTheDatabaseValues)
{
    HostDb db(header);
    for (const std::string var : {"logdensity", "delogify"}) {
        std::string raw = scratch->path() + "/read-" + var + ".raw";
        RunResult r = Zem(
            {"read", header, "--block", "6", "--ts", "3", "--var", var, "--raw", raw, "--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        json j = json::parse(r.out);
        std::vector<float> v = db.Values(3, 6, var);
        // Must hold before v[0] seeds the minimum and maximum below; an empty result would be read
        // out of bounds.
        ASSERT_EQ(v.size(), 32u * 32u * 32u);
        // Floats widen to double without loss, so min and max can be compared exactly, while the
        // sum depends on rounding and gets a tolerance.
        double mn = v[0], mx = v[0], sum = 0;
        for (float x : v) {
            mn = std::min(mn, (double)x);
            mx = std::max(mx, (double)x);
            sum += x;
        }
        EXPECT_EQ(j["count"], v.size());
        EXPECT_EQ(j["cycle"], 300);
        EXPECT_EQ(j["min"].get<double>(), mn);
        EXPECT_EQ(j["max"].get<double>(), mx);
        // The tolerance scales with the maximum but never drops below 1e-9: a maximum of 50 allows
        // 5e-8, one of 0.5 still 1e-9.
        EXPECT_NEAR(j["mean"].get<double>(), sum / v.size(), 1e-9 * std::max(1.0, std::fabs(mx)));
        EXPECT_EQ(j["nan"], 0);
        EXPECT_EQ(j["inf"], 0);

        const zemtest::Bytes bytes = zemtest::ReadFileBytes(raw);
        // Guards the loop below, which reads up to byte 4 * i + 3 for each value.
        ASSERT_EQ(bytes.size(), v.size() * 4);
        for (size_t i = 0; i < v.size(); ++i) {
            // The raw file holds little-endian 32-bit floats: bytes 00 00 80 3F give 0x3F800000,
            // which is 1.0. The top byte is cast before its shift because 128 or more shifted by
            // 24 would not fit a signed int.
            uint32_t u = bytes[4 * i] | bytes[4 * i + 1] << 8 | bytes[4 * i + 2] << 16 |
                         (uint32_t)bytes[4 * i + 3] << 24;
            float x;
            std::memcpy(&x, &u, 4);
            ASSERT_EQ(x, v[i]) << var << " value " << i;
        }
    }
    // The demo's values are log-encoded: delogify is sign(v) * 10^(16|v| - 8).
    std::vector<float> enc = db.Values(3, 6, "logdensity"), dec = db.Values(3, 6, "delogify");
    // Every 997th of the 32768 values gives 33 samples; 997 is no multiple of the row length 32,
    // so they fall at varying x. An encoded 0.5 decodes to 1 and -0.75 to -10000, hence a relative
    // tolerance.
    for (size_t i = 0; i < enc.size(); i += 997)
        EXPECT_NEAR(dec[i], (enc[i] < 0 ? -1 : 1) * std::pow(10.0, 16 * std::fabs(enc[i]) - 8),
                    1e-5 * std::fabs(dec[i]));
}
TEST(ZemRead, SizeAndOffsetGiveTheRawFilesShape)
{
    zemtest::ScratchDir dir("zem-read-shape");
    zemtest::DatasetSpec plan;
    plan.dir = dir.path();
    // Six blocks of 9 x 8 x 5 zones, x fastest: block 5 is the third in x and second in y, so its
    // offset is 2 * 9, 1 * 8, 0.
    plan.blocks = zemtest::Tiling(3, 2, 1, 9, 8, 5);
    plan.extraHeaderLines = {"orvex_stride 2 2 1"};
    std::string header = zemtest::WriteDataset(plan).headerPath;
    struct Case {
        // Size and offset count zones of the full grid, whatever the stride; shape counts the
        // samples left per axis.
        int block;
        int size[3], offset[3], shape[3];
    };
    // Stride 2 2 1: 9 zones give 4, 8 give 4, 5 give 5.
    for (const Case &c :
         {Case{0, {9, 8, 5}, {0, 0, 0}, {4, 4, 5}}, Case{5, {9, 8, 5}, {18, 8, 0}, {4, 4, 5}}}) {
        SCOPED_TRACE("block " + std::to_string(c.block));
        std::string raw = dir / ("b" + std::to_string(c.block) + ".raw");
        RunResult r =
            Zem({"read", header, "--block", std::to_string(c.block), "--raw", raw, "--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        json j = json::parse(r.out);
        EXPECT_EQ(j["size"], json(std::vector<int>(c.size, c.size + 3)));
        EXPECT_EQ(j["offset"], json(std::vector<int>(c.offset, c.offset + 3)));
        EXPECT_EQ(j["shape"], json(std::vector<int>(c.shape, c.shape + 3)));
        struct stat st;
        ASSERT_EQ(stat(raw.c_str(), &st), 0);
        // Four bytes per sample of the strided shape, not per zone: 4 * 4 * 4 * 5 = 320 bytes.
        EXPECT_EQ(st.st_size, 4 * c.shape[0] * c.shape[1] * c.shape[2]);
        // Without --json the text must also give the size in zones, unreduced by the stride.
        RunResult text = Zem({"read", header, "--block", std::to_string(c.block)});
        ASSERT_EQ(text.status, 0) << text.err;
        char line[128];
        std::snprintf(line, sizeof line, "size %d %d %d zones at offset %d %d %d", c.size[0],
                      c.size[1], c.size[2], c.offset[0], c.offset[1], c.offset[2]);
        EXPECT_NE(text.out.find(line), std::string::npos) << text.out;
    }
}

// ---------------------------------------------------------------------------------------
// ranges

TEST(ZemRanges, EveryBlocksStoredRangeAndTheOverallRangePerTimeState)
{
    zemtest::ScratchDir dir("zem-ranges");
    zemtest::DatasetSpec plan;
    plan.dir = dir.path();
    plan.blocks = zemtest::Tiling(2, 2, 1, 6, 5, 4);
    plan.cycles = {0, 7, 9};
    plan.field = [](int x, int y, int z, int t) {
        return std::sin(0.3f * x + 0.2f * y) * (1 + t) - 0.1f * z;
    };
    zemtest::Dataset ds = zemtest::WriteDataset(plan);
    // BlockPath takes the cycle, not the time state's index: cycle 9 is time state 2 in the checks
    // below.
    std::string missing = ds.BlockPath(3, 9);
    ASSERT_EQ(std::remove(missing.c_str()), 0);

    // Both commands must give the same JSON, so one set of checks serves for the two.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"ranges", ds.headerPath, "--json"},
          std::vector<std::string>{"info", ds.headerPath, "--ranges", "--json", "--jobs", "1"}}) {
        SCOPED_TRACE(args[0]);
        RunResult r = Zem(args);
        // An unreadable file makes the status 1, yet the JSON is still complete for the other
        // blocks.
        EXPECT_EQ(r.status, 1) << r.err;  // block 3's file at time state 2 is missing
        EXPECT_NE(r.err.find("1 block file could not be read"), std::string::npos) << r.err;
        json j = json::parse(r.out);
        ASSERT_EQ(j["time_states"].size(), 3u);
        for (int ts = 0; ts < 3; ++ts) {
            const json &t = j["time_states"][(size_t)ts];
            EXPECT_EQ(t["cycle"], plan.cycles[(size_t)ts]);
            // Starting values that the first readable block replaces; every time state here has at
            // least three.
            double lo = 1e300, hi = -1e300;
            for (int d = 0; d < 4; ++d) {
                const json &b = t["blocks"][(size_t)d];
                EXPECT_EQ(b["block"], d);
                // The missing block keeps its place in the array with a reason instead of a range,
                // so index d still matches the block number. Skipping it here also leaves it out
                // of lo and hi.
                if (ts == 2 && d == 3) {
                    EXPECT_EQ(b["file"], missing);
                    EXPECT_EQ(b["code"], "not-found");
                    // One file gone, its directory there: no hint to relocate.
                    EXPECT_EQ(b["reason"], "no such file");
                    continue;
                }
                // The writer stores the samples' own minimum and maximum.
                std::vector<float> s = ds.Samples(d, ts);
                float mn = *std::min_element(s.begin(), s.end()),
                      mx = *std::max_element(s.begin(), s.end());
                EXPECT_EQ(b["min"].get<double>(), mn) << "block " << d << " ts " << ts;
                EXPECT_EQ(b["max"].get<double>(), mx) << "block " << d << " ts " << ts;
                lo = std::min(lo, (double)mn);
                hi = std::max(hi, (double)mx);
            }
            // At time state 2 the overall range therefore covers blocks 0 to 2 only.
            EXPECT_EQ(t["min"].get<double>(), lo);
            EXPECT_EQ(t["max"].get<double>(), hi);
        }
    }
}

}  // namespace
