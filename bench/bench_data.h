// Data shared by the benchmark programs: the two test fields and the many-block
// dataset used to time the domain connectivity.
#ifndef ZEM_BENCH_DATA_H
#define ZEM_BENCH_DATA_H

#include <zem_writer.h>

#include <cstddef>
#include <string>
#include <vector>

namespace zembench
{

// A well-mixed hash of the zone index (and time state) as a value in [-0.5, 0.5).
float Noise(int x, int y, int z, int t = 0);

// The median of a set of timings (the mean of the middle two for an even count).
double Median(std::vector<double> v);

// Where the compressed stream of brick 0 lies in a container image: its offset and
// length; false when the image does not parse. In bench_stream.cpp, for the programs
// that link the codec.
bool StreamOf(const unsigned char *image, size_t size, size_t *offset, size_t *length);

// A smooth field (a few long waves) and a rough one (the same waves plus
// deterministic white noise of a third of their amplitude), at global zone (x, y, z).
float SmoothField(int x, int y, int z);
float RoughField(int x, int y, int z);

// Samples of a field on an xs*ys*zs brick at the origin, x fastest.
std::vector<float> FieldSamples(bool rough, int xs, int ys, int zs);

// Block d (x fastest) of a grid of nb*nb*nb blocks of bs^3 zones, sampled from
// field(x, y, z) at its global zones and encoded as a brick at its origin, with block
// number d.
zemwriter::Bytes EncodeFieldBlock(float (*field)(int, int, int), int d, int nb, int bs);

// Writes a dataset of nb*nb*nb blocks of bs^3 zones of the rough field into dir (which
// must exist): the header "dir/dataset.txt", a time file and one version-C brick file
// per block at cycle 0. Plain writes, no syncing. Returns the header's path; throws
// std::runtime_error on failure.
std::string WriteManyBlockDataset(const std::string &dir, int nb, int bs);

// The options of the whole-dataset benchmarks: --rounds N, --size S (a grid of S^3 zones),
// --block B (blocks of B^3), --threads T, --dir DIR (default PREFIX-S under the working
// directory; a relative one is made absolute there). Unknown options are ignored.
struct DatasetBenchOptions {
    int rounds = 5, size = 512, block = 64, threads = 0;
    std::string dir;
};
DatasetBenchOptions ParseDatasetBenchOptions(int argc, char **argv, const std::string &prefix);

// Removes dir and everything under it (best effort).
void RemoveTree(const std::string &dir);

}  // namespace zembench

#endif
