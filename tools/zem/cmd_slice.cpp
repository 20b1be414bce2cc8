// zem slice HEADER [--axis x|y|z] [--index K] [--ts T] [--var NAME] --out FILE.png: the
// slice through the whole grid at zone index K along the axis (default: the middle),
// assembled from the blocks by their boundary extents and coloured with viridis.
//
// Picture layout: each zone is s x s pixels, s = max(1, 512 / max(width, height)) for a
// slice of width x height zones (the slice's first axis is the lower of the two others:
// z-slice x right and y up, y-slice x and z, x-slice y and z). An 8-pixel margin, the
// field, a 12-pixel gap, a 16-pixel colour bar, 4 pixels and 60 pixels of labels, the
// margin: PNG width 8 + width*s + 12 + 16 + 4 + 60 + 8, height 8 + max(height*s, 64) + 8.
// NaN zones are grey; the bar has the maximum at the top and the minimum at the bottom.
#include "commands.h"
#include "zem_image.h"
#include "zem_output.h"
#include "zem_values.h"

#include <CLI/CLI.hpp>

#include <avtDomainBoundaries.h>

#include <vtkDataArray.h>
#include <vtkSmartPointer.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <map>

namespace zem
{

namespace
{

struct SliceOptions
{
    std::string header;
    std::string axis = "z";
    int         index = -1;
    int         ts = 0;
    std::string var;
    std::string out;
};

std::string Label(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3g", v);
    return buf;
}

int RunSlice(const CommonOptions &common, const SliceOptions &o)
{
    const int axis = o.axis == "x" ? 0 : (o.axis == "y" ? 1 : 2);
    const int u = axis == 0 ? 1 : 0;           // picture's horizontal axis
    const int v = axis == 2 ? 1 : 2;           // picture's vertical axis

    Session s(FindPlugin(common.plugin), o.header, false);
    s.CheckTimeState(o.ts);
    std::string var = s.ResolveVariable(o.var);
    s.Activate(o.ts);  // collective
    if (mpi::Rank() != 0)
        return kExitOk;
    const avtStructuredDomainBoundaries &b = s.Boundaries();
    int n = s.NumBlocks();

    // The whole strided grid, in zones, from the blocks' node extents.
    int lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    std::vector<std::array<int, 6>> ext((size_t)n);
    for (int d = 0; d < n; ++d) {
        int e[6];
        if (!b.GetExtents(d, e))
            throw Failure(o.header, "no extents for block " + std::to_string(d));
        std::copy(e, e + 6, ext[(size_t)d].begin());
        for (int a = 0; a < 3; ++a) {
            lo[a] = d == 0 ? e[2 * a] : std::min(lo[a], e[2 * a]);
            hi[a] = d == 0 ? e[2 * a + 1] : std::max(hi[a], e[2 * a + 1]);
        }
    }
    int size[3] = {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
    int k = o.index < 0 ? size[axis] / 2 : o.index;
    if (k >= size[axis])
        throw Failure(o.header, "no zone " + std::to_string(k) + " along " + o.axis +
                                    " (the grid has " + std::to_string(size[axis]) + ")");
    const int W = size[u], H = size[v];
    std::vector<float> plane((size_t)W * H, std::numeric_limits<float>::quiet_NaN());

    for (int d = 0; d < n; ++d) {
        const auto &e = ext[(size_t)d];
        if (k < e[2 * axis] - lo[axis] || k >= e[2 * axis + 1] - lo[axis])
            continue;
        std::string reason;
        auto array = vtkSmartPointer<vtkDataArray>::Take(s.Var(o.ts, d, var, reason));
        if (!array)
            throw Failure(o.header, "block " + std::to_string(d) + ", time state " +
                                        std::to_string(o.ts) + ": " + reason);
        std::vector<float> values = ToFloats(array);
        int bs[3] = {e[1] - e[0], e[3] - e[2], e[5] - e[4]};
        if ((long long)values.size() != (long long)bs[0] * bs[1] * bs[2])
            throw Failure(o.header, "block " + std::to_string(d) + ": " +
                                        std::to_string(values.size()) +
                                        " values do not fill its extents");
        int local = k - (e[2 * axis] - lo[axis]);
        for (int j = 0; j < bs[v]; ++j)
            for (int i = 0; i < bs[u]; ++i) {
                int idx[3];
                idx[axis] = local;
                idx[u] = i;
                idx[v] = j;
                float val = values[((size_t)idx[2] * bs[1] + idx[1]) * bs[0] + idx[0]];
                int px = e[2 * u] - lo[u] + i, py = e[2 * v] - lo[v] + j;
                plane[(size_t)py * W + px] = val;
            }
    }
    LogCapture::Get().Clear();

    double vmin = 0, vmax = 0;
    bool any = false;
    for (float x : plane)
        if (std::isfinite(x)) {
            vmin = any ? std::min(vmin, (double)x) : x;
            vmax = any ? std::max(vmax, (double)x) : x;
            any = true;
        }
    if (!any)
        throw Failure(o.header, "the slice holds no finite value");

    const int sc = std::max(1, 512 / std::max(W, H));
    const int M = 8, gap = 12, barW = 16, textGap = 4, textW = 60;
    const int fieldW = W * sc, fieldH = H * sc, legendH = std::max(fieldH, 64);
    const int width = M + fieldW + gap + barW + textGap + textW + M;
    const int height = M + legendH + M;
    const Rgb white{255, 255, 255}, black{0, 0, 0}, grey{128, 128, 128};
    Canvas c(width, height, white);
    const double span = vmax - vmin;
    auto colour = [&](double x) { return Viridis(span > 0 ? (x - vmin) / span : 0.5); };
    for (int j = 0; j < H; ++j)
        for (int i = 0; i < W; ++i) {
            float x = plane[(size_t)j * W + i];
            // Rows of the grid go up; rows of the canvas go down.
            c.FillRect(M + i * sc, M + (H - 1 - j) * sc, sc, sc, std::isnan(x) ? grey : colour(x));
        }
    const int barX = M + fieldW + gap;
    for (int y = 0; y < legendH; ++y) {
        double t = legendH > 1 ? 1.0 - (double)y / (legendH - 1) : 0.5;
        c.FillRect(barX, M + y, barW, 1, Viridis(t));
    }
    c.Frame(barX - 1, M - 1, barW + 2, legendH + 2, black);
    const int textX = barX + barW + textGap;
    c.DrawText(textX, M, Label(vmax), black);
    c.DrawText(textX, M + legendH / 2 - 3, Label(vmin + span / 2), black);
    c.DrawText(textX, M + legendH - 7, Label(vmin), black);

    c.WritePng(o.out, {{"Title", "zem slice of " + BaseName(o.header)},
                       {"zem.variable", var},
                       {"zem.axis", o.axis},
                       {"zem.index", std::to_string(k)},
                       {"zem.time_state", std::to_string(o.ts)},
                       {"zem.min", ExactReal(vmin)},
                       {"zem.max", ExactReal(vmax)}});
    std::cout << "wrote " << o.out << " (" << width << " x " << height << " pixels): " << var
              << " at " << o.axis << " = " << k << ", time state " << o.ts << ", range "
              << ShortReal(vmin) << " to " << ShortReal(vmax) << "\n";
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
        ->check(CLI::NonNegativeNumber);
    sub->add_option("--ts", o->ts, "Time state (default 0)")->check(CLI::NonNegativeNumber);
    sub->add_option("--var", o->var, "Variable (default: the header's variable)");
    sub->add_option("--out", o->out, "PNG file to write")->required();
    AddCommonOptions(sub, common);
    return {sub, [&common, o] { return RunSlice(common, *o); }};
}

}  // namespace zem
