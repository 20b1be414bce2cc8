// zem encode --dims X Y Z [--origin X Y Z] [--version C|B] [--notran] --in RAW --out FILE:
// float32 samples (little-endian, x fastest) to a single-brick container.
#include "commands.h"
#include "zem_output.h"

#include <CLI/CLI.hpp>

#include <zem_writer.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

namespace zem
{

namespace
{

struct EncodeOptions
{
    std::vector<int> dims;
    std::vector<int> origin{0, 0, 0};
    std::string      version = "C";
    bool             notran = false;
    std::string      in, out;
};

int RunEncode(const EncodeOptions &o)
{
    if (mpi::Rank() != 0)
        return kExitOk;
    for (int d : o.dims)
        if (d < 1 || d > 32767)
            throw UsageError("--dims: each size must be 1..32767");
    for (int d : o.origin)
        if (d < -32768 || d > 32767)
            throw UsageError("--origin: each value must be -32768..32767");

    std::ifstream f(o.in, std::ios::binary);
    if (!f)
        throw Failure(o.in, std::string("cannot be read: ") + std::strerror(errno));
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t count = (size_t)o.dims[0] * o.dims[1] * o.dims[2];
    if (bytes.size() != count * 4)
        throw Failure(o.in, "holds " + std::to_string(bytes.size()) + " bytes; " +
                                std::to_string(o.dims[0]) + " x " + std::to_string(o.dims[1]) +
                                " x " + std::to_string(o.dims[2]) + " float32 samples are " +
                                std::to_string(count * 4));
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(&bytes[4 * i]);
        uint32_t u = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
                     (uint32_t)p[3] << 24;
        std::memcpy(&samples[i], &u, 4);
        if (!std::isfinite(samples[i]))
            throw Failure(o.in, "sample " + std::to_string(i) + " is not a finite number");
    }

    zemwriter::BrickParams p;
    p.xs = o.dims[0];
    p.ys = o.dims[1];
    p.zs = o.dims[2];
    p.x0 = o.origin[0];
    p.y0 = o.origin[1];
    p.z0 = o.origin[2];
    p.notran = o.notran;
    p.version = o.version[0];
    double bound = 0;
    try {
        zemwriter::Bytes region = zemwriter::EncodeBrick(samples.data(), p);
        zemwriter::Bytes file = zemwriter::MakeContainer({region});
        bound = zemwriter::ErrorBound(samples.data(), p);
        WriteFileAtomic(o.out, std::string(file.begin(), file.end()));
        std::cout << "wrote " << o.out << ": " << file.size() << " bytes for " << count
                  << " samples (" << ShortReal(count * 4.0 / (double)file.size())
                  << " : 1), version " << o.version << (o.notran ? ", no transform" : "")
                  << ", error at most " << ShortReal(bound) << "\n";
    } catch (const zemwriter::WriterError &e) {
        throw Failure(o.out, e.what());
    }
    return kExitOk;
}

}  // namespace

Subcommand RegisterEncode(CLI::App &app, CommonOptions &common)
{
    auto o = std::make_shared<EncodeOptions>();
    CLI::App *sub = app.add_subcommand("encode", "Encode float32 samples into a brick file");
    sub->add_option("--dims", o->dims, "Samples along x, y and z")->required()->expected(3);
    sub->add_option("--origin", o->origin, "Index of the brick's first zone in the grid")
        ->expected(3);
    sub->add_option("--version", o->version, "Container version: C (zlib) or B (gzip)")
        ->check(CLI::IsMember({"C", "B"}));
    sub->add_flag("--notran", o->notran, "Store without the wavelet transform");
    sub->add_option("--in", o->in, "Raw little-endian float32 samples, x fastest")->required();
    sub->add_option("--out", o->out, "Brick file to write")->required();
    AddCommonOptions(sub, common);
    return {sub, [o] { return RunEncode(*o); }};
}

}  // namespace zem
