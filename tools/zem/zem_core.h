// Shared core of the zem command: common options, the plugin and database session,
// failures with their exit status, capture of the host's level-1 log, and MPI.
#ifndef ZEM_TOOL_CORE_H
#define ZEM_TOOL_CORE_H

#include <functional>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

namespace CLI
{
class App;
}

class LoadedPlugin;
class MDServerDatabasePluginInfo;
class avtGenericDatabase;
class avtDatabaseMetaData;
class avtStructuredDomainBoundaries;
class vtkDataArray;
class vtkDataSet;

namespace zem
{

enum ExitStatus
{
    kExitOk = 0,
    kExitRefused = 1,  // a refused dataset, block, file or value
    kExitUsage = 2     // a usage error
};

// Options that every subcommand takes.
struct CommonOptions
{
    int         debug = 0;
    std::string debugFile;
    bool        timings = false;
    std::string plugin;
};

void AddCommonOptions(CLI::App *sub, CommonOptions &options);

// A subcommand: registers its options and returns the action to run after parsing.
using Action = std::function<int()>;
struct Subcommand
{
    CLI::App *app = nullptr;
    Action    run;
};

// A refused dataset, block or file: "zem: <file>: <reason>", exit status 1.
class Failure : public std::runtime_error
{
  public:
    Failure(const std::string &file, const std::string &reason)
        : std::runtime_error(file + ": " + reason), file_(file), reason_(reason)
    {
    }
    const std::string &File() const { return file_; }
    const std::string &Reason() const { return reason_; }

  private:
    std::string file_;
    std::string reason_;
};

// A usage error found after parsing (a value out of range, a malformed list): exit 2.
class UsageError : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

// Captures every line written to the host's level-1 log, so that a failure can be
// reported with the reader's reasons. The lines go on to the host's own sink (stderr or
// --debug-file) only when the user asked for --debug.
class LogCapture
{
  public:
    static LogCapture &Get();

    // Enables levels 1..max(1, userLevel) and sends the log to file when given.
    // Returns false when the file cannot be opened.
    bool Install(int userLevel, const std::string &file);
    void Uninstall();

    // The complete level-1 lines captured since the last Clear.
    std::vector<std::string> Lines() const;
    void                     Clear();
    // Replaces the captured lines (rank 0 collects the other ranks' lines this way).
    void                     SetLines(const std::vector<std::string> &lines);

  private:
    LogCapture() = default;
    class Buffer;
    std::unique_ptr<Buffer> buffer;
    std::streambuf         *original = nullptr;
    bool                    installed = false;
};

// Writes "zem: <file>: <reason>" and then the captured level-1 lines to stderr.
void ReportFailure(const std::string &file, const std::string &reason,
                   const std::vector<std::string> &logLines);
// The captured level-1 lines joined into one reason: "<reason> (<line>; <line>)".
std::string WithLogLines(const std::string &reason, const std::vector<std::string> &lines);

// The plugin next to the executable: <dir of /proc/self/exe>/../lib/libMZEMDatabase.so.
std::string DefaultPluginPath();

// An open dataset: the plugin loaded by path and the database created from the header
// as a host does it. metadataOnly sets avtDatabase::onlyServeUpMetaData.
class Session
{
  public:
    Session(const CommonOptions &options, const std::string &header, bool metadataOnly);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    avtGenericDatabase        &Db() { return *db; }
    const avtDatabaseMetaData &Md();
    const std::string         &Header() const { return header; }

    int                 NumBlocks();
    std::vector<int>    Cycles();
    std::vector<double> Times();
    int                 NumTimeStates();
    // The header's variable (the first scalar) when name is empty; a Failure when the
    // dataset has no such variable.
    std::string         ResolveVariable(const std::string &name);
    // A Failure for a time state or block outside the dataset.
    void                CheckTimeState(int ts);
    void                CheckBlock(int block);

    // Activates ts (collective under MPI); reader exceptions become a Failure.
    void Activate(int ts);
    // The boundary object cached by the activation, or a Failure.
    const avtStructuredDomainBoundaries &Boundaries();
    // The block table (6 ints per block: xs ys zs x0 y0 z0) reported after activation.
    std::vector<int> BlockTable();

    // Mesh and variable of one block; the caller owns the results. Null when the reader
    // gives nothing; reason then holds the reader's level-1 lines.
    vtkDataSet   *Mesh(int ts, int block, std::string &reason);
    vtkDataArray *Var(int ts, int block, const std::string &var, std::string &reason);

  private:
    std::string                 header;
    std::unique_ptr<LoadedPlugin> plugin;
    MDServerDatabasePluginInfo *info = nullptr;
    avtGenericDatabase         *db = nullptr;
};

// Runs fn, turning host exceptions (OrvexException) into a Failure on the header.
void WithHostErrors(const std::string &header, const std::function<void()> &fn);

// MPI: initialised only when started by a launcher (OMPI_COMM_WORLD_SIZE, PMI_SIZE).
namespace mpi
{
void Init(int *argc, char ***argv);
void Finalize();
bool Active();
int  Rank();
int  Size();
// Collective sum of value (value itself in a serial run).
int  SumInt(int value);
// Collective: every rank's text, in rank order, on rank 0 (empty elsewhere).
std::vector<std::string> GatherToRoot(const std::string &mine);
// Collective: rank 0's text on every rank.
std::string Broadcast(const std::string &fromRoot);
// The blocks [first, last) of n that this rank handles.
void Share(int n, int &first, int &last);
}  // namespace mpi

// Prints the host's timer records to stderr when options.timings is set (rank 0).
void PrintTimings(const CommonOptions &options);

}  // namespace zem

#endif
