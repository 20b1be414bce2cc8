// One open database, as a host holds it: the plugin loaded by path, the database created
// from the header by the plugin's factory, and the host's level-1 log captured so that a
// refusal can be reported with the reader's own reasons.
#ifndef ZEM_CLIENT_SESSION_H
#define ZEM_CLIENT_SESSION_H

#include "zem_error.h"

#include <avtFileFormat.h>

#include <exception>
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

// A refused dataset, block or file: its record (zem_error.h); what() is the record's
// text, "<file>: [block B, time state T: ]<reason>".
class Failure : public std::runtime_error
{
  public:
    Failure(const std::string &file, const std::string &reason, ErrorCode code = ErrorCode::Refused)
        : Failure(Make(file, reason, code))
    {
    }
    explicit Failure(const ErrorRecord &r) : std::runtime_error(r.Text()), record(r) {}
    const std::string &File() const { return record.file; }
    const std::string &Reason() const { return record.reason; }
    int Block() const { return record.block; }
    int Ts() const { return record.ts; }
    ErrorCode Code() const { return record.code; }
    const ErrorRecord &Record() const { return record; }

  private:
    static ErrorRecord Make(const std::string &file, const std::string &reason, ErrorCode code)
    {
        ErrorRecord r;
        r.file = file;
        r.reason = reason;
        r.code = code;
        return r;
    }
    ErrorRecord record;
};

// Captures every line written to the host's level-1 log. Lines are kept per thread, so a
// worker's reasons are its own. One capture per process (Get), shared by every thread:
// Install, EnsureInstalled and Uninstall are serialised by a lock; Lines, Clear and
// SetLines touch only the calling thread's lines. Uninstall is for the end of a program,
// when no reader is running. The lines go on to the host's own sink (stderr or a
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

// True for a level-1 line that traces the reader's work and says nothing of a failure
// (its note of an activation, also as "rank N: ..."): no part of a user's message.
bool IsReaderTraceLine(const std::string &line);

// The captured level-1 lines joined into one reason: "<reason> (<line>; <line>)", the
// reader's trace lines left out.
std::string WithLogLines(const std::string &reason, const std::vector<std::string> &lines);

// An open dataset: the plugin loaded by path and the database created from the header
// as a host does it. metadataOnly makes the database one that only serves metadata (its
// own flag: avtDatabase::SetOnlyServeUpMetaData; it changes no other session's
// database). level > 0 sets the plugin's read option "Level" first, so that the
// database serves that level of detail (a Failure when the plugin has no such option);
// verify false sets its read option "Verify" to 0, so that level reads do not check the
// rest of each stream.
//
// Thread safety: a Session belongs to one thread at a time; sessions of the same or of
// other headers may be made and used in different threads at once. Activate is a
// collective under MPI (every rank, the same time state, one thread per rank).
class Session
{
  public:
    Session(const std::string &pluginPath, const std::string &header, bool metadataOnly,
            int level = 0, bool verify = true);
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
    // FileStatus with the whole file checked against the dataset's integrity index where
    // it has an entry (status.verified, status.integrityProblem).
    bool VerifiedFileStatus(int ts, int block, avtDomainFileStatus &status);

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

// The reader's format field of that name, or null.
const avtFileFormatField *FindField(const std::vector<avtFileFormatField> &fields,
                                    const std::string &name);
// The reader's word on why the time states are its fixed fallback list; empty when they
// are not.
std::string TimesFallback(const std::vector<avtFileFormatField> &fields);
// The reader's word on time states the header asks for in a way that gives none (a negative
// count); empty when there is none.
std::string TimesWarning(const std::vector<avtFileFormatField> &fields);
// Why the dataset's integrity index is not used (stale, another header's, an unknown
// version, damaged); empty when it is used or there is none.
std::string IndexWarning(const std::vector<avtFileFormatField> &fields);

// Whatever was thrown as a Failure: itself, or one on file with the reason (a host
// exception's message, "out of memory", a system error's or a standard exception's text,
// or a plain sentence for anything else).
Failure FailureOf(std::exception_ptr thrown, const std::string &file);

// A step every rank takes together: runs step and hands its outcome to agree, the
// caller's collective status step (ok, and on failure the file and reason of what was
// thrown, as FailureOf names it after file).
using AgreeFn = std::function<void(bool ok, const std::string &file, const std::string &reason)>;
void Together(const std::string &file, const std::function<void()> &step, const AgreeFn &agree);

// Runs fn, turning host exceptions (OrvexException) into a Failure on the header.
void WithHostErrors(const std::string &header, const std::function<void()> &fn);

}  // namespace zem

#endif
