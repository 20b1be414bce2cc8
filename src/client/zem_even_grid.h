// Whether the nodes of a grid lie evenly spaced, as image data needs: the one test of
// every client that makes image data from the reader's meshes (zem export's .vti files,
// the ParaView reader's image blocks).
#ifndef ZEM_CLIENT_EVEN_GRID_H
#define ZEM_CLIENT_EVEN_GRID_H

#include <string>
#include <vector>

namespace zem
{

// One axis of a grid: where node index 0 lies and the step between nodes, from the
// first and last known node; even when every known node lies there up to the rounding
// of the meshes' float coordinates.
struct EvenAxis {
    bool known = false;  // some node is known (else origin 0, spacing 1)
    bool even = false;
    double origin = 0.0, spacing = 1.0;
};

// nodes[i] is node index first + i along the axis, NaN where no block has a node.
// gapsBreak: a NaN node (no block there) makes the axis uneven.
EvenAxis EvenlySpaced(const std::vector<double> &nodes, long first, bool gapsBreak = true);

// Whether value lies at want up to the meshes' float rounding with a step of spacing.
bool OnGrid(double value, double want, double spacing);

}  // namespace zem

#endif
