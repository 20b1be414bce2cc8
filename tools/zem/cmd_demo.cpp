// zem demo DIR: writes a demo dataset with the brick writer: DIR/demo.txt (header),
// DIR/demo_times.txt (time file) and a 128 x 64 x 64 grid in 4 x 2 x 2 blocks of 32^3 over
// 6 time states, under DIR/blocks/. The field is log-encoded (v in [-1, 1]; the variable
// "delogify" gives sign(v) * 10^(16|v| - 8)): a blob that travels round an ellipse over a
// wave that moves along x.
#include "commands.h"
#include "zem_output.h"

#include <CLI/CLI.hpp>

#include <zem_dataset_writer.h>
#include <zem_writer.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>

namespace zem
{

namespace
{

// Computes a synthetic field, encodes it brick by brick and writes the bricks with a time file and
// a header. RunDemo drives the work: for each time state and block it samples Field, encodes the
// samples and stores them under the name BlockPath gives. The naming scheme is held twice, in
// BlockPath and in the header's filenamepat line, and both must change together. The cycle and
// time formulas are likewise used both for the time file and in the main loop.
const int kBlocks[3] = {4, 2, 2};
const int kBrick = 32;
const int kStates = 6;
const double kPi = 3.14159265358979323846;

struct DemoOptions {
    std::string dir;
};

// Coordinates are in zones of the whole grid, not of a block, so neighbouring blocks sample one
// continuous function and agree across their faces.
double Field(double x, double y, double z, double t)
{
    // The centre makes 0.8 turns per unit of time. At t = 0 it lies at (100, 32, 32), and it stays
    // within x 28..100 and y 16..48, inside the 128 x 64 x 64 grid.
    const double cx = 64 + 36 * std::cos(2 * kPi * 0.8 * t);
    const double cy = 32 + 16 * std::sin(2 * kPi * 0.8 * t);
    const double cz = 32;
    const double r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz);
    // A Gaussian of width 10 zones: 0.6 at the centre, and about 0.08 at a distance of 20 zones,
    // where the exponent is -2.
    const double blob = 0.6 * std::exp(-r2 / (2 * 10.0 * 10.0));
    // The crest moves 48 zones per unit of time, so 9.6 zones between states that are 0.2 apart.
    const double wave = 0.12 * std::sin(2 * kPi * (x / 48.0 - t)) * std::cos(2 * kPi * y / 64.0);
    // With these amplitudes the sum stays between about -0.17 and 0.67. The clamp keeps the value
    // in the log-encoded range if they are raised.
    return std::max(-1.0, std::min(1.0, blob + wave - 0.05));
}

std::string BlockPath(const std::string &dir, int block, int cycle, int topdirmod)
{
    char buf[128];
    // Block 5 at cycle 500 with topdirmod 4 gives /blocks/top1/blk0005/g500/c000500/data5.zem, and
    // cycle 400 falls into g0. The directory is added afterwards as a string, so its length does
    // not count against the buffer.
    std::snprintf(buf, sizeof buf, "/blocks/top%d/blk%04d/g%d/c%06d/data%d.zem", block % topdirmod,
                  block, (cycle / 500) * 500, cycle, block);
    return dir + buf;
}

int RunDemo(const DemoOptions &o)
{
    if (mpi::Rank() != 0)
        return kExitOk;
    const std::string dir = Absolute(o.dir);
    // The header holds one entry per line, so a line break in the name would split the filenamepat
    // entry.
    if (dir.find('\n') != std::string::npos || dir.find('\r') != std::string::npos)
        throw Failure(o.dir, "a directory name with a line break cannot go into a header");
    // The limit applies to the absolute name, before the block pattern is appended to it in the
    // header.
    if (dir.size() > 900)
        throw Failure(o.dir, "the directory name is too long for a header line");
    MakeDirs(dir);

    const int topdirmod = 4;
    const int nb = kBlocks[0] * kBlocks[1] * kBlocks[2];
    const int n[3] = {kBlocks[0] * kBrick, kBlocks[1] * kBrick, kBlocks[2] * kBrick};

    std::ostringstream times;
    times << "# cycle time\n";
    for (int ts = 0; ts < kStates; ++ts)
        times << ts * 100 << " " << ShortReal(ts * 0.2) << "\n";
    const std::string timeFile = dir + "/demo_times.txt";
    WriteFileAtomic(timeFile, times.str());

    Progress progress("demo", (long)kStates * nb);
    // One buffer serves all bricks: each pass overwrites all 32768 samples before they are
    // encoded.
    std::vector<float> samples((size_t)kBrick * kBrick * kBrick);
    for (int ts = 0; ts < kStates; ++ts) {
        const int cycle = ts * 100;
        const double t = ts * 0.2;
        for (int d = 0; d < nb; ++d) {
            // Splits the block number with x fastest: d = 13 gives 13 % 4 = 1, (13 / 4) % 2 = 1
            // and 13 / 8 = 1, so the block starts at zone (32, 32, 32).
            const int b[3] = {d % kBlocks[0], (d / kBlocks[0]) % kBlocks[1],
                              d / (kBlocks[0] * kBlocks[1])};
            const int o0[3] = {b[0] * kBrick, b[1] * kBrick, b[2] * kBrick};
            size_t i = 0;
            // The x loop is innermost because samples are stored x fastest. Adding 0.5 takes the
            // value at the centre of each zone.
            for (int k = 0; k < kBrick; ++k)
                for (int j = 0; j < kBrick; ++j)
                    for (int ii = 0; ii < kBrick; ++ii)
                        samples[i++] =
                            (float)Field(o0[0] + ii + 0.5, o0[1] + j + 0.5, o0[2] + k + 0.5, t);
            zemwriter::BrickParams p;
            p.xs = p.ys = p.zs = kBrick;
            p.x0 = o0[0];
            p.y0 = o0[1];
            p.z0 = o0[2];
            p.ti = ts;
            p.bi = d;
            p.vi = 0;
            const std::string path = BlockPath(dir, d, cycle, topdirmod);
            // The directories differ by block and cycle, so they are made for each brick before
            // its file is written.
            MakeDirs(path.substr(0, path.find_last_of('/')));
            try {
                zemwriter::Bytes file =
                    zemwriter::MakeContainer({zemwriter::EncodeBrick(samples.data(), p)});
                WriteFileAtomic(path, std::string(file.begin(), file.end()));
            } catch (const zemwriter::WriterError &e) {
                throw Failure(path, e.what());
            }
            progress.Step();
        }
    }
    progress.Finish();

    std::ostringstream h;
    // The directory goes through PatternLiteral because it shares its line with conversions such
    // as %04d. The time file's path stands on a line without conversions and is written as it is.
    h << "# ZEM demo dataset written by zem demo: a " << n[0] << " x " << n[1] << " x " << n[2]
      << " grid in " << kBlocks[0] << " x " << kBlocks[1] << " x " << kBlocks[2] << " blocks of "
      << kBrick << "^3, " << kStates << " time states.\n"
      << "# Values are log-encoded; the variable delogify gives sign(v) * 10^(16|v| - 8).\n"
      << "nx " << n[0] << "\n"
      << "ny " << n[1] << "\n"
      << "nz " << n[2] << "\n"
      << "dx 1\ndy 1\ndz 1\n"
      << "topdirmin 0\n"
      << "topdirmod " << topdirmod << "\n"
      << "numblocks " << nb << "\n"
      << "q 0.5\n"
      << "filenamepat " << zemwriter::PatternLiteral(dir)
      << "/blocks/top%d/blk%04d/g%d/c%06d/data%d.zem\n"
      << "varname 0 logdensity\n"
      << "delogify yes\n"
      << "orvex_timefile " << timeFile << "\n";
    const std::string header = dir + "/demo.txt";
    WriteFileAtomic(header, h.str());  // last: a header only exists with all its files

    std::cout << "wrote the demo dataset: " << header << "\n"
              << "  " << nb << " blocks of " << kBrick << "^3 over " << kStates
              << " time states in " << dir << "/blocks\n"
              << "try: zem info " << header << "\n";
    return kExitOk;
}

}  // namespace

Subcommand RegisterDemo(CLI::App &app, CommonOptions &common)
{
    // Shared with the callback, because DIR is stored here only when the command line is parsed.
    auto o = std::make_shared<DemoOptions>();
    CLI::App *sub = app.add_subcommand("demo", "Write a demo dataset into a directory");
    sub->add_option("DIR", o->dir, "Directory to write into (created when missing)")->required();
    AddCommonOptions(sub, common);
    return {sub, [o] { return RunDemo(*o); }};
}

}  // namespace zem
