// Whole datasets from the dataset writer: the block layout, the header and time file it
// writes, every block file decoded by the codec and held to the bound asked for, the
// same bytes for any number of threads, and its refusals; float grids read from raw and
// .npy files.
#include "writer_test_util.h"
#include "zem_dataset_writer.h"
#include "zem_grid_file.h"
#include "zem_dataset_transaction.h"

#include <pattern_directory_cases.h>

#include <zem_test_util.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace zemwriter;
using namespace wtest;

namespace
{

// Every regular file under dir, by path relative to dir, with its bytes.
void Collect(const std::string &dir, const std::string &rel, std::map<std::string, Bytes> &out)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string full = dir + "/" + name;
        struct stat st;
        if (stat(full.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            Collect(full, rel + name + "/", out);
        else
            out[rel + name] = zemtest::ReadFileBytes(full);
    }
    closedir(d);
}

// Checks that the integrity index is the header's (its size and CRC-32 at bytes 24 to 36)
// and takes that tie out, with the head's own CRC-32 (at 60): the header names the
// directory, so the tie differs between directories as the header does.
void UntieIndex(Bytes &index, const Bytes &header)
{
    ASSERT_GE(index.size(), 64u);
    uint64_t size = 0;
    uint32_t crc = 0;
    for (int i = 7; i >= 0; --i)
        size = size << 8 | index[24 + i];
    for (int i = 3; i >= 0; --i)
        crc = crc << 8 | index[32 + i];
    EXPECT_EQ(size, header.size());
    EXPECT_EQ(crc, static_cast<uint32_t>(::crc32(0, header.data(), static_cast<uInt>(header.size()))));
    std::fill(index.begin() + 24, index.begin() + 36, 0);
    std::fill(index.begin() + 60, index.begin() + 64, 0);
}

// The header's value for a keyword ("" when absent).
std::string HeaderValue(const std::string &text, const std::string &key)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size() + 1, key + " ") == 0)
            return line.substr(key.size() + 1);
    return "";
}

// A grid (x fastest) with smooth parts and a little noise, different per time state.
std::vector<float> Grid(const std::array<int, 3> &d, int ts)
{
    std::vector<float> g((size_t)d[0] * d[1] * d[2]);
    size_t i = 0;
    for (int z = 0; z < d[2]; ++z)
        for (int y = 0; y < d[1]; ++y)
            for (int x = 0; x < d[0]; ++x, ++i)
                g[i] = (float)(std::sin(0.3 * x + ts) * std::cos(0.2 * y) + 0.05 * z +
                               1e-3 * (double)((i * 2654435761u) % 1000));
    return g;
}

DatasetOptions Options(const std::string &dir, std::array<int, 3> dims, std::array<int, 3> block)
{
    DatasetOptions o;
    o.directory = dir;
    o.dims = dims;
    o.block = block;
    return o;
}

}  // namespace

// The blocks cover every zone of the grid exactly once, numbered x fastest; only the
// last block along an axis is smaller than the block size.
TEST(DatasetLayout, BlocksTileTheGridOnce)
{
    struct Case {
        std::array<int, 3> dims, block;
    };
    const Case cases[] = {{{32, 32, 32}, {16, 16, 16}},
                          {{37, 20, 9}, {16, 8, 4}},
                          {{5, 7, 3}, {32, 32, 32}},
                          {{1, 1, 1}, {1, 1, 1}},
                          {{10, 1, 30}, {3, 1, 7}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.dims[0]) + "x" + std::to_string(c.dims[1]) + "x" +
                     std::to_string(c.dims[2]));
        const std::vector<BlockExtent> blocks = BlockLayout(c.dims, c.block);
        std::vector<int> hits((size_t)c.dims[0] * c.dims[1] * c.dims[2], 0);
        for (size_t b = 0; b < blocks.size(); ++b) {
            const BlockExtent &e = blocks[b];
            for (int a = 0; a < 3; ++a) {
                EXPECT_EQ(e.origin[a] % c.block[a], 0);
                const bool last = e.origin[a] + c.block[a] >= c.dims[a];
                EXPECT_EQ(e.size[a], last ? c.dims[a] - e.origin[a] : c.block[a]);
            }
            if (b > 0) {
                // x fastest: the next block is along x unless x wrapped.
                const BlockExtent &p = blocks[b - 1];
                if (e.origin[0] > 0) {
                    EXPECT_EQ(e.origin[0], p.origin[0] + p.size[0]);
                }
            }
            for (int z = e.origin[2]; z < e.origin[2] + e.size[2]; ++z)
                for (int y = e.origin[1]; y < e.origin[1] + e.size[1]; ++y)
                    for (int x = e.origin[0]; x < e.origin[0] + e.size[0]; ++x)
                        ++hits[x + (size_t)c.dims[0] * (y + (size_t)c.dims[1] * z)];
        }
        for (size_t i = 0; i < hits.size(); ++i)
            ASSERT_EQ(hits[i], 1) << "zone " << i;
    }
}

// A dataset of a grid that is not a multiple of the block size: the header names the
// grid, the blocks and the absolute pattern and time file; every block file holds one
// brick with the block's size, origin, number and time state, and decodes to the grid's
// values within the requested bound.
TEST(DatasetWriter, WritesHeaderTimeFileAndEveryBlock)
{
    zemtest::ScratchDir tmp("zem-dataset-writer");
    const std::array<int, 3> dims{{37, 20, 9}};
    DatasetOptions o = Options(tmp.path() + "/run/a", dims, {{16, 8, 4}});
    o.name = "flow";
    o.varname = "pressure";
    o.spacing = {{2, 3, 4}};
    o.cycles = {100, 600, 1234};
    o.times = {1.0 / 3.0, 0.5, 2.0};
    o.errorBound = 2e-3;
    o.delogify = true;
    o.threads = 3;
    DatasetWriter w(o);
    std::vector<std::vector<float>> grids;
    for (int ts = 0; ts < 3; ++ts) {
        grids.push_back(Grid(dims, ts));
        w.AddTimeState(grids.back().data());
    }
    const std::string header = w.Finish();
    EXPECT_EQ(header, tmp.path() + "/run/a/flow.txt");

    const std::string h = zemtest::ReadFile(header);
    EXPECT_EQ(HeaderValue(h, "nx"), "37");
    EXPECT_EQ(HeaderValue(h, "ny"), "20");
    EXPECT_EQ(HeaderValue(h, "nz"), "9");
    EXPECT_EQ(HeaderValue(h, "dx") + HeaderValue(h, "dy") + HeaderValue(h, "dz"), "234");
    EXPECT_EQ(HeaderValue(h, "numblocks"), std::to_string(w.Blocks().size()));
    EXPECT_EQ(HeaderValue(h, "varname"), "0 pressure");
    EXPECT_NE(h.find("\ndelogify "), std::string::npos);
    const std::string pattern = HeaderValue(h, "filenamepat");
    EXPECT_EQ(pattern.compare(0, tmp.path().size() + 1, tmp.path() + "/"), 0) << pattern;
    EXPECT_EQ(HeaderValue(h, "orvex_timefile"), w.TimeFilePath());

    // The time file: one "cycle time" line per time state, times exact.
    std::istringstream times(zemtest::ReadFile(w.TimeFilePath()));
    std::string line;
    int row = 0;
    while (std::getline(times, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        int cycle;
        double t;
        ASSERT_EQ(std::sscanf(line.c_str(), "%d %lg", &cycle, &t), 2) << line;
        ASSERT_LT(row, 3);
        EXPECT_EQ(cycle, o.cycles[row]);
        EXPECT_EQ(t, o.times[row]);
        ++row;
    }
    EXPECT_EQ(row, 3);

    const int topdirmod = std::atoi(HeaderValue(h, "topdirmod").c_str());
    ASSERT_GT(topdirmod, 0);
    for (int ts = 0; ts < 3; ++ts)
        for (size_t b = 0; b < w.Blocks().size(); ++b) {
            const int cycle = o.cycles[ts];
            char path[2000];
            // The reader's expansion of the pattern: five ints in this order.
            std::snprintf(path, sizeof path, pattern.c_str(), (int)b % topdirmod, (int)b,
                          (cycle / 500) * 500, cycle, (int)b);
            EXPECT_EQ(std::string(path), w.BlockPath((int)b, cycle));
            const Bytes file = zemtest::ReadFileBytes(path);
            ASSERT_GT(file.size(), 38u) << path;
            const BlockExtent &e = w.Blocks()[b];
            EXPECT_GE(Be32(file, 4), 0) << "a single-brick file";
            // The time index, complemented when the writer stored the block without
            // transform (its choice per block, for the smaller file).
            EXPECT_TRUE(Be32(file, 8) == ts || Be32(file, 8) == ~ts) << Be32(file, 8);
            EXPECT_EQ(Be32(file, 12), (int)b);
            EXPECT_EQ(Be16(file, 26), e.size[0]);
            EXPECT_EQ(Be16(file, 28), e.size[1]);
            EXPECT_EQ(Be16(file, 30), e.size[2]);
            EXPECT_EQ(Be16(file, 32), e.origin[0]);
            EXPECT_EQ(Be16(file, 34), e.origin[1]);
            EXPECT_EQ(Be16(file, 36), e.origin[2]);
            const std::vector<float> d = Decode(file);
            ASSERT_EQ(d.size(), (size_t)e.size[0] * e.size[1] * e.size[2]);
            size_t i = 0;
            for (int z = 0; z < e.size[2]; ++z)
                for (int y = 0; y < e.size[1]; ++y)
                    for (int x = 0; x < e.size[0]; ++x, ++i) {
                        const float want =
                            grids[ts][(e.origin[0] + x) +
                                      (size_t)dims[0] * ((e.origin[1] + y) +
                                                         (size_t)dims[1] * (e.origin[2] + z))];
                        ASSERT_LE(std::fabs((double)d[i] - want), o.errorBound)
                            << "block " << b << " ts " << ts << " zone " << i;
                    }
        }
}

// The files are the same bytes whether one thread or several encode, and with
// "version B" too.
TEST(DatasetWriter, SameFilesForAnyThreadCount)
{
    const std::array<int, 3> dims{{40, 33, 17}};
    for (char version : {'C', 'B'}) {
        std::map<std::string, Bytes> first;
        for (int threads : {1, 2, 7}) {
            SCOPED_TRACE(std::string("version ") + version + ", threads " +
                         std::to_string(threads));
            zemtest::ScratchDir tmp("zem-dataset-writer");
            DatasetOptions o = Options(tmp.path(), dims, {{16, 16, 8}});
            o.version = version;
            o.threads = threads;
            DatasetWriter w(o);
            for (int ts = 0; ts < 2; ++ts)
                w.AddTimeState(Grid(dims, ts).data());
            const std::string header = w.Finish();
            std::map<std::string, Bytes> files;
            Collect(tmp.path(), "", files);
            // The header, the time file, the integrity index and the block files.
            EXPECT_EQ(files.size(), 3 + 2 * w.Blocks().size());
            Bytes &index = files["data.txt.zemidx"];
            UntieIndex(index, files["data.txt"]);
            // Paths inside differ by the directory; compare with it taken out.
            for (auto &f : files) {
                std::string text(f.second.begin(), f.second.end());
                for (size_t at; (at = text.find(tmp.path())) != std::string::npos;)
                    text.replace(at, tmp.path().size(), "DIR");
                f.second.assign(text.begin(), text.end());
            }
            if (threads == 1)
                first = files;
            else
                EXPECT_TRUE(files == first);
        }
    }
}

// A bound that a block's finest quantisation cannot meet: the error names that block's
// file, the block and the finest bound, and no header is written.
TEST(DatasetWriter, UnreachableBoundNamesTheBlockAndTheFinestBound)
{
    zemtest::ScratchDir tmp("zem-dataset-writer");
    const std::array<int, 3> dims{{20, 10, 10}};
    std::vector<float> g(20 * 10 * 10, 1.0f);
    // Block 1 (x 10..19) spans a range of 1e6; block 0 is constant.
    for (int z = 0; z < 10; ++z)
        for (int y = 0; y < 10; ++y)
            for (int x = 10; x < 20; ++x)
                g[x + 20 * (y + 10 * z)] = (float)(1e6 * ((x * 7 + y * 3 + z) % 11) / 10.0);
    DatasetOptions o = Options(tmp.path(), dims, {{10, 10, 10}});
    o.errorBound = 0.01;
    DatasetWriter w(o);
    try {
        w.AddTimeState(g.data());
        FAIL() << "the bound was accepted";
    } catch (const DatasetError &e) {
        EXPECT_EQ(e.File(), w.BlockPath(1, 0));
        EXPECT_NE(e.Reason().find("block 1 "), std::string::npos) << e.Reason();
        EXPECT_NE(e.Reason().find("finest"), std::string::npos) << e.Reason();
        BrickParams p;
        p.xs = p.ys = p.zs = 10;
        std::vector<float> b1;
        for (int z = 0; z < 10; ++z)
            for (int y = 0; y < 10; ++y)
                for (int x = 10; x < 20; ++x)
                    b1.push_back(g[x + 20 * (y + 10 * z)]);
        char finest[32];
        std::snprintf(finest, sizeof finest, "%.3g", ErrorBound(b1.data(), p));
        EXPECT_NE(e.Reason().find(finest), std::string::npos) << e.Reason();
    }
    struct stat st;
    EXPECT_NE(stat(w.HeaderPath().c_str(), &st), 0);
}

// Options the format or the reader cannot carry, and time states that do not match the
// cycles or times given.
TEST(DatasetWriter, Refusals)
{
    zemtest::ScratchDir tmp("zem-dataset-writer");
    struct Case {
        const char *what;
        void (*change)(DatasetOptions &);
    };
    const Case cases[] = {
        {"varname with a blank", [](DatasetOptions &o) { o.varname = "a b"; }},
        {"varname delogify", [](DatasetOptions &o) { o.varname = "delogify"; }},
        {"varname too long", [](DatasetOptions &o) { o.varname = std::string(100, 'v'); }},
        {"name with a slash", [](DatasetOptions &o) { o.name = "a/b"; }},
        {"directory with a line break", [](DatasetOptions &o) { o.directory += "/a\nb"; }},
        {"spacing 0",
         [](DatasetOptions &o) {
             o.spacing = {{1, 0, 1}};
         }},
        {"block 0",
         [](DatasetOptions &o) {
             o.block = {{0, 4, 4}};
         }},
        {"block origin past 16 bits",
         [](DatasetOptions &o) {
             o.dims = {{40000, 1, 1}};
         }},
        {"grid 0",
         [](DatasetOptions &o) {
             o.dims = {{0, 4, 4}};
         }},
        {"cycle twice",
         [](DatasetOptions &o) {
             o.cycles = {3, 4, 3};
         }},
        {"cycles and times differ in number",
         [](DatasetOptions &o) {
             o.cycles = {1, 2};
             o.times = {0.5};
         }},
        {"time not finite", [](DatasetOptions &o) { o.times = {NAN}; }},
        {"negative error bound", [](DatasetOptions &o) { o.errorBound = -1; }},
        {"version D", [](DatasetOptions &o) { o.version = 'D'; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DatasetOptions o = Options(tmp.path() + "/r", {{8, 8, 8}}, {{4, 4, 4}});
        c.change(o);
        EXPECT_THROW(DatasetWriter w(o), WriterError);
    }

    const std::array<int, 3> dims{{8, 8, 8}};
    const std::vector<float> g = Grid(dims, 0);
    {
        DatasetOptions o = Options(tmp.path() + "/c", dims, {{4, 4, 4}});
        o.cycles = {5, 6};
        DatasetWriter w(o);
        w.AddTimeState(g.data());
        EXPECT_THROW(w.Finish(), WriterError) << "one time state for two cycles";
        w.AddTimeState(g.data());
        EXPECT_THROW(w.AddTimeState(g.data()), WriterError) << "three for two";
        EXPECT_NO_THROW(w.Finish());
    }
    {
        DatasetWriter w(Options(tmp.path() + "/e", dims, {{4, 4, 4}}));
        EXPECT_THROW(w.Finish(), WriterError) << "no time state";
        std::vector<float> bad = g;
        bad[100] = NAN;
        try {
            w.AddTimeState(bad.data());
            ADD_FAILURE() << "a NaN was written";
        } catch (const DatasetError &e) {
            // Zone 100 is (4, 4, 1): block 1 + 2 * 1 = 3.
            EXPECT_EQ(e.File(), w.BlockPath(3, 0));
            EXPECT_NE(e.Reason().find("not finite"), std::string::npos) << e.Reason();
        }
    }
    {
        // A directory that cannot be made: a file stands in its way.
        std::ofstream(tmp.path() + "/file") << "x";
        try {
            DatasetWriter w(Options(tmp.path() + "/file/sub", dims, {{4, 4, 4}}));
            ADD_FAILURE() << "a directory under a file was accepted";
        } catch (const DatasetError &e) {
            EXPECT_EQ(e.File(), tmp.path() + "/file/sub");
        }
    }
}

// ---- Grid files -------------------------------------------------------------------------

namespace
{

// A .npy file of the given header dict and data bytes (format 1.0 or 2.0).
std::string Npy(const std::string &dict, const std::string &data, int major = 1)
{
    std::string h = dict;
    const size_t pre = major == 1 ? 10 : 12;
    while ((pre + h.size() + 1) % 64 != 0)
        h += ' ';
    h += '\n';
    std::string out = std::string("\x93NUMPY", 6) + char(major) + char(0);
    if (major == 1)
        out += std::string{char(h.size() & 0xff), char(h.size() >> 8)};
    else
        out += std::string{char(h.size() & 0xff), char((h.size() >> 8) & 0xff), 0, 0};
    return out + h + data;
}

template <typename T>
std::string Encoded(const std::vector<T> &v, bool bigEndian)
{
    std::string out;
    for (T x : v) {
        char b[sizeof(T)];
        std::memcpy(b, &x, sizeof(T));
        if (bigEndian)
            std::reverse(b, b + sizeof(T));
        out.append(b, sizeof(T));
    }
    return out;
}

}  // namespace

// The same grid as raw float32, as .npy float32 and float64 in both byte orders, C and
// Fortran order, versions 1 and 2: the same floats (float64 rounded to nearest).
TEST(GridFile, RawAndNpyGiveTheSameFloats)
{
    zemtest::ScratchDir tmp("zem-dataset-writer");
    const std::array<int, 3> dims{{5, 4, 3}};
    std::vector<float> want(60);
    std::vector<double> wide(60);
    for (size_t i = 0; i < 60; ++i) {
        wide[i] = std::sin(0.37 * (double)i) * 1e3 + 1.0 / 3.0;
        want[i] = (float)wide[i];
    }
    // Fortran order of the (3, 4, 5) array [z, y, x]: z fastest.
    std::vector<double> fortran(60);
    for (int x = 0; x < 5; ++x)
        for (int y = 0; y < 4; ++y)
            for (int z = 0; z < 3; ++z)
                fortran[z + 3 * (y + 4 * x)] = wide[x + 5 * (y + 4 * z)];
    const std::string shape = "'shape': (3, 4, 5), }";
    struct Case {
        const char *name;
        std::string bytes;
    };
    const Case cases[] = {
        {"raw", Encoded(want, false)},
        {"<f4", Npy("{'descr': '<f4', 'fortran_order': False, " + shape, Encoded(want, false))},
        {">f4", Npy("{'descr': '>f4', 'fortran_order': False, " + shape, Encoded(want, true))},
        {"<f8", Npy("{'descr': '<f8', 'fortran_order': False, " + shape, Encoded(wide, false))},
        {">f8 v2",
         Npy("{'descr': '>f8', 'fortran_order': False, " + shape, Encoded(wide, true), 2)},
        {"<f8 fortran",
         Npy("{'descr': '<f8', 'fortran_order': True, " + shape, Encoded(fortran, false))},
        {"key order",
         Npy("{'shape': (3, 4, 5), 'fortran_order': False, 'descr': '<f4'}", Encoded(want, false))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tmp.path() + "/g";
        std::ofstream(path, std::ios::binary) << c.bytes;
        const GridSamples got = ReadGridFile(path, dims);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(got[i], want[i]) << i;
    }
}

// What cannot be read is refused, naming the file.
TEST(GridFile, RefusalsNameTheFile)
{
    zemtest::ScratchDir tmp("zem-dataset-writer");
    const std::array<int, 3> dims{{5, 4, 3}};
    const std::string f4(240, '\0');
    struct Case {
        const char *name;
        std::string bytes;
        const char *reason;
    };
    const Case cases[] = {
        {"raw too short", std::string(236, '\0'), "bytes"},
        {"raw too long", std::string(244, '\0'), "bytes"},
        {"wrong shape", Npy("{'descr': '<f4', 'fortran_order': False, 'shape': (5, 4, 3), }", f4),
         "shape"},
        {"2-D", Npy("{'descr': '<f4', 'fortran_order': False, 'shape': (12, 5), }", f4), "shape"},
        {"int32", Npy("{'descr': '<i4', 'fortran_order': False, 'shape': (3, 4, 5), }", f4),
         "dtype"},
        {"structured",
         Npy("{'descr': [('a', '<f4')], 'fortran_order': False, 'shape': (3, 4, 5), }", f4),
         "descr"},
        {"data cut short",
         Npy("{'descr': '<f4', 'fortran_order': False, 'shape': (3, 4, 5), }", f4.substr(4)),
         "bytes"},
        {"header cut short", std::string("\x93NUMPY\x01\x00\xff\x00{'descr'", 17), "header"},
        {"version 9", std::string("\x93NUMPY\x09\x00\x10\x00", 10) + std::string(16, ' '),
         "version"},
        {"not a dict", Npy("['descr', '<f4']", f4), "dict"},
        {"unknown key",
         Npy("{'descr': '<f4', 'fortran_order': False, 'shape': (3, 4, 5), 'x': 1}", f4), "key"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tmp.path() + "/bad";
        std::ofstream(path, std::ios::binary) << c.bytes;
        try {
            ReadGridFile(path, dims);
            ADD_FAILURE() << "accepted";
        } catch (const DatasetError &e) {
            EXPECT_EQ(e.File(), path);
            EXPECT_NE(e.Reason().find(c.reason), std::string::npos) << e.Reason();
        }
    }
    for (const std::string &path :
         {tmp.path(), std::string("/dev/zero"), tmp.path() + "/missing"}) {
        SCOPED_TRACE(path);
        try {
            ReadGridFile(path, dims);
            ADD_FAILURE() << "accepted";
        } catch (const DatasetError &e) {
            EXPECT_EQ(e.File(), path);
        }
    }
}

TEST(PatternDirectory, TheFixedPartUpToItsLastSlashWithPercentsUnescaped)
{
    for (const zemtest::PatternDirectoryCase &c : zemtest::PatternDirectoryCases())
        EXPECT_EQ(zemwriter::PatternDirectory(c.pattern), c.directory) << c.pattern;
}
