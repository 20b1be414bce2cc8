// Box assembly: the requested zones of a box that fall in each block, as strided indices
// into the block's values, with each zone given to exactly one block (the highest
// numbered one that holds it) so that blocks can be copied on several threads at once.
#include "zem_box.h"
#include "zem_thread_pool.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zem
{
namespace box
{

namespace
{

const char *const kAxis[3] = {"x", "y", "z"};

// Smallest i >= 0 with lo + i*st >= v (v may lie before lo).
long FirstAtOrAfter(long lo, long st, long v)
{
    if (v <= lo)
        return 0;
    return (v - lo + st - 1) / st;
}

struct Meet {
    int block = 0;  // index into the block list
    std::array<long, 3> lo{{0, 0, 0}}, hi{{0, 0, 0}};
    std::array<long, 3> first{{0, 0, 0}}, step{{1, 1, 1}};
};

std::string Join3(const std::array<int, 3> &v)
{
    return std::to_string(v[0]) + " " + std::to_string(v[1]) + " " + std::to_string(v[2]);
}

// Where box (thinned by stride, of size n) meets block b, in output indices; false when
// it asks for none of the block's zones. A Failure when it asks for a zone the reader
// does not serve at the header's stride.
bool MeetBlock(const std::string &header, const BlockInfo &b, const std::array<int, 3> &hs,
               const Box &bx, const std::array<int, 3> &stride, const std::array<long, 3> &n,
               int boxIndex, Meet &m)
{
    for (int a = 0; a < 3; ++a) {
        const long o = b.origin[a], end = (long)b.origin[a] + b.size[a];
        m.lo[a] = std::min(n[a], FirstAtOrAfter(bx.lo[a], stride[a], o));
        m.hi[a] = std::min(n[a], FirstAtOrAfter(bx.lo[a], stride[a], end));
        if (m.lo[a] >= m.hi[a])
            return false;
    }
    const std::array<long, 3> counts = StridedCount(b, hs);
    for (int a = 0; a < 3; ++a) {
        const long s = hs[a];
        const long count = counts[(size_t)a];
        const long firstLocal = bx.lo[a] + m.lo[a] * stride[a] - b.origin[a];
        const long lastLocal = bx.lo[a] + (m.hi[a] - 1) * stride[a] - b.origin[a];
        long bad = -1;
        if (firstLocal % s != 0)
            bad = firstLocal;
        else if (m.hi[a] - m.lo[a] > 1 && stride[a] % s != 0)
            bad = firstLocal + stride[a];
        else if (lastLocal / s >= count)
            bad = lastLocal;
        if (bad >= 0) {
            std::string served = count == 1 ? "only zone " + std::to_string(b.origin[a])
                                            : "only zones " + std::to_string(b.origin[a]) + ", " +
                                                  std::to_string(b.origin[a] + s) + ", ..., " +
                                                  std::to_string(b.origin[a] + (count - 1) * s);
            throw Failure(header, "box " + std::to_string(boxIndex) + " asks for zone " + kAxis[a] +
                                      "=" + std::to_string(b.origin[a] + bad) + " of block " +
                                      std::to_string(b.index) +
                                      ", which the reader does not serve: with the header's "
                                      "stride " +
                                      Join3(hs) + " it gives " + served + " of that block along " +
                                      kAxis[a] +
                                      " (choose a box start and stride that fall on them)");
        }
        m.first[a] = firstLocal / s;
        m.step[a] = m.hi[a] - m.lo[a] > 1 ? stride[a] / s : 1;
    }
    return true;
}

Piece MakePiece(int boxIndex, const Meet &m, const std::array<long, 3> &lo,
                const std::array<long, 3> &hi)
{
    Piece p;
    p.box = boxIndex;
    p.lo = lo;
    p.hi = hi;
    p.start = m.lo;
    p.first = m.first;
    p.step = m.step;
    return p;
}

}  // namespace

std::array<long, 3> StridedCount(const BlockInfo &block, const std::array<int, 3> &hs)
{
    std::array<long, 3> c{};
    for (int a = 0; a < 3; ++a)
        c[a] = std::max(1L, (long)block.size[a] / hs[a]);
    return c;
}

Plan MakePlan(const std::string &header, const std::vector<BlockInfo> &blocks,
              const std::array<int, 3> &hs, const std::vector<Box> &boxes,
              const std::array<int, 3> &stride, long maxCells)
{
    Plan plan;
    std::vector<std::vector<Piece>> byBlock(blocks.size());
    for (int k = 0; k < (int)boxes.size(); ++k) {
        const Box &bx = boxes[(size_t)k];
        const std::array<long, 3> n = Dataset::OutSize(bx, stride);
        if (n[0] == 0 || n[1] == 0 || n[2] == 0)
            continue;
        std::vector<Meet> meets;
        for (int b = 0; b < (int)blocks.size(); ++b) {
            Meet m;
            m.block = b;
            if (MeetBlock(header, blocks[(size_t)b], hs, bx, stride, n, k, m))
                meets.push_back(m);
        }

        // The compressed grid: every block's range ends on cell boundaries.
        std::array<std::vector<long>, 3> cuts;
        long cells = 1;
        for (int a = 0; a < 3; ++a) {
            cuts[a] = {0, n[a]};
            for (const Meet &m : meets) {
                cuts[a].push_back(m.lo[a]);
                cuts[a].push_back(m.hi[a]);
            }
            std::sort(cuts[a].begin(), cuts[a].end());
            cuts[a].erase(std::unique(cuts[a].begin(), cuts[a].end()), cuts[a].end());
            long c = (long)cuts[a].size() - 1;
            cells = cells > maxCells ? cells : cells * c;
        }
        // The marking below visits every cell of every block's range: bounded too, for
        // blocks that overlap many times over.
        long marks = 0;
        for (const Meet &m : meets) {
            if (cells > maxCells || marks > 4 * maxCells)
                break;
            long r = 1;
            for (int a = 0; a < 3; ++a)
                r *= (long)(std::upper_bound(cuts[a].begin(), cuts[a].end(), m.hi[a] - 1) -
                            std::lower_bound(cuts[a].begin(), cuts[a].end(), m.lo[a]));
            marks += r;
        }
        if (cells > maxCells || marks > 4 * maxCells) {
            // Disjoint pieces of the other boxes stay right when copied in block order
            // too; this box is filled with NaN before any copy.
            plan.ordered = true;
            Gap whole;
            whole.box = k;
            whole.hi = n;
            plan.gaps.push_back(whole);
            for (const Meet &m : meets)
                byBlock[(size_t)m.block].push_back(MakePiece(k, m, m.lo, m.hi));
            continue;
        }

        const long cx = (long)cuts[0].size() - 1, cy = (long)cuts[1].size() - 1,
                   cz = (long)cuts[2].size() - 1;
        std::vector<int> owner((size_t)cells, -1);
        std::vector<std::array<long, 3>> cellLo(meets.size()), cellHi(meets.size());
        for (size_t mi = 0; mi < meets.size(); ++mi) {
            const Meet &m = meets[mi];
            for (int a = 0; a < 3; ++a) {
                cellLo[mi][a] =
                    std::lower_bound(cuts[a].begin(), cuts[a].end(), m.lo[a]) - cuts[a].begin();
                cellHi[mi][a] =
                    std::lower_bound(cuts[a].begin(), cuts[a].end(), m.hi[a]) - cuts[a].begin();
            }
            // Ascending block numbers: a later (higher) block takes the cells it shares.
            for (long z = cellLo[mi][2]; z < cellHi[mi][2]; ++z)
                for (long y = cellLo[mi][1]; y < cellHi[mi][1]; ++y)
                    for (long x = cellLo[mi][0]; x < cellHi[mi][0]; ++x)
                        owner[(size_t)((z * cy + y) * cx + x)] = (int)mi;
        }
        for (size_t mi = 0; mi < meets.size(); ++mi) {
            // Runs of owned cells along x, so that a block that owns its whole range
            // (the usual case) gives one piece per row of cells.
            for (long z = cellLo[mi][2]; z < cellHi[mi][2]; ++z)
                for (long y = cellLo[mi][1]; y < cellHi[mi][1]; ++y) {
                    long x = cellLo[mi][0];
                    while (x < cellHi[mi][0]) {
                        if (owner[(size_t)((z * cy + y) * cx + x)] != (int)mi) {
                            ++x;
                            continue;
                        }
                        long x1 = x + 1;
                        while (x1 < cellHi[mi][0] &&
                               owner[(size_t)((z * cy + y) * cx + x1)] == (int)mi)
                            ++x1;
                        std::array<long, 3> lo{
                            {cuts[0][(size_t)x], cuts[1][(size_t)y], cuts[2][(size_t)z]}};
                        std::array<long, 3> hi{
                            {cuts[0][(size_t)x1], cuts[1][(size_t)y + 1], cuts[2][(size_t)z + 1]}};
                        byBlock[(size_t)meets[mi].block].push_back(MakePiece(k, meets[mi], lo, hi));
                        x = x1;
                    }
                }
        }
        for (long z = 0; z < cz; ++z)
            for (long y = 0; y < cy; ++y)
                for (long x = 0; x < cx; ++x)
                    if (owner[(size_t)((z * cy + y) * cx + x)] < 0) {
                        Gap g;
                        g.box = k;
                        g.lo = {{cuts[0][(size_t)x], cuts[1][(size_t)y], cuts[2][(size_t)z]}};
                        g.hi = {{cuts[0][(size_t)x + 1], cuts[1][(size_t)y + 1],
                                 cuts[2][(size_t)z + 1]}};
                        plan.gaps.push_back(g);
                    }
    }
    for (size_t b = 0; b < blocks.size(); ++b)
        if (!byBlock[b].empty()) {
            plan.blocks.push_back((int)b);
            plan.pieces.push_back(std::move(byBlock[b]));
        }
    return plan;
}

namespace
{

// One row of n floats; dst's lines are not read first when stream.
void CopyRow(float *dst, const float *src, long n, bool stream)
{
#if defined(__SSE2__)
    if (stream && n >= 16) {
        while ((reinterpret_cast<uintptr_t>(dst) & 15) != 0 && n > 0) {
            *dst++ = *src++;
            --n;
        }
        long i = 0;
        for (; i + 4 <= n; i += 4)
            _mm_stream_ps(dst + i, _mm_loadu_ps(src + i));
        for (; i < n; ++i)
            dst[i] = src[i];
        return;
    }
#else
    (void)stream;
#endif
    std::memcpy(dst, src, (size_t)n * sizeof(float));
}

}  // namespace

bool StreamOutput(const std::array<long, 3> &size)
{
    // Several times the last-level cache of a large machine.
    return size[0] * size[1] * size[2] * (long)sizeof(float) >= (64L << 20);
}

void Copy(const Piece &p, const float *values, const std::array<long, 3> &count, float *out,
          const std::array<long, 3> &size, bool stream)
{
    const long nx = p.hi[0] - p.lo[0];
    const long sx = p.first[0] + (p.lo[0] - p.start[0]) * p.step[0];
    for (long k = p.lo[2]; k < p.hi[2]; ++k) {
        const long sz = p.first[2] + (k - p.start[2]) * p.step[2];
        for (long j = p.lo[1]; j < p.hi[1]; ++j) {
            const long sy = p.first[1] + (j - p.start[1]) * p.step[1];
            float *dst = out + (k * size[1] + j) * size[0] + p.lo[0];
            const float *src = values + (sz * count[1] + sy) * count[0] + sx;
            if (p.step[0] == 1) {
                CopyRow(dst, src, nx, stream);
            } else {
                const long st = p.step[0];
                for (long i = 0; i < nx; ++i)
                    dst[i] = src[i * st];
            }
        }
    }
#if defined(__SSE2__)
    if (stream)
        _mm_sfence();  // the rows are in memory before another thread may read them
#endif
}

void Fill(const std::array<long, 3> &lo, const std::array<long, 3> &hi, float *out,
          const std::array<long, 3> &size)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (long k = lo[2]; k < hi[2]; ++k)
        for (long j = lo[1]; j < hi[1]; ++j) {
            float *dst = out + (k * size[1] + j) * size[0];
            std::fill(dst + lo[0], dst + hi[0], nan);
        }
}

void MapOutputPages(float *out, const std::array<long, 3> &size, int threads)
{
#ifndef MADV_POPULATE_WRITE
    constexpr int MADV_POPULATE_WRITE = 23;
#endif
    const size_t bytes = size_t(size[0]) * size[1] * size[2] * sizeof(float);
    if (!out || bytes < (size_t(8) << 20))
        return;
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t from = (reinterpret_cast<uintptr_t>(out) + page - 1) & ~(page - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(out) + bytes) & ~(page - 1);
    if (to <= from)
        return;
    // Pieces of whole huge pages, at most one per thread.
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    const size_t n = std::max<size_t>(
        1, std::min<size_t>(std::max(threads, 1), (to - from) / (16 * kHuge)));
    const uintptr_t each = ((to - from) / n + kHuge - 1) & ~(kHuge - 1);
    auto map = [](uintptr_t a, uintptr_t b) {
        if (b > a)
            ::madvise(reinterpret_cast<void *>(a), b - a, MADV_POPULATE_WRITE);
    };
    // On the process's pool, this thread mapping a piece too.
    base::ParallelFor(n, (int)n, [&](int, size_t i) {
        const uintptr_t a = std::min(to, from + i * each);
        map(a, std::min(to, a + each));
    });
}

}  // namespace box
}  // namespace zem
