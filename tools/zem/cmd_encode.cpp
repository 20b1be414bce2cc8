// zem encode --dims X Y Z [--origin X Y Z] [--version C|B] [--notran] --in RAW --out FILE:
// float32 samples (raw little-endian, x fastest, or .npy [z, y, x]) to a single-brick
// container.
#include "commands.h"
#include "zem_output.h"

#include <CLI/CLI.hpp>

#include <zem_grid_file.h>
#include <zem_writer.h>

#include <array>
#include <cmath>
#include <iostream>

namespace zem
{

namespace
{

// Encodes one grid of float32 samples into a container holding a single brick, on rank 0 alone.
// RunEncode checks the sizes and origin before it reads the input, refuses samples that are not
// finite, then encodes, wraps and writes the brick and reports its size and error bound. Errors in
// reading name the input's file, and errors in encoding name the output.
struct EncodeOptions {
    std::vector<int> dims;
    std::vector<int> origin{0, 0, 0};
    std::string version = "C";
    bool notran = false;
    std::string in, out;
};

// The input grid (raw float32 or .npy); its refusals name the file.
zemwriter::GridSamples ReadInput(const std::string &path, const std::array<int, 3> &dims)
{
    try {
        return zemwriter::ReadGridFile(path, dims);
    } catch (const zemwriter::DatasetError &e) {
        // RunEncode calls this outside its own try block, so the writer library's error has to be
        // converted here.
        throw Failure(e.File(), e.Reason());
    }
}

int RunEncode(const EncodeOptions &o)
{
    if (mpi::Rank() != 0)
        return kExitOk;
    // Sizes and origins are held to what a signed 16-bit integer can store, with sizes at least 1.
    for (int d : o.dims)
        if (d < 1 || d > 32767)
            throw UsageError("--dims: each size must be 1..32767");
    for (int d : o.origin)
        if (d < -32768 || d > 32767)
            throw UsageError("--origin: each value must be -32768..32767");

    const zemwriter::GridSamples samples = ReadInput(o.in, {o.dims[0], o.dims[1], o.dims[2]});
    const size_t count = samples.size();
    // The index reported counts with x fastest: in a 4 x 3 x 2 grid, sample 17 is x 1, y 1, z 1 (1
    // + 4 + 12).
    for (size_t i = 0; i < count; ++i)
        if (!std::isfinite(samples[i]))
            throw Failure(o.in, "sample " + std::to_string(i) + " is not a finite number");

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
        // One quantisation gives the region and the bound it guarantees.
        const zemwriter::EncodedBrick brick = zemwriter::EncodeBrickWithBound(samples.data(), p);
        zemwriter::Bytes file = zemwriter::MakeContainer({brick.region});
        bound = brick.errorBound;
        // The message below follows the write, so it appears only once the file has been written.
        WriteFileAtomic(o.out, std::string(file.begin(), file.end()));
        // The ratio compares four bytes per sample with the whole container: 1000 samples in 500
        // bytes print as 8 : 1.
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
    // The callback keeps these options alive, since they are filled in and read after this
    // function returns.
    auto o = std::make_shared<EncodeOptions>();
    CLI::App *sub = app.add_subcommand("encode", "Encode float32 samples into a brick file");
    sub->add_option("--dims", o->dims, "Samples along x, y and z")->required()->expected(3);
    sub->add_option("--origin", o->origin, "Index of the brick's first zone in the grid")
        ->expected(3);
    sub->add_option("--version", o->version, "Container version: C (zlib) or B (gzip)")
        ->check(CLI::IsMember({"C", "B"}));
    sub->add_flag("--notran", o->notran, "Store without the wavelet transform");
    sub->add_option("--in", o->in,
                    "Raw little-endian float32 samples, x fastest, or .npy [z, y, x]")
        ->required();
    sub->add_option("--out", o->out, "Brick file to write")->required();
    AddCommonOptions(sub, common);
    return {sub, [o] { return RunEncode(*o); }};
}

}  // namespace zem
