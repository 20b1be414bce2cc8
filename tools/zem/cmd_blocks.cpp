// zem blocks HEADER [--json]: the block table after activating time state 0: size,
// offset, the boundary object's extents and the blocks that share a face.
#include "commands.h"
#include "zem_output.h"

#include <CLI/CLI.hpp>

#include <avtDomainBoundaries.h>

#include <cstdio>
#include <iostream>

namespace zem
{

namespace
{

// Opens a dataset, activates one time state and lists its blocks with their sizes, places and
// neighbours. RegisterBlocks ties the parsed options to a callback, and that callback runs
// RunBlocks. Opening, activation and fetching the table happen on each rank, while formatting and
// printing are left to rank 0. One pass over the blocks fills both the text table and the JSON
// list, and the json flag then picks which one is printed.
struct BlocksOptions {
    std::string header;
    bool json = false;
};

// Builds a sign and an axis letter: side -1 with axis 2 gives "-z". An axis outside 0..2 falls
// back to x, which keeps the index inside "xyz".
std::string FaceName(const avtStructuredDomainBoundaries::Neighbor &n)
{
    return std::string(n.side < 0 ? "-" : "+") + "xyz"[n.axis < 0 || n.axis > 2 ? 0 : n.axis];
}

int RunBlocks(const CommonOptions &common, const BlocksOptions &o)
{
    Session s(FindPlugin(common.plugin), o.header, false);
    // State 0 is activated below, so a dataset without one has to be refused first.
    if (s.NumTimeStates() < 1)
        throw Failure(o.header, "the dataset has no time states");
    mpi::Ready();   // every rank has opened the dataset
    s.Activate(0);  // collective: every rank builds the block table
    const avtStructuredDomainBoundaries &b = s.Boundaries();
    std::vector<int> table = s.BlockTable();
    int n = s.NumBlocks();
    // The other ranks may leave only here: returning before Activate would keep them out of a
    // collective step.
    if (mpi::Rank() != 0)
        return kExitOk;

    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    std::string text;
    char line[512];
    std::snprintf(line, sizeof line, "%-7s %-16s %-16s %-26s %s\n", "block", "size", "offset",
                  "extents", "face neighbours");
    text += line;
    for (int d = 0; d < n; ++d) {
        // Six ints per block, size first and then offset: block 2 starts at entry 12 and its
        // offset at entry 15.
        const int *t = &table[6 * (size_t)d];
        int e[6] = {0, 0, 0, 0, 0, 0};
        b.GetExtents(d, e);
        nlohmann::ordered_json ids = nlohmann::ordered_json::array(),
                               faces = nlohmann::ordered_json::array();
        std::string nb;
        for (const auto &nbr : b.GetNeighbors(d)) {
            ids.push_back(nbr.domain);
            faces.push_back(FaceName(nbr));
            // Grows a list such as "3(+x) 5(-y)", with a space only between entries.
            nb += (nb.empty() ? "" : " ") + std::to_string(nbr.domain) + "(" + FaceName(nbr) + ")";
        }
        list.push_back({{"domain", d},
                        {"size", {t[0], t[1], t[2]}},
                        {"offset", {t[3], t[4], t[5]}},
                        {"extents", {e[0], e[1], e[2], e[3], e[4], e[5]}},
                        {"neighbors", ids},
                        {"neighbor_faces", faces}});
        char size[64], off[64], ext[96];
        std::snprintf(size, sizeof size, "%d %d %d", t[0], t[1], t[2]);
        std::snprintf(off, sizeof off, "%d %d %d", t[3], t[4], t[5]);
        std::snprintf(ext, sizeof ext, "%d-%d %d-%d %d-%d", e[0], e[1], e[2], e[3], e[4], e[5]);
        std::snprintf(line, sizeof line, "%-7d %-16s %-16s %-26s ", d, size, off, ext);
        // The neighbours are joined as a string, outside the fixed line buffer, so a long list is
        // not cut at 512 bytes.
        text += line + nb + "\n";
    }
    if (o.json)
        std::cout << JsonText(nlohmann::ordered_json{{"blocks", list}}) << "\n";
    else
        std::cout << "blocks: " << n << "\n" << text;
    return kExitOk;
}

}  // namespace

Subcommand RegisterBlocks(CLI::App &app, CommonOptions &common)
{
    // Parsing fills these fields after this function has returned, so the callback holds a share
    // of the struct. common is captured by reference and must outlive the callback.
    auto o = std::make_shared<BlocksOptions>();
    CLI::App *sub = app.add_subcommand("blocks", "Print the block table and face neighbours");
    sub->add_option("HEADER", o->header, "The dataset's header file")->required();
    sub->add_flag("--json", o->json, "Print one JSON object");
    AddCommonOptions(sub, common);
    return {sub, [&common, o] { return RunBlocks(common, *o); }};
}

}  // namespace zem
