// Data shared by the benchmark programs: the two test fields and the many-block
// dataset used to time the domain connectivity.
#ifndef ZEM_BENCH_DATA_H
#define ZEM_BENCH_DATA_H

#include <string>
#include <vector>

namespace zembench
{

// A smooth field (a few long waves) and a rough one (the same waves plus
// deterministic white noise of a third of their amplitude), at global zone (x, y, z).
float SmoothField(int x, int y, int z);
float RoughField(int x, int y, int z);

// Samples of a field on an xs*ys*zs brick at the origin, x fastest.
std::vector<float> FieldSamples(bool rough, int xs, int ys, int zs);

// Writes a dataset of nb*nb*nb blocks of bs^3 zones of the rough field into dir (which
// must exist): the header "dir/dataset.txt", a time file and one version-C brick file
// per block at cycle 0. Plain writes, no syncing. Returns the header's path; throws
// std::runtime_error on failure.
std::string WriteManyBlockDataset(const std::string &dir, int nb, int bs);

// Removes dir and everything under it (best effort).
void RemoveTree(const std::string &dir);

}  // namespace zembench

#endif
