// Bricks from the writer for the bad-input tests and the fuzz seeds.
#include "writer_brick.h"

#include <cmath>

namespace zemtest
{

// Builds one encoded brick in memory. WriterBrick passes the same sizes and bi to BrickAt for the
// parameters and to WriterSamples for the values, then hands both to the encoder. The samples
// depend on the arguments alone, so equal calls encode equal input.
std::vector<float> WriterSamples(int xs, int ys, int zs, bool spike, int bi)
{
    std::vector<float> v(static_cast<size_t>(xs) * ys * zs);
    for (int z = 0; z < zs; ++z)
        for (int y = 0; y < ys; ++y)
            for (int x = 0; x < xs; ++x)
                v[x + static_cast<size_t>(xs) * (y + static_cast<size_t>(ys) * z)] =
                    std::sin(0.5f * x + bi) + 0.25f * y - 0.125f * z;
    // The middle is that of the flat array: 4 x 4 x 4 samples give index 32, which is x 0, y 0, z
    // 2.
    if (spike)
        v[v.size() / 2] = 500.0f;
    return v;
}

zemwriter::BrickParams BrickAt(int xs, int ys, int zs, int x0, int y0, int z0, int ti, int bi,
                               char version)
{
    zemwriter::BrickParams p;
    p.xs = xs;
    p.ys = ys;
    p.zs = zs;
    p.x0 = x0;
    p.y0 = y0;
    p.z0 = z0;
    p.ti = ti;
    p.bi = bi;
    p.version = version;
    return p;
}

zemwriter::Bytes WriterBrick(int xs, int ys, int zs, char version, bool notran, bool spike, int bi,
                             int x0)
{
    zemwriter::BrickParams p = BrickAt(xs, ys, zs, x0, 0, 0, 0, bi, version);
    p.notran = notran;
    std::vector<float> v = WriterSamples(xs, ys, zs, spike, bi);
    return zemwriter::EncodeBrick(v.data(), p);
}

}  // namespace zemtest
