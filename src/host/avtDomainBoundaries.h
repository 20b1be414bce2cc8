// Domain boundaries of the stand-in host: the index extents of structured blocks in a
// global grid, from which the host learns which blocks share a face.
//
// Thread safety: const calls may run from any number of threads at once; changes only
// while no other thread uses the object.
#ifndef ORVEX_HOST_AVTDOMAINBOUNDARIES_H
#define ORVEX_HOST_AVTDOMAINBOUNDARIES_H

#include <vector>

class avtStructuredDomainBoundaries
{
  public:
    // A block that touches another across a face.
    struct Neighbor {
        int domain;  // the other block
        int axis;    // 0, 1 or 2: the axis normal to the shared face
        int side;    // -1: the face at this block's low end on that axis, +1: high end
    };

    explicit avtStructuredDomainBoundaries(bool canComputeNeighborsFromExtents);
    virtual ~avtStructuredDomainBoundaries();

    void SetNumDomains(int n);
    int GetNumDomains() const { return (int)extents.size() / 6; }
    // Six node index extents of a block: imin, imax, jmin, jmax, kmin, kmax. A domain
    // outside 0..GetNumDomains()-1 is ignored.
    void SetIndicesForRectGrid(int domain, int *e);
    // Fills e with a block's extents; false for a domain out of range.
    bool GetExtents(int domain, int e[6]) const;
    // Works out, for every block, the blocks that share a face with it: on one axis the
    // upper index of one equals the lower index of the other, and on the two other axes
    // their index ranges overlap over more than one node.
    void CalculateBoundaries();
    bool BoundariesCalculated() const { return calculated; }
    // The face neighbours of a block, ordered by domain number (empty before
    // CalculateBoundaries or for a domain out of range).
    const std::vector<Neighbor> &GetNeighbors(int domain) const;

    // Deleter for a void_ref_ptr holding one of these.
    static void Destruct(void *p);

  protected:
    bool canComputeNeighbors;
    bool calculated = false;
    std::vector<int> extents;  // 6 per domain
    std::vector<std::vector<Neighbor>> neighbors;
};

class avtRectilinearDomainBoundaries : public avtStructuredDomainBoundaries
{
  public:
    explicit avtRectilinearDomainBoundaries(bool canComputeNeighborsFromExtents);
    ~avtRectilinearDomainBoundaries() override;
};

#endif
