// Ghosted block reads: a block grown by N layers of its neighbours' zones, with a mark per
// zone in vtkGhostType's sense, so that filters across block faces see continuous data.
//
// One rule for every client:
// - Extents are those of the reader's boundary object: node indices of the strided
//   global grid, in which the blocks lie end to end. A ghost layer is the neighbour's
//   adjacent layer of values in that grid, so ghosts are served at any header stride
//   (the values are those the reader gives for the neighbour, bit for bit).
// - A ghost zone holds a value that a readable block gives, always. Where a neighbour
//   cannot be read (or no block covers the zones), the grown extent is cut back on that
//   side, as far as needed and no further, to the side that loses the fewest zones: a
//   box cannot have holes, and a NaN marked as a ghost would still be averaged into the
//   block's face by filters that read ghost values. The neighbours that could not lend
//   their zones are listed with the block.
// - Where blocks overlap, a zone comes from the highest numbered block that holds it, as
//   in every client's reads (a block's own zones too; where that block cannot be read,
//   the block's own values).
//
// Thread safety: a GhostedReader belongs to one thread at a time, and reads its Dataset
// like the Dataset's multi-block reads (see zem_client.h). A Read with collective set is
// an MPI collective.
//
// Under MPI a collective read lets each rank decode only its own blocks: the ranks
// exchange the parts of their blocks that lie in the others' ghost layers (the owner of a
// block is the lowest rank that asks for it; a neighbour that no rank asks for is decoded
// by the rank that needs it). Every collective step carries each rank's status.
#ifndef ZEM_CLIENT_GHOSTED_READ_H
#define ZEM_CLIENT_GHOSTED_READ_H

#include "zem_client.h"

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zem
{

// vtkGhostType's mark of a zone that belongs to another block
// (vtkDataSetAttributes::DUPLICATECELL).
const unsigned char kGhostZone = 1;

// Node indices x0 x1 y0 y1 z0 z1 of the strided global grid: zones x0 .. x1-1 and so on.
using Extent = std::array<int, 6>;
long ExtentZones(const Extent &e);

// One block of a ghosted read.
struct GhostedBlock {
    int block = -1;                    // set by the caller
    std::vector<float *> values;       // set by the caller: per variable, room for the zones of
                                       // GhostedReader::Grown; filled with the zones of extent,
                                       // x fastest
    Extent own{};                      // the block's own extent
    Extent extent{};                   // own grown by the layers its neighbours lent
    std::vector<unsigned char> ghost;  // per zone of extent: kGhostZone or 0 (empty: no layers,
                                       // or marks given; GhostMarks makes them too)
    unsigned char *marks = nullptr;    // set by the caller, or not: room for the zones of
                                       // GhostedReader::Grown, where the read makes the ghost
                                       // marks of extent (on its threads) instead of in ghost
    bool ok = false;                   // false: the block itself could not be read
    BlockError error;                  // why, when !ok
    std::vector<BlockError> lenders;   // neighbours that could not lend their zones
};

// The ghost marks of a block of extent own grown to extent: per zone of extent, x fastest,
// kGhostZone outside own and 0 inside.
void GhostMarks(const Extent &own, const Extent &extent, unsigned char *out);

class GhostedReader
{
  public:
    explicit GhostedReader(Dataset &dataset);
    ~GhostedReader();
    GhostedReader(const GhostedReader &) = delete;
    GhostedReader &operator=(const GhostedReader &) = delete;

    // The layout, from the block table (collective under MPI on first use, like
    // Dataset::Blocks()).
    const std::vector<Extent> &Extents();
    const Extent &Whole();
    // A block's extent grown by layers and clipped to the whole grid: the most a read
    // gives it (every neighbour readable).
    Extent Grown(int block, int layers);

    struct Request {
        int ts = 0;
        std::vector<std::string> vars;  // empty: the header's variable
        int layers = 0;
        int threads = 0;  // 0: the rank's thread budget
        // Under MPI: every rank calls at once, with the same time state, variables and
        // layers and its own blocks (none, some, or blocks another rank asks for too).
        bool collective = false;
    };

    // Reads the blocks of out (each with block and values set) grown by the layers. A
    // block that cannot be read comes back !ok with its error; a Failure for a request
    // that cannot be served (a block, time state or variable outside the dataset), also
    // on every rank of a collective read when one rank's request or read fails.
    void Read(const Request &request, std::vector<GhostedBlock> &out);

    // The blocks the last Read decoded on this rank: its own, and the neighbours that no
    // rank asked for.
    size_t Decoded() const { return decoded; }

  private:
    struct Plan;
    struct Exchange;
    const Plan &PlanFor(int block, int layers);
    // The steps of Read: the request checked, who owns which block, what is copied where,
    // the blocks decoded and copied, (under MPI) the failures and faces exchanged, and
    // every block finished.
    void CheckRequest(const Request &req, const std::vector<GhostedBlock> &out, Exchange &x);
    void FindOwners(Exchange &x);
    void PlanCopies(const std::vector<GhostedBlock> &out, Exchange &x);
    void DecodeAndCopy(const Request &req, std::vector<GhostedBlock> &out, Exchange &x);
    void ExchangeFaces(Exchange &x);
    void FinishAll(const Request &req, std::vector<GhostedBlock> &out, Exchange &x);
    // A block's outcome from its plan and the blocks that could not be read.
    void Finish(const Plan &p, const std::map<int, BlockError> &failed, const Request &req,
                const std::vector<std::string> &vars, GhostedBlock &g);

    Dataset &ds;
    bool haveLayout = false;
    std::vector<Extent> extents;
    Extent whole{};
    std::map<int, std::vector<std::unique_ptr<Plan>>> plans;  // per layer count, per block
    size_t decoded = 0;
};

}  // namespace zem

#endif
