// zem: open, inspect, check, export and picture ZEM datasets through the plugin, as a
// host does. Exit status: 0 success, 1 a refused dataset, block or file, 2 a usage error.
#include "commands.h"
#include "zem_core.h"
#include "zem_files.h"
#include "zem_signals.h"

#include <CLI/CLI.hpp>

#include <DebugStream.h>
#include <OrvexException.h>

#include <exception>
#include <iostream>
#include <new>

namespace
{

int Run(int argc, char **argv)
{
    using namespace zem;
    CLI::App app{"zem: open, inspect, check, export and picture ZEM datasets", "zem"};
    app.require_subcommand(1);
    CommonOptions common;
    std::vector<Subcommand> subs = {
        RegisterInfo(app, common),   RegisterBlocks(app, common), RegisterRead(app, common),
        RegisterExport(app, common), RegisterSlice(app, common),  RegisterCheck(app, common),
        RegisterRelocate(app, common),
        RegisterEncode(app, common), RegisterDemo(app, common),
        RegisterCreate(app, common),
    };

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    } catch (const CLI::ParseError &e) {
        app.exit(e);
        return kExitUsage;
    }

    const Subcommand *chosen = nullptr;
    for (const Subcommand &s : subs)
        if (s.app->parsed())
            chosen = &s;
    if (chosen == nullptr)
        return kExitUsage;

    const bool root = mpi::Rank() == 0;
    try {
        // --debug N wins; otherwise the levels ORVEX_DEBUG chose when the host loaded.
        const int level = common.debug > 0 ? common.debug : DebugStream::GetLevel();
        if (!LogCapture::Get().Install(level, common.debugFile))
            throw Failure(common.debugFile, "cannot open the debug file");
        int status = chosen->run();
        PrintTimings(common);
        return status;
    } catch (const Failure &f) {
        if (root)
            ReportFailure(f.File(), f.Reason(), LogCapture::Get().Lines());
        PrintTimings(common);
        return kExitRefused;
    } catch (const UsageError &e) {
        if (root)
            std::cerr << "zem: " << chosen->app->get_name() << ": " << e.what() << "\n"
                      << "Run with --help for more information.\n";
        return kExitUsage;
    } catch (const OrvexException &e) {
        if (root)
            ReportFailure(e.GetExceptionType(), e.Message(), LogCapture::Get().Lines());
        return kExitRefused;
    } catch (const std::bad_alloc &) {
        if (root)
            std::cerr << "zem: out of memory\n";
        return kExitRefused;
    } catch (const std::exception &e) {
        if (root)
            std::cerr << "zem: " << e.what() << "\n";
        return kExitRefused;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    zem::InstallSignalHandlers();  // before any thread starts
    zem::RouteVtkMessages();
    zem::mpi::Init(&argc, &argv);
    int status = Run(argc, argv);
    zem::LogCapture::Get().Uninstall();
    zem::mpi::Finalize();
    return zem::ExitStatusAfterSignals(status);
}
