// zem slice HEADER [--axis x|y|z] [--index K] [--ts LIST] [--var NAME] [--range LO HI]
//                 [--log] [--jobs N] --out FILE.png: the slice through the whole grid at
// zone index K along the axis (default: the middle), assembled from the blocks by the
// client library (as every box) and coloured with viridis. Several time states (--ts 0-5) give one
// picture each, FILE_tNNNN.png; --range fixes the colours across them (default: each
// picture's own range); --log colours by the logarithm (values at or below 0 are grey).
//
// Picture layout: each zone is s x s pixels, s = max(1, 512 / max(width, height)) for a
// slice of width x height zones (the slice's first axis is the lower of the two others:
// z-slice x right and y up, y-slice x and z, x-slice y and z). An 8-pixel margin (the
// vertical axis's name in it), the field, a 12-pixel gap, a 16-pixel colour bar, 4
// pixels and 60 pixels of labels, the margin: PNG width 8 + width*s + 12 + 16 + 4 + 60 +
// 8; height 8 + max(height*s, 64) + 12 + 8, the 12 rows below the field holding the
// horizontal axis's name and the caption ("time T, AXIS=K"). NaN zones are grey; the bar
// has the maximum at the top and the minimum at the bottom.
//
// The picture's size is known from the block table before any value is read, and a
// picture of more than 16384 pixels on a side is refused. Blocks that meet the slice are
// read on --jobs threads.
#include "commands.h"
#include "zem_image.h"
#include "zem_output.h"
#include "zem_signals.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>

namespace zem
{

namespace
{

const int kMaxSide = 16384;

struct SliceOptions {
    std::string header;
    std::string axis = "z";
    int index = -1;
    std::string ts = "0";
    std::string var;
    std::vector<double> range;
    bool log = false;
    int jobs = 0;
    std::string out;
    int level = 0;
    bool verify = true;
};

std::string Label(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3g", v);
    return buf;
}

bool EndsWithPng(const std::string &path)
{
    std::string base = BaseName(path);
    return base.size() > 4 && base.compare(base.size() - 4, 4, ".png") == 0;
}

std::string PictureName(const std::string &out, int ts, bool several)
{
    if (!several)
        return out;
    char buf[32];
    std::snprintf(buf, sizeof buf, "_t%04d", ts);
    return out.substr(0, out.size() - 4) + buf + ".png";
}

int RunSlice(const CommonOptions &common, const SliceOptions &o)
{
    if (!EndsWithPng(o.out))
        throw UsageError("--out: " + o.out +
                         " does not end in .png (zem slice writes PNG pictures)");
    if (!o.range.empty() && !(o.range[0] < o.range[1]))
        throw UsageError("--range: LO must be less than HI");
    if (o.log && !o.range.empty() && !(o.range[0] > 0))
        throw UsageError("--range with --log: LO must be more than 0");
    const int axis = o.axis == "x" ? 0 : (o.axis == "y" ? 1 : 2);
    const int u = axis == 0 ? 1 : 0;  // picture's horizontal axis
    const int v = axis == 2 ? 1 : 2;  // picture's vertical axis
    const char names[3] = {'x', 'y', 'z'};

    Dataset ds(o.header, FindPlugin(common.plugin), o.level, o.verify);
    WarnIndex(ds);
    ds.SetCancelFlag(CancelFlag());
    const int nts = ds.NumTimeStates();
    const std::vector<int> states = ParseStates("--ts", o.ts, nts, o.header, ds.Cycles());
    const std::string var = ds.ResolveVariable(o.var);
    mpi::Ready();                              // every rank has opened the dataset
    Together(o.header, [&] { ds.Blocks(); });  // collective
    if (mpi::Rank() != 0)
        return kExitOk;
    WarnLayout(ds);

    // The grid the reader serves at the header's stride.
    const std::array<int, 3> stride{{1, 1, 1}};  // steps within the served grid
    Box whole;
    whole.hi = ds.ServedZones();
    const std::array<long, 3> size = Dataset::OutSize(whole, stride);
    const long long k = o.index < 0 ? size[(size_t)axis] / 2 : o.index;
    if (k >= size[(size_t)axis])
        throw Failure(o.header, "no zone " + std::to_string(k) + " along " + o.axis +
                                    " (the grid has " + std::to_string(size[(size_t)axis]) + ")");
    const long long W = size[(size_t)u], H = size[(size_t)v];
    const int sc = (int)std::max<long long>(1, 512 / std::max<long long>(1, std::max(W, H)));
    const int M = 8, gap = 12, barW = 16, textGap = 4, textW = 60, caption = 12;
    const long long fieldW = W * sc, fieldH = H * sc, legendH = std::max<long long>(fieldH, 64);
    const long long widthL = M + fieldW + gap + barW + textGap + textW + M;
    const long long heightL = M + legendH + caption + M;
    if (widthL > kMaxSide || heightL > kMaxSide)
        throw Failure(o.header, "the slice of " + std::to_string(W) + " x " + std::to_string(H) +
                                    " zones would make a picture of " + std::to_string(widthL) +
                                    " x " + std::to_string(heightL) + " pixels, more than " +
                                    std::to_string(kMaxSide) + " on a side");
    const int width = (int)widthL, height = (int)heightL;

    // The slice is the one-zone-thick box at zone k of the served grid, assembled by the
    // library like any other box (overlapping blocks: its one rule).
    Box slab = whole;
    slab.lo[(size_t)axis] = (long)k;
    slab.hi[(size_t)axis] = slab.lo[(size_t)axis] + 1;

    for (int ts : states) {
        std::vector<float> values((size_t)W * H);
        ds.ReadServed(ts, var, {slab}, stride, {values.data()}, Jobs(o.jobs));
        LogCapture::Get().Clear();
        // The box's values are x fastest, then y, then z; the picture's u fastest, then v.
        std::vector<float> plane((size_t)W * H);
        const std::array<long, 3> n = Dataset::OutSize(slab, stride);
        for (long long j = 0; j < H; ++j)
            for (long long i = 0; i < W; ++i) {
                long idx[3] = {0, 0, 0};
                idx[u] = (long)i;
                idx[v] = (long)j;
                plane[(size_t)(j * W + i)] =
                    values[(size_t)((idx[2] * n[1] + idx[1]) * n[0] + idx[0])];
            }

        // The values coloured: as they are, or their logarithm.
        auto mapped = [&](double x) { return o.log ? (x > 0 ? std::log10(x) : std::nan("")) : x; };
        double vmin = 0, vmax = 0;
        bool any = false;
        for (float x : plane) {
            double m = mapped(x);
            if (std::isfinite(m)) {
                vmin = any ? std::min(vmin, m) : m;
                vmax = any ? std::max(vmax, m) : m;
                any = true;
            }
        }
        if (!o.range.empty()) {
            vmin = mapped(o.range[0]);
            vmax = mapped(o.range[1]);
        } else if (!any) {
            throw Failure(o.header, "the slice at time state " + std::to_string(ts) + " holds no " +
                                        (o.log ? "value above 0" : "finite value"));
        }
        auto unmapped = [&](double m) { return o.log ? std::pow(10.0, m) : m; };

        const Rgb white{255, 255, 255}, black{0, 0, 0}, grey{128, 128, 128};
        Canvas c(width, height, white);
        const double span = vmax - vmin;
        auto colour = [&](double m) { return Viridis(span > 0 ? (m - vmin) / span : 0.5); };
        for (long long j = 0; j < H; ++j)
            for (long long i = 0; i < W; ++i) {
                double m = mapped(plane[(size_t)(j * W + i)]);
                // Rows of the grid go up; rows of the canvas go down.
                c.FillRect(M + (int)i * sc, M + (int)(H - 1 - j) * sc, sc, sc,
                           std::isfinite(m) ? colour(m) : grey);
            }
        const int barX = M + (int)fieldW + gap;
        for (int y = 0; y < legendH; ++y) {
            double t = legendH > 1 ? 1.0 - (double)y / (double)(legendH - 1) : 0.5;
            c.FillRect(barX, M + y, barW, 1, Viridis(t));
        }
        c.Frame(barX - 1, M - 1, barW + 2, (int)legendH + 2, black);
        const int textX = barX + barW + textGap;
        c.DrawText(textX, M, Label(unmapped(vmax)), black);
        c.DrawText(textX, M + (int)legendH / 2 - 3, Label(unmapped(vmin + span / 2)), black);
        c.DrawText(textX, M + (int)legendH - 7, Label(unmapped(vmin)), black);
        if (o.log)
            c.DrawText(textX, M + (int)legendH / 4 - 3, "log", black);
        // Axis names: the vertical one in the left margin, the horizontal one below the
        // field with the caption.
        c.DrawText(1, M + (int)fieldH / 2 - 3, std::string(1, names[v]), black);
        const std::vector<double> times = ds.Times();
        const double time = (size_t)ts < times.size() ? times[(size_t)ts] : (double)ts;
        const int captionY = M + (int)legendH + 3;
        c.DrawText(M + (int)fieldW / 2 - 2, captionY, std::string(1, names[u]), black);
        c.DrawText(M, captionY,
                   "time " + Label(time) + ", " + names[axis] + "=" + std::to_string(k), black);

        const std::string png = PictureName(o.out, ts, states.size() > 1);
        c.WritePng(png, {{"Title", "zem slice of " + BaseName(o.header)},
                         {"zem.variable", var},
                         {"zem.axis", o.axis},
                         {"zem.index", std::to_string(k)},
                         {"zem.time_state", std::to_string(ts)},
                         {"zem.time", ExactReal(time)},
                         {"zem.scale", o.log ? "log10" : "linear"},
                         {"zem.min", ExactReal(unmapped(vmin))},
                         {"zem.max", ExactReal(unmapped(vmax))}});
        std::cout << "wrote " << png << " (" << width << " x " << height << " pixels): " << var
                  << " at " << o.axis << " = " << k << ", time state " << ts << " (time "
                  << ShortReal(time) << "), colours " << (o.log ? "log " : "") << "from "
                  << ShortReal(unmapped(vmin)) << " to " << ShortReal(unmapped(vmax)) << "\n";
    }
    return kExitOk;
}

}  // namespace

Subcommand RegisterSlice(CLI::App &app, CommonOptions &common)
{
    auto o = std::make_shared<SliceOptions>();
    CLI::App *sub = app.add_subcommand("slice", "Picture one slice through the whole grid (PNG)");
    sub->add_option("HEADER", o->header, "The dataset's header file")->required();
    sub->add_option("--axis", o->axis, "Axis normal to the slice (default z)")
        ->check(CLI::IsMember({"x", "y", "z"}));
    sub->add_option("--index", o->index, "Zone index along the axis (default: the middle)")
        ->check(ZeroOrMore());
    sub->add_option("--level", o->level,
                    "Level of detail: 0 full resolution, k the grid halved k times (--index "
                    "counts the level's zones; default 0)")
        ->check(CLI::Range(0, 30));
    AddNoVerifyOption(sub, o->verify);
    sub->add_option("--ts", o->ts,
                    "Time states: one, a list such as 0,2,4-6 or all (default 0); "
                    "several write FILE_tNNNN.png each");
    sub->add_option("--var", o->var, "Variable (default: the header's variable)");
    sub->add_option("--range", o->range, "Colour range LO HI, the same for every picture")
        ->expected(2);
    sub->add_flag("--log", o->log, "Colour by the logarithm of the values");
    sub->add_option("--jobs", o->jobs, "Threads that read blocks (default: the usable cores)")
        ->check(CLI::Range(0, 1024));
    sub->add_option("--out", o->out, "PNG file to write")->required();
    AddCommonOptions(sub, common);
    return {sub, [&common, o] { return RunSlice(common, *o); }};
}

}  // namespace zem
