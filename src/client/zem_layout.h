// The layout of a dataset as every client shows it: where each block lies in the global
// zone grid (from the block table), its node extents in the grid the reader serves (thinned
// by the header's stride, from the boundary object the activation cached), the whole
// extent, and each block's face neighbours.
#ifndef ZEM_CLIENT_LAYOUT_H
#define ZEM_CLIENT_LAYOUT_H

#include <array>
#include <string>
#include <vector>

namespace zem
{

// Where a block lies in the global zone grid, from the block table.
struct BlockInfo {
    int index = 0;
    std::array<int, 3> size{{0, 0, 0}};    // zones along x, y, z
    std::array<int, 3> origin{{0, 0, 0}};  // global index of the first zone
};

// A block that shares a face with another.
struct Neighbour {
    int block = 0;  // the other block
    int axis = 0;   // 0, 1 or 2: the axis normal to the shared face
    int side = 0;   // -1: the face at this block's low end on that axis, +1: its high end
    // "-x", "+y", ...
    std::string Face() const;
};

struct Layout {
    std::array<int, 3> dims{{0, 0, 0}};    // the header's nx, ny, nz
    std::array<int, 3> stride{{1, 1, 1}};  // the header's stride (1 1 1 without one)
    std::vector<BlockInfo> blocks;         // in block order
    // Per block: node extents imin, imax, jmin, jmax, kmin, kmax in the strided grid.
    std::vector<std::array<int, 6>> extents;
    // The smallest extents that hold every block's.
    std::array<int, 6> whole{{0, 0, 0, 0, 0, 0}};
    // Per block: its face neighbours, ordered by block number.
    std::vector<std::vector<Neighbour>> neighbours;

    // Zones of the strided grid along each axis (whole[1] - whole[0], ...).
    std::array<long, 3> Zones() const;
};

// The node coordinates of the meshes the reader gives (time-independent).
struct Coordinates {
    // Per block: the x, y and z coordinates of its mesh's nodes.
    std::vector<std::array<std::vector<float>, 3>> block;
    // Per axis: the coordinate of every node of the whole extent, whole[2a] first (NaN
    // where no block has a node).
    std::array<std::vector<float>, 3> global;
};

}  // namespace zem

#endif
