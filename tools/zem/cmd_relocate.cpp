// zem relocate HEADER --to DIR [--from OLD]: the client library's relocation
// (zem_relocate.h), the header rewritten in one step through the atomic writer.
#include "commands.h"
#include "zem_output.h"

#include <CLI/CLI.hpp>

#include <zem_index_writer.h>
#include <zem_relocate.h>

#include <fstream>
#include <iostream>
#include <iterator>

namespace zem
{

namespace
{

// Points a moved dataset's header at its files in the new directory and prints each change made.
// RunRelocate leaves finding the changes to the library's Relocate, and supplies the plugin and
// the function that writes the header.
struct RelocateOptions {
    std::string header;
    std::string to;
    std::string from;
};

int RunRelocate(const CommonOptions &common, const RelocateOptions &o)
{
    if (o.to.empty())
        throw UsageError("--to needs a directory");
    // The block files stay as they are: an integrity index of the old header is tied to
    // the new one.
    bool retied = false;
    const Relocation r = Relocate(o.header, o.to, o.from, FindPlugin(common.plugin),
                                  [&retied](const std::string &path, const std::string &text) {
                                      std::ifstream in(path, std::ios::binary);
                                      const std::string old(
                                          (std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
                                      WriteFileAtomic(path, text);
                                      retied = zemwriter::RetieIndex(path, old, text);
                                  });
    if (r.changes.empty())
        std::cout << o.header << ": already reads its own files under " << r.directory
                  << "; nothing changed\n";
    for (const auto &c : r.changes)
        std::cout << o.header << ": " << c.first << " -> " << c.second << "\n";
    if (retied)
        std::cout << zemwriter::IndexPath(o.header) << ": the integrity index follows\n";
    return kExitOk;
}

}  // namespace

Subcommand RegisterRelocate(CLI::App &app, CommonOptions &common)
{
    auto o = std::make_shared<RelocateOptions>();
    CLI::App *sub = app.add_subcommand(
        "relocate", "Point the header of a moved or copied dataset at its own files");
    sub->add_option("HEADER", o->header, "The header of the moved or copied dataset")->required();
    sub->add_option("--to", o->to, "The directory that now holds the dataset's files")->required();
    sub->add_option("--from", o->from,
                    "The directory the dataset was written in (default: found from the header)");
    AddCommonOptions(sub, common);
    return {sub, [&common, o] { return RunRelocate(common, *o); }};
}

}  // namespace zem
