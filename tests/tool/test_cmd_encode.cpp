// zem encode: one brick from raw samples, read back through the reader.
#include "zem_tool_support.h"

#include <zem_writer.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

namespace
{

using namespace zemtool;

// A round trip: the samples go to a raw file, `encode` turns it into a brick, a hand-written
// one-block header points at the brick, and `read --raw` gives the values back for comparison.
TEST(ZemEncode, EncodedBrickReadsBackWithinTheWritersBound)
{
    struct Case {
        std::string version;
        bool notran;
    };
    const int dims[3] = {12, 10, 7};
    std::vector<float> samples((size_t)dims[0] * dims[1] * dims[2]);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-3.0f, 5.0f);
    // The ramp adds 0.01 per index on top of the noise; the 840 samples end with 8.39 added, so
    // neighbouring slabs differ in level.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = dist(rng) + 0.01f * (float)i;
    for (const Case &c : {Case{"C", false}, Case{"C", true}, Case{"B", false}}) {
        SCOPED_TRACE(c.version + (c.notran ? " notran" : ""));
        zemtest::ScratchDir dir("zem-encode");
        std::string raw = dir / "in.raw", brick = dir / "brick.zem";
        {
            // The inner scope closes the stream, which flushes the file before `encode` opens it.
            std::ofstream f(raw, std::ios::binary);
            for (float x : samples) {
                uint32_t u;
                std::memcpy(&u, &x, 4);
                // Low byte first, so the raw file is little-endian whatever the byte order of the
                // host.
                unsigned char b[4] = {(unsigned char)u, (unsigned char)(u >> 8),
                                      (unsigned char)(u >> 16), (unsigned char)(u >> 24)};
                f.write(reinterpret_cast<char *>(b), 4);
            }
        }
        std::vector<std::string> args = {"encode",   "--dims", "12", "10",    "7",
                                         "--origin", "0",      "0",  "0",     "--version",
                                         c.version,  "--in",   raw,  "--out", brick};
        if (c.notran)
            args.push_back("--notran");
        RunResult e = Zem(args);
        ASSERT_EQ(e.status, 0) << e.err;
        // The sizes repeat `--dims`, and the brick's own path serves as the file name pattern, as
        // there is one block.
        zemtest::WriteTextFile(dir / "h.txt", "nx 12\nny 10\nnz 7\ndx 1\ndy 1\ndz 1\ntopdirmod 1\n"
                                              "numblocks 1\nfilenamepat " +
                                                  brick +
                                                  "\nvarname 0 v\norvex_times 1 0 1 0.0 1.0\n");
        std::string back = dir / "out.raw";
        RunResult r = Zem({"read", dir / "h.txt", "--block", "0", "--raw", back});
        ASSERT_EQ(r.status, 0) << r.err;
        std::ifstream f(back, std::ios::binary);
        std::vector<float> got(samples.size());
        f.read(reinterpret_cast<char *>(got.data()), (std::streamsize)(got.size() * 4));
        // A short file fails here; otherwise the zeros left in `got` would be compared as data.
        ASSERT_EQ(f.gcount(), (std::streamsize)(got.size() * 4));
        zemwriter::BrickParams p;
        p.xs = dims[0];
        p.ys = dims[1];
        p.zs = dims[2];
        p.notran = c.notran;
        p.version = c.version[0];
        // The bound comes from the input and these parameters, so `p` has to repeat the options
        // given to `encode`.
        const double bound = zemwriter::ErrorBound(samples.data(), p);
        // The factor and the added 1e-6 leave room for rounding, also where the bound itself is
        // zero.
        for (size_t i = 0; i < samples.size(); ++i)
            ASSERT_LE(std::fabs((double)got[i] - samples[i]), bound * 1.0001 + 1e-6) << i;
    }
}

TEST(ZemEncode, RefusesInputOfTheWrongSize)
{
    zemtest::ScratchDir dir("zem-encode-bad");
    // 20 bytes are five floats, while 2 x 2 x 2 samples need eight, or 32 bytes.
    zemtest::WriteTextFile(dir / "in.raw", std::string(4 * 5, '\0'));
    RunResult r =
        Zem({"encode", "--dims", "2", "2", "2", "--in", dir / "in.raw", "--out", dir / "b.zem"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(dir / "in.raw"), std::string::npos) << r.err;
    // A refused input must leave no brick behind.
    EXPECT_FALSE(Exists(dir / "b.zem"));
}

}  // namespace
