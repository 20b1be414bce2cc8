// The findings of one block file, the later bricks' decode, and the packing of results.
#include "zem_check_files.h"

#include "zem_error.h"
#include "zem_parallel.h"

#include <zem_codec.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zem
{

namespace
{

// Takes six ints in the dimension record's order, sizes first and then the first zone: 32 32 16 0
// 0 16 reads as "size 32 32 16 at 0 0 16".
std::string Dims(const int *d)
{
    return "size " + std::to_string(d[0]) + " " + std::to_string(d[1]) + " " +
           std::to_string(d[2]) + " at " + std::to_string(d[3]) + " " + std::to_string(d[4]) + " " +
           std::to_string(d[5]);
}

std::string Bytes(long long n)
{
    std::string exact = std::to_string(n) + (n == 1 ? " byte" : " bytes");
    // From 1 MiB (1048576 bytes) up the rounded form leads and the exact count follows in
    // brackets, so two lengths that round alike can still be told apart.
    return n >= (1LL << 20) ? HumanBytes(n) + " (" + exact + ")" : exact;
}

// Takes the block number from out, so out.block must be set before the first call. Time state,
// cycle and measured error are not filled in here; UnpackResults sets them.
void Add(FileResult &out, const avtDomainFileStatus &st, Severity s, const char *kind,
         const std::string &reason, const char *code = "")
{
    Finding f;
    f.severity = s;
    f.kind = kind;
    f.code = code;
    f.path = st.path.empty() ? "(no path)" : st.path;
    f.block = out.block;
    f.reason = reason;
    out.findings.push_back(f);
}

}  // namespace

std::string CutShortReason(long long fileLength, long long neededLength)
{
    return "the file is cut short: it is " + Bytes(fileLength) + " long, its container needs " +
           Bytes(neededLength);
}

// Warnings do not count: a file with nothing but an "index" or "outside" finding gives false here.
bool HasProblem(const FileResult &r)
{
    for (const Finding &f : r.findings)
        if (f.severity == Severity::Problem)
            return true;
    return false;
}

void CheckStatus(const FileContext &c, int block, const avtDomainFileStatus &st, FileResult &out)
{
    out.block = block;
    out.path = st.path;
    // Covers a file that does not exist and nothing else; one that exists but cannot be opened is
    // unusable without being missing.
    out.missing = st.error == ENOENT;
    out.errorKnown = st.errorKnown;
    out.maxError = st.maxError;
    if (!st.usable) {
        // The reason every client gives for this file (zem_error.h).
        const ErrorRecord e = BlockFileError(
            st, block, c.ts, std::string(), st.reason.empty() ? "the reader cannot use it" : st.reason);
        Add(out, st, Severity::Problem, "unusable", e.reason, ErrorCodeName(e.code));
        // Nothing else in the record is weighed once the reader refuses the file. brick.present
        // stays false, which keeps the block out of the layout.
        return;
    }
    // Copied before the grid test below, so a brick that sticks out of the grid still takes part
    // in the layout, which clips it.
    std::copy(st.dims, st.dims + 6, out.brick.dims);
    out.brick.present = true;
    if (!st.integrityProblem.empty())
        Add(out, st, Severity::Problem, "integrity", st.integrityProblem);

    // At most one finding about the length comes out. With 1000 bytes needed, a file of 990 is
    // "short" and one of 1010 is "trailing" with 10 bytes after its last brick.
    if (!st.bricksInside || st.fileLength < st.neededLength)
        Add(out, st, Severity::Problem, "short", CutShortReason(st.fileLength, st.neededLength),
            ErrorCodeName(ErrorCode::Short));
    else if (st.fileLength > st.neededLength)
        Add(out, st, Severity::Problem, "trailing",
            Bytes(st.fileLength - st.neededLength) + " after its last brick (the file is " +
                Bytes(st.fileLength) + " long, its container needs " + Bytes(st.neededLength) +
                ")");

    const int *d = st.dims;
    bool fits = true;
    // The sum is widened to long long because origin plus size could overflow an int. On an axis
    // of 128 zones, size 32 at 96 ends at 128 and fits; at 97 it does not.
    for (int a = 0; a < 3; ++a)
        if (d[a] < 1 || static_cast<long long>(d[3 + a]) + d[a] > c.grid[a])
            fits = false;
    if (!fits)
        Add(out, st, Severity::Problem, "grid",
            "brick " + Dims(d) + " does not fit the grid of " + std::to_string(c.grid[0]) + " " +
                std::to_string(c.grid[1]) + " " + std::to_string(c.grid[2]) + " zones");

    // Block 2 needs a table of at least 18 ints, its own being entries 12 to 17. Without a table,
    // or with one too small, the comparison is left out.
    if (c.table != nullptr && c.table->size() >= 6 * static_cast<size_t>(block) + 6) {
        const int *t = c.table->data() + 6 * static_cast<size_t>(block);
        if (!std::equal(d, d + 6, t))
            Add(out, st, Severity::Problem, "table",
                "brick " + Dims(d) + " differs from the block table's " + Dims(t) +
                    " (from time state 0)");
    }

    // A number counts as wrong only if the writer records it; otherwise the record's value says
    // nothing about the file.
    const bool otherBlock = c.blockNumbersRecorded && st.blockNumber != block;
    const bool otherTime = c.timeIndicesRecorded && st.timeIndex != c.ts;
    if (otherBlock || otherTime) {
        std::string what;
        if (otherBlock)
            what = "block " + std::to_string(st.blockNumber);
        // The std::string is needed: both other operands are character pointers, which cannot be
        // added. With both numbers wrong the text reads like "block 7 and time state 3".
        if (otherTime)
            what += (what.empty() ? "" : " and ") + std::string("time state ") +
                    std::to_string(st.timeIndex);
        Add(out, st, Severity::Warning, "index",
            "its brick header records " + what + ": a copy of another file?");
    }

    if (c.dirs != nullptr && !st.path.empty() && !c.dirs->Inside(st.path))
        Add(out, st, Severity::Warning, "outside",
            "the file lies outside the header's directory (zem relocate points a copied "
            "dataset's header at its own files)");
}

// ---------------------------------------------------------------------------------------
// Later bricks

std::string BrickCodec::DecodeLaterBricks(const std::string &path, long long length,
                                          int count) const
{
    // Brick 0 is not decoded here, so a container of one brick succeeds without its file being
    // opened.
    if (count < 2)
        return std::string();
    // Guards the cast to size_t below, which would wrap a large length where size_t has 32 bits.
    if (length < 0 || static_cast<unsigned long long>(length) > SIZE_MAX)
        return "its container needs " + Bytes(length) + ", more than can be loaded";

    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the fstat below
    // then turns such a file away.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::string("the file cannot be opened (") + std::strerror(errno) + ")";
    struct stat sb = {};
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        close(fd);
        return "the file is not a regular file";
    }
    std::vector<unsigned char> image;
    try {
        image.resize(static_cast<size_t>(length));
    } catch (const std::bad_alloc &) {
        close(fd);
        return "not enough memory to load the " + Bytes(length) + " its bricks need";
    }
    size_t got = 0;
    // pread may return less than asked, so reading goes on from got. An interrupted call is
    // repeated, and 0 means the file ended before length.
    while (got < image.size()) {
        ssize_t n = pread(fd, image.data() + got, image.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // The text is taken before close, which may change errno.
            std::string why = n < 0 ? std::strerror(errno) : "it ends early";
            close(fd);
            return "the file cannot be read after " + Bytes(static_cast<long long>(got)) + " (" +
                   why + ")";
        }
        got += static_cast<size_t>(n);
    }
    close(fd);

    zem_context *ctx = zem_create_context(nullptr, nullptr, nullptr);
    if (ctx == nullptr)
        return "out of memory for a codec context";
    std::string failure;
    // Stops at the first failure: with count 4 and a damaged brick 2, brick 3 is not tried. The
    // message is copied into failure before the context that holds it is destroyed.
    for (int i = 1; i < count && failure.empty(); ++i) {
        float *values = zem2bof(ctx, image.data(), image.size(), i);
        if (values == nullptr)
            failure = "brick " + std::to_string(i) + " cannot be decoded: " +
                      (ctx->errmsg != nullptr && ctx->errmsg[0] ? ctx->errmsg : "no reason given");
        else
            ctx->free_fn(ctx->user_data, values);
    }
    zem_destroy_context(ctx);
    return failure;
}

// ---------------------------------------------------------------------------------------
// Packing

std::string PackResults(const std::vector<FileResult> &results)
{
    mpi::Packer w;
    // The stream carries no field names, so UnpackResults must read the same fields in the same
    // order; change both together. Counts go ahead of their items so that the reader can size its
    // vectors.
    w.Int(static_cast<long long>(results.size()));
    for (const FileResult &r : results) {
        w.Int(r.block);
        w.Text(r.path);
        w.Int(r.missing ? 1 : 0);
        w.Int(r.brick.present ? 1 : 0);
        for (int v : r.brick.dims)
            w.Int(v);
        w.Int(r.errorKnown ? 1 : 0);
        w.Real(r.maxError);
        w.Int(static_cast<long long>(r.findings.size()));
        for (const Finding &f : r.findings) {
            w.Int(static_cast<int>(f.severity));
            w.Text(f.kind);
            w.Text(f.path);
            w.Text(f.reason);
            w.Text(f.code);
        }
    }
    return w.bytes;
}

// c must be the context of the time state the results were packed for, since the packed form
// carries neither time state nor cycle.
std::vector<FileResult> UnpackResults(const std::string &bytes, const FileContext &c)
{
    mpi::Unpacker r(bytes, "a process's check results");
    std::vector<FileResult> out(static_cast<size_t>(r.Int()));
    for (FileResult &res : out) {
        res.block = static_cast<int>(r.Int());
        res.path = r.Text();
        res.missing = r.Int() != 0;
        res.brick.present = r.Int() != 0;
        for (int &v : res.brick.dims)
            v = static_cast<int>(r.Int());
        res.errorKnown = r.Int() != 0;
        res.maxError = static_cast<float>(r.Real());
        res.findings.resize(static_cast<size_t>(r.Int()));
        for (Finding &f : res.findings) {
            f.severity = static_cast<Severity>(r.Int());
            f.kind = r.Text();
            f.path = r.Text();
            f.reason = r.Text();
            f.code = r.Text();
            // These five fields are not packed per finding: block and measured error come from the
            // file's result, time state and cycle from c.
            f.block = res.block;
            f.errorKnown = res.errorKnown;
            f.maxError = res.maxError;
            f.ts = c.ts;
            f.cycle = c.cycle;
        }
    }
    return out;
}

}  // namespace zem
