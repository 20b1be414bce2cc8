// The rectilinear mesh of one block: nodes spread evenly over the block's extent in the
// whole grid (at the level of detail served), as many per axis as the strided zone count
// plus one.
#include "avtZEMFileFormat.h"
#include "avtZEMReaderInternal.h"

#include <vtkFloatArray.h>
#include <vtkRectilinearGrid.h>

#include <cstdint>

namespace
{

const char *const kPrefix = ZEM_PREFIX("GetMesh");

// Coordinates of n >= 2 nodes from lo to hi: the first exactly lo, the last exactly hi.
vtkFloatArray *MakeAxis(float lo, float hi, int n)
{
    vtkFloatArray *axis = vtkFloatArray::New();
    axis->SetNumberOfTuples(n);
    for (int j = 0; j < n; ++j) {
        const float t = static_cast<float>(j) / static_cast<float>(n - 1);
        const double c = (1.0 - t) * static_cast<double>(lo) + static_cast<double>(t) * hi;
        axis->SetComponent(j, 0, static_cast<float>(c));
    }
    return axis;
}

}  // namespace

vtkDataSet *avtZEMFileFormat::GetMesh(int ts, int domain, const char *)
{
    ZEM_LOG(debug4_real, kPrefix << "ts=" << ts << ", dom=" << domain);

    if (bofDimensions == nullptr) {
        ZEM_LOG(debug1_real,
                kPrefix << "no mesh for dom=" << domain
                        << ": the block table does not exist yet (no time state was activated)");
        return nullptr;
    }
    if (domain < 0 || domain >= header.numblocks) {
        ZEM_LOG(debug1_real, kPrefix << "no mesh for dom=" << domain
                                     << ": the dataset has blocks 0 to " << header.numblocks - 1);
        return nullptr;
    }

    // The block table holds the blocks of the level served; a coarse zone spans 2^level
    // fine ones.
    const int *rec = bofDimensions + 6 * static_cast<size_t>(domain);
    const int64_t spacing[3] = {static_cast<int64_t>(header.dx) << level,
                                static_cast<int64_t>(header.dy) << level,
                                static_cast<int64_t>(header.dz) << level};

    int strided[3];
    ComputeStridedSize(rec, strided);

    vtkFloatArray *axes[3];
    int nodes[3];
    for (int a = 0; a < 3; ++a) {
        // Wide products: equal to the int products whenever those do not overflow.
        const int64_t lo = static_cast<int64_t>(rec[3 + a]) * spacing[a];
        const int64_t hi = (static_cast<int64_t>(rec[3 + a]) + rec[a]) * spacing[a];
        nodes[a] = strided[a] + 1;
        axes[a] = MakeAxis(static_cast<float>(lo), static_cast<float>(hi), nodes[a]);
    }

    vtkRectilinearGrid *grid = vtkRectilinearGrid::New();
    grid->SetDimensions(nodes[0], nodes[1], nodes[2]);
    grid->SetXCoordinates(axes[0]);
    axes[0]->Delete();
    grid->SetYCoordinates(axes[1]);
    axes[1]->Delete();
    grid->SetZCoordinates(axes[2]);
    axes[2]->Delete();

    ZEM_LOG(debug4_real, kPrefix << "end");
    return grid;
}
