// The test for an evenly spaced grid; see zem_even_grid.h.
#include "zem_even_grid.h"

#include <cmath>

namespace zem
{

bool OnGrid(double value, double want, double spacing)
{
    // The meshes' nodes are floats rounded from an interpolation: equal up to that.
    return std::fabs(value - want) <= 1e-6 * std::fabs(want) + 1e-4 * std::fabs(spacing);
}

EvenAxis EvenlySpaced(const std::vector<double> &nodes, long first, bool gapsBreak)
{
    EvenAxis a;
    long lo = -1, hi = -1;
    for (size_t i = 0; i < nodes.size(); ++i)
        if (!std::isnan(nodes[i])) {
            if (lo < 0)
                lo = (long)i;
            hi = (long)i;
        }
    if (lo < 0)
        return a;
    a.known = true;
    a.spacing = hi > lo ? (nodes[(size_t)hi] - nodes[(size_t)lo]) / (double)(hi - lo) : 1.0;
    a.origin = nodes[(size_t)lo] - a.spacing * (double)(first + lo);
    a.even = !(gapsBreak && (lo != 0 || hi + 1 != (long)nodes.size()));
    for (size_t i = 0; i < nodes.size() && a.even; ++i) {
        if (std::isnan(nodes[i])) {
            a.even = !gapsBreak;
            continue;
        }
        a.even = OnGrid(nodes[i], a.origin + a.spacing * (double)(first + (long)i), a.spacing);
    }
    return a;
}

}  // namespace zem
