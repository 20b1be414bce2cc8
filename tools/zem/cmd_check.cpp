// zem check HEADER [--decode] [--jobs N] [--json]: the client library's check of a
// dataset (zem_check.h), its findings streamed as they come: a few lines per kind, then a
// count; --json lists every one. Under MPI every rank takes part and rank 0 prints, so
// the output is the serial run's.
#include "check_report.h"
#include "commands.h"
#include "zem_output.h"
#include "zem_signals.h"

#include <zem_check.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <memory>

namespace zem
{

namespace
{

struct CheckArgs {
    std::string header;
    bool decode = false;
    bool json = false;
    int jobs = 0;
};

int RunCheck(const CommonOptions &common, const CheckArgs &o)
{
    const bool root = mpi::Rank() == 0;
    std::ostream discard(nullptr);
    std::ostream &out = root ? std::cout : discard;

    std::unique_ptr<Dataset> ds;
    zem::CheckOptions co;
    co.decode = o.decode;
    co.threads = o.jobs;
    ReportSummary summary;
    summary.header = o.header;
    summary.decode = o.decode;
    std::string fallback, timesWarning;
    long long steps = 0;
    try {
        ds.reset(new Dataset(o.header, FindPlugin(common.plugin)));
        summary.blocks = ds->NumBlocks();
        summary.timeStates = ds->NumTimeStates();
        fallback = TimesFallback(ds->Fields());
        timesWarning = TimesWarning(ds->Fields());
        steps = CheckSteps(*ds, co);
    } catch (const Failure &f) {
        if (o.json) {
            Report refused(out, true, summary);
            refused.Refused(f.File() == o.header ? f.Reason() : f.what());
            refused.Finish();
        }
        throw;
    }
    summary.files = static_cast<long long>(summary.blocks) * summary.timeStates;
    Report rep(out, o.json, summary);

    ds->SetCancelFlag(CancelFlag());
    Progress progress(o.decode ? "check --decode" : "check", static_cast<long>(steps));
    CheckHooks hooks;
    hooks.agree = [](bool ok, const std::string &file, const std::string &reason) {
        // A signal ends every rank at the same step.
        const std::atomic<bool> *cancel = CancelFlag();
        if (ok && cancel != nullptr && cancel->load())
            mpi::AgreeOk(false, file, "interrupted");
        else
            mpi::AgreeOk(ok, file, reason);
    };
    // File visits so far: an interrupted check says how many files it went through.
    long long visited = 0;
    hooks.progress = [&progress, &visited](long n) {
        visited += n;
        progress.Step(n);
    };
    hooks.fault = [](const char *place) { mpi::TestFault(place); };
    hooks.stopped = [&rep](long long files) { rep.CheckedOnly(files); };
    try {
        // Every rank has opened the dataset before the first gathering.
        mpi::Ready();
        zem::Check(
            *ds, co,
            [&](const Finding &f) {
                if (f.kind == "times" && (!fallback.empty() || f.reason == timesWarning))
                    std::cerr << "zem: " << o.header << ": warning: " << f.reason << "\n";
                rep.Add(f);
            },
            hooks);
    } catch (const Failure &f) {
        // The report stays whole (a JSON object) and says where the check ended.
        Finding stop;
        stop.kind = "stopped";
        stop.reason = std::string("the check stopped: ") + f.what();
        rep.Add(stop);
        rep.CheckedOnly(std::min(visited, summary.files));
        progress.Finish();
        rep.Finish();
        throw;
    }
    Together(o.header, [&] {
        progress.Finish();
        rep.Finish();
    });
    const int problems =
        mpi::SumInt(root ? static_cast<int>(std::min<long long>(rep.Problems(), 1 << 30)) : 0);
    return problems == 0 ? kExitOk : kExitRefused;
}

}  // namespace

Subcommand RegisterCheck(CLI::App &app, CommonOptions &common)
{
    auto o = std::make_shared<CheckArgs>();
    CLI::App *sub = app.add_subcommand(
        "check", "Look for everything that keeps a dataset from reading as it was written");
    sub->add_option("HEADER", o->header, "The dataset's header file")->required();
    sub->add_flag("--decode", o->decode, "Also decode every brick of every file");
    sub->add_option("--jobs", o->jobs, "Threads that read and decode (default: the usable cores)")
        ->check(CLI::Range(0, 1024));
    sub->add_flag("--json", o->json, "Print one JSON object with every finding");
    AddCommonOptions(sub, common);
    return {sub, [&common, o] { return RunCheck(common, *o); }};
}

}  // namespace zem
