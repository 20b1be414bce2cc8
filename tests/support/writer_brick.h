// Single bricks encoded by the brick writer from a smooth field: the raw material of the
// bad-input tables and of the fuzz seeds.
#ifndef ZEM_TEST_WRITER_BRICK_H
#define ZEM_TEST_WRITER_BRICK_H

#include <zem_writer.h>

#include <vector>

namespace zemtest
{

// The writer's parameters of a brick of xs*ys*zs samples at origin (x0, y0, z0), recording
// time index ti and block number bi.
zemwriter::BrickParams BrickAt(int xs, int ys, int zs, int x0 = 0, int y0 = 0, int z0 = 0,
                               int ti = 0, int bi = 0, char version = 'C');

// xs*ys*zs samples (x fastest) of a smooth field seeded by bi; spike: one large sample in
// the middle, which the writer stores as an outlier.
std::vector<float> WriterSamples(int xs, int ys, int zs, bool spike = false, int bi = 0);

// Those samples as one brick (block number bi, origin x0 along x), encoded by the writer.
zemwriter::Bytes WriterBrick(int xs, int ys, int zs, char version = 'C', bool notran = false,
                             bool spike = false, int bi = 0, int x0 = 0);

}  // namespace zemtest

#endif
