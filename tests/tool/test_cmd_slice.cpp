// zem slice: pictures of one slice through the whole grid.
#include "zem_tool_support.h"

#include <vtkImageData.h>
#include <vtkPNGReader.h>
#include <vtkSmartPointer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace
{

using namespace zemtool;

// The picture's tEXt chunks.
std::map<std::string, std::string> PngTexts(const std::string &png)
{
    auto reader = vtkSmartPointer<vtkPNGReader>::New();
    reader->SetFileName(png.c_str());
    // Update reads the file and fills in the text chunks, so it has to run before they are
    // counted. If a key occurs twice, the later chunk replaces the earlier one.
    reader->Update();
    std::map<std::string, std::string> out;
    for (size_t i = 0; i < reader->GetNumberOfTextChunks(); ++i)
        out[reader->GetTextKey((int)i)] = reader->GetTextValue((int)i);
    return out;
}

const int kViridisLow[3] = {68, 1, 84}, kViridisHigh[3] = {253, 231, 37};

// The picture is checked against zone values read in-process from the same dataset, so no
// reference image is needed.
TEST_F(ZemDemo, SlicePictureShowsTheFieldWithTheColourMap)
{
    struct Case {
        std::string axis;
        int index;  // -1: default (middle)
        int ts;
    };
    HostDb db(header);
    const avtStructuredDomainBoundaries &b = db.Boundaries();
    for (const Case &c : {Case{"z", -1, 2}, Case{"x", 5, 0}, Case{"y", 63, 4}}) {
        SCOPED_TRACE(c.axis);
        const int axis = c.axis == "x" ? 0 : (c.axis == "y" ? 1 : 2);
        // u runs across the picture and v runs up it: an x slice shows y and z, a y slice x and z,
        // a z slice x and y.
        const int u = axis == 0 ? 1 : 0, v = axis == 2 ? 1 : 2;
        const int size[3] = {128, 64, 64};
        // Without --index the tool is expected to take zone 64 / 2 = 32 on the z axis.
        const int k = c.index < 0 ? size[axis] / 2 : c.index;
        std::string png = scratch->path() + "/slice-" + c.axis + ".png";
        std::vector<std::string> args = {
            "slice", header, "--axis", c.axis, "--ts", std::to_string(c.ts), "--out", png};
        if (c.index >= 0)
            args.insert(args.end(), {"--index", std::to_string(c.index)});
        RunResult r = Zem(args);
        ASSERT_EQ(r.status, 0) << r.err;

        // The slice as the database gives it: find its lowest and highest zones.
        const int W = size[u], H = size[v];
        double lo = 1e300, hi = -1e300;
        int loAt[2] = {0, 0}, hiAt[2] = {0, 0};
        struct Zone {
            double value;
            int at[2];
        };
        std::vector<Zone> zones;  // every zone of the slice with its value
        for (int d = 0; d < b.GetNumDomains(); ++d) {
            int e[6];
            b.GetExtents(d, e);
            // Extents are half open, so a slice on a block border belongs to one side only: k = 32
            // lies in a block covering 32 to 64, not in one covering 0 to 32.
            if (k < e[2 * axis] || k >= e[2 * axis + 1])
                continue;
            std::vector<float> vals = db.Values(c.ts, d, "logdensity");
            int bs[3] = {e[1] - e[0], e[3] - e[2], e[5] - e[4]};
            for (int j = 0; j < bs[v]; ++j)
                for (int i = 0; i < bs[u]; ++i) {
                    int idx[3];
                    // k counts through the whole grid and idx within the block: y slice 63 in a
                    // block that starts at 32 is row 31.
                    idx[axis] = k - e[2 * axis];
                    idx[u] = i;
                    idx[v] = j;
                    // Values are stored with x fastest, then y, then z. In a block 32 zones wide
                    // and deep, zone (5, 0, 1) is at (1 * 32 + 0) * 32 + 5 = 1029.
                    double x = vals[((size_t)idx[2] * bs[1] + idx[1]) * bs[0] + idx[0]];
                    zones.push_back({x, {e[2 * u] + i, e[2 * v] + j}});
                    if (x < lo) {
                        lo = x;
                        loAt[0] = e[2 * u] + i;
                        loAt[1] = e[2 * v] + j;
                    }
                    if (x > hi) {
                        hi = x;
                        hiAt[0] = e[2 * u] + i;
                        hiAt[1] = e[2 * v] + j;
                    }
                }
        }

        auto reader = vtkSmartPointer<vtkPNGReader>::New();
        reader->SetFileName(png.c_str());
        reader->Update();
        vtkImageData *img = reader->GetOutput();
        int dims[3];
        img->GetDimensions(dims);
        // 8-pixel margins, s x s pixels per zone, a 12 + 16 + 4 + 60 pixel legend.
        const int s = std::max(1, 512 / std::max(W, H));
        EXPECT_EQ(dims[0], 8 + W * s + 12 + 16 + 4 + 60 + 8);
        EXPECT_EQ(dims[1], 8 + std::max(H * s, 64) + 12 + 8);  // the caption under the field
        ASSERT_GE(img->GetNumberOfScalarComponents(), 3);
        // Pixel (px, py) from the top left; VTK's rows run upwards.
        auto pixel = [&](int px, int py, int ch) {
            return (int)img->GetScalarComponentAsDouble(px, dims[1] - 1 - py, 0, ch);
        };
        // Reads the middle of the zone's square, away from its edges. v grows upwards while py
        // grows downwards, hence H - 1 - at[1]: with H = 64 and s = 4, zone (0, 0) is at px 10, py
        // 8 + 252 + 2 = 262.
        auto zonePixel = [&](const int at[2], const int rgb[3]) {
            int px = 8 + at[0] * s + s / 2, py = 8 + (H - 1 - at[1]) * s + s / 2;
            for (int ch = 0; ch < 3; ++ch)
                EXPECT_NEAR(pixel(px, py, ch), rgb[ch], 1) << "zone " << at[0] << "," << at[1];
        };
        // No --range is given, so the slice's own extremes must get the end colours.
        zonePixel(hiAt, kViridisHigh);
        zonePixel(loAt, kViridisLow);
        // Every zone is drawn, and the colour map's lightness rises with the value: ordered
        // by the field's own values, the zones' pixels grow no darker (beyond rounding).
        ASSERT_EQ(zones.size(), (size_t)W * H);
        std::sort(zones.begin(), zones.end(),
                  [](const Zone &a, const Zone &b) { return a.value < b.value; });
        auto lightness = [&](const int at[2]) {
            int px = 8 + at[0] * s + s / 2, py = 8 + (H - 1 - at[1]) * s + s / 2;
            return 0.2126 * pixel(px, py, 0) + 0.7152 * pixel(px, py, 1) +
                   0.0722 * pixel(px, py, 2);
        };
        double prev = -1;
        size_t darker = 0;
        for (const Zone &z : zones) {
            double l = lightness(z.at);
            if (l < prev - 2.0)
                ++darker;
            // Comparing with the lightest zone so far, not just the previous one, catches a slow
            // decline: after 100, 99, 98 a value of 97 counts as darker, though each step is only
            // 1.
            prev = std::max(prev, l);
        }
        EXPECT_EQ(darker, 0u) << "zones drawn darker than zones of lower value";
        // A picture in one flat colour would pass the ordering check above; this one needs a real
        // spread. The lightness of the two end colours is about 21 and 222, so 100 leaves ample
        // room.
        EXPECT_GT(lightness(zones.back().at) - lightness(zones.front().at), 100.0);
        // The colour bar: maximum at the top, minimum at the bottom.
        const int barX = 8 + W * s + 12 + 8;
        for (int ch = 0; ch < 3; ++ch) {
            EXPECT_NEAR(pixel(barX, 8, ch), kViridisHigh[ch], 1);
            EXPECT_NEAR(pixel(barX, 8 + std::max(H * s, 64) - 1, ch), kViridisLow[ch], 1);
        }
    }
}

TEST_F(ZemDemo, SeveralTimeStatesGiveOnePictureEachWithTheirTimeAndRange)
{
    HostDb db(header);
    std::vector<double> times = db->GetTimes();
    struct Case {
        const char *name;
        std::vector<std::string> extra;
        bool fixed;
    };
    for (const Case &c :
         {Case{"own_range", {}, false}, Case{"fixed_range", {"--range", "-0.25", "0.75"}, true}}) {
        SCOPED_TRACE(c.name);
        std::string out = scratch->path() + "/" + c.name + ".png";
        std::vector<std::string> args = {"slice", header, "--ts",   "1-3",
                                         "--out", out,    "--jobs", "3"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        RunResult r = Zem(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // With several time states the given name serves only as a pattern: own_range.png becomes
        // own_range_t0001.png and so on, and is itself not written.
        EXPECT_FALSE(Exists(out));
        std::set<std::string> ranges;
        for (int ts = 1; ts <= 3; ++ts) {
            char name[32];
            std::snprintf(name, sizeof name, "_t%04d.png", ts);
            std::string png = out.substr(0, out.size() - 4) + name;
            ASSERT_TRUE(Exists(png)) << png;
            auto texts = PngTexts(png);
            EXPECT_EQ(texts["zem.time_state"], std::to_string(ts));
            // The comparison is exact, so the text must carry enough digits to give back the same
            // double.
            EXPECT_EQ(std::stod(texts["zem.time"]), times[(size_t)ts]);
            if (c.fixed) {
                EXPECT_EQ(std::stod(texts["zem.min"]), -0.25);
                EXPECT_EQ(std::stod(texts["zem.max"]), 0.75);
            }
            // Equal pairs of minimum and maximum fall together in the set, so its size tells how
            // many different ranges were used.
            ranges.insert(texts["zem.min"] + " " + texts["zem.max"]);
        }
        // The demo's field moves in time: each picture's own range differs.
        EXPECT_EQ(ranges.size(), c.fixed ? 1u : 3u);
    }
}

TEST(ZemSlice, RefusesBeforeWritingOrReading)
{
    zemtest::ScratchDir dir("zem-slice-refuse");
    zemtest::DatasetSpec plan;
    plan.dir = dir.path();
    // One row of 20000 zones: even at one pixel per zone, a picture along it is over the 16384
    // limit.
    plan.blocks = {{20000, 1, 1, 0, 0, 0}};
    plan.field = [](int x, int, int, int) { return (float)x; };
    std::string wide = zemtest::WriteDataset(plan).headerPath;
    std::string demo = FreshDemo(dir);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message, file;
    };
    // Status 2 is for arguments that are wrong in themselves, 1 for a request that only the
    // dataset's size rules out.
    const std::vector<Case> cases = {
        {{"slice", demo, "--out", dir / "s.jpg"}, 2, "does not end in .png", dir / "s.jpg"},
        {{"slice", demo, "--out", dir / "s"}, 2, "does not end in .png", dir / "s"},
        {{"slice", demo, "--out", dir / "s.png", "--range", "1", "0"},
         2,
         "LO must be less than HI",
         dir / "s.png"},
        {{"slice", wide, "--out", dir / "w.png"}, 1, "more than 16384 on a side", dir / "w.png"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[2] + " " + c.args[3]);
        RunResult r = Zem(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(Exists(c.file));
    }
}

}  // namespace
