// Ghosted block reads: each block's grown extent is planned as regions (its own values,
// and pieces of its neighbours' values in the ghost shell) and the zones that no
// readable block gives; blocks are read once each, on the pool's threads, and every region
// copied from the values as they come; under MPI the pieces of other ranks' blocks come
// in one exchange.
#include "zem_ghosted_read.h"

#include "zem_box.h"
#include "zem_layout.h"
#include "zem_parallel.h"
#include "zem_threads.h"

#include <mpi.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>

namespace zem
{

namespace
{

using L3 = std::array<long, 3>;

// Values of one source block copied into a target's grown box: n zones from `from` (an
// index into the source's values) to `to` (an index into the grown box).
struct Region {
    int source = -1;
    L3 from{{0, 0, 0}}, to{{0, 0, 0}}, n{{0, 0, 0}};
    long Zones() const { return n[0] * n[1] * n[2]; }
};

// Zones of a grown box (lo, hi relative to it) that no block gives.
struct Hole {
    L3 lo{{0, 0, 0}}, hi{{0, 0, 0}};
};

L3 SizeOf(const Extent &e) { return {{e[1] - e[0], e[3] - e[2], e[5] - e[4]}}; }

// Copies a region between two boxes of values, x fastest.
void CopyRegion(const float *src, const L3 &srcSize, const L3 &from, float *dst, const L3 &dstSize,
                const L3 &to, const L3 &n)
{
    for (long z = 0; z < n[2]; ++z)
        for (long y = 0; y < n[1]; ++y)
            std::memcpy(dst + ((to[2] + z) * dstSize[1] + to[1] + y) * dstSize[0] + to[0],
                        src + ((from[2] + z) * srcSize[1] + from[1] + y) * srcSize[0] + from[0],
                        (size_t)n[0] * sizeof(float));
}

bool Meets(const Extent &a, const Extent &b)
{
    for (int i = 0; i < 3; ++i)
        if (a[2 * i] >= b[2 * i + 1] || b[2 * i] >= a[2 * i + 1])
            return false;
    return true;
}

}  // namespace

long ExtentZones(const Extent &e)
{
    return (long)std::max(0, e[1] - e[0]) * std::max(0, e[3] - e[2]) * std::max(0, e[5] - e[4]);
}

struct GhostedReader::Plan {
    int block = -1;
    Extent own{}, grown{};
    // The first ownRegions fill the block's own zones: its values, or where a higher
    // numbered block overlaps it, that block's.
    std::vector<Region> regions;
    size_t ownRegions = 1;
    std::vector<Hole> holes;
};

GhostedReader::GhostedReader(Dataset &dataset) : ds(dataset) {}

GhostedReader::~GhostedReader() = default;

const std::vector<Extent> &GhostedReader::Extents()
{
    if (!haveLayout) {
        const Layout &layout = ds.GetLayout();  // collective on first use
        extents = layout.extents;
        whole = layout.whole;
        haveLayout = true;
    }
    return extents;
}

const Extent &GhostedReader::Whole()
{
    Extents();
    return whole;
}

Extent GhostedReader::Grown(int block, int layers)
{
    const std::vector<Extent> &e = Extents();
    if (block < 0 || (size_t)block >= e.size())
        throw Failure(ds.Header(), "block " + std::to_string(block) + " is outside 0 to " +
                                       std::to_string((long)e.size() - 1));
    Extent g = e[(size_t)block];
    const int n = std::max(0, layers);
    for (int a = 0; a < 3; ++a) {
        g[2 * a] = std::max(whole[2 * a], g[2 * a] - n);
        g[2 * a + 1] = std::min(whole[2 * a + 1], g[2 * a + 1] + n);
    }
    return g;
}

const GhostedReader::Plan &GhostedReader::PlanFor(int block, int layers)
{
    std::vector<std::unique_ptr<Plan>> &forLayers = plans[layers];
    if (forLayers.empty())
        forLayers.resize(Extents().size());
    std::unique_ptr<Plan> &slot = forLayers[(size_t)block];
    if (slot)
        return *slot;

    auto p = std::make_unique<Plan>();
    p->block = block;
    p->own = extents[(size_t)block];
    p->grown = Grown(block, layers);
    const Extent &E = p->own, &G = p->grown;
    // The blocks that meet the grown box, laid out by their extents.
    std::vector<BlockInfo> near;
    for (size_t b = 0; b < extents.size(); ++b) {
        if ((int)b == block || !Meets(extents[b], G))
            continue;
        BlockInfo info;
        info.index = (int)b;
        for (int a = 0; a < 3; ++a) {
            info.origin[a] = extents[b][2 * a];
            info.size[a] = extents[b][2 * a + 1] - extents[b][2 * a];
        }
        near.push_back(info);
    }
    // Higher numbered blocks whose zones overlap the block's in the global zone grid.
    const std::vector<BlockInfo> &table = ds.Blocks();
    std::vector<BlockInfo> above;
    for (size_t b = (size_t)block + 1; b < table.size(); ++b) {
        bool meets = true;
        for (int a = 0; a < 3; ++a)
            meets = meets &&
                    table[b].origin[a] <
                        table[(size_t)block].origin[a] + table[(size_t)block].size[a] &&
                    table[(size_t)block].origin[a] < table[b].origin[a] + table[b].size[a];
        if (meets)
            above.push_back(table[b]);
    }
    // Pieces of plan (of boxes in global zones) as regions of the grown box.
    auto addPieces = [&](const box::Plan &plan, const std::vector<BlockInfo> &from,
                         const std::vector<Box> &boxes) {
        if (plan.ordered)
            throw Failure(ds.Header(), "the blocks around block " + std::to_string(block) +
                                           " overlap too often to be given ghost zones");
        for (size_t i = 0; i < plan.blocks.size(); ++i)
            for (const box::Piece &piece : plan.pieces[i]) {
                const Box &s = boxes[(size_t)piece.box];
                Region r;
                r.source = from[(size_t)plan.blocks[i]].index;
                for (int a = 0; a < 3; ++a) {
                    r.from[a] = piece.first[a] + (piece.lo[a] - piece.start[a]);
                    r.to[a] = s.lo[a] - G[2 * a] + piece.lo[a];
                    r.n[a] = piece.hi[a] - piece.lo[a];
                }
                p->regions.push_back(r);
            }
    };
    Region self;
    self.source = block;
    self.n = SizeOf(E);
    for (int a = 0; a < 3; ++a)
        self.to[a] = E[2 * a] - G[2 * a];
    box::Plan overlay;
    std::vector<BlockInfo> from{table[(size_t)block]};
    if (!above.empty()) {
        // Overlapping blocks: the block's zones as every client's reads assemble them (the
        // highest numbered block's), in the global zone grid at the header's stride; where
        // the blocks' sampled zones do not line up, the block's own values.
        from.insert(from.end(), above.begin(), above.end());
        const BlockInfo &t = table[(size_t)block];
        const Box zones{{{t.origin[0], t.origin[1], t.origin[2]}},
                        {{(long)t.origin[0] + t.size[0], (long)t.origin[1] + t.size[1],
                          (long)t.origin[2] + t.size[2]}}};
        const std::array<int, 3> hs = ds.Stride();
        try {
            overlay = box::MakePlan(ds.Header(), from, hs, {zones}, hs);
        } catch (const Failure &) {
            overlay = box::Plan();
        }
        if (overlay.ordered || !overlay.gaps.empty())
            overlay = box::Plan();
    }
    if (overlay.blocks.empty()) {
        p->regions.push_back(self);
    } else {
        for (size_t i = 0; i < overlay.blocks.size(); ++i)
            for (const box::Piece &piece : overlay.pieces[i]) {
                Region r;
                r.source = from[(size_t)overlay.blocks[i]].index;
                for (int a = 0; a < 3; ++a) {
                    r.from[a] = piece.first[a] + (piece.lo[a] - piece.start[a]) * piece.step[a];
                    r.to[a] = self.to[a] + piece.lo[a];
                    r.n[a] = piece.hi[a] - piece.lo[a];
                }
                p->regions.push_back(r);
            }
        p->ownRegions = p->regions.size();
    }

    // The ghost shell as up to six disjoint slabs, in global zone indices: below and
    // above along z (whole x and y of the grown box), then y (within the block's z),
    // then x (within its y and z).
    std::vector<Box> slabs;
    auto slab = [&](std::array<long, 3> lo, std::array<long, 3> hi) {
        if (lo[0] < hi[0] && lo[1] < hi[1] && lo[2] < hi[2])
            slabs.push_back(Box{lo, hi});
    };
    slab({{G[0], G[2], G[4]}}, {{G[1], G[3], E[4]}});
    slab({{G[0], G[2], E[5]}}, {{G[1], G[3], G[5]}});
    slab({{G[0], G[2], E[4]}}, {{G[1], E[2], E[5]}});
    slab({{G[0], E[3], E[4]}}, {{G[1], G[3], E[5]}});
    slab({{G[0], E[2], E[4]}}, {{E[0], E[3], E[5]}});
    slab({{E[1], E[2], E[4]}}, {{G[1], E[3], E[5]}});
    if (!slabs.empty()) {
        const box::Plan plan = box::MakePlan(ds.Header(), near, {{1, 1, 1}}, slabs, {{1, 1, 1}});
        addPieces(plan, near, slabs);
        for (const box::Gap &gap : plan.gaps) {
            const Box &s = slabs[(size_t)gap.box];
            Hole h;
            for (int a = 0; a < 3; ++a) {
                h.lo[a] = s.lo[a] - G[2 * a] + gap.lo[a];
                h.hi[a] = s.lo[a] - G[2 * a] + gap.hi[a];
            }
            p->holes.push_back(h);
        }
    }
    slot = std::move(p);
    return *slot;
}

namespace
{

// Cuts the grown box (relative extents 0..size) back until it meets none of the holes;
// each hole lies beyond the block's own box (own..ownHi) on some side, and of those
// sides the one that loses the fewest zones is cut. The largest holes go first: the cut
// for a face often takes the edges and corners next to it along.
void CutBack(std::vector<Hole> holes, const L3 &ownLo, const L3 &ownHi, L3 &lo, L3 &hi)
{
    auto zones = [](const Hole &h) {
        return (h.hi[0] - h.lo[0]) * (h.hi[1] - h.lo[1]) * (h.hi[2] - h.lo[2]);
    };
    std::stable_sort(holes.begin(), holes.end(),
                     [&](const Hole &a, const Hole &b) { return zones(a) > zones(b); });
    for (const Hole &h : holes) {
        bool meets = true;
        for (int a = 0; a < 3; ++a)
            meets = meets && h.lo[a] < hi[a] && lo[a] < h.hi[a];
        if (!meets)
            continue;
        long bestLoss = -1;
        int bestAxis = -1;
        bool bestUpper = false;
        for (int a = 0; a < 3; ++a)
            for (int upper = 0; upper < 2; ++upper) {
                long newLo = lo[a], newHi = hi[a];
                if (upper && h.lo[a] >= ownHi[a])
                    newHi = h.lo[a];
                else if (!upper && h.hi[a] <= ownLo[a])
                    newLo = h.hi[a];
                else
                    continue;
                long keep = newHi - newLo;
                long loss = hi[a] - lo[a] - keep;
                for (int b = 0; b < 3; ++b)
                    if (b != a)
                        loss *= hi[b] - lo[b];
                if (bestLoss < 0 || loss < bestLoss) {
                    bestLoss = loss;
                    bestAxis = a;
                    bestUpper = upper != 0;
                }
            }
        if (bestAxis < 0)
            continue;  // cannot happen: every hole lies in the shell
        if (bestUpper)
            hi[bestAxis] = h.lo[bestAxis];
        else
            lo[bestAxis] = h.hi[bestAxis];
    }
}

// Moves the box lo..hi of a box of size `size` to the front of values, x fastest.
void Compact(float *values, const L3 &size, const L3 &lo, const L3 &hi)
{
    const L3 n{{hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]}};
    if (n == size)
        return;
    for (long z = 0; z < n[2]; ++z)
        for (long y = 0; y < n[1]; ++y)
            std::memmove(values + (z * n[1] + y) * n[0],
                         values + ((lo[2] + z) * size[1] + lo[1] + y) * size[0] + lo[0],
                         (size_t)n[0] * sizeof(float));
}

// What one rank asks for, and who owns which block, in a collective read.
struct Ownership {
    std::vector<std::vector<int>> wanted;  // per rank, its blocks in its order
    std::vector<int> owner;                // per block: lowest rank asking for it, or -1
    std::vector<std::set<int>> asks;       // per rank, the blocks it asks for
};

// A region of a source block's values that this rank copies: into one of its outputs, or
// into the buffer it sends to a rank.
struct Copy {
    int source;
    const Region *region;
    size_t target;  // index into out, or the receiving rank
    long offset;    // zones into the send or receive buffer
    bool send;
};

std::string PackInts(const std::vector<int> &v)
{
    if (v.empty())
        return std::string();
    return std::string(reinterpret_cast<const char *>(v.data()), v.size() * sizeof(int));
}

std::vector<int> UnpackInts(const std::string &s)
{
    std::vector<int> v(s.size() / sizeof(int));
    if (!v.empty())
        std::memcpy(v.data(), s.data(), v.size() * sizeof(int));
    return v;
}

void PackText(std::string &out, const std::string &s)
{
    const long long n = (long long)s.size();
    out.append(reinterpret_cast<const char *>(&n), sizeof n);
    out += s;
}

bool UnpackText(const std::string &in, size_t &pos, std::string &s)
{
    long long n = 0;
    if (in.size() - pos < sizeof n)
        return false;
    std::memcpy(&n, in.data() + pos, sizeof n);
    pos += sizeof n;
    if (n < 0 || (size_t)n > in.size() - pos)
        return false;
    s = in.substr(pos, (size_t)n);
    pos += (size_t)n;
    return true;
}

}  // namespace

// One ghosted read's state between its steps: who asks for what, what this rank copies
// where, the buffers of the exchange, and the blocks that could not be read.
struct GhostedReader::Exchange {
    bool together = false;  // a collective read of more than one rank
    int rank = 0, size = 1;
    int layers = 0;
    std::vector<std::string> vars;
    std::vector<int> wantedHere;
    Ownership own;
    // Per source block, what this rank copies from its values: into its own outputs and
    // into the buffers it sends (per rank, per variable, in the order the receiver expects).
    std::map<int, std::vector<Copy>> bySource;
    std::vector<long> sendCount, recvCount;
    std::vector<Copy> receives;  // regions of our outputs that other ranks send
    std::mutex failedLock;
    std::map<int, BlockError> failed;
    // Per variable, one buffer per direction with the ranks end to end (at sendAt[r] and
    // recvAt[r] zones): the blocks' pieces are copied straight into the one sent, and the
    // pieces received copied straight out of the other.
    std::vector<std::unique_ptr<float[]>> sendBuf, recvBuf;
    std::vector<int> sendAt, recvAt;

    // Whether rank r has block b's values itself: it asks for b, or no rank does.
    bool Local(int r, int b) const
    {
        return own.asks[(size_t)r].count(b) > 0 || own.owner[(size_t)b] < 0;
    }
};

namespace
{

// The outcome of a local step of a collective read: the exception it threw, with the
// file and reason that the other ranks are told.
struct StepOutcome {
    std::exception_ptr error;
    std::string file, reason;
    ErrorCode code = ErrorCode::Refused;
};

template <typename Fn>
StepOutcome Attempt(const std::string &header, const char *outOfMemory, Fn fn)
{
    StepOutcome o;
    o.file = header;
    try {
        fn();
    } catch (const Failure &f) {
        o.error = std::current_exception();
        o.file = f.File();
        o.reason = f.Reason();
        o.code = f.Code();
    } catch (const Cancelled &) {
        o.error = std::current_exception();
        o.reason = "interrupted";
        o.code = ErrorCode::Interrupted;
    } catch (const std::bad_alloc &) {
        o.error = std::current_exception();
        o.reason = outOfMemory;
    } catch (const std::exception &e) {
        o.error = std::current_exception();
        o.reason = e.what();
    } catch (...) {
        o.error = std::current_exception();
        o.reason = "a failure that is not a standard exception";
    }
    return o;
}

// Ends a local step: alone, its own exception; together, every rank learns whether one
// failed (and raises its own exception, else the first failing rank's record).
void Agree(bool together, const StepOutcome &o)
{
    if (!together) {
        if (o.error)
            std::rethrow_exception(o.error);
        return;
    }
    try {
        mpi::AgreeOk(!o.error, o.file, o.reason, o.code);
    } catch (const Failure &) {
        if (o.error)
            std::rethrow_exception(o.error);
        throw;
    }
}

}  // namespace

void GhostedReader::Read(const Request &req, std::vector<GhostedBlock> &out)
{
    // Collective by itself (the block table): every rank takes part before any rank can
    // fail on its own request.
    Extents();
    Exchange x;
    x.together = req.collective && mpi::Active() && mpi::Size() > 1;
    x.rank = x.together ? mpi::Rank() : 0;
    x.size = x.together ? mpi::Size() : 1;
    x.layers = std::max(0, req.layers);
    decoded = 0;

    Agree(x.together, Attempt(ds.Header(), "out of memory while planning a ghosted read",
                              [&] { CheckRequest(req, out, x); }));
    FindOwners(x);
    Agree(x.together,
          Attempt(ds.Header(), "out of memory while reading blocks with ghost zones", [&] {
              PlanCopies(out, x);
              DecodeAndCopy(req, out, x);
          }));
    if (x.together)
        ExchangeFaces(x);
    FinishAll(req, out, x);
}

void GhostedReader::CheckRequest(const Request &req, const std::vector<GhostedBlock> &out,
                                 Exchange &x)
{
    const int nblocks = (int)extents.size();
    for (const std::string &v : req.vars.empty() ? std::vector<std::string>{""} : req.vars)
        x.vars.push_back(ds.ResolveVariable(v));
    const int nts = ds.NumTimeStates();
    if (req.ts < 0 || req.ts >= nts)
        throw Failure(ds.Header(), "no time state " + std::to_string(req.ts) +
                                       " (the dataset has " + std::to_string(nts) + ")");
    std::set<int> seen;
    for (const GhostedBlock &g : out) {
        if (g.block < 0 || g.block >= nblocks)
            throw Failure(ds.Header(), "no block " + std::to_string(g.block) +
                                           " (the dataset has " + std::to_string(nblocks) + ")");
        if (!seen.insert(g.block).second)
            throw Failure(ds.Header(), "block " + std::to_string(g.block) +
                                           " is asked for twice in one ghosted read");
        if (g.values.size() != x.vars.size())
            throw Failure(ds.Header(), "ghosted read of block " + std::to_string(g.block) + ": " +
                                           std::to_string(g.values.size()) + " outputs for " +
                                           std::to_string(x.vars.size()) + " variables");
        for (float *p : g.values)
            if (p == nullptr)
                throw Failure(ds.Header(),
                              "ghosted read of block " + std::to_string(g.block) + ": no output");
        x.wantedHere.push_back(g.block);
    }
}

void GhostedReader::FindOwners(Exchange &x)
{
    Ownership &own = x.own;
    own.wanted.resize((size_t)x.size);
    if (x.together) {
        std::vector<std::string> all = mpi::GatherToAll(PackInts(x.wantedHere));
        for (int r = 0; r < x.size; ++r)
            own.wanted[(size_t)r] = UnpackInts(all[(size_t)r]);
    } else {
        own.wanted[0] = x.wantedHere;
    }
    own.owner.assign(extents.size(), -1);
    own.asks.resize((size_t)x.size);
    for (int r = x.size - 1; r >= 0; --r)
        for (int b : own.wanted[(size_t)r]) {
            own.owner[(size_t)b] = r;
            own.asks[(size_t)r].insert(b);
        }
}

void GhostedReader::PlanCopies(const std::vector<GhostedBlock> &out, Exchange &x)
{
    const int size = x.size;
    x.sendCount.assign((size_t)size, 0);
    x.recvCount.assign((size_t)size, 0);
    x.sendAt.assign((size_t)size + 1, 0);
    x.recvAt.assign((size_t)size + 1, 0);
    for (size_t k = 0; k < out.size(); ++k) {
        const Plan &p = PlanFor(out[k].block, x.layers);
        for (const Region &r : p.regions) {
            if (x.Local(x.rank, r.source)) {
                x.bySource[r.source].push_back({r.source, &r, k, 0, false});
            } else {
                const int from = x.own.owner[(size_t)r.source];
                x.receives.push_back({r.source, &r, k, x.recvCount[(size_t)from], false});
                x.recvCount[(size_t)from] += r.Zones();
            }
        }
    }
    // Receives are kept per sending rank in the order the sender packs them: the
    // receiver's outputs in order, their regions in order; offsets above count per rank
    // in that same order.
    if (x.together)
        for (int r = 0; r < size; ++r) {
            if (r == x.rank)
                continue;
            for (int b : x.own.wanted[(size_t)r]) {
                const Plan &p = PlanFor(b, x.layers);
                for (const Region &reg : p.regions) {
                    if (x.Local(r, reg.source) || x.own.owner[(size_t)reg.source] != x.rank)
                        continue;
                    x.bySource[reg.source].push_back(
                        {reg.source, &reg, (size_t)r, x.sendCount[(size_t)r], true});
                    x.sendCount[(size_t)r] += reg.Zones();
                }
            }
        }
    for (long c : x.sendCount)
        if (c > INT_MAX)
            throw Failure(ds.Header(), "the ghost zones sent to one rank exceed 2^31 values");
    for (long c : x.recvCount)
        if (c > INT_MAX)
            throw Failure(ds.Header(), "the ghost zones received from one rank exceed 2^31 values");
    long sendTotal = 0, recvTotal = 0;
    for (int r = 0; r < size; ++r) {
        sendTotal += x.sendCount[(size_t)r];
        recvTotal += x.recvCount[(size_t)r];
        if (sendTotal > INT_MAX || recvTotal > INT_MAX)
            throw Failure(ds.Header(), "the ghost zones one rank exchanges exceed 2^31 values");
        x.sendAt[(size_t)r + 1] = (int)sendTotal;
        x.recvAt[(size_t)r + 1] = (int)recvTotal;
    }
    for (size_t v = 0; v < x.vars.size(); ++v) {
        // The pieces of blocks that cannot be read are sent as they are (the receivers
        // leave them out), so nothing needs filling first.
        x.sendBuf.emplace_back(new float[(size_t)std::max(sendTotal, 1L)]);
        x.recvBuf.emplace_back(new float[(size_t)std::max(recvTotal, 1L)]);
    }
}

void GhostedReader::DecodeAndCopy(const Request &req, std::vector<GhostedBlock> &out, Exchange &x)
{
    std::vector<int> reads;
    for (const auto &s : x.bySource)
        reads.push_back(s.first);
    decoded = reads.size();
    std::vector<L3> grownSize(out.size());
    for (size_t k = 0; k < out.size(); ++k)
        grownSize[k] = SizeOf(PlanFor(out[k].block, x.layers).grown);
    auto fail = [&](const BlockError &e) {
        std::lock_guard<std::mutex> lock(x.failedLock);
        x.failed.emplace(e.block, e);
    };
    for (size_t v = 0; v < x.vars.size(); ++v) {
        ds.ForEachBlock(
            reads, req.ts, x.vars[v], ThreadsFor(req.threads),
            [&](int block, const float *values, long count) {
                const L3 n = SizeOf(extents[(size_t)block]);
                if (count != n[0] * n[1] * n[2]) {
                    BlockError e;
                    e.file = ds.Header();
                    e.block = block;
                    e.ts = req.ts;
                    e.reason = "the reader gave " + std::to_string(count) + " values for the " +
                               std::to_string(n[0] * n[1] * n[2]) + " zones of its extent";
                    fail(e);
                    return;
                }
                for (const Copy &c : x.bySource.find(block)->second) {
                    if (c.send)
                        CopyRegion(values, n, c.region->from,
                                   x.sendBuf[v].get() + x.sendAt[c.target] + c.offset,
                                   c.region->n, {{0, 0, 0}}, c.region->n);
                    else
                        CopyRegion(values, n, c.region->from, out[c.target].values[v],
                                   grownSize[c.target], c.region->to, c.region->n);
                }
            },
            fail);
    }
}

void GhostedReader::ExchangeFaces(Exchange &x)
{
    // Every rank learns which blocks could not be read, with their files and reasons.
    std::string packed;
    for (const auto &f : x.failed) {
        const int b[3] = {f.first, f.second.ts, (int)f.second.code};
        packed.append(reinterpret_cast<const char *>(b), sizeof b);
        PackText(packed, f.second.file);
        PackText(packed, f.second.reason);
    }
    std::vector<std::string> all = mpi::GatherToAll(packed);
    for (const std::string &text : all) {
        size_t pos = 0;
        while (pos + 3 * sizeof(int) <= text.size()) {
            BlockError e;
            int b[3];
            std::memcpy(b, text.data() + pos, sizeof b);
            pos += sizeof b;
            e.block = b[0];
            e.ts = b[1];
            e.code = (ErrorCode)b[2];
            if (!UnpackText(text, pos, e.file) || !UnpackText(text, pos, e.reason))
                break;
            x.failed.emplace(e.block, e);
        }
    }
    // The pieces of our blocks in the other ranks' ghost layers, and theirs in ours.
    std::vector<int> sc((size_t)x.size), rc((size_t)x.size);
    for (int q = 0; q < x.size; ++q) {
        sc[(size_t)q] = (int)x.sendCount[(size_t)q];
        rc[(size_t)q] = (int)x.recvCount[(size_t)q];
    }
    for (size_t v = 0; v < x.vars.size(); ++v)
        MPI_Alltoallv(x.sendBuf[v].get(), sc.data(), x.sendAt.data(), MPI_FLOAT,
                      x.recvBuf[v].get(), rc.data(), x.recvAt.data(), MPI_FLOAT, MPI_COMM_WORLD);
    x.sendBuf.clear();
}

void GhostedReader::FinishAll(const Request &req, std::vector<GhostedBlock> &out, Exchange &x)
{
    // The received pieces, per output block: copied in by the threads that finish it.
    std::vector<std::vector<const Copy *>> receivedFor(out.size());
    for (const Copy &c : x.receives)
        if (!x.failed.count(c.source))
            receivedFor[c.target].push_back(&c);

    // Each block: its own failure, or its extent cut back where a neighbour gave nothing;
    // the blocks on the pool's threads (the marks and moves are as much memory as the
    // values).
    std::vector<const Plan *> plansOf;
    for (const GhostedBlock &g : out)
        plansOf.push_back(&PlanFor(g.block, x.layers));
    base::ParallelFor(out.size(), ThreadsFor(req.threads), [&](int, size_t k) {
        if (!receivedFor[k].empty()) {
            const L3 g = SizeOf(plansOf[k]->grown);
            for (const Copy *c : receivedFor[k]) {
                const int from = x.own.owner[(size_t)c->source];
                for (size_t v = 0; v < x.vars.size(); ++v)
                    CopyRegion(x.recvBuf[v].get() + x.recvAt[(size_t)from] + c->offset,
                               c->region->n, {{0, 0, 0}}, out[k].values[v], g, c->region->to,
                               c->region->n);
            }
        }
        try {
            Finish(*plansOf[k], x.failed, req, x.vars, out[k]);
        } catch (const std::exception &e) {
            // Memory for the block's marks or its own values ran out.
            out[k].ok = false;
            out[k].extent = out[k].own;
            out[k].error.file = ds.Header();
            out[k].error.block = out[k].block;
            out[k].error.ts = req.ts;
            out[k].error.code = ErrorCode::OutOfMemory;
            out[k].error.reason = std::string("cannot finish the block: ") + e.what();
        }
    });
}

void GhostedReader::Finish(const Plan &p, const std::map<int, BlockError> &failed,
                           const Request &req, const std::vector<std::string> &vars,
                           GhostedBlock &g)
{
    const int layers = std::max(0, req.layers);
    g.own = p.own;
    g.lenders.clear();
    g.ghost.clear();
    auto f = failed.find(g.block);
    if (f != failed.end()) {
        g.ok = false;
        g.error = f->second;
        g.extent = p.own;
        return;
    }
    g.ok = true;
    g.error = BlockError();
    // Own zones that an overlapping block could not give: the block's own values there.
    std::vector<float> ownValues;
    const L3 ownSize = SizeOf(p.own), grownSize = SizeOf(p.grown);
    for (size_t i = 0; i < p.ownRegions; ++i) {
        const Region &r = p.regions[i];
        if (r.source == g.block || !failed.count(r.source))
            continue;
        for (size_t v = 0; v < vars.size(); ++v) {
            try {
                ownValues = ds.ReadBlock(g.block, req.ts, vars[v]);
            } catch (const Failure &e) {
                g.ok = false;
                g.error = e.Record();
                g.extent = p.own;
                return;
            }
            if ((long)ownValues.size() != ownSize[0] * ownSize[1] * ownSize[2])
                continue;  // cannot happen: the block gave as many values before
            L3 from;
            for (int a = 0; a < 3; ++a)
                from[a] = r.to[a] - (p.own[2 * a] - p.grown[2 * a]);
            CopyRegion(ownValues.data(), ownSize, from, g.values[v], grownSize, r.to, r.n);
        }
    }
    std::vector<Hole> holes = p.holes;
    std::set<int> lenders;
    for (size_t i = p.ownRegions; i < p.regions.size(); ++i) {
        const Region &r = p.regions[i];
        auto lender = failed.find(r.source);
        if (lender == failed.end())
            continue;
        holes.push_back({r.to, {{r.to[0] + r.n[0], r.to[1] + r.n[1], r.to[2] + r.n[2]}}});
        if (lenders.insert(r.source).second)
            g.lenders.push_back(lender->second);
    }
    const L3 size = SizeOf(p.grown);
    L3 lo{{0, 0, 0}}, hi = size;
    L3 ownLo, ownHi;
    for (int a = 0; a < 3; ++a) {
        ownLo[a] = p.own[2 * a] - p.grown[2 * a];
        ownHi[a] = p.own[2 * a + 1] - p.grown[2 * a];
    }
    CutBack(holes, ownLo, ownHi, lo, hi);
    for (float *values : g.values)
        Compact(values, size, lo, hi);
    for (int a = 0; a < 3; ++a) {
        g.extent[2 * a] = p.grown[2 * a] + (int)lo[a];
        g.extent[2 * a + 1] = p.grown[2 * a] + (int)hi[a];
    }
    if (layers == 0)
        return;
    if (g.marks == nullptr) {
        g.ghost.resize((size_t)ExtentZones(g.extent));
        GhostMarks(g.own, g.extent, g.ghost.data());
    } else {
        GhostMarks(g.own, g.extent, g.marks);
    }
}

void GhostMarks(const Extent &own, const Extent &extent, unsigned char *out)
{
    const long nx = extent[1] - extent[0], ny = extent[3] - extent[2], nz = extent[5] - extent[4];
    const long x0 = std::max(own[0], extent[0]) - extent[0];
    const long x1 = std::min(own[1], extent[1]) - extent[0];
    for (long z = 0; z < nz; ++z)
        for (long y = 0; y < ny; ++y) {
            unsigned char *row = out + (z * ny + y) * nx;
            const long gz = extent[4] + z, gy = extent[2] + y;
            const bool inside = gz >= own[4] && gz < own[5] && gy >= own[2] && gy < own[3];
            if (!inside || x1 <= x0) {
                std::memset(row, kGhostZone, (size_t)nx);
                continue;
            }
            std::memset(row, kGhostZone, (size_t)x0);
            std::memset(row + x0, 0, (size_t)(x1 - x0));
            std::memset(row + x1, kGhostZone, (size_t)(nx - x1));
        }
}

}  // namespace zem
