// zem: open, inspect, check, export and picture ZEM datasets through the plugin, as a
// host does. Exit status: 0 success, 1 a refused dataset, block or file, 2 a usage error.
#include "commands.h"
#include "zem_core.h"
#include "zem_files.h"
#include "zem_signals.h"

#include <CLI/CLI.hpp>

#include <DatabasePluginInfo.h>
#include <DebugStream.h>
#include <OrvexException.h>
#include <PluginLoader.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <new>

namespace
{

// Edits that turn a into b (insertions, deletions, substitutions).
size_t Distance(const std::string &a, const std::string &b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

// The first word that is not an option names the subcommand; an unknown one is refused
// with the closest known name.
bool UnknownSubcommand(int argc, char **argv, const CLI::App &app)
{
    if (argc < 2 || argv[1][0] == '-')
        return false;
    const std::string word = argv[1];
    std::string best;
    size_t bestDistance = 0;
    for (const CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; })) {
        if (sub->get_name() == word)
            return false;
        size_t d = Distance(word, sub->get_name());
        if (best.empty() || d < bestDistance) {
            best = sub->get_name();
            bestDistance = d;
        }
    }
    std::cerr << "zem: unknown subcommand '" << word << "'";
    if (!best.empty() && bestDistance <= std::max<size_t>(2, word.size() / 2))
        std::cerr << "; did you mean '" << best << "'?";
    std::cerr << "\nRun zem --help for the list of subcommands.\n";
    return true;
}

// The closest of names to word, when it is close enough to be the one meant; empty else.
std::string Closest(const std::string &word, const std::vector<std::string> &names)
{
    std::string best;
    size_t bestDistance = 0;
    for (const std::string &n : names) {
        const size_t d = Distance(word, n);
        if (best.empty() || d < bestDistance) {
            best = n;
            bestDistance = d;
        }
    }
    return !best.empty() && bestDistance <= std::max<size_t>(2, word.size() / 2) ? best : "";
}

// An option the subcommand does not have is refused with the closest one it has, as an
// unknown subcommand is.
bool UnknownOption(int argc, char **argv, const CLI::App &app)
{
    if (argc < 3 || argv[1][0] == '-')
        return false;
    const CLI::App *sub = nullptr;
    for (const CLI::App *s : app.get_subcommands([](const CLI::App *) { return true; }))
        if (s->get_name() == argv[1])
            sub = s;
    if (sub == nullptr)
        return false;
    std::vector<std::string> names;
    for (const CLI::Option *o : sub->get_options())
        for (const std::string &n : o->get_lnames())
            names.push_back("--" + n);
    for (int i = 2; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--")
            break;
        if (word.compare(0, 2, "--") != 0 || word.size() == 2)
            continue;
        word = word.substr(0, word.find('='));
        if (std::find(names.begin(), names.end(), word) != names.end())
            continue;
        std::cerr << "zem: " << sub->get_name() << ": unknown option '" << word << "'";
        const std::string best = Closest(word, names);
        if (!best.empty())
            std::cerr << "; did you mean '" << best << "'?";
        std::cerr << "\nRun with --help for more information.\n";
        return true;
    }
    return false;
}

// zem --version: the tool's, the plugin's and the host's versions.
int PrintVersion()
{
    std::cout << "zem " << ZEM_TOOL_VERSION << "\n";
    const std::string path = zem::FindPlugin();
    try {
        std::unique_ptr<LoadedPlugin> plugin = PluginLoader::Load(path);
        std::unique_ptr<GeneralDatabasePluginInfo> info(plugin->GetGeneralInfo());
        if (info)
            std::cout << "plugin " << info->PluginName() << " " << info->PluginVersion() << " ("
                      << path << "), built for host " << plugin->Version() << "\n";
        info.reset();
    } catch (const PluginLoadError &e) {
        std::cout << "plugin: none loaded (" << e.Path() << ": " << e.Reason() << ")\n";
    }
    std::cout << "host " << ORVEX_HOST_VERSION << "\n";
    return zem::kExitOk;
}

int Run(int argc, char **argv)
{
    using namespace zem;
    CLI::App app{"zem: open, inspect, check, export and picture ZEM datasets", "zem"};
    app.require_subcommand(1);
    app.add_flag("--version", "Print the versions of zem, the plugin and the host");
    CommonOptions common;
    std::vector<Subcommand> subs = {
        RegisterInfo(app, common),   RegisterBlocks(app, common),  RegisterRead(app, common),
        RegisterExport(app, common), RegisterExtract(app, common), RegisterRanges(app, common),
        RegisterSlice(app, common),  RegisterCheck(app, common),   RegisterRelocate(app, common),
        RegisterEncode(app, common), RegisterDemo(app, common),    RegisterCreate(app, common),
        RegisterIndex(app, common),
    };
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
        return PrintVersion();
    if (UnknownSubcommand(argc, argv, app) || UnknownOption(argc, argv, app))
        return kExitUsage;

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
    std::string headerPath;
    int status = kExitOk;
    std::exception_ptr thrown;
    try {
        // --debug N wins; otherwise the levels ORVEX_DEBUG chose when the host loaded.
        const int level = common.debug > 0 ? common.debug : DebugStream::GetLevel();
        if (!LogCapture::Get().Install(level, common.debugFile))
            throw Failure(common.debugFile, "cannot open the debug file");
        const CLI::Option *header = chosen->app->get_option_no_throw("HEADER");
        if (header != nullptr && header->count() > 0)
            headerPath = header->as<std::string>();
        mpi::TestFault("start");
        status = chosen->run();
    } catch (...) {
        thrown = std::current_exception();
    }
    // Every rank ends with the job's last status step, whatever it threw, so that a rank
    // that failed between two steps is heard by the others in their next one.
    try {
        if (thrown) {
            const Failure mine = FailureOf(thrown, headerPath);
            mpi::Conclude(false, mine.File(), mine.Reason());
        } else
            mpi::Conclude(true, "", "");
    } catch (const Failure &) {
        if (!thrown)
            thrown = std::current_exception();  // another rank's failure
    }
    // Every rank knows the outcome now; the launcher may end the others' processes with a
    // signal once one has exited.
    if (mpi::Size() > 1)
        OutcomeSettled();
    try {
        if (!thrown) {
            PrintTimings(common);
            return status;
        }
        try {
            std::rethrow_exception(thrown);
        } catch (const Failure &) {
        } catch (const UsageError &) {
        } catch (const OrvexException &) {
        } catch (...) {
            // Anything else is said like a Failure, naming the dataset.
            thrown = std::make_exception_ptr(FailureOf(thrown, headerPath));
        }
        std::rethrow_exception(thrown);
    } catch (const Failure &f) {
        if (root) {
            std::string reason = f.Record().Where() + PlainReason(f.Reason(), f.File());
            // A directory or a binary file in the header's place: say what it is first,
            // the reader's verdict after.
            const std::string what = f.File() == headerPath ? NotAZemHeader(headerPath) : "";
            if (!what.empty())
                reason = what + " (the reader: " + reason + ")";
            // The reader's lines belong with a failure of the dataset itself, or with one
            // of a file they name; after any other failure they would be stray.
            // A block's record is whole: its file, block, time state and reason.
            std::vector<std::string> lines;
            for (const std::string &l : LogCapture::Get().Lines())
                if (f.Block() < 0 && f.Code() == ErrorCode::Refused &&
                    (f.File() == headerPath || l.find(f.File()) != std::string::npos))
                    lines.push_back(l);
            ReportFailure(f.File(), reason, PeopleLines(reason, lines));
        }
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
    } catch (...) {
        if (root)
            ReportFailure(headerPath, FailureOf(std::current_exception(), headerPath).Reason(), {});
        return kExitRefused;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    zem::InstallSignalHandlers();  // before any thread starts
    zem::RouteVtkMessages();
    zem::mpi::Init(&argc, &argv);
    zem::SweepLegacyScratch();  // what a run ended by SIGKILL left
    int status = Run(argc, argv);
    // Under MPI rank 0 speaks for the job: the others say nothing of a signal (the
    // launcher ends them with one once the outcome is settled).
    const bool quiet = zem::mpi::Size() > 1 && zem::mpi::Rank() != 0;
    zem::LogCapture::Get().Uninstall();
    zem::mpi::Finalize();
    return zem::ExitStatusAfterSignals(status, quiet);
}
