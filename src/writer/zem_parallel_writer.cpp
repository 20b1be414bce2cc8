// The ranks of a communicator writing one dataset; see zem_parallel_writer.h.
#include "zem_parallel_writer.h"

#include <algorithm>
#include <climits>
#include <sstream>

namespace zemwriter
{
namespace
{

// Rank from's text on every rank of comm (collective).
std::string Broadcast(MPI_Comm comm, int from, const std::string &text)
{
    // Every rank must call this with the same from. The length travels first because the other
    // ranks know neither the text nor its size; their own text argument is ignored and out is
    // filled with len zero bytes for the second broadcast to overwrite. With an empty text all
    // ranks see len 0 and skip that broadcast together.
    int rank = 0;
    MPI_Comm_rank(comm, &rank);
    int len = (int)text.size();
    MPI_Bcast(&len, 1, MPI_INT, from, comm);
    std::string out(rank == from ? text : std::string((size_t)len, '\0'));
    if (len > 0)
        MPI_Bcast(&out[0], len, MPI_CHAR, from, comm);
    return out;
}

// The status step: every rank gives its own outcome; when any failed, every rank raises
// the DatasetError of the lowest failing rank.
void Agree(MPI_Comm comm, bool ok, const std::string &file, const std::string &reason)
{
    // A rank that succeeded offers INT_MAX and a failed one its own number, so the minimum is the
    // lowest failing rank. With four ranks of which 1 and 3 fail, the minimum of INT_MAX, 1,
    // INT_MAX, 3 is 1, and all four throw rank 1's file and reason. A result of INT_MAX means that
    // nobody failed.
    int rank = 0;
    MPI_Comm_rank(comm, &rank);
    int mine = ok ? INT_MAX : rank, first = INT_MAX;
    MPI_Allreduce(&mine, &first, 1, MPI_INT, MPI_MIN, comm);
    if (first == INT_MAX)
        return;
    const std::string f = Broadcast(comm, first, file);
    const std::string r = Broadcast(comm, first, reason);
    throw DatasetError(f, r);
}

// Runs fn and turns what it throws into a file and a reason (false), for a status step.
template <class Fn>
bool Attempt(const std::string &where, Fn fn, std::string &file, std::string &reason) noexcept
{
    // A DatasetError names its own file, while the other kinds are reported against where. The
    // bad_alloc handler has to stand before the std::exception one, its base class, or it would
    // never be reached.
    try {
        fn();
        return true;
    } catch (const DatasetError &e) {
        file = e.File();
        reason = e.Reason();
    } catch (const WriterError &e) {
        file = where;
        reason = WriterReason(e);
    } catch (const std::bad_alloc &) {
        file = where;
        reason = "out of memory";
    } catch (const std::exception &e) {
        file = where;
        reason = e.what();
    }
    return false;
}

}  // namespace

// The state of one rank. Only rank 0 has a writer; each rank has the same layout, committed count
// and target, and writes its block files through the target without communication. Local failures
// gather in the failed fields until AgreeKept compares them across the ranks.
struct ParallelWriter::Impl {
    MPI_Comm comm = MPI_COMM_NULL;
    int rank = 0, size = 1;
    DatasetOptions o;
    std::string header;
    std::vector<BlockExtent> blocks;
    std::unique_ptr<BlockWriter> writer;  // rank 0
    BlockTarget target;
    int committed = 0;
    bool failed = false, closed = false;
    std::string failedFile, failedReason;

    void Keep(const std::string &file, const std::string &reason)
    {
        // The first failure wins: later ones are dropped, so LastError and the next collective
        // step report the one that came first.
        if (failed)
            return;
        failed = true;
        failedFile = file;
        failedReason = reason;
    }

    // The status step over every rank's kept failure; cleared after it.
    void AgreeKept()
    {
        // The kept failure is copied and cleared before Agree, because Agree throws when any rank
        // failed. Cleared afterwards, it would survive the throw and fail the following step too.
        const bool ok = !failed;
        const std::string f = failedFile, r = failedReason;
        failed = false;
        failedFile.clear();
        failedReason.clear();
        Agree(comm, ok, f, r);
    }

    // Rank 0: the uncommitted time state's files removed, the next one begun again.
    void DiscardOnRoot()
    {
        if (rank != 0 || !writer)
            return;
        // The outcome is dropped on purpose: callers are already about to raise the failure that
        // led here, and a second one must not replace it.
        std::string file, reason;
        Attempt(header, [&] {
            writer->Discard();
            writer->Begin(writer->CommittedStates());
        }, file, reason);
    }
};

ParallelWriter::ParallelWriter(MPI_Comm comm, const DatasetOptions &options, WriteMode mode)
    : impl(new Impl)
{
    Impl &m = *impl;
    // The duplicate keeps this class's collective calls apart from the caller's own traffic on
    // comm.
    MPI_Comm_dup(comm, &m.comm);
    MPI_Comm_rank(m.comm, &m.rank);
    MPI_Comm_size(m.comm, &m.size);
    std::string file, reason, layout;
    bool ok = true;
    if (m.rank == 0) {
        ok = Attempt(options.directory, [&] {
            m.writer.reset(new BlockWriter(options, mode));
            m.writer->Begin(m.writer->CommittedStates());
            const DatasetOptions &in = m.writer->Options();
            std::ostringstream out;
            // The layout goes out as text: numbers and the variable name on the first line, the
            // header path on the second, the block base on the third. The reading below must
            // follow the same order.
            for (int a = 0; a < 3; ++a)
                out << in.dims[a] << ' ' << in.block[a] << ' ' << in.spacing[a] << ' ';
            out << in.delogify << ' ' << m.writer->CommittedStates() << ' '
                << m.writer->CycleOf(m.writer->CommittedStates()) << ' ' << in.varname << '\n'
                << m.writer->HeaderPath() << '\n'
                << m.writer->Begin(m.writer->CommittedStates()).blockBase;
            layout = out.str();
        }, file, reason);
        if (!ok)
            m.writer.reset();
    }
    try {
        Agree(m.comm, ok, file, reason);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the duplicate is freed here.
        MPI_Comm_free(&m.comm);
        throw;
    }
    layout = Broadcast(m.comm, 0, layout);
    std::istringstream in(layout);
    // Start from this rank's own options, then replace the grid, blocks, spacing, delogify and
    // name by what rank 0 has in force; the rest stay as passed.
    m.o = options;
    int firstCycle = 0;
    for (int a = 0; a < 3; ++a)
        in >> m.o.dims[a] >> m.o.block[a] >> m.o.spacing[a];
    in >> m.o.delogify >> m.committed >> firstCycle >> m.o.varname;
    // Skips the newline left after the variable name; otherwise the first getline would return an
    // empty header path.
    in.ignore(1);
    std::getline(in, m.header);
    std::getline(in, m.target.blockBase);
    m.blocks = BlockLayout(m.o.dims, m.o.block);
    m.target.dims = m.o.dims;
    m.target.block = m.o.block;
    m.target.version = m.o.version;
    m.target.errorBound = m.o.errorBound;
    m.target.preferLevels = m.o.preferLevels;
    m.target.firstTs = m.committed;
    m.target.firstCycle = firstCycle;
    m.target.lastTs = m.committed;
}

ParallelWriter::~ParallelWriter()
{
    if (impl->comm != MPI_COMM_NULL) {
        // MPI_Comm_free may not be called after MPI_Finalize, and a writer can outlive it.
        int finalized = 0;
        MPI_Finalized(&finalized);
        if (!finalized)
            MPI_Comm_free(&impl->comm);
    }
}

const DatasetOptions &ParallelWriter::Options() const { return impl->o; }
const std::vector<BlockExtent> &ParallelWriter::Blocks() const { return impl->blocks; }
std::string ParallelWriter::HeaderPath() const { return impl->header; }
int ParallelWriter::CommittedStates() const { return impl->committed; }
int ParallelWriter::Rank() const { return impl->rank; }
int ParallelWriter::Size() const { return impl->size; }

std::vector<int> ParallelWriter::BlocksOfRank(int r) const
{
    // One rank's end is the next one's start, so the runs leave no gap and no overlap. Ten blocks
    // on four ranks give 0-1, 2-4, 5-6 and 7-9. With fewer blocks than ranks some lists are empty.
    const long nb = (long)impl->blocks.size();
    std::vector<int> out;
    for (long b = r * nb / impl->size; b < (r + 1) * nb / impl->size; ++b)
        out.push_back((int)b);
    return out;
}

bool ParallelWriter::WriteBlock(int ts, int block, const SampleView &view) noexcept
{
    Impl &m = *impl;
    std::string file, reason;
    // The call checks sit inside Attempt so that a wrong time state is kept like a failed write
    // and reaches all ranks at the next collective step.
    const bool ok = Attempt(m.header, [&] {
        if (m.closed)
            throw WriterError("zem writer: the writer is closed");
        if (ts != m.committed)
            throw WriterError("zem writer: time state " + std::to_string(ts) +
                              " is not the one being written (" + std::to_string(m.committed) +
                              ")");
        WriteBlockFile(m.target, ts, block, view);
    }, file, reason);
    if (!ok)
        m.Keep(file, reason);
    return ok;
}

void ParallelWriter::Fail(const std::string &file, const std::string &reason) noexcept
{
    impl->Keep(file, reason);
}

std::string ParallelWriter::LastError() const
{
    return impl->failed ? impl->failedFile + ": " + impl->failedReason : std::string();
}

void ParallelWriter::Commit(int ts, double time)
{
    Impl &m = *impl;
    if (m.closed)
        throw WriterError("zem writer: the writer is closed");
    // Kept, not thrown: leaving here would let the other ranks wait in AgreeKept for this one.
    if (ts != m.committed)
        m.Keep(m.header, "time state " + std::to_string(ts) + " is not the one being written (" +
                             std::to_string(m.committed) + ")");
    try {
        m.AgreeKept();
    } catch (...) {
        m.DiscardOnRoot();
        throw;
    }
    // Every rank's files are on disk: rank 0 commits.
    std::string file, reason;
    bool ok = true;
    int committed = m.committed;
    if (m.rank == 0) {
        ok = Attempt(m.header, [&] { m.writer->Commit(ts, time); }, file, reason);
        // The count is read back from the writer whether or not the commit succeeded. If only the
        // Begin of the next state fails, ts stays committed and the failure is still raised.
        committed = m.writer->CommittedStates();
        if (!ok)
            m.DiscardOnRoot();
        else
            ok = Attempt(m.header, [&] { m.writer->Begin(committed); }, file, reason);
    }
    // The new count is shared before Agree, which may throw, so the ranks hold the same state even
    // after a failure.
    MPI_Bcast(&committed, 1, MPI_INT, 0, m.comm);
    // Must come before m.committed is updated: going from 4 to 5 states moves the cycle on by 1, a
    // failed commit by 0.
    m.target.firstCycle += committed - m.committed;
    m.committed = committed;
    m.target.firstTs = committed;
    m.target.lastTs = committed;
    Agree(m.comm, ok, file, reason);
}

void ParallelWriter::Close()
{
    Impl &m = *impl;
    if (m.closed)
        return;
    // Set before the collective steps, so that a second Close after a throw returns at once.
    m.closed = true;
    try {
        m.AgreeKept();
    } catch (...) {
        // Rank 0 still releases the dataset before the kept failure goes on to the caller.
        if (m.writer)
            m.writer->Close();
        throw;
    }
    std::string file, reason;
    bool ok = true;
    if (m.writer)
        ok = Attempt(m.header, [&] { m.writer->Close(); }, file, reason);
    Agree(m.comm, ok, file, reason);
}

}  // namespace zemwriter
