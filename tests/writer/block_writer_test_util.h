// Shared pieces of the block writer's tests: a field, a reference dataset written whole by
// DatasetWriter, the files of a directory tree and the values read back through the
// client library.
#ifndef BLOCK_WRITER_TEST_UTIL_H
#define BLOCK_WRITER_TEST_UTIL_H

#include "zem_block_writer.h"
#include "zem_dataset_writer.h"

#include <zem_client.h>
#include <zem_test_util.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace bwtest
{

// A field that differs from zone to zone and from time state to time state.
inline float Field(int x, int y, int z, int ts)
{
    return (float)(std::sin(0.37 * x + 0.5 * ts) + 0.6 * std::cos(0.23 * y - ts) +
                   0.01 * z * (z + ts));
}

// The whole grid of time state ts, x fastest.
inline std::vector<float> Grid(const std::array<int, 3> &d, int ts)
{
    std::vector<float> g((size_t)d[0] * d[1] * d[2]);
    for (int z = 0; z < d[2]; ++z)
        for (int y = 0; y < d[1]; ++y)
            for (int x = 0; x < d[0]; ++x)
                g[x + (size_t)d[0] * (y + (size_t)d[1] * z)] = Field(x, y, z, ts);
    return g;
}

// Block b's zones of time state ts, contiguous, x fastest.
inline std::vector<float> BlockValues(const zemwriter::BlockExtent &e, int ts)
{
    std::vector<float> v;
    for (int z = 0; z < e.size[2]; ++z)
        for (int y = 0; y < e.size[1]; ++y)
            for (int x = 0; x < e.size[0]; ++x)
                v.push_back(Field(e.origin[0] + x, e.origin[1] + y, e.origin[2] + z, ts));
    return v;
}

// Options of a small uneven layout: 13 x 7 x 5 zones in blocks of 5 x 4 x 3 (12 blocks).
inline zemwriter::DatasetOptions SmallOptions(const std::string &dir)
{
    zemwriter::DatasetOptions o;
    o.directory = dir;
    o.name = "sim";
    o.varname = "density";
    o.dims = {{13, 7, 5}};
    o.block = {{5, 4, 3}};
    o.errorBound = 1e-4;
    o.threads = 2;
    return o;
}

// The reference: the same values written whole by DatasetWriter; its header's path.
inline std::string WriteWhole(zemwriter::DatasetOptions o, int states)
{
    o.times.clear();
    for (int ts = 0; ts < states; ++ts)
        o.times.push_back(0.5 * ts);
    zemwriter::DatasetWriter w(o);
    for (int ts = 0; ts < states; ++ts)
        w.AddTimeState(Grid(o.dims, ts).data());
    return w.Finish();
}

// Every regular file under dir, relative, with its bytes.
inline std::map<std::string, std::string> Files(const std::string &dir)
{
    std::map<std::string, std::string> out;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            out[std::filesystem::relative(e.path(), dir).string()] =
                zemtest::ReadFile(e.path().string());
    return out;
}

// The brick files of a dataset: (block, cycle) -> bytes, by the paths the reader forms.
inline std::map<std::pair<int, int>, std::string> Bricks(const std::string &header)
{
    std::map<std::pair<int, int>, std::string> out;
    zem::Dataset d(header, ZEM_PLUGIN_PATH);
    const std::vector<int> cycles = d.Cycles();
    for (size_t ts = 0; ts < cycles.size(); ++ts)
    {
        const auto statuses = d.FileStatuses((int)ts, 1);
        for (size_t b = 0; b < statuses.size(); ++b)
            out[{(int)b, cycles[ts]}] = zemtest::ReadFile(statuses[b].path);
    }
    return out;
}

// Every block's values at every time state, read through the client library.
inline std::vector<std::vector<float>> ReadAll(const std::string &header)
{
    zem::Dataset d(header, ZEM_PLUGIN_PATH);
    std::vector<std::vector<float>> out;
    const std::string var = d.ResolveVariable("");
    for (int ts = 0; ts < d.NumTimeStates(); ++ts)
        for (int b = 0; b < d.NumBlocks(); ++b)
            out.push_back(d.ReadBlock(b, ts, var));
    return out;
}

}  // namespace bwtest

#endif
