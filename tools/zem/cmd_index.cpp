// zem index HEADER [--jobs N]: writes the dataset's integrity index (HEADER.zemidx) for a
// dataset written elsewhere: every block file of every time state the reader names, its
// size and CRC-32 and the head of the file each level of detail reads. The writer's own
// datasets get theirs as they are written. A file that cannot be read gets no entry (and
// is read without the index); the exit status is then 1.
#include "commands.h"

#include <zem_codec.h>
#include <zem_index_writer.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>

namespace zem
{

namespace
{

struct IndexOptions {
    std::string header;
    int jobs = 0;
};

int RunIndex(const CommonOptions &common, const IndexOptions &o)
{
    Dataset ds(o.header, FindPlugin(common.plugin));
    const int n = ds.NumBlocks();
    const int nts = ds.NumTimeStates();
    const std::vector<int> cycles = ds.Cycles();
    const std::vector<int> table = ds.BlockTable();
    int levels = 0;
    for (size_t b = 0; b + 6 <= table.size(); b += 6)
        levels = std::max(levels, zem_level_count(table[b], table[b + 1], table[b + 2]));
    zemwriter::IndexBuilder index(n, levels);
    long indexed = 0, unread = 0;
    for (int ts = 0; ts < nts; ++ts) {
        const std::vector<avtDomainFileStatus> sts = ds.FileStatuses(ts, Jobs(o.jobs));
        for (int b = 0; b < n; ++b) {
            std::string why;
            if (!sts[b].path.empty() && sts[b].readable &&
                index.SetFromFile(ts, b, cycles[(size_t)ts], sts[b].path, &why)) {
                ++indexed;
                continue;
            }
            ++unread;
            std::cerr << "zem: warning: " << (sts[b].path.empty() ? o.header : sts[b].path)
                      << ": block " << b << ", time state " << ts << ": not indexed ("
                      << (why.empty() ? sts[b].reason : why) << ")\n";
        }
    }
    std::ifstream in(o.header, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof())
        throw Failure(o.header, "the header cannot be read again");
    index.Write(o.header, text, nts);
    std::cout << "indexed " << indexed << " block file" << (indexed == 1 ? "" : "s") << " of "
              << nts << " time state" << (nts == 1 ? "" : "s") << " in "
              << zemwriter::IndexPath(o.header) << "\n";
    return unread > 0 ? kExitRefused : kExitOk;
}

}  // namespace

Subcommand RegisterIndex(CLI::App &app, CommonOptions &common)
{
    auto o = std::make_shared<IndexOptions>();
    CLI::App *sub = app.add_subcommand(
        "index", "Write the dataset's integrity index (HEADER.zemidx) from its block files");
    sub->add_option("HEADER", o->header, "The dataset's header file")->required();
    sub->add_option("--jobs", o->jobs, "Threads that read the file statuses (default: the usable cores)")
        ->check(CLI::Range(0, 1024));
    AddCommonOptions(sub, common);
    return {sub, [&common, o] { return RunIndex(common, *o); }};
}

}  // namespace zem
