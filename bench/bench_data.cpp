/*
 * Generates reproducible benchmark input: closed-form fields are evaluated at integer zones,
 * encoded block by block and written out beside a time file and a text header.
 * WriteManyBlockDataset drives that path, with EncodeFieldBlock making each brick and WriteAll
 * storing each file, the header last. Nothing is kept between calls, so equal arguments give equal
 * samples. The other functions serve the programs around the data: a median for timings, option
 * parsing and removal of a directory tree.
 */
#include "bench_data.h"

#include <zem_writer.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace zembench
{

namespace
{

void WriteAll(const std::string &path, const void *data, size_t n)
{
    FILE *fp = std::fopen(path.c_str(), "wb");
    if (fp == nullptr)
        throw std::runtime_error("cannot create " + path);
    size_t put = std::fwrite(data, 1, n, fp);
    // fclose comes first in the test so that the file is closed even after a short write. It also
    // flushes the buffer, so a full disk may show up only here.
    if (std::fclose(fp) != 0 || put != n)
        throw std::runtime_error("cannot write " + path);
}

}  // namespace

// Sorts its own copy, so the caller's order survives. Needs at least one value. For {4, 1, 3, 2},
// m is 2 and the result is 0.5 * (2 + 3) = 2.5.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

float Noise(int x, int y, int z, int t)
{
    // The casts make the products wrap modulo 2^32, which is well defined for unsigned values and
    // for negative indices too.
    uint32_t h = static_cast<uint32_t>(x) * 0x9E3779B1u ^ static_cast<uint32_t>(y) * 0x85EBCA77u ^
                 static_cast<uint32_t>(z) * 0xC2B2AE3Du ^ static_cast<uint32_t>(t) * 0x27D4EB2Fu;
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    h *= 0x846CA68Bu;
    h ^= h >> 16;
    // Dropping 8 bits leaves 24, which a float holds exactly, so dividing by 2^24 cannot round up
    // to 1.
    return static_cast<float>(h >> 8) / 16777216.0f - 0.5f;
}

float SmoothField(int x, int y, int z)
{
    return 100.0f + 40.0f * std::sin(0.031f * x + 0.4f) * std::cos(0.023f * y) +
           25.0f * std::sin(0.017f * z + 0.05f * x) + 0.01f * y;
}

float RoughField(int x, int y, int z) { return SmoothField(x, y, z) + 30.0f * Noise(x, y, z); }

std::vector<float> FieldSamples(bool rough, int xs, int ys, int zs)
{
    std::vector<float> v(static_cast<size_t>(xs) * ys * zs);
    size_t k = 0;
    for (int z = 0; z < zs; ++z)
        for (int y = 0; y < ys; ++y)
            for (int x = 0; x < xs; ++x)
                v[k++] = rough ? RoughField(x, y, z) : SmoothField(x, y, z);
    return v;
}

zemwriter::Bytes EncodeFieldBlock(float (*field)(int, int, int), int d, int nb, int bs)
{
    // With nb = 4, d = 27 gives bx = 3, by = 6 % 4 = 2 and bz = 27 / 16 = 1. bz has no modulo, so
    // d must stay below nb^3.
    const int bx = d % nb, by = (d / nb) % nb, bz = d / (nb * nb);
    std::vector<float> s(static_cast<size_t>(bs) * bs * bs);
    size_t k = 0;
    for (int z = 0; z < bs; ++z)
        for (int y = 0; y < bs; ++y)
            for (int x = 0; x < bs; ++x)
                s[k++] = field(bx * bs + x, by * bs + y, bz * bs + z);
    zemwriter::BrickParams p;
    p.xs = p.ys = p.zs = bs;
    p.x0 = bx * bs;
    p.y0 = by * bs;
    p.z0 = bz * bs;
    p.bi = d;
    return zemwriter::EncodeBrick(s.data(), p);
}

std::string WriteManyBlockDataset(const std::string &dir, int nb, int bs)
{
    const std::string blockDir = dir + "/m0";
    // An existing m0 also fails here, so each dataset needs a fresh dir.
    if (mkdir(blockDir.c_str(), 0755) != 0)
        throw std::runtime_error("cannot create " + blockDir);
    const std::string pattern = dir + "/m%d/d%05d_g%d_c%d_%d.zem";
    const int n = nb * nb * nb;
    for (int d = 0; d < n; ++d) {
        const zemwriter::Bytes region = EncodeFieldBlock(RoughField, d, nb, bs);
        char name[512];
        std::snprintf(name, sizeof name, "%s/m0/d%05d_g0_c0_%d.zem", dir.c_str(), d, d);
        WriteAll(name, region.data(), region.size());
    }
    const std::string times = dir + "/times.txt";
    const std::string timeText = "# cycle time\n0 0\n";
    WriteAll(times, timeText.data(), timeText.size());
    const int g = nb * bs;
    std::string h = "# connectivity benchmark\nnx " + std::to_string(g) + "\nny " +
                    std::to_string(g) + "\nnz " + std::to_string(g) +
                    "\ndx 1\ndy 1\ndz 1\ntopdirmin 0\ntopdirmod 1\nnumblocks " + std::to_string(n) +
                    "\nfilenamepat " + pattern + "\nvarname 0 var\norvex_timefile " + times + "\n";
    const std::string header = dir + "/dataset.txt";
    WriteAll(header, h.data(), h.size());
    return header;
}

void RemoveTree(const std::string &dir)
{
    // FTW_DEPTH visits a directory after its contents, when it can be removed; FTW_PHYS removes
    // links without following them. A nonzero result from remove ends the walk.
    nftw(
        dir.c_str(),
        [](const char *path, const struct stat *, int, struct FTW *) { return std::remove(path); },
        16, FTW_DEPTH | FTW_PHYS);
}

DatasetBenchOptions ParseDatasetBenchOptions(int argc, char **argv, const std::string &prefix)
{
    DatasetBenchOptions o;
    // Arguments are taken in name and value pairs; a last name without a value is skipped.
    for (int a = 1; a + 1 < argc; a += 2) {
        const std::string name = argv[a];
        const char *value = argv[a + 1];
        if (name == "--rounds")
            o.rounds = std::atoi(value);
        else if (name == "--size")
            o.size = std::atoi(value);
        else if (name == "--block")
            o.block = std::atoi(value);
        else if (name == "--threads")
            o.threads = std::atoi(value);
        else if (name == "--dir")
            o.dir = value;
    }
    // Waits until all options are read, because the default name contains the final size.
    if (o.dir.empty())
        o.dir = prefix + "-" + std::to_string(o.size);
    char cwd[4096];
    if (o.dir[0] != '/' && getcwd(cwd, sizeof cwd) != nullptr)
        o.dir = std::string(cwd) + "/" + o.dir;
    return o;
}

}  // namespace zembench
