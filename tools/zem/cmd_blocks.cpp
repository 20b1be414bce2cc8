// zem blocks HEADER [--json]: the block table after activating time state 0: size,
// offset, the boundary object's extents and the blocks that share a face.
#include "commands.h"
#include "zem_output.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>

namespace zem
{

namespace
{

// Prints the block table with each block's face neighbours, as aligned text or as one JSON object.
// Every rank opens the dataset and takes part in building the layout; after that only rank 0 goes
// on. A single loop fills both forms, and the option decides at the end which one is printed.
struct BlocksOptions {
    std::string header;
    bool json = false;
};

int RunBlocks(const CommonOptions &common, const BlocksOptions &o)
{
    Dataset ds(o.header, FindPlugin(common.plugin));
    if (ds.NumTimeStates() < 1)
        throw Failure(o.header, "the dataset has no time states");
    mpi::Ready();                      // every rank has opened the dataset
    const Layout &l = ds.GetLayout();  // collective: every rank builds the block table
    // Leaving before GetLayout would keep the other ranks waiting in the collective call, so the
    // early return has to stay below it.
    if (mpi::Rank() != 0)
        return kExitOk;
    WarnLayout(ds);

    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    std::string text;
    char line[512];
    // These column widths are repeated in the row format inside the loop; change both together or
    // the headings drift from their columns.
    std::snprintf(line, sizeof line, "%-7s %-16s %-16s %-26s %s\n", "block", "size", "offset",
                  "extents", "face neighbours");
    text += line;
    for (size_t d = 0; d < l.blocks.size(); ++d) {
        const BlockInfo &b = l.blocks[d];
        const std::array<int, 6> &e = l.extents[d];
        nlohmann::ordered_json ids = nlohmann::ordered_json::array(),
                               faces = nlohmann::ordered_json::array();
        std::string nb;
        for (const Neighbour &n : l.neighbours[d]) {
            ids.push_back(n.block);
            faces.push_back(n.Face());
            nb += (nb.empty() ? "" : " ") + std::to_string(n.block) + "(" + n.Face() + ")";
        }
        list.push_back({{"block", d},
                        {"size", b.size},
                        {"offset", b.origin},
                        {"extents", e},
                        {"neighbours", ids},
                        {"neighbour_faces", faces}});
        char size[64], off[64], ext[96];
        std::snprintf(size, sizeof size, "%d %d %d", b.size[0], b.size[1], b.size[2]);
        std::snprintf(off, sizeof off, "%d %d %d", b.origin[0], b.origin[1], b.origin[2]);
        // The six extents print as three pairs: 0 7 0 7 8 15 becomes "0-7 0-7 8-15".
        std::snprintf(ext, sizeof ext, "%d-%d %d-%d %d-%d", e[0], e[1], e[2], e[3], e[4], e[5]);
        std::snprintf(line, sizeof line, "%-7zu %-16s %-16s %-26s ", d, size, off, ext);
        // The neighbour list can be of any length, so it is appended as a string and not formatted
        // into the fixed buffer.
        text += line + nb + "\n";
    }
    if (o.json)
        std::cout << JsonText(nlohmann::ordered_json{{"header", o.header}, {"blocks", list}})
                  << "\n";
    else
        std::cout << "blocks: " << l.blocks.size() << "\n" << text;
    return kExitOk;
}

}  // namespace

Subcommand RegisterBlocks(CLI::App &app, CommonOptions &common)
{
    // Parsing fills these fields after this function has returned, so the callback shares
    // ownership of them. The common options are captured by reference and must outlive the
    // callback.
    auto o = std::make_shared<BlocksOptions>();
    CLI::App *sub = app.add_subcommand("blocks", "Print the block table and face neighbours");
    sub->add_option("HEADER", o->header, "The dataset's header file")->required();
    sub->add_flag("--json", o->json, "Print one JSON object");
    AddCommonOptions(sub, common);
    return {sub, [&common, o] { return RunBlocks(common, *o); }};
}

}  // namespace zem
