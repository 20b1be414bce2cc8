// Shared core of the zem command.
#include "zem_core.h"

#include <CLI/CLI.hpp>

#include <DatabasePluginInfo.h>
#include <DebugStream.h>
#include <OrvexException.h>
#include <PluginLoader.h>
#include <TimingsManager.h>
#include <avtDatabase.h>
#include <avtParallel.h>
#include <avtDatabaseMetaData.h>
#include <avtDomainBoundaries.h>
#include <avtVariableCache.h>

#include <vtkDataArray.h>
#include <vtkDataSet.h>

#include <mpi.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace zem
{

// Shared core of the command: it captures the host's level-1 log, loads the plugin, opens one
// dataset through it and wraps the few MPI calls the tool needs. A Session turns host exceptions
// into Failure records that carry the header path, or into a reason string where one mesh or
// variable is read. The log buffer is process-wide: reads clear it first and quote it afterwards,
// and Activate replaces it on rank 0 with the lines of all ranks. MPI helpers that gather,
// broadcast or sum are collective, so every rank has to reach them in the same order.
void AddCommonOptions(CLI::App *sub, CommonOptions &options)
{
    // CLI11 keeps references to these fields and fills them during parsing, so the options object
    // must outlive the parse.
    sub->add_option("--debug", options.debug, "Host debug levels 1..N to stderr (or --debug-file)")
        ->check(CLI::Range(0, 5));
    sub->add_option("--debug-file", options.debugFile, "Write the debug log to this file");
    sub->add_flag("--timings", options.timings, "Print the host's timer records at the end");
    sub->add_option("--plugin", options.plugin,
                    "Plugin library to load (default: ../lib/libMZEMDatabase.so next to zem)");
}

// ---------------------------------------------------------------------------------------
// Log capture

class LogCapture::Buffer : public std::streambuf
{
  public:
    // When null, lines are still collected but nothing is shown to the user.
    std::streambuf          *forward = nullptr;  // the host's own level-1 buffer, or null
    // Text since the last newline; it joins lines only when its newline arrives.
    std::string              pending;
    std::vector<std::string> lines;

  protected:
    // No put area is ever set, so a character written singly arrives here at once. An eof argument
    // stores nothing, and not_eof turns it into a value that does not signal an error.
    int_type overflow(int_type c) override
    {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            char ch = traits_type::to_char_type(c);
            Take(&ch, 1);
            if (forward)
                forward->sputc(ch);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char *s, std::streamsize n) override
    {
        Take(s, n);
        if (forward)
            forward->sputn(s, n);
        // The full count is returned whatever the forward buffer accepted, so a failing debug
        // output does not put the host's stream into an error state.
        return n;
    }
    int sync() override { return forward ? forward->pubsync() : 0; }

  private:
    // Splits at newlines across calls: "ab" followed by "c\nd" yields the line "abc" and leaves
    // "d" pending.
    void Take(const char *s, std::streamsize n)
    {
        for (std::streamsize i = 0; i < n; ++i) {
            if (s[i] == '\n') {
                lines.push_back(pending);
                pending.clear();
            } else {
                pending += s[i];
            }
        }
    }
};

LogCapture &LogCapture::Get()
{
    static LogCapture capture;
    return capture;
}

bool LogCapture::Install(int userLevel, const std::string &file)
{
    // Tried before anything is swapped, so a refused file returns with the capture and the level
    // as they were.
    if (!file.empty() && !DebugStream::SetOutputFile(file))
        return false;
    // A second call must not save the buffer again: original would then be the capture itself, and
    // forwarding would loop into it.
    if (!installed) {
        buffer.reset(new Buffer);
        original = debug1_real.rdbuf();
        debug1_real.rdbuf(buffer.get());
        installed = true;
    }
    buffer->forward = userLevel >= 1 ? original : nullptr;
    // Level 1 is the minimum even when the user asked for 0, because failure reports quote these
    // lines. With 0 they are captured but not forwarded.
    DebugStream::SetLevel(std::max(1, userLevel));
    return true;
}

void LogCapture::Uninstall()
{
    if (!installed)
        return;
    // The flush goes through the capture buffer's sync to the forward buffer, so it has to come
    // before the swap.
    debug1_real.flush();
    int level = DebugStream::GetLevel();
    debug1_real.rdbuf(original);
    DebugStream::SetLevel(level);  // rdbuf() cleared the stream's state
    DebugStream::SetOutputStderr();
    installed = false;
    // Freed last, once the stream no longer points at it.
    buffer.reset();
}

// Returns a copy, with an unfinished last line included, so a message the host never ended with a
// newline is not lost.
std::vector<std::string> LogCapture::Lines() const
{
    std::vector<std::string> out;
    if (buffer) {
        out = buffer->lines;
        if (!buffer->pending.empty())
            out.push_back(buffer->pending);
    }
    return out;
}

void LogCapture::Clear()
{
    if (buffer) {
        buffer->lines.clear();
        buffer->pending.clear();
    }
}

// Replaces what was captured, dropping any unfinished line too; does nothing unless the capture is
// installed.
void LogCapture::SetLines(const std::vector<std::string> &lines)
{
    if (buffer) {
        buffer->lines = lines;
        buffer->pending.clear();
    }
}

void ReportFailure(const std::string &file, const std::string &reason,
                   const std::vector<std::string> &logLines)
{
    // A Failure without a file names it in its reason ("cannot write FILE: ...").
    std::cerr << "zem: " << (file.empty() ? "" : file + ": ") << reason << "\n";
    // A line repeated at once (the reader's retries) is shown once, with its count.
    for (size_t i = 0; i < logLines.size();) {
        // j runs to the end of a run of equal neighbours: a, a, a, b prints "a (3 times)" and then
        // "b". Equal lines that are apart are printed separately.
        size_t j = i + 1;
        while (j < logLines.size() && logLines[j] == logLines[i])
            ++j;
        std::cerr << "zem:   " << logLines[i];
        if (j - i > 1)
            std::cerr << " (" << (j - i) << " times)";
        std::cerr << "\n";
        i = j;
    }
    std::cerr.flush();
}

// Reason "x" with lines a and b becomes "x (a; b)"; without lines the reason is returned
// unchanged.
std::string WithLogLines(const std::string &reason, const std::vector<std::string> &lines)
{
    std::string out = reason;
    if (!lines.empty()) {
        out += " (";
        for (size_t i = 0; i < lines.size(); ++i)
            out += (i ? "; " : "") + lines[i];
        out += ")";
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Host errors

namespace
{

// The reason of a host exception, without the header path the message often starts with.
std::string Describe(const std::string &header, const OrvexException &e)
{
    std::string msg = e.Message();
    // Only a leading path is removed: for header "d.zem", "d.zem: bad size" becomes "bad size",
    // and the exception type is appended in brackets.
    if (msg.compare(0, header.size(), header) == 0) {
        msg.erase(0, header.size());
        if (msg.compare(0, 2, ": ") == 0)
            msg.erase(0, 2);
    }
    if (msg.empty())
        msg = "refused by the reader";
    return msg + " [" + e.GetExceptionType() + "]";
}

}  // namespace

// Translates host exceptions only; anything else fn throws passes through unchanged.
void WithHostErrors(const std::string &header, const std::function<void()> &fn)
{
    try {
        fn();
    } catch (const OrvexException &e) {
        throw Failure(header, Describe(header, e));
    }
}

std::string DefaultPluginPath()
{
    char exe[PATH_MAX + 1];
    // readlink writes no terminator, hence the extra byte in the array and the explicit one below.
    // If it fails, dir stays "." and the path is relative to the working directory.
    ssize_t n = readlink("/proc/self/exe", exe, PATH_MAX);
    std::string dir = ".";
    if (n > 0) {
        exe[n] = '\0';
        dir = exe;
        size_t slash = dir.find_last_of('/');
        // For /opt/bin/zem this gives /opt/bin, and so /opt/bin/../lib/libMZEMDatabase.so. The
        // zero case keeps the root directory from becoming an empty string.
        dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    }
    return dir + "/../lib/libMZEMDatabase.so";
}

// ---------------------------------------------------------------------------------------
// Session

Session::Session(const CommonOptions &options, const std::string &h, bool metadataOnly)
    : header(h)
{
    std::string path = options.plugin.empty() ? DefaultPluginPath() : options.plugin;
    try {
        plugin = PluginLoader::Load(path);
    } catch (const PluginLoadError &e) {
        throw Failure(e.Path(), e.Reason());
    }
    info = plugin->GetMDServerInfo();
    if (info == nullptr)
        throw Failure(path, "the plugin gave no metadata-server information");

    // A static of the host, not of this Session, so it must be set before the database is created
    // and stays set afterwards.
    avtDatabase::onlyServeUpMetaData = metadataOnly;
    CommonDatabasePluginInfo *common = info;
    const char *names[1] = {header.c_str()};
    avtDatabase *created = nullptr;
    try {
        created = common->CreateDatabase(names, 1, -1);
    } catch (const OrvexException &e) {
        std::string reason = Describe(header, e);
        // The reason is described before access runs, so errno still holds access's own error when
        // it is read. An unreadable file is reported with that system error in place of the
        // reader's message.
        if (access(header.c_str(), R_OK) != 0)
            reason = std::string("cannot be read: ") + std::strerror(errno) + " [" +
                     e.GetExceptionType() + "]";
        // A constructor that throws never gets its destructor run, so info is deleted by hand on
        // each failing path; the plugin member is released by the unwinding that follows.
        delete info;
        info = nullptr;
        throw Failure(header, reason);
    } catch (...) {
        delete info;
        info = nullptr;
        throw;
    }
    db = dynamic_cast<avtGenericDatabase *>(created);
    if (db == nullptr) {
        delete created;
        delete info;
        info = nullptr;
        throw Failure(path, "the plugin's factory gave no generic database");
    }
}

Session::~Session()
{
    // The order matters: both objects came from the plugin, so they must go before the plugin
    // handle is released.
    delete db;
    delete info;
    plugin.reset();
}

// Guarantees at least one mesh, which is why callers can use GetMesh(0) without a check of their
// own.
const avtDatabaseMetaData &Session::Md()
{
    const avtDatabaseMetaData *md = nullptr;
    WithHostErrors(header, [&] { md = db->GetMetaData(0); });
    if (md == nullptr || md->GetNumMeshes() < 1)
        throw Failure(header, "the reader reported no mesh");
    return *md;
}

int Session::NumBlocks()
{
    return Md().GetMesh(0)->numBlocks;
}

std::vector<int> Session::Cycles()
{
    std::vector<int> c;
    WithHostErrors(header, [&] { c = db->GetCycles(); });
    return c;
}

std::vector<double> Session::Times()
{
    std::vector<double> t;
    WithHostErrors(header, [&] { t = db->GetTimes(); });
    return t;
}

int Session::NumTimeStates()
{
    int n = 0;
    WithHostErrors(header, [&] { n = db->GetNTimesteps(); });
    return n;
}

// An empty name selects the first scalar; otherwise the match is exact, and a miss lists every
// scalar name in the error.
std::string Session::ResolveVariable(const std::string &name)
{
    const avtDatabaseMetaData &md = Md();
    if (md.GetNumScalars() < 1)
        throw Failure(header, "the reader reported no variable");
    if (name.empty())
        return md.GetScalar(0)->name;
    std::string known;
    for (int i = 0; i < md.GetNumScalars(); ++i) {
        if (md.GetScalar(i)->name == name)
            return name;
        known += (i ? ", " : "") + md.GetScalar(i)->name;
    }
    throw Failure(header, "no variable \"" + name + "\" (the dataset has " + known + ")");
}

void Session::CheckTimeState(int ts)
{
    int n = NumTimeStates();
    if (ts < 0 || ts >= n)
        throw Failure(header, "no time state " + std::to_string(ts) + " (the dataset has " +
                                  std::to_string(n) + ")");
}

void Session::CheckBlock(int block)
{
    int n = NumBlocks();
    if (block < 0 || block >= n)
        throw Failure(header, "no block " + std::to_string(block) + " (the dataset has " +
                                  std::to_string(n) + ")");
}

void Session::Activate(int ts)
{
    try {
        WithHostErrors(header, [&] { db->ActivateTimestep(ts); });
    } catch (const Failure &) {
        // The connectivity fails on every rank together, so this gather is collective;
        // rank 0 then reports the reasons of every rank, not only its own blocks.
        if (mpi::Size() > 1) {
            std::string mine;
            for (const std::string &l : LogCapture::Get().Lines())
                mine += l + "\n";
            // Each line was sent with its own newline, so the split below recovers them exactly
            // and a rank with no lines adds none. Other ranks get an empty vector and skip the
            // loop.
            std::vector<std::string> all = mpi::GatherToRoot(mine);
            std::vector<std::string> lines;
            for (size_t r = 0; r < all.size(); ++r) {
                size_t pos = 0, nl;
                while ((nl = all[r].find('\n', pos)) != std::string::npos) {
                    lines.push_back("rank " + std::to_string(r) + ": " + all[r].substr(pos, nl - pos));
                    pos = nl + 1;
                }
            }
            // Only rank 0 reports, so only its log is replaced; the original Failure is then
            // rethrown on every rank.
            if (mpi::Rank() == 0)
                LogCapture::Get().SetLines(lines);
        }
        throw;
    }
}

const avtStructuredDomainBoundaries &Session::Boundaries()
{
    void_ref_ptr ref;
    WithHostErrors(header, [&] {
        ref = db->GetAuxiliaryData("any_mesh", AUXILIARY_DATA_DOMAIN_BOUNDARY_INFORMATION, -1, -1);
    });
    // The cache keeps its own reference, so the object outlives this local one.
    auto *b = static_cast<avtStructuredDomainBoundaries *>(ref.Get());
    if (b == nullptr)
        throw Failure(header, "the reader cached no domain boundaries");
    return *b;
}

std::vector<int> Session::BlockTable()
{
    int n = NumBlocks();
    std::vector<avtFileFormatField> fields;
    WithHostErrors(header, [&] { fields = db->GetFormatFields(); });
    for (const avtFileFormatField &f : fields) {
        // The field counts only if it holds six values for each block, so callers can index the
        // table as 6 * block + k, with k from 0 to 5.
        if (f.name == "bofDimensions" && f.values.size() == 6u * (size_t)n) {
            std::vector<int> table;
            for (double v : f.values)
                table.push_back((int)v);
            return table;
        }
    }
    throw Failure(header, "the reader reported no block table after activation");
}

vtkDataSet *Session::Mesh(int ts, int block, std::string &reason)
{
    // Cleared first, so that log lines quoted in the reason come from this read and not an earlier
    // one.
    LogCapture::Get().Clear();
    vtkDataSet *m = nullptr;
    try {
        m = db->GetMesh(ts, block, Md().GetMesh(0)->name.c_str());
    } catch (const OrvexException &e) {
        reason = Describe(header, e);
        return nullptr;
    }
    if (m == nullptr)
        reason = WithLogLines("the reader gave no mesh", LogCapture::Get().Lines());
    return m;
}

// Works as Mesh does: a null result comes with a reason, from the host's exception or from the log
// lines of this read.
vtkDataArray *Session::Var(int ts, int block, const std::string &var, std::string &reason)
{
    LogCapture::Get().Clear();
    vtkDataArray *a = nullptr;
    try {
        a = db->GetVar(ts, block, var.c_str());
    } catch (const OrvexException &e) {
        reason = Describe(header, e);
        return nullptr;
    }
    if (a == nullptr)
        reason = WithLogLines("the reader gave no values", LogCapture::Get().Lines());
    return a;
}

// ---------------------------------------------------------------------------------------
// MPI

namespace mpi
{

namespace
{
// Set only when Init itself started MPI, so Finalize leaves alone an MPI that something else
// started.
bool initialisedHere = false;
}

void Init(int *argc, char ***argv)
{
    // These variables are set by MPI launchers. Without either, MPI is not started and the run
    // stays a single process.
    if (std::getenv("OMPI_COMM_WORLD_SIZE") == nullptr && std::getenv("PMI_SIZE") == nullptr)
        return;
    int already = 0;
    MPI_Initialized(&already);
    if (!already) {
        MPI_Init(argc, argv);
        initialisedHere = true;
    }
}

void Finalize()
{
    if (initialisedHere) {
        int done = 0;
        MPI_Finalized(&done);
        if (!done)
            MPI_Finalize();
        initialisedHere = false;
    }
}

// Rank, size and sums are the host's own parallel services.
bool Active() { return PAR_UsingMPI(); }

int Rank() { return PAR_Rank(); }

int Size() { return PAR_Size(); }

int SumInt(int value)
{
    // The host sums in place, so the by-value parameter serves as the buffer. Every rank must call
    // this.
    SumIntAcrossAllProcessors(value);
    return value;
}

// Lengths are gathered first, then the bytes. Rank 0 gets one string per rank in rank order; other
// ranks get an empty vector.
std::vector<std::string> GatherToRoot(const std::string &mine)
{
    if (!Active())
        return {mine};
    int size = Size(), rank = Rank();
    int len = (int)mine.size();
    std::vector<int> lens(rank == 0 ? size : 0);
    MPI_Gather(&len, 1, MPI_INT, lens.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
    std::vector<int> displs(lens.size());
    int total = 0;
    for (size_t i = 0; i < lens.size(); ++i) {
        // Running offsets: lengths 3, 0, 5 give offsets 0, 3, 3 and a total of 8.
        displs[i] = total;
        total += lens[i];
    }
    std::vector<char> all(rank == 0 ? std::max(total, 1) : 1);
    MPI_Gatherv(mine.data(), len, MPI_CHAR, all.data(), lens.data(), displs.data(), MPI_CHAR, 0,
                MPI_COMM_WORLD);
    std::vector<std::string> out;
    if (rank == 0)
        for (int i = 0; i < size; ++i)
            out.emplace_back(all.data() + displs[i], (size_t)lens[i]);
    return out;
}

std::string Broadcast(const std::string &fromRoot)
{
    if (!Active())
        return fromRoot;
    // On other ranks this length, like their argument, is ignored: the broadcast overwrites it
    // with rank 0's.
    int len = (int)fromRoot.size();
    MPI_Bcast(&len, 1, MPI_INT, 0, MPI_COMM_WORLD);
    std::vector<char> buf(std::max(len, 1));
    if (Rank() == 0)
        std::copy(fromRoot.begin(), fromRoot.end(), buf.begin());
    MPI_Bcast(buf.data(), len, MPI_CHAR, 0, MPI_COMM_WORLD);
    return std::string(buf.data(), (size_t)len);
}

// Gives each rank the half-open range [first, last), with the remainder spread over the lowest
// ranks. For n = 10 on 4 ranks: 0-3, 3-6, 6-8, 8-10. With fewer items than ranks, the later ranks
// get first equal to last, an empty range.
void Share(int n, int &first, int &last)
{
    int size = Size(), rank = Rank();
    int k = n / size, rem = n % size;
    first = rank * k + std::min(rank, rem);
    last = first + k + (rank < rem ? 1 : 0);
}

}  // namespace mpi

// Prints rank 0's records only, and to stderr, so the timings do not mix with results on stdout.
void PrintTimings(const CommonOptions &options)
{
    if (!options.timings || mpi::Rank() != 0)
        return;
    for (const TimingRecord &r : orvexTimer->GetRecords()) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.6f", r.seconds);
        std::cerr << "zem: timing: " << r.label << " " << buf << " s\n";
    }
    std::cerr.flush();
}

}  // namespace zem
