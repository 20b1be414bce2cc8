// Single bricks encoded by the brick writer from a smooth field: the raw material of the
// bad-input tables and of the fuzz seeds.
#ifndef ZEM_TEST_WRITER_BRICK_H
#define ZEM_TEST_WRITER_BRICK_H

#include <zem_writer.h>

#include <vector>

namespace zemtest
{

// xs*ys*zs samples (x fastest) of a smooth field seeded by bi; spike: one large sample in
// the middle, which the writer stores as an outlier.
std::vector<float> WriterSamples(int xs, int ys, int zs, bool spike = false, int bi = 0);

// Those samples as one brick (block number bi, origin x0 along x), encoded by the writer.
zemwriter::Bytes WriterBrick(int xs, int ys, int zs, char version = 'C', bool notran = false,
                             bool spike = false, int bi = 0, int x0 = 0);

}  // namespace zemtest

#endif
