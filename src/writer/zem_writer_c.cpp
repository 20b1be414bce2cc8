// The C interface of the block writer and the parallel writer; see zem_writer_c.h.
#include "zem_writer_c.h"
#include "zem_parallel_writer.h"

#include <mpi.h>

#include <cmath>
#include <memory>
#include <new>
#include <string>

// The handle behind the C functions. The open functions set exactly one of serial and parallel,
// and the others choose their path by which one is there. The failure text serves the serial
// writer only, since ParallelWriter keeps its own failures.
struct zem_writer {
    std::unique_ptr<zemwriter::BlockWriter> serial;
    std::unique_ptr<zemwriter::ParallelWriter> parallel;
    std::string failure;  // a serial writer's caller's own, for its next commit

    const zemwriter::DatasetOptions &Options() const
    {
        return serial ? serial->Options() : parallel->Options();
    }
    const std::vector<zemwriter::BlockExtent> &Blocks() const
    {
        return serial ? serial->Blocks() : parallel->Blocks();
    }
};

namespace
{

// One text per thread, so threads do not overwrite each other's message.
thread_local std::string lastError;

int Failed(int code, const std::string &text)
{
    lastError = text;
    return code;
}

// Runs fn, turning what it throws into a result code and the thread's last error.
template <class Fn>
int Guard(Fn fn) noexcept
{
    // No exception may cross into C or Fortran callers, so each kind becomes a code here. The text
    // is cleared first, which leaves it empty after a success. The bad_alloc handler must precede
    // the one for std::exception, its base class.
    try {
        lastError.clear();
        return fn();
    } catch (const zemwriter::DatasetError &e) {
        return Failed(ZEM_WRITER_DATASET, e.File() + ": " + e.Reason());
    } catch (const zemwriter::WriterError &e) {
        return Failed(ZEM_WRITER_REFUSED, zemwriter::WriterReason(e));
    } catch (const std::bad_alloc &) {
        return Failed(ZEM_WRITER_OUT_OF_MEMORY, "out of memory");
    } catch (const std::exception &e) {
        return Failed(ZEM_WRITER_REFUSED, e.what());
    } catch (...) {
        return Failed(ZEM_WRITER_REFUSED, "an unknown failure");
    }
}

int Invalid(const char *what) { return Failed(ZEM_WRITER_INVALID, what); }

// A zem_writer_mode with any flags added.
bool ValidMode(int mode)
{
    // The flag is taken off before the range check: 18 is 16 + 2 and passes as create-or-append,
    // 16 alone passes as create, while 3 and 32 are turned down.
    const int m = mode & ~ZEM_WRITER_PREFER_LEVELS;
    return mode >= 0 && m >= ZEM_WRITER_CREATE && m <= ZEM_WRITER_CREATE_OR_APPEND;
}

bool Options(zemwriter::DatasetOptions &o, const char *directory, const char *name,
             const char *varname, const int dims[3], const int block[3], double errorBound,
             int mode)
{
    // Nothing is written to o unless the required arguments are there. A null varname or block
    // leaves the default of DatasetOptions in place. The sizes themselves are not checked here.
    if (!directory || !name || !dims || !ValidMode(mode))
        return false;
    o.directory = directory;
    o.name = name;
    if (varname)
        o.varname = varname;
    for (int a = 0; a < 3; ++a) {
        o.dims[a] = dims[a];
        if (block)
            o.block[a] = block[a];
    }
    o.errorBound = errorBound;
    o.preferLevels = (mode & ZEM_WRITER_PREFER_LEVELS) != 0;
    return true;
}

zemwriter::WriteMode Mode(int mode)
{
    // The flag has to be cleared first, or 16 + 1 would match neither comparison and open as
    // CreateOrAppend instead of Append.
    mode &= ~ZEM_WRITER_PREFER_LEVELS;
    return mode == ZEM_WRITER_CREATE   ? zemwriter::WriteMode::Create
           : mode == ZEM_WRITER_APPEND ? zemwriter::WriteMode::Append
                                       : zemwriter::WriteMode::CreateOrAppend;
}

}  // namespace

extern "C" {

int zem_writer_open(zem_writer **writer, const char *directory, const char *name,
                    const char *varname, const int dims[3], const int block[3],
                    double error_bound, int mode)
{
    if (!writer)
        return Invalid("no place for the writer");
    *writer = nullptr;
    zemwriter::DatasetOptions o;
    if (!Options(o, directory, name, varname, dims, block, error_bound, mode))
        return Invalid("a directory, a name, the grid size and a mode 0..2 are needed");
    return Guard([&] {
        // The unique_ptr owns the handle until the writer inside it is built. If the constructor
        // throws, the handle is freed and the caller's pointer stays NULL.
        std::unique_ptr<zem_writer> w(new zem_writer);
        w->serial.reset(new zemwriter::BlockWriter(o, Mode(mode)));
        *writer = w.release();
        return ZEM_WRITER_OK;
    });
}

int zem_writer_open_mpi(zem_writer **writer, int fortran_comm, const char *directory,
                        const char *name, const char *varname, const int dims[3],
                        const int block[3], double error_bound, int mode)
{
    if (!writer)
        return Invalid("no place for the writer");
    *writer = nullptr;
    // MPI_Initialized may be called before MPI_Init, unlike the calls that follow in the
    // collective open.
    int up = 0;
    MPI_Initialized(&up);
    if (!up)
        return Invalid("MPI is not initialized");
    zemwriter::DatasetOptions o;
    // Every rank takes part in the collective open, also one whose arguments are bad: it
    // opens nothing and the options that rank 0 checks decide.
    static const int none[3] = {0, 0, 0};
    // The result is ignored because returning on one rank would leave the others waiting in the
    // open. Null pointers are replaced by empty strings or zero sizes and a bad mode by 0, so
    // Options gets past its own checks and fills o.
    Options(o, directory ? directory : "", name ? name : "", varname, dims ? dims : none, block,
            error_bound, ValidMode(mode) ? mode : 0);
    return Guard([&] {
        std::unique_ptr<zem_writer> w(new zem_writer);
        w->parallel.reset(
            new zemwriter::ParallelWriter(MPI_Comm_f2c(fortran_comm), o, Mode(mode)));
        *writer = w.release();
        return ZEM_WRITER_OK;
    });
}

int zem_writer_dims(const zem_writer *writer, int dims[3])
{
    // Like the other queries below, this does not go through Guard: a success leaves the last
    // error text as it was.
    if (!writer || !dims)
        return Invalid("no writer or no place for the grid size");
    for (int a = 0; a < 3; ++a)
        dims[a] = writer->Options().dims[a];
    return ZEM_WRITER_OK;
}

int zem_writer_blocks(const zem_writer *writer, int *count)
{
    if (!writer || !count)
        return Invalid("no writer or no place for the count");
    *count = (int)writer->Blocks().size();
    return ZEM_WRITER_OK;
}

int zem_writer_block_extent(const zem_writer *writer, int block, int origin[3], int size[3])
{
    if (!writer || block < 0 || block >= (int)writer->Blocks().size())
        return Invalid("no writer, or a block out of range");
    const zemwriter::BlockExtent &e = writer->Blocks()[(size_t)block];
    for (int a = 0; a < 3; ++a) {
        // Either output may be null, so a caller can ask for the origin or the size alone.
        if (origin)
            origin[a] = e.origin[a];
        if (size)
            size[a] = e.size[a];
    }
    return ZEM_WRITER_OK;
}

int zem_writer_rank_blocks(const zem_writer *writer, int rank, int *first, int *count)
{
    if (!writer || !first || !count)
        return Invalid("no writer or no place for the blocks");
    // A serial writer counts as one rank, so only rank 0 is accepted and it gets all the blocks.
    const int size = writer->parallel ? writer->parallel->Size() : 1;
    if (rank < 0 || rank >= size)
        return Invalid("a rank out of range");
    // The same split as ParallelWriter::BlocksOfRank, and the two must stay equal. With 7 blocks
    // on 3 ranks, rank 1 gets first 7 / 3 = 2 and count 14 / 3 - 2 = 2, and rank 2 gets first 4
    // and count 3.
    const long nb = (long)writer->Blocks().size();
    *first = (int)(rank * nb / size);
    *count = (int)((rank + 1) * nb / size - *first);
    return ZEM_WRITER_OK;
}

int zem_writer_committed(const zem_writer *writer, int *count)
{
    if (!writer || !count)
        return Invalid("no writer or no place for the count");
    *count = writer->serial ? writer->serial->CommittedStates()
                            : writer->parallel->CommittedStates();
    return ZEM_WRITER_OK;
}

int zem_writer_write_block(zem_writer *writer, int ts, int block, const float *data,
                           const ptrdiff_t strides[3])
{
    if (!writer || !data)
        return Invalid("no writer or no samples");
    zemwriter::SampleView v;
    v.data = data;
    if (strides)
        v.stride = {{strides[0], strides[1], strides[2]}};
    if (writer->parallel) {
        // ParallelWriter::WriteBlock is noexcept and keeps its failure itself, so Guard is not
        // used and the text is cleared by hand.
        lastError.clear();
        if (writer->parallel->WriteBlock(ts, block, v))
            return ZEM_WRITER_OK;
        // LastError is the first failure kept since the last collective step. When a second block
        // fails, the text is therefore still that of the first.
        return Failed(ZEM_WRITER_DATASET, writer->parallel->LastError());
    }
    return Guard([&] {
        writer->serial->WriteBlock(ts, block, v);
        return ZEM_WRITER_OK;
    });
}

int zem_writer_write_box(zem_writer *writer, int ts, const float *box, const int origin[3],
                         const int size[3], int *count)
{
    if (!writer || !box || !origin || !size)
        return Invalid("no writer, no box or no box extent");
    const std::array<int, 3> o{{origin[0], origin[1], origin[2]}}, s{{size[0], size[1], size[2]}};
    int written = 0, result = ZEM_WRITER_OK;
    const auto &blocks = writer->Blocks();
    // The loop ends at the first block that fails, and that block's code is returned.
    for (size_t b = 0; b < blocks.size() && result == ZEM_WRITER_OK; ++b) {
        const zemwriter::BlockExtent &e = blocks[b];
        bool inside = true;
        // A block must fit on all three axes. For a box from 8 of size 16, which ends at 24, a
        // block from 16 of size 8 fits, but one from 16 of size 16 ends at 32 and is passed over
        // without an error.
        for (int a = 0; a < 3; ++a)
            inside = inside && e.origin[a] >= o[a] && e.origin[a] + e.size[a] <= o[a] + s[a];
        if (!inside)
            continue;
        const zemwriter::SampleView v = zemwriter::ViewInBox(box, o, s, e);
        // Going through zem_writer_write_block keeps the choice between serial and parallel, and
        // the error text, in one place.
        result = zem_writer_write_block(writer, ts, (int)b, v.data, v.stride.data());
        written += result == ZEM_WRITER_OK;
    }
    // Set after a failure as well, to the number of blocks written before it. A box that holds no
    // whole block gives 0 and ZEM_WRITER_OK.
    if (count)
        *count = written;
    return result;
}

int zem_writer_fail(zem_writer *writer, const char *reason)
{
    if (!writer)
        return Invalid("no writer");
    // A null and an empty reason both get a general text, so the report always says something.
    const std::string why = reason && *reason ? reason : "the caller failed";
    const std::string file = writer->serial ? writer->serial->HeaderPath()
                                            : writer->parallel->HeaderPath();
    // Nothing fails yet; the report waits for the next commit. The first one is kept on both
    // paths: Keep drops later ones, and here a text that is not empty marks a failure as already
    // present.
    if (writer->parallel)
        writer->parallel->Fail(file, why);
    else if (writer->failure.empty())
        writer->failure = file + ": " + why;
    return ZEM_WRITER_OK;
}

int zem_writer_commit(zem_writer *writer, int ts, double time)
{
    if (!writer)
        return Invalid("no writer");
    // A reported failure takes the place of the commit: the serial writer discards its uncommitted
    // state and ts is not looked at. The text is copied and cleared first, so one report fails one
    // commit only.
    if (writer->serial && !writer->failure.empty()) {
        const std::string failure = writer->failure;
        writer->failure.clear();
        writer->serial->Discard();
        return Failed(ZEM_WRITER_DATASET, failure);
    }
    return Guard([&] {
        if (writer->parallel)
            writer->parallel->Commit(ts, time);
        else
            writer->serial->Commit(ts, time);
        return ZEM_WRITER_OK;
    });
}

int zem_writer_close(zem_writer *writer)
{
    if (!writer)
        return ZEM_WRITER_OK;
    // Ownership is taken before Close runs, so the handle is freed even when Close throws. The
    // caller must not use the pointer again, whatever the result.
    std::unique_ptr<zem_writer> owned(writer);
    return Guard([&] {
        if (owned->parallel)
            owned->parallel->Close();
        else
            owned->serial->Close();
        return ZEM_WRITER_OK;
    });
}

const char *zem_writer_result_text(int result)
{
    // Indexed by the result code, so the order must follow enum zem_writer_result, and a new code
    // needs its text here. ZEM_WRITER_RESULT_COUNT itself falls outside the range and gives
    // "unknown result".
    static const char *const texts[ZEM_WRITER_RESULT_COUNT] = {
        "", "invalid argument", "refused", "dataset failed", "out of memory"};
    return result >= 0 && result < ZEM_WRITER_RESULT_COUNT ? texts[result] : "unknown result";
}

// The pointer refers to the calling thread's own string, which the next call through Guard clears;
// a caller who needs the text longer must copy it first.
const char *zem_writer_last_error(void) { return lastError.c_str(); }

}  // extern "C"
