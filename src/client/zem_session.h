// One open database, as a host holds it: the plugin loaded by path, the database created
// from the header by the plugin's factory, and the host's level-1 log captured so that a
// refusal can be reported with the reader's own reasons.
#ifndef ZEM_CLIENT_SESSION_H
#define ZEM_CLIENT_SESSION_H

#include <avtFileFormat.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

class LoadedPlugin;
class MDServerDatabasePluginInfo;
class avtGenericDatabase;
class avtDatabaseMetaData;
class avtStructuredDomainBoundaries;
class vtkDataArray;
class vtkDataSet;

namespace zem
{

// A refused dataset, block or file: "<file>: <reason>".
class Failure : public std::runtime_error
{
  public:
    Failure(const std::string &file, const std::string &reason)
        : std::runtime_error(file.empty() ? reason : file + ": " + reason),
          file_(file),
          reason_(reason)
    {
    }
    const std::string &File() const { return file_; }
    const std::string &Reason() const { return reason_; }

  private:
    std::string file_;
    std::string reason_;
};

// Captures every line written to the host's level-1 log. Lines are kept per thread, so a
// worker's reasons are its own. The lines go on to the host's own sink (stderr or a
// debug file) only when the user asked for the debug log.
class LogCapture
{
  public:
    static LogCapture &Get();

    // Enables levels 1..max(1, userLevel) and sends the log to file when given.
    // Returns false when the file cannot be opened.
    bool Install(int userLevel, const std::string &file);
    // Installs with the host's current levels when nothing is installed yet (a library
    // client that never called Install), and switches level 1 back on when it was
    // switched off since; true when a capture is in place.
    bool EnsureInstalled();
    // Gives the host's level-1 buffer back; this thread's captured lines are dropped.
    void Uninstall();

    // The level-1 lines this thread wrote since its last Clear (an unfinished last line
    // included). A thread keeps its first 10000 lines; past them a line
    // "(N more lines not kept)" stands for the rest, so that memory stays bounded.
    std::vector<std::string> Lines() const;
    void Clear();
    // Replaces this thread's captured lines (rank 0 collects the other ranks' this way).
    void SetLines(const std::vector<std::string> &lines);

  private:
    LogCapture() = default;
    class Buffer;
    std::unique_ptr<Buffer> buffer;
    std::streambuf *original = nullptr;
    bool installed = false;
};

// The captured level-1 lines joined into one reason: "<reason> (<line>; <line>)".
std::string WithLogLines(const std::string &reason, const std::vector<std::string> &lines);

// An open dataset: the plugin loaded by path and the database created from the header
// as a host does it. metadataOnly sets avtDatabase::onlyServeUpMetaData.
class Session
{
  public:
    Session(const std::string &pluginPath, const std::string &header, bool metadataOnly);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    avtGenericDatabase &Db() { return *db; }
    const avtDatabaseMetaData &Md();
    const std::string &Header() const { return header; }
    const std::string &PluginPath() const { return pluginPath; }

    int NumBlocks();
    std::vector<int> Cycles();
    std::vector<double> Times();
    int NumTimeStates();
    // The header's variable (the first scalar) when name is empty; a Failure when the
    // dataset has no such variable.
    std::string ResolveVariable(const std::string &name);
    // A Failure for a time state or block outside the dataset.
    void CheckTimeState(int ts);
    void CheckBlock(int block);

    // Activates ts (collective under MPI); reader exceptions become a Failure.
    void Activate(int ts);
    // The boundary object cached by the activation, or a Failure.
    const avtStructuredDomainBoundaries &Boundaries();
    // The block table (6 ints per block: xs ys zs x0 y0 z0) reported after activation.
    std::vector<int> BlockTable();
    // Every field the reader reports about its header (and the block table once active).
    std::vector<avtFileFormatField> Fields();
    // The reader's header-only status of one block's file; false when not supported.
    bool FileStatus(int ts, int block, avtDomainFileStatus &status);

    // Mesh and variable of one block; the caller owns the results. Null when the reader
    // gives nothing; reason then holds the reader's level-1 lines.
    vtkDataSet *Mesh(int ts, int block, std::string &reason);
    vtkDataArray *Var(int ts, int block, const std::string &var, std::string &reason);

  private:
    std::string header;
    std::string pluginPath;
    std::unique_ptr<LoadedPlugin> plugin;
    std::unique_ptr<MDServerDatabasePluginInfo> info;  // after plugin: destroyed before it
    std::unique_ptr<avtGenericDatabase> db;
};

// Runs fn, turning host exceptions (OrvexException) into a Failure on the header.
void WithHostErrors(const std::string &header, const std::function<void()> &fn);

}  // namespace zem

#endif
