// Domain boundaries of structured blocks: face neighbours from node index extents.
#include "avtDomainBoundaries.h"

#include <algorithm>
#include <unordered_map>

namespace
{

const std::vector<avtStructuredDomainBoundaries::Neighbor> noNeighbors;

// Length, in node indices, of the overlap of [lo0, hi0] and [lo1, hi1]; zero or less
// when they only touch or are apart.
long Overlap(int lo0, int hi0, int lo1, int hi1)
{
    return (long)std::min(hi0, hi1) - (long)std::max(lo0, lo1);
}

}  // namespace

avtStructuredDomainBoundaries::avtStructuredDomainBoundaries(bool canComputeNeighborsFromExtents)
    : canComputeNeighbors(canComputeNeighborsFromExtents)
{
}

avtStructuredDomainBoundaries::~avtStructuredDomainBoundaries() = default;

void avtStructuredDomainBoundaries::SetNumDomains(int n)
{
    if (n < 0)
        n = 0;
    extents.assign((size_t)n * 6, 0);
    neighbors.assign((size_t)n, {});
    calculated = false;
}

void avtStructuredDomainBoundaries::SetIndicesForRectGrid(int domain, int *e)
{
    if (e == nullptr || domain < 0 || domain >= GetNumDomains())
        return;
    std::copy(e, e + 6, extents.begin() + (size_t)domain * 6);
    calculated = false;
}

bool avtStructuredDomainBoundaries::GetExtents(int domain, int e[6]) const
{
    if (domain < 0 || domain >= GetNumDomains())
        return false;
    std::copy(extents.begin() + (size_t)domain * 6, extents.begin() + (size_t)domain * 6 + 6, e);
    return true;
}

void avtStructuredDomainBoundaries::CalculateBoundaries()
{
    const int n = GetNumDomains();
    neighbors.assign((size_t)n, {});
    // Without permission to derive neighbours from the extents there is nothing to
    // derive them from: every list stays empty.
    if (canComputeNeighbors) {
        // Blocks by their lower index on each axis, so that a block finds the blocks
        // starting where it ends without looking at every other block.
        std::unordered_map<int, std::vector<int>> byLow[3];
        for (int d = 0; d < n; ++d)
            for (int axis = 0; axis < 3; ++axis)
                byLow[axis][extents[(size_t)d * 6 + 2 * axis]].push_back(d);

        for (int a = 0; a < n; ++a) {
            const int *ea = &extents[(size_t)a * 6];
            for (int axis = 0; axis < 3; ++axis) {
                auto it = byLow[axis].find(ea[2 * axis + 1]);
                if (it == byLow[axis].end())
                    continue;
                const int u = (axis + 1) % 3, v = (axis + 2) % 3;
                for (int b : it->second) {
                    if (b == a)
                        continue;
                    const int *eb = &extents[(size_t)b * 6];
                    if (Overlap(ea[2 * u], ea[2 * u + 1], eb[2 * u], eb[2 * u + 1]) > 0 &&
                        Overlap(ea[2 * v], ea[2 * v + 1], eb[2 * v], eb[2 * v + 1]) > 0) {
                        neighbors[a].push_back(Neighbor{b, axis, +1});
                        neighbors[b].push_back(Neighbor{a, axis, -1});
                    }
                }
            }
        }
        for (auto &list : neighbors)
            std::sort(list.begin(), list.end(), [](const Neighbor &x, const Neighbor &y) {
                if (x.domain != y.domain)
                    return x.domain < y.domain;
                if (x.axis != y.axis)
                    return x.axis < y.axis;
                return x.side < y.side;
            });
    }
    calculated = true;
}

const std::vector<avtStructuredDomainBoundaries::Neighbor> &
avtStructuredDomainBoundaries::GetNeighbors(int domain) const
{
    if (!calculated || domain < 0 || domain >= (int)neighbors.size())
        return noNeighbors;
    return neighbors[domain];
}

void avtStructuredDomainBoundaries::Destruct(void *p)
{
    delete static_cast<avtStructuredDomainBoundaries *>(p);
}

avtRectilinearDomainBoundaries::avtRectilinearDomainBoundaries(bool canComputeNeighborsFromExtents)
    : avtStructuredDomainBoundaries(canComputeNeighborsFromExtents)
{
}

avtRectilinearDomainBoundaries::~avtRectilinearDomainBoundaries() = default;
