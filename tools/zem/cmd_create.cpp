// zem create --dims X Y Z --block X Y Z --in FILE... [--times T...] [--cycles C...]
// [--error-bound E] [--version C|B] [--jobs N] --out DIR: a whole dataset (header, time
// file, one brick file per block and time state) from one float32 grid per time state,
// raw little-endian (x fastest) or .npy ([z, y, x]). Triples are x, y, z.
#include "commands.h"
#include "zem_output.h"
#include "zem_signals.h"

#include <CLI/CLI.hpp>

#include <zem_dataset_writer.h>
#include <zem_grid_file.h>

#include <iostream>

namespace zem
{

namespace
{

// Builds a dataset from a list of grid files, one time state per file, on rank 0 alone. RunCreate
// checks that the lists match, copies the options into the writer's own structure, then reads and
// adds the grids in the order given, and Finish returns the header path for the closing message.
// Writer errors are turned into the tool's own: a usage error when the options are refused at
// construction, a failure naming a file or directory afterwards.
struct CreateOptions {
    std::vector<int> dims, block, spacing{1, 1, 1};
    std::vector<std::string> in;
    std::vector<double> times;
    std::vector<int> cycles;
    double errorBound = 0.0;
    bool preferLevels = false;
    std::string version = "C";
    std::string name = "data", varname = "var";
    bool delogify = false;
    int jobs = 0;
    std::string out;
};

int RunCreate(const CreateOptions &o)
{
    // Nothing below is a collective call, so the other ranks can leave at once.
    if (mpi::Rank() != 0)
        return kExitOk;
    // An empty list means the option was not given and the writer's default applies. Otherwise
    // values pair with the inputs by position, so two times for three files are refused before
    // anything is written.
    if (!o.times.empty() && o.times.size() != o.in.size())
        throw UsageError("--times: " + std::to_string(o.times.size()) + " times for " +
                         std::to_string(o.in.size()) + " input files");
    if (!o.cycles.empty() && o.cycles.size() != o.in.size())
        throw UsageError("--cycles: " + std::to_string(o.cycles.size()) + " cycles for " +
                         std::to_string(o.in.size()) + " input files");

    zemwriter::DatasetOptions w;
    w.directory = o.out;
    w.name = o.name;
    w.varname = o.varname;
    // The parser insists on exactly three values for each of these options, and spacing starts
    // with three, so the indexing stays in range.
    for (int a = 0; a < 3; ++a) {
        w.dims[a] = o.dims[a];
        w.block[a] = o.block[a];
        w.spacing[a] = o.spacing[a];
    }
    w.cycles = o.cycles;
    w.times = o.times;
    w.errorBound = o.errorBound;
    w.preferLevels = o.preferLevels;
    // The parser admits only "C" or "B", so there is a first character to take.
    w.version = o.version[0];
    w.delogify = o.delogify;
    w.threads = o.jobs;

    try {
        std::unique_ptr<zemwriter::DatasetWriter> writer;
        try {
            writer.reset(new zemwriter::DatasetWriter(w));
        } catch (const zemwriter::DatasetError &) {
            // Passes on to the outer handlers, which keep the file this error names. Without this
            // clause, the one below could report a trouble with a file as a mistake in the
            // options.
            throw;
        } catch (const zemwriter::WriterError &e) {
            throw UsageError(zemwriter::WriterReason(e));
        }
        Progress progress("create", (long)o.in.size());
        for (const std::string &file : o.in) {
            // Cancelling is noticed between time states only: a grid already being read or encoded
            // is completed first. The throw skips Finish, so no header is reported as written.
            if (CancelFlag()->load())
                throw Failure(writer->Directory(), "interrupted");
            // The grid lives for one pass of the loop, so this function holds the samples of one
            // time state at a time, however many inputs there are.
            const zemwriter::GridSamples grid = zemwriter::ReadGridFile(file, w.dims, w.threads);
            writer->AddTimeState(grid.data());
            progress.Step();
        }
        // The progress display ends before the result line is printed, which keeps the two apart.
        progress.Finish();
        const std::string header = writer->Finish();
        std::cout << "wrote " << header << ": " << writer->TimeStates() << " time state"
                  << (writer->TimeStates() == 1 ? "" : "s") << " of " << w.dims[0] << " x "
                  << w.dims[1] << " x " << w.dims[2] << " zones in " << writer->Blocks().size()
                  << " blocks\n";
    } catch (const zemwriter::DatasetError &e) {
        // This error knows which file it concerns, perhaps an input grid; the general one below
        // does not, so it is reported against the output directory.
        throw Failure(e.File(), e.Reason());
    } catch (const zemwriter::WriterError &e) {
        throw Failure(o.out, e.what());
    }
    return kExitOk;
}

}  // namespace

Subcommand RegisterCreate(CLI::App &app, CommonOptions &common)
{
    // Shared with the callback, because the parser writes into these fields after this function
    // returns.
    auto o = std::make_shared<CreateOptions>();
    CLI::App *sub =
        app.add_subcommand("create", "Write a dataset from float32 grids, one per time state");
    sub->add_option("--dims", o->dims, "Zones along x, y and z")->required()->expected(3);
    sub->add_option("--block", o->block, "Block size along x, y and z")->required()->expected(3);
    // Takes one or more files, and their order on the command line is the order of the time
    // states.
    sub->add_option(
           "--in", o->in,
           "One grid per time state: raw little-endian float32 (x fastest) or .npy [z, y, x]")
        ->required()
        ->expected(1, -1);
    sub->add_option("--times", o->times, "Time of each time state (default: the cycles)")
        ->expected(1, -1);
    sub->add_option("--cycles", o->cycles, "Cycle of each time state (default 0, 1, 2, ...)")
        ->expected(1, -1);
    // Zero is accepted and equals the default, which asks for the finest quantisation.
    sub->add_option("--error-bound", o->errorBound,
                    "Largest absolute error per zone accepted (default: the finest quantisation)")
        ->check(CLI::NonNegativeNumber);
    sub->add_flag("--prefer-levels", o->preferLevels,
                  "With --error-bound: transformed bricks, whose levels of detail read cheaply, "
                  "unless the transform costs more than 15 % of a brick's size");
    sub->add_option("--version", o->version, "Container version: C (zlib) or B (gzip)")
        ->check(CLI::IsMember({"C", "B"}));
    sub->add_option("--spacing", o->spacing,
                    "Whole-number spacing along x, y and z (default 1 1 1)")
        ->expected(3);
    sub->add_option("--name", o->name, "Header NAME.txt in the directory (default data)");
    sub->add_option("--varname", o->varname, "Name of the variable (default var)");
    sub->add_flag("--delogify", o->delogify, "Mark the values as log-encoded in the header");
    sub->add_option("--jobs", o->jobs, "Encoding threads (default: the usable cores)")
        ->check(CLI::NonNegativeNumber);
    sub->add_option("--out", o->out, "Directory to write the dataset into (created when missing)")
        ->required();
    AddCommonOptions(sub, common);
    // Only the command's own options are captured, as RunCreate uses none of the common ones.
    return {sub, [o] { return RunCreate(*o); }};
}

}  // namespace zem
