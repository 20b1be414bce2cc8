// One open database, as a host holds it: plugin loading, the database factory, metadata,
// activation, the block table, and meshes and variables of single blocks.
#include "zem_session.h"
#include "zem_levels.h"
#include "zem_parallel.h"

#include <DatabasePluginInfo.h>
#include <OrvexException.h>
#include <PluginLoader.h>
#include <avtDatabase.h>
#include <avtDatabaseMetaData.h>
#include <avtDomainBoundaries.h>
#include <avtVariableCache.h>

#include <vtkDataArray.h>
#include <vtkDataSet.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

namespace zem
{

namespace
{

// The reason of a host exception, without the header path the message often starts with.
std::string Describe(const std::string &header, const OrvexException &e)
{
    // For a header /d/h, the message "/d/h: bad size" is cut to "bad size", since Failure carries
    // the file separately. A message that is only the path becomes empty and gets the stock reason
    // below.
    std::string msg = e.Message();
    if (msg.compare(0, header.size(), header) == 0) {
        msg.erase(0, header.size());
        if (msg.compare(0, 2, ": ") == 0)
            msg.erase(0, 2);
    }
    if (msg.empty())
        msg = "refused by the reader";
    return PlainReason(msg, header);
}

}  // namespace

// Turns only the host's OrvexException into a Failure naming the header. A Failure thrown inside
// fn, or a standard exception, passes through unchanged.
void WithHostErrors(const std::string &header, const std::function<void()> &fn)
{
    try {
        fn();
    } catch (const OrvexException &e) {
        throw Failure(header, Describe(header, e));
    }
}

Session::Session(const std::string &path, const std::string &h, bool metadataOnly, int level,
                 bool verify)
    : header(h), pluginPath(path)
{
    // The steps build on each other: the library gives the plugin information, which takes the
    // read options and then makes the database. A throw at any step releases what the earlier
    // members already hold.
    try {
        plugin = PluginLoader::Load(path);
    } catch (const PluginLoadError &e) {
        throw Failure(e.Path(), e.Reason());
    }
    info.reset(plugin->GetMDServerInfo());
    if (info == nullptr)
        throw Failure(path, "the plugin gave no metadata-server information");

    CommonDatabasePluginInfo *common = info.get();
    // The options go into the plugin information before CreateDatabase, so that they are there
    // when the reader is made.
    SetReadOptions(*common, level, verify, path.c_str());
    const char *names[1] = {header.c_str()};
    avtDatabase *created = nullptr;
    try {
        // The flag is this database's own: seen by the reader while it is made, kept by
        // the database after, and never left set on this thread for anyone else.
        OnlyServeUpMetaDataScope scope(metadataOnly);
        created = common->CreateDatabase(names, 1, -1);
    } catch (const OrvexException &e) {
        std::string reason = Describe(header, e);
        ErrorCode code = ErrorCode::Refused;
        // The file is looked at only after the factory has refused it, to tell a missing or
        // unreadable header from one whose content was refused. Describe has already run, so errno
        // is still the one access set.
        if (access(header.c_str(), R_OK) != 0) {
            code = errno == ENOENT ? ErrorCode::NotFound : ErrorCode::Unreadable;
            reason += std::string(" (") + std::strerror(errno) + ")";
        }
        throw Failure(header, reason, code);
    }
    // db takes ownership only when the cast succeeds. Otherwise created is still this function's
    // to delete, and deleting a null pointer does nothing.
    db.reset(dynamic_cast<avtGenericDatabase *>(created));
    if (db == nullptr) {
        delete created;
        throw Failure(path, "the plugin's factory gave no generic database");
    }
    db->SetOnlyServeUpMetaData(metadataOnly);
}

// The database and the plugin information go before the plugin's library is unloaded
// (members are destroyed in the reverse order of their declaration).
Session::~Session() = default;

const avtDatabaseMetaData &Session::Md()
{
    const avtDatabaseMetaData *md = nullptr;
    WithHostErrors(header, [&] { md = db->GetMetaData(0); });
    // Callers rely on this check: NumBlocks and Mesh use GetMesh(0) without testing that a mesh
    // exists.
    if (md == nullptr || md->GetNumMeshes() < 1)
        throw Failure(header, "the reader reported no mesh");
    return *md;
}

int Session::NumBlocks() { return Md().GetMesh(0)->numBlocks; }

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

std::string Session::ResolveVariable(const std::string &name)
{
    const avtDatabaseMetaData &md = Md();
    if (md.GetNumScalars() < 1)
        throw Failure(header, "the reader reported no variable");
    // An empty name selects the first scalar the reader lists, which is why a dataset without
    // scalars is refused before this point.
    if (name.empty())
        return md.GetScalar(0)->name;
    std::string known;
    for (int i = 0; i < md.GetNumScalars(); ++i) {
        if (md.GetScalar(i)->name == name)
            return name;
        // Gathers the names passed over, separated by commas, so that the failure can list what
        // the dataset does have.
        known += (i ? ", " : "") + md.GetScalar(i)->name;
    }
    throw Failure(header, "no variable \"" + name + "\" (the dataset has " + known + ")");
}

void Session::CheckTimeState(int ts)
{
    int n = NumTimeStates();
    // Time states count from 0, so with n = 3 the states 0 to 2 pass and 3 is refused.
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

// On a Failure in a parallel run, the captured log lines of the ranks are gathered and rank 0's
// own are replaced by the whole set, each tagged with its rank. The Failure then goes on to the
// caller on every rank.
void Session::Activate(int ts)
{
    try {
        WithHostErrors(header, [&] { db->ActivateTimestep(ts); });
    } catch (const Failure &) {
        // The connectivity fails on every rank together, so this gather is collective;
        // rank 0 then reports the reasons of every rank, not only its own blocks.
        if (mpi::Size() > 1) {
            std::string mine;
            // Each line is closed with a newline, so the loop below, which takes only text that
            // ends in one, loses nothing. The lines "a" and "b" of rank 1 come out as "rank 1: a"
            // and "rank 1: b".
            for (const std::string &l : LogCapture::Get().Lines())
                mine += l + "\n";
            std::vector<std::string> all = mpi::GatherToRoot(mine);
            std::vector<std::string> lines;
            for (size_t r = 0; r < all.size(); ++r) {
                size_t pos = 0, nl;
                while ((nl = all[r].find('\n', pos)) != std::string::npos) {
                    lines.push_back("rank " + std::to_string(r) + ": " +
                                    all[r].substr(pos, nl - pos));
                    pos = nl + 1;
                }
            }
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
    // The reference is untyped and the static_cast checks nothing, so only a null result is caught
    // here; the type rests on the name of the data requested.
    if (b == nullptr)
        throw Failure(header, "the reader cached no domain boundaries");
    return *b;
}

std::vector<avtFileFormatField> Session::Fields()
{
    std::vector<avtFileFormatField> fields;
    WithHostErrors(header, [&] { fields = db->GetFormatFields(); });
    return fields;
}

std::vector<int> Session::BlockTable()
{
    int n = NumBlocks();
    for (const avtFileFormatField &f : Fields()) {
        // The table is accepted only with six values for each block, so 4 blocks need 24. Callers
        // can then index it by block without checking its length again.
        if (f.name == "bofDimensions" && f.values.size() == 6u * (size_t)n) {
            std::vector<int> table;
            table.reserve(f.values.size());
            for (double v : f.values)
                table.push_back((int)v);
            return table;
        }
    }
    throw Failure(header, "the reader reported no block table after activation");
}

// The result says whether the reader could report at all, not whether the file is good. A caller
// must test it first and then look at status.readable, as TrialRead does.
bool Session::FileStatus(int ts, int block, avtDomainFileStatus &status)
{
    bool known = false;
    WithHostErrors(header, [&] { known = db->GetDomainFileStatus(ts, block, status); });
    return known;
}

// Has the same contract as FileStatus, but asks the database to verify the block's file instead of
// only reporting its status.
bool Session::VerifiedFileStatus(int ts, int block, avtDomainFileStatus &status)
{
    bool known = false;
    WithHostErrors(header, [&] { known = db->VerifyDomainFile(ts, block, status); });
    return known;
}

std::string IndexWarning(const std::vector<avtFileFormatField> &fields)
{
    const avtFileFormatField *f = FindField(fields, "indexWarning");
    return f != nullptr ? f->text : std::string();
}

namespace
{

// One request of a single block: this thread's captured lines start afresh, a host
// exception becomes the reason, and so do the reader's level-1 lines when it gives
// nothing.
template <class T, class Request>
T *AskForBlock(const std::string &header, const char *nothing, std::string &reason,
               const Request &request)
{
    // Without this, lines captured for an earlier block could be given as the reason for this one.
    LogCapture::Get().Clear();
    T *result = nullptr;
    try {
        result = request();
    } catch (const OrvexException &e) {
        // Only host exceptions become a reason and a null result; a Failure leaves this function
        // as an exception.
        reason = Describe(header, e);
        return nullptr;
    }
    // The reader may give nothing without throwing, and then its log lines are the only
    // explanation. On success reason is left as the caller had it.
    if (result == nullptr)
        reason = WithLogLines(nothing, LogCapture::Get().Lines());
    return result;
}

}  // namespace

vtkDataSet *Session::Mesh(int ts, int block, std::string &reason)
{
    return AskForBlock<vtkDataSet>(header, "the reader gave no mesh", reason, [&] {
        // Md() can throw a Failure for a dataset without a mesh, and AskForBlock lets it through,
        // so a caller must expect that besides a null result.
        return db->GetMesh(ts, block, Md().GetMesh(0)->name.c_str());
    });
}

vtkDataArray *Session::Var(int ts, int block, const std::string &var, std::string &reason)
{
    return AskForBlock<vtkDataArray>(header, "the reader gave no values", reason,
                                     [&] { return db->GetVar(ts, block, var.c_str()); });
}

// Gives the first field of that name, or null. The pointer leads into the caller's vector, so the
// vector must outlive it and stay unchanged while it is used; do not pass a temporary and keep the
// result.
const avtFileFormatField *FindField(const std::vector<avtFileFormatField> &fields,
                                    const std::string &name)
{
    for (const avtFileFormatField &f : fields)
        if (f.name == name)
            return &f;
    return nullptr;
}

namespace
{
std::string TextOf(const std::vector<avtFileFormatField> &fields, const std::string &name)
{
    const avtFileFormatField *f = FindField(fields, name);
    // A missing field, a field of another kind and an empty text all give the same empty string,
    // which callers read as nothing to report.
    return f != nullptr && f->kind == avtFileFormatField::TEXT ? f->text : std::string();
}
}  // namespace

std::string TimesFallback(const std::vector<avtFileFormatField> &fields)
{
    return TextOf(fields, "timesFallback");
}

std::string TimesWarning(const std::vector<avtFileFormatField> &fields)
{
    return TextOf(fields, "timesWarning");
}

// Must be given a captured exception, as rethrowing a null pointer is undefined. The handlers run
// from the particular to the general: bad_alloc and system_error derive from std::exception and
// would lose their own wording if it came first.
Failure FailureOf(std::exception_ptr thrown, const std::string &file)
{
    try {
        std::rethrow_exception(thrown);
    } catch (const Failure &f) {
        // Returned as it is, so its own file is kept in place of the one passed in.
        return f;
    } catch (const OrvexException &e) {
        // The host's message is used whole here, without the trimming Describe does.
        return Failure(file, e.Message());
    } catch (const std::bad_alloc &) {
        return Failure(file, "out of memory");
    } catch (const std::system_error &e) {
        return Failure(file, std::string("a system resource failed: ") + e.what());
    } catch (const std::exception &e) {
        return Failure(file, e.what());
    } catch (...) {
        return Failure(file, "an unexpected failure that is not a standard exception");
    }
}

// Runs step and hands its outcome to agree, which is called once whether step succeeded or threw.
// Nothing is rethrown here, so what follows from a failure is up to agree.
void Together(const std::string &file, const std::function<void()> &step, const AgreeFn &agree)
{
    bool ok = true;
    std::string where = file, reason;
    try {
        step();
    } catch (...) {
        // Catching everything is what guarantees the call to agree; an exception leaving early
        // would skip it.
        const Failure f = FailureOf(std::current_exception(), file);
        ok = false;
        where = f.File();
        // Only the file and the reason are passed on; the Failure's error code stays behind.
        reason = f.Reason();
    }
    agree(ok, where, reason);
}

}  // namespace zem
