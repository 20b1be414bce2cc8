/*
 * Turns a dataset description into files on disk: it fills in defaults, writes the text header
 * and, if asked, a time file, then encodes one brick per block and time state. The completed
 * description stays in the returned Dataset, whose path, sample and parameter methods also drive
 * the writing. A test can therefore call them afterwards to recompute what a brick was given,
 * which holds only while field returns the same value for the same arguments.
 */
#include "ZEMTestDataset.h"

#include <zem_atomic_file.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace zemtest
{

std::vector<BlockBox> Tiling(int nbx, int nby, int nbz, int bxs, int bys, int bzs)
{
    std::vector<BlockBox> out;
    // bx runs fastest, so the push order yields the block number: Tiling(2, 2, 1, 5, 4, 3) puts
    // block 3 at (5, 4, 0).
    for (int bz = 0; bz < nbz; ++bz)
        for (int by = 0; by < nby; ++by)
            for (int bx = 0; bx < nbx; ++bx) {
                BlockBox b;
                b.xs = bxs;
                b.ys = bys;
                b.zs = bzs;
                b.x0 = bx * bxs;
                b.y0 = by * bys;
                b.z0 = bz * bzs;
                out.push_back(b);
            }
    return out;
}

std::string FormatPattern(const std::string &pattern, const int values[5])
{
    std::vector<char> buf(256);
    for (;;) {
        int n = std::snprintf(buf.data(), buf.size(), pattern.c_str(), values[0], values[1],
                              values[2], values[3], values[4]);
        if (n < 0)
            throw std::runtime_error("cannot format pattern " + pattern);
        // snprintf returns the full length without the terminating null, even when it truncates. A
        // result of 255 characters fits the first buffer; one of 256 grows it to 257 and the
        // second pass succeeds.
        if (static_cast<size_t>(n) < buf.size())
            return std::string(buf.data(), static_cast<size_t>(n));
        buf.resize(static_cast<size_t>(n) + 1);
    }
}

void WriteTextFile(const std::string &path, const std::string &text)
{
    zemwriter::WriteWholeFile(path, text.data(), text.size());
}

void WriteFileBytes(const std::string &path, const Bytes &bytes)
{
    zemwriter::WriteWholeFile(path, bytes.data(), bytes.size());
}

void WriteBrickFile(const std::string &path, const std::vector<float> &samples,
                    const zemwriter::BrickParams &params)
{
    fs::path parent = fs::path(path).parent_path();
    if (!parent.empty())
        fs::create_directories(parent);
    // Only a pointer is passed, so samples must hold as many values as the sizes in params call
    // for.
    zemwriter::WriteFileAtomic(path, zemwriter::EncodeBrick(samples.data(), params));
}

static float DefaultField(int x, int y, int z, int ts)
{
    // Zone (3, 2, 1) at ts 1 gives 10203.5. Zones stay distinct within a time state while x and y
    // are below 100.
    return static_cast<float>(x + 100.0 * y + 10000.0 * z + 0.5 * ts);
}

std::string Dataset::BlockPath(int domain, int cycle) const
{
    // Integer division rounds the cycle down to a multiple of 500. With the default pattern and
    // topdirmod 4, domain 5 at cycle 1234 becomes t1/blk0005/g1000/c001234/d5.zem.
    int values[5] = {domain % plan.topdirmod, domain, (cycle / 500) * 500, cycle, domain};
    return FormatPattern(plan.pattern, values);
}

std::vector<float> Dataset::Samples(int domain, int ts) const
{
    // at() throws std::out_of_range for a bad domain; a negative one becomes a huge index and is
    // caught too.
    const BlockBox &b = plan.blocks.at(static_cast<size_t>(domain));
    std::vector<float> v;
    v.reserve(static_cast<size_t>(b.xs) * b.ys * b.zs);
    for (int k = 0; k < b.zs; ++k)
        for (int j = 0; j < b.ys; ++j)
            for (int i = 0; i < b.xs; ++i)
                v.push_back(plan.field(b.x0 + i, b.y0 + j, b.z0 + k, ts));
    return v;
}

zemwriter::BrickParams Dataset::Params(int domain, int ts) const
{
    const BlockBox &b = plan.blocks.at(static_cast<size_t>(domain));
    zemwriter::BrickParams p = plan.brick;
    p.xs = b.xs;
    p.ys = b.ys;
    p.zs = b.zs;
    p.x0 = b.x0;
    p.y0 = b.y0;
    p.z0 = b.z0;
    p.ti = ts;
    p.bi = domain;
    return p;
}

double Dataset::ErrorBound(int domain, int ts) const
{
    std::vector<float> s = Samples(domain, ts);
    return zemwriter::ErrorBound(s.data(), Params(domain, ts));
}

Dataset WriteDataset(const DatasetSpec &specIn)
{
    Dataset ds;
    ds.plan = specIn;
    // A reference, so the defaults set below land in ds.plan, where BlockPath, Samples and Params
    // read them.
    DatasetSpec &plan = ds.plan;
    if (plan.dir.empty())
        throw std::runtime_error("WriteDataset: no directory given");
    if (plan.blocks.empty())
        plan.blocks = Tiling(1, 1, 1, 4, 4, 4);
    if (plan.pattern.empty())
        plan.pattern = plan.dir + "/t%d/blk%04d/g%d/c%06d/d%d.zem";
    if (!plan.field)
        plan.field = DefaultField;
    // Zero has to be refused before BlockPath computes domain % topdirmod.
    if (plan.topdirmod == 0)
        throw std::runtime_error("WriteDataset: topdirmod 0 names no file");

    ds.times = plan.times;
    if (ds.times.empty())
        for (size_t i = 0; i < plan.cycles.size(); ++i)
            ds.times.push_back(static_cast<double>(i));
    if (ds.times.size() != plan.cycles.size())
        throw std::runtime_error("WriteDataset: cycles and times differ in length");

    int nx = plan.nx, ny = plan.ny, nz = plan.nz;
    for (const BlockBox &b : plan.blocks) {
        // Tests plan.nx, not nx, because nx is already non-zero after the first block. Two blocks
        // of 5 zones along x give 10; a non-zero plan.nx is kept as given.
        if (plan.nx == 0)
            nx = std::max(nx, b.x0 + b.xs);
        if (plan.ny == 0)
            ny = std::max(ny, b.y0 + b.ys);
        if (plan.nz == 0)
            nz = std::max(nz, b.z0 + b.zs);
    }

    std::ostringstream h;
    h << "# ZEM test dataset\n";
    h << "nx " << nx << "\nny " << ny << "\nnz " << nz << "\n";
    h << "dx " << plan.dx << "\ndy " << plan.dy << "\ndz " << plan.dz << "\n";
    h << "topdirmin 0\ntopdirmod " << plan.topdirmod << "\n";
    h << "numblocks " << plan.blocks.size() << "\n";
    h << "filenamepat " << plan.pattern << "\n";
    if (!plan.varname.empty())
        h << "varname 0 " << plan.varname << "\n";
    switch (plan.timeHeader) {
    case TimeHeader::File: {
        ds.timeFilePath = plan.dir + "/times.txt";
        std::ostringstream t;
        // 17 significant digits let a double be read back exactly; the stream default of 6 would
        // not.
        t.precision(17);
        t << "# cycle time\n";
        for (size_t i = 0; i < plan.cycles.size(); ++i)
            t << plan.cycles[i] << " " << ds.times[i] << "\n";
        WriteTextFile(ds.timeFilePath, t.str());
        h << "orvex_timefile " << ds.timeFilePath << "\n";
        break;
    }
    case TimeHeader::Computed: {
        size_t n = plan.cycles.size();
        int dc = n > 1 ? plan.cycles[1] - plan.cycles[0] : 0;
        double dt = n > 1 ? ds.times[1] - ds.times[0] : 0.0;
        // Cycles {0, 10, 30} give dc 10 and then throw at the step of 20.
        for (size_t i = 1; i < n; ++i)
            if (plan.cycles[i] - plan.cycles[i - 1] != dc)
                throw std::runtime_error("WriteDataset: computed cycles must be evenly spaced");
        std::ostringstream t;
        t.precision(17);
        t << "orvex_times " << n << " " << (n ? plan.cycles[0] : 0) << " " << dc << " "
          << (n ? ds.times[0] : 0.0) << " " << dt << "\n";
        h << t.str();
        break;
    }
    case TimeHeader::None:
        break;
    }
    for (const std::string &line : plan.extraHeaderLines)
        h << line << "\n";
    ds.headerPath = plan.dir + "/dataset.txt";
    WriteTextFile(ds.headerPath, h.str());

    for (size_t ts = 0; ts < plan.cycles.size(); ++ts)
        for (int d = 0; d < ds.NumBlocks(); ++d)
            WriteBrickFile(ds.BlockPath(d, plan.cycles[ts]), ds.Samples(d, static_cast<int>(ts)),
                           ds.Params(d, static_cast<int>(ts)));
    return ds;
}

}  // namespace zemtest
