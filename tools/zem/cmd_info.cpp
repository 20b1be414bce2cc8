// zem info HEADER [--json]: what a metadata server learns about a dataset.
#include "commands.h"
#include "zem_output.h"

#include <CLI/CLI.hpp>

#include <avtDatabase.h>
#include <avtDatabaseMetaData.h>

#include <iostream>

namespace zem
{

namespace
{

// Collects a dataset's metadata through a Session and its level count through a Dataset opened on
// the same header, then prints both as text or as one JSON object. The registration function fills
// the options from the command line and returns a callback that runs the report, or hands over to
// RunRanges when --ranges is given. Under MPI every rank takes part in the gathering, because the
// level count is collective, and rank 0 alone prints. Warnings go to stderr, so stdout carries
// nothing but the report.
struct InfoOptions {
    std::string header;
    bool json = false;
    bool ranges = false;
    std::string ts = "all";
    int jobs = 0;
};

// Returns kExitOk even when the level count is only the grid's bound. With --ranges the status is
// that of RunRanges, which is kExitRefused once a block file could not be read.
int RunInfo(const CommonOptions &common, const InfoOptions &o)
{
    // Decided before the Session is opened, since RunRanges opens the dataset itself. This is the
    // one place where o.ts and o.jobs are used.
    if (o.ranges)
        return RunRanges(common, o.header, o.ts, o.json, o.jobs);
    Session s(FindPlugin(common.plugin), o.header, true);
    const avtDatabaseMetaData &md = s.Md();
    const avtMeshMetaData &mesh = *md.GetMesh(0);
    std::string format;
    WithHostErrors(o.header, [&] { format = s.Db().GetFormatType(); });
    std::vector<int> cycles = s.Cycles();
    std::vector<double> times = s.Times();
    std::vector<avtFileFormatField> fields;
    WithHostErrors(o.header, [&] { fields = s.Db().GetFormatFields(); });
    // The levels the reader offers (from the block table, as every client counts them);
    // when the table cannot be made, the bound the grid allows, and why.
    Dataset ds(o.header, FindPlugin(common.plugin));
    int levels = 0;
    std::string noTable;
    try {
        levels = ds.LevelsOffered();  // collective
    } catch (const Failure &e) {
        // Only a Failure leads to this bound; any other exception leaves RunInfo. A non-empty
        // noTable later tells the text report which of the two counts it is showing, while the
        // JSON gives the number without the reason.
        levels = ds.LevelsAllowedByGrid();
        noTable = e.Record().Text();
    }
    // The other ranks may leave only after LevelsOffered: it is collective, so a return above it
    // would keep them out of a call that rank 0 still makes.
    if (mpi::Rank() != 0)
        return kExitOk;
    // Said in every run, not only in the debug log: a typo in the time file's path
    // otherwise passes for a dataset of the fallback's time states.
    const std::string fallback = TimesFallback(fields);
    if (!fallback.empty())
        std::cerr << "zem: warning: " << o.header << ": " << fallback << "; the " << cycles.size()
                  << " time states are the reader's fixed fallback series\n";
    const std::string timesWarning = TimesWarning(fields);
    if (!timesWarning.empty())
        std::cerr << "zem: warning: " << o.header << ": " << timesWarning << "\n";

    // ordered_json keeps keys in insertion order, so the order of these assignments is the order
    // of the output.
    if (o.json) {
        nlohmann::ordered_json j;
        j["header"] = o.header;
        j["format"] = format;
        j["mesh"] = {
            {"name", mesh.name},
            {"type", avtMeshTypeName(mesh.meshType)},
            {"blocks", mesh.numBlocks},
            {"block_origin", mesh.blockOrigin},
            {"spatial_dimension", mesh.spatialDimension},
            {"topological_dimension", mesh.topologicalDimension},
            {"block_title", mesh.blockTitle},
            {"block_piece_name", mesh.blockPieceName},
            {"units", {mesh.xUnits, mesh.yUnits, mesh.zUnits}},
            {"levels", levels},
        };
        // Made an array explicitly so that a dataset without scalars prints [] and not null; the
        // object for the fields below is made explicitly for the same reason.
        nlohmann::ordered_json vars = nlohmann::ordered_json::array();
        for (int i = 0; i < md.GetNumScalars(); ++i) {
            const avtScalarMetaData *v = md.GetScalar(i);
            vars.push_back({{"name", v->name},
                            {"mesh", v->meshName},
                            {"centering", avtCenteringName(v->centering)}});
        }
        j["variables"] = vars;
        j["cycles"] = cycles;
        j["times"] = times;
        nlohmann::ordered_json header = nlohmann::ordered_json::object();
        // Keyed by name: if two fields share one, the later replaces the earlier here, whereas the
        // text report prints both.
        for (const avtFileFormatField &f : fields)
            header[f.name] = FieldToJson(f);
        j["fields"] = header;
        std::cout << JsonText(j) << "\n";
        return kExitOk;
    }

    // Levels count from 0, so a count of 4 prints as "--level 0 to 3".
    std::cout << "dataset: " << o.header << "\n"
              << "format: " << format << "\n"
              << "mesh: " << mesh.name << " (" << avtMeshTypeName(mesh.meshType) << "), "
              << mesh.numBlocks << " " << mesh.blockTitle << " numbered from " << mesh.blockOrigin
              << ", spatial dimension " << mesh.spatialDimension << ", topological dimension "
              << mesh.topologicalDimension << "\n"
              << "  one of the " << mesh.blockTitle << ": " << mesh.blockPieceName
              << "; units: " << mesh.xUnits << ", " << mesh.yUnits << ", " << mesh.zUnits << "\n"
              << "  levels of detail: " << levels << " (--level 0 to " << levels - 1
              << (noTable.empty() ? std::string(", as the blocks' origins allow)")
                                  : ", as the grid allows: the block table cannot be made (" +
                                        noTable + "))")
              << "\n"
              << "variables:\n";
    for (int i = 0; i < md.GetNumScalars(); ++i) {
        const avtScalarMetaData *v = md.GetScalar(i);
        std::cout << "  " << v->name << " on " << v->meshName << ", "
                  << avtCenteringName(v->centering) << " centred\n";
    }
    std::cout << "time states: " << cycles.size() << "\n";
    // The cycles set the number of rows. With 3 cycles and 2 times, the row of state 2 shows "?"
    // instead of reading past the end of times.
    for (size_t i = 0; i < cycles.size(); ++i)
        std::cout << "  " << i << ": cycle " << cycles[i] << ", time "
                  << (i < times.size() ? ShortReal(times[i]) : std::string("?")) << "\n";
    std::cout << "header:\n";
    for (const avtFileFormatField &f : fields)
        std::cout << "  " << FieldToText(f) << "\n";
    return kExitOk;
}

}  // namespace

// CLI11 writes the parsed values into *o after this function has returned, so the options live in
// a shared_ptr that the callback also holds. common is captured by reference and must outlive the
// callback.
Subcommand RegisterInfo(CLI::App &app, CommonOptions &common)
{
    auto o = std::make_shared<InfoOptions>();
    CLI::App *sub = app.add_subcommand("info", "Print what the host learns about a dataset");
    sub->add_option("HEADER", o->header, "The dataset's header file")->required();
    sub->add_flag("--json", o->json, "Print one JSON object");
    sub->add_flag("--ranges", o->ranges,
                  "Print each block's stored value range per time state instead (as zem ranges)");
    // Accepted without --ranges too, but then it has no effect; the same goes for --jobs.
    sub->add_option("--ts", o->ts,
                    "With --ranges: time states, all (default) or a list such as 0,2,4-6");
    sub->add_option("--jobs", o->jobs, "With --ranges: threads that read the block files")
        ->check(CLI::Range(0, 1024));
    AddCommonOptions(sub, common);
    return {sub, [&common, o] { return RunInfo(common, *o); }};
}

}  // namespace zem
