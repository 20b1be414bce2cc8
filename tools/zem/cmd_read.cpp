// zem read HEADER --block D [--ts T] [--var NAME] [--raw FILE] [--json]: one block's
// variable and its summary.
#include "commands.h"
#include "zem_output.h"
#include "zem_values.h"

#include <CLI/CLI.hpp>

#include <iostream>

namespace zem
{

namespace
{

// Reads one block of one variable at one time state, summarises the values and prints the summary
// as text or JSON, optionally writing the values to a raw file as well. Every rank opens the
// dataset, checks the request and joins the collective layout call; after that rank 0 alone reads
// and reports. The block and time state checks come first because both numbers later serve as
// indexes into the layout and the cycles.
struct ReadOptions {
    std::string header;
    int block = 0;
    int ts = 0;
    std::string var;
    std::string raw;
    bool json = false;
};

int RunRead(const CommonOptions &common, const ReadOptions &o)
{
    Dataset ds(o.header, FindPlugin(common.plugin));
    WarnIndex(ds);
    CheckState(o.ts, ds.NumTimeStates(), o.header, ds.Cycles());
    // Blocks count from 0 here: with 8 blocks, 7 is accepted and 8 is refused.
    if (o.block < 0 || o.block >= ds.NumBlocks())
        throw Failure(o.header, "no block " + std::to_string(o.block) + " (the dataset has " +
                                    std::to_string(ds.NumBlocks()) + ")");
    // An empty o.var, the value when --var is not given, stands for the header's variable.
    const std::string var = ds.ResolveVariable(o.var);
    mpi::Ready();                      // every rank has opened the dataset
    const Layout &l = ds.GetLayout();  // collective
    // Has to stay below GetLayout, which needs every rank.
    if (mpi::Rank() != 0)
        return kExitOk;
    WarnLayout(ds);

    std::vector<float> values = ds.ReadBlock(o.block, o.ts, var);
    LogCapture::Get().Clear();
    ValueStats st = Summarise(values);
    // Written before anything is printed, so an exception from the write leaves no report naming a
    // raw file that was not completed.
    if (!o.raw.empty())
        WriteFileAtomic(o.raw, LittleEndianBytes(values));
    const int cycle = ds.Cycles()[(size_t)o.ts];
    // Where the block lies (full-resolution zones) and the shape of its values (its
    // extents, thinned by the header's stride), x fastest.
    const BlockInfo &b = l.blocks[(size_t)o.block];
    const std::array<int, 6> &e = l.extents[(size_t)o.block];
    // The extents hold a low and a high bound per axis, the high one exclusive: {0, 32, 0, 32, 8,
    // 24} gives 32 x 32 x 16. With a stride in the header this differs from b.size, which counts
    // full-resolution zones.
    const int shape[3] = {e[1] - e[0], e[3] - e[2], e[5] - e[4]};

    if (o.json) {
        nlohmann::ordered_json j = {{"header", o.header}, {"block", o.block}, {"ts", o.ts},
                                    {"cycle", cycle},     {"variable", var},  {"count", st.count},
                                    {"nan", st.nan},      {"inf", st.inf}};
        // Without a finite value there is no minimum, maximum or mean, so the three keys stay but
        // hold null; the text report leaves the lines out instead. Both branches are wrapped
        // because the conditional operator needs a common type.
        j["min"] = st.finite ? nlohmann::ordered_json(st.min) : nlohmann::ordered_json(nullptr);
        j["max"] = st.finite ? nlohmann::ordered_json(st.max) : nlohmann::ordered_json(nullptr);
        j["mean"] = st.finite ? nlohmann::ordered_json(st.mean) : nlohmann::ordered_json(nullptr);
        j["size"] = b.size;
        j["offset"] = b.origin;
        j["shape"] = {shape[0], shape[1], shape[2]};
        // The key is present only when a raw file was written.
        if (!o.raw.empty())
            j["raw"] = o.raw;
        std::cout << JsonText(j) << "\n";
    } else {
        std::cout << "block " << o.block << ", time state " << o.ts << " (cycle " << cycle
                  << "), variable " << var << "\n"
                  << "  size " << b.size[0] << " " << b.size[1] << " " << b.size[2]
                  << " zones at offset " << b.origin[0] << " " << b.origin[1] << " " << b.origin[2]
                  << "\n"
                  << "  values " << shape[0] << " x " << shape[1] << " x " << shape[2]
                  << " (x fastest)\n"
                  << "  count " << st.count << "\n";
        if (st.finite)
            std::cout << "  min " << ShortReal(st.min) << "\n"
                      << "  max " << ShortReal(st.max) << "\n"
                      << "  mean " << ShortReal(st.mean) << "\n";
        // Printed even when they are zero, and the only hint at the contents when the block has no
        // finite value.
        std::cout << "  nan " << st.nan << "\n"
                  << "  inf " << st.inf << "\n";
        if (!o.raw.empty())
            std::cout << "  raw float32 little-endian, " << shape[0] << " x " << shape[1] << " x "
                      << shape[2] << ", x fastest: " << o.raw << "\n";
    }
    return kExitOk;
}

}  // namespace

// As the parsed options are filled in after this function returns, they are shared with the
// callback, which keeps them alive until it has run.
Subcommand RegisterRead(CLI::App &app, CommonOptions &common)
{
    auto o = std::make_shared<ReadOptions>();
    CLI::App *sub = app.add_subcommand("read", "Read one block's variable and summarise it");
    sub->add_option("HEADER", o->header, "The dataset's header file")->required();
    sub->add_option("--block", o->block, "Block number")->required()->check(ZeroOrMore());
    sub->add_option("--ts", o->ts, "Time state (default 0)")->check(ZeroOrMore());
    sub->add_option("--var", o->var, "Variable (default: the header's variable)");
    sub->add_option("--raw", o->raw, "Write the values as little-endian float32, x fastest")
        ->check(CLI::Validator(
            [](std::string &name) {
                // CLI11 takes an empty result as success and any other text as the error message.
                // An empty name has to be refused here, because RunRead reads an empty o.raw as
                // "no raw file" and would skip the write without a word.
                return name.empty() ? std::string("--raw needs a file name") : std::string();
            },
            "FILE"));
    sub->add_flag("--json", o->json, "Print one JSON object");
    AddCommonOptions(sub, common);
    return {sub, [&common, o] { return RunRead(common, *o); }};
}

}  // namespace zem
