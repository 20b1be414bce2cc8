// Whole ZEM datasets: options checked, directories made, one time state's blocks encoded
// on several threads and written, then the time file and the header.
#include "zem_dataset_writer.h"
#include "zem_atomic_file.h"
#include "zem_dataset_transaction.h"
#include "zem_index_writer.h"
#include "zem_thread_pool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits.h>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace zemwriter
{
namespace
{

// Blocks are spread over the directories top0 to top15 by block number modulo this value. The
// header states it as topdirmod, so the paths written and the header must use the same constant.
constexpr int kTopDirMod = 16;
constexpr int kMaxHeaderLine = 999;  // characters of a header line the reader keeps
constexpr int kMaxVarName = 99;
// Used both to format the paths of files written and, unformatted, as the end of the header's
// filenamepat line. A change here alters both together, and FormatBlockPath must pass its
// arguments in this order.
const char *const kBlockPattern = "top%d/blk%04d/g%d/c%06d_%d.zem";

[[noreturn]] void Refuse(const std::string &why) { throw WriterError("zem writer: " + why); }

std::string Triple(const std::array<int, 3> &v)
{
    return std::to_string(v[0]) + " x " + std::to_string(v[1]) + " x " + std::to_string(v[2]);
}

// The directory as an absolute path without "." or ".." parts (it exists by now).
std::string Canonical(const std::string &dir)
{
    char buf[PATH_MAX];
    if (::realpath(dir.c_str(), buf) == nullptr)
        throw DatasetError(dir,
                           std::string("cannot resolve the directory: ") + std::strerror(errno));
    return buf;
}


// What follows a known prefix of a writer's message.
std::string After(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
}

// WriteFileAtomic with its failure as a DatasetError on the path.
void WriteFileAtomicOrFail(const std::string &path, const Bytes &bytes)
{
    try {
        WriteFileAtomic(path, bytes);
    } catch (const WriterError &e) {
        // DatasetError puts the path in front of the reason itself, so the same path is cut from
        // the inner message to keep it from appearing twice.
        throw DatasetError(path, After(WriterReason(e), "cannot write " + path + ": "));
    }
}

}  // namespace

// Runs before the constructor creates or locks anything, so refused options leave the disk
// untouched. Later code relies on these ranges, for instance when it divides by the block sizes.
void CheckDatasetOptions(const DatasetOptions &o)
{
    if (o.directory.empty())
        Refuse("no directory given");
    if (o.directory.find_first_of("\n\r") != std::string::npos)
        Refuse("a directory name with a line break cannot go into a header");
    if (o.name.empty() || o.name == "." || o.name == ".." ||
        o.name.find_first_of("/\n\r") != std::string::npos)
        Refuse("name \"" + o.name + "\" is not a file name");
    if (o.varname.empty() || o.varname.size() > kMaxVarName ||
        std::any_of(o.varname.begin(), o.varname.end(),
                    [](unsigned char c) { return c <= ' ' || c == 0x7f; }))
        Refuse("variable name \"" + o.varname + "\" must be one word of 1 to 99 characters");
    if (o.varname == "delogify")
        Refuse("variable name \"delogify\" is taken by the converted variable");
    for (int a = 0; a < 3; ++a) {
        const char axis = "xyz"[a];
        if (o.dims[a] < 1)
            Refuse(std::string("grid size along ") + axis + " must be 1 or more");
        if (o.block[a] < 1 || o.block[a] > 32767)
            Refuse(std::string("block size along ") + axis + " must be 1..32767");
        if (o.spacing[a] < 1)
            Refuse(std::string("spacing along ") + axis + " must be a whole number 1 or more");
        // The origin of the last block, not the grid size, is what must fit. With blocks of 64, a
        // size of 32768 has its last origin at 511 * 64 = 32704 and passes; 32800 gives 512 * 64 =
        // 32768 and is refused.
        const long lastOrigin = (long)((o.dims[a] - 1) / o.block[a]) * o.block[a];
        if (lastOrigin > 32767)
            Refuse(std::string("grid size along ") + axis + " " + std::to_string(o.dims[a]) +
                   " puts a block origin beyond 32767 (brick origins are 16-bit)");
    }
    // Each axis rounds up to count a partial last block. The product is formed in long long
    // because block numbers are ints later, and the comparison with INT_MAX would mean nothing
    // after an int overflow.
    const long long blocks = (long long)((o.dims[0] + o.block[0] - 1) / o.block[0]) *
                             ((o.dims[1] + o.block[1] - 1) / o.block[1]) *
                             ((o.dims[2] + o.block[2] - 1) / o.block[2]);
    if (blocks > INT_MAX)
        Refuse("too many blocks");
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // as well.
    if (!(o.errorBound >= 0.0) || !std::isfinite(o.errorBound))
        Refuse("error bound must be a finite number 0 or more");
    if (o.version != 'C' && o.version != 'B')
        Refuse(std::string("version must be C or B, not ") + o.version);
    if (o.threads < 0)
        Refuse("threads must be 0 (the usable cores) or more");
    if (!o.cycles.empty() && !o.times.empty() && o.cycles.size() != o.times.size())
        Refuse(std::to_string(o.cycles.size()) + " cycles but " + std::to_string(o.times.size()) +
               " times");
    // Checked separately from the order below, because cycles need not increase when times are
    // given, yet two equal ones would still write to the same file names.
    std::set<int> seen;
    for (int c : o.cycles)
        if (!seen.insert(c).second)
            Refuse("cycle " + std::to_string(c) + " given twice (the cycle names the block files)");
    for (double t : o.times)
        if (!std::isfinite(t))
            Refuse("times must be finite numbers");
    // A host steps through the time states by their times: a time that does not increase
    // leaves a state it cannot reach.
    const bool ownTimes = !o.times.empty();
    // With no times given the cycles stand in for them, here as in TimeFileText, and so must
    // increase themselves. If both lists are empty n is 0 and the loop does not run.
    const size_t n = ownTimes ? o.times.size() : o.cycles.size();
    for (size_t i = 1; i < n; ++i) {
        const double before = ownTimes ? o.times[i - 1] : o.cycles[i - 1];
        const double now = ownTimes ? o.times[i] : o.cycles[i];
        if (!(now > before))
            Refuse(std::string(ownTimes ? "times" : "cycles (the times when none are given)") +
                   " must increase: time state " + std::to_string(i) + " has " + RealText(now) +
                   " after " + RealText(before));
    }
}

// The number of the next generation under blocks: one more than any there.
int NextGeneration(const std::string &blocks)
{
    // Generations that a reader still holds survive the sweep and are counted here, so their
    // numbers are not taken again. With gen3 and gen7 present the result is 8; with none, or no
    // directory, it is 1.
    int highest = 0;
    if (DIR *d = ::opendir(blocks.c_str())) {
        while (const dirent *e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 3 && name.size() <= 12 && name.compare(0, 3, "gen") == 0 &&
                name.find_first_not_of("0123456789", 3) == std::string::npos)
                highest = std::max(highest, std::atoi(name.c_str() + 3));
        }
        ::closedir(d);
    }
    return highest + 1;
}

std::string FormatBlockPath(const std::string &base, int block, int cycle)
{
    // Block 37 at cycle 1234 gives "top5/blk0037/g1000/c001234_37.zem": 37 % 16 is 5, and 1234 /
    // 500 * 500 rounds down to 1000, so one g directory takes at most 500 cycles of a block.
    char buf[128];
    std::snprintf(buf, sizeof buf, kBlockPattern, block % kTopDirMod, block, (cycle / 500) * 500,
                  cycle, block);
    return base + buf;
}

std::string RealText(double v)
{
    // Seventeen significant digits are enough for any finite double to be read back as exactly the
    // same value, at the price of texts such as 0.10000000000000001.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

std::string TimeFileText(const std::vector<int> &cycles, const std::vector<double> &times)
{
    std::ostringstream out;
    out << "# cycle time\n";
    // A time state without a given time gets its cycle as its time, so times may be empty.
    for (size_t ts = 0; ts < cycles.size(); ++ts)
        out << cycles[ts] << " " << RealText(ts < times.size() ? times[ts] : (double)cycles[ts])
            << "\n";
    return out.str();
}

// The block base goes through PatternLiteral because the reader treats the line as a pattern,
// while the time file's path is written as it is.
std::string HeaderText(const DatasetOptions &o, size_t blocks, const std::string &blockBase,
                       const std::string &timeFile, int states)
{
    const std::array<int, 3> &d = o.dims;
    std::ostringstream h;
    h << "# ZEM dataset: " << Triple(d) << " zones in " << blocks << " blocks of "
      << Triple(o.block) << ", " << states << " time state" << (states == 1 ? "" : "s") << ".\n"
      << "nx " << d[0] << "\n"
      << "ny " << d[1] << "\n"
      << "nz " << d[2] << "\n"
      << "dx " << o.spacing[0] << "\n"
      << "dy " << o.spacing[1] << "\n"
      << "dz " << o.spacing[2] << "\n"
      << "topdirmin 0\n"
      << "topdirmod " << kTopDirMod << "\n"
      << "numblocks " << blocks << "\n"
      << "filenamepat " << PatternLiteral(blockBase) << kBlockPattern << "\n"
      << "varname 0 " << o.varname << "\n";
    if (o.delogify)
        h << "delogify yes\n";
    h << "orvex_timefile " << timeFile << "\n";
    return h.str();
}

std::string BlockPatternLine(const std::string &blockBase)
{
    return PatternLiteral(blockBase) + kBlockPattern;
}

// Failures come back as text instead of exceptions, so a pool thread can store them per block; ""
// means success. On entry file is the path to write, and on failure it may be changed to the path
// the reason is about.
std::string WriteBrickFile(const DatasetOptions &o, const BlockExtent &e, int b, int ts,
                           const float *samples, std::string &file,
                           const std::function<void(const Bytes &, double)> &written)
{
    BrickParams p;
    p.xs = e.size[0];
    p.ys = e.size[1];
    p.zs = e.size[2];
    p.x0 = e.origin[0];
    p.y0 = e.origin[1];
    p.z0 = e.origin[2];
    p.ti = ts;
    p.bi = b;
    p.vi = 0;
    p.version = o.version;
    p.errorBound = o.errorBound;
    p.preferLevels = o.preferLevels;
    try {
        const EncodedBrick brick = EncodeBrickWithBound(samples, p);
        const Bytes bytes = MakeContainer({brick.region});
        // Called for each block by several threads at once. MakeDirs accepts a directory that
        // already exists, so two threads creating the same parent do not make each other fail.
        MakeDirs(file.substr(0, file.rfind('/')));
        WriteFileAtomicOrFail(file, bytes);
        // The callback runs only once the file is in place, so a block that could not be written
        // is not reported to it. It receives the bound the encoder returned, not the one asked
        // for.
        if (written)
            written(bytes, brick.errorBound);
        TestKillPoint("block");
    } catch (const BoundError &e) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "error bound %.3g cannot be met; the finest 16-bit samples allow "
                      "in this block is %.3g",
                      e.requested, e.finest);
        // Returned with file unchanged, so the caller names the block file that would have been
        // written.
        return text;
    } catch (const DatasetError &e) {
        // DatasetError is a WriterError, so this handler has to come before the next one. It takes
        // over the path from the error, which may be a parent directory rather than the block
        // file.
        file = e.File();
        return e.Reason();
    } catch (const WriterError &e) {
        return WriterReason(e);
    } catch (const std::bad_alloc &) {
        return "out of memory";
    }
    return "";
}

std::string WriterReason(const std::exception &e) { return After(e.what(), "zem writer: "); }

std::string PatternLiteral(const std::string &text)
{
    // A percent sign in a directory name would start a conversion in the pattern. Doubling it,
    // "a%b" to "a%%b", keeps it an ordinary character there.
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '%')
            out += '%';
    }
    return out;
}

// The file and the reason are also kept apart, so that WriteBrickFile can hand them on separately
// and the path is added to the final message only once.
DatasetError::DatasetError(const std::string &file, const std::string &reason)
    : WriterError(file + ": " + reason), file_(file), reason_(reason)
{
}

void MakeDirs(const std::string &dir, std::vector<std::string> *made)
{
    // Creates each leading part in turn: "/a/b" tries "/a", then "/a/b". Starting at 1 skips the
    // leading slash. Only parts this call created go into made, parents first, which lets the
    // writer remove them in reverse.
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos < dir.size() && dir[pos] != '/')
            continue;
        const std::string part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), 0777) == 0) {
            if (made != nullptr)
                made->push_back(part);
        } else if (errno != EEXIST) {
            throw DatasetError(part,
                               std::string("cannot create the directory: ") + std::strerror(errno));
        }
    }
    // mkdir reports EEXIST for an ordinary file too, so the finished path is checked here. An
    // empty dir also ends up here and is refused.
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw DatasetError(dir, "not a directory");
}

// The position in the result is the block number used in file names and in the index, with x
// running fastest. Changing the loop order would renumber the blocks.
std::vector<BlockExtent> BlockLayout(const std::array<int, 3> &dims,
                                     const std::array<int, 3> &block)
{
    std::array<int, 3> count;
    for (int a = 0; a < 3; ++a)
        count[a] = (dims[a] + block[a] - 1) / block[a];
    std::vector<BlockExtent> out;
    out.reserve((size_t)count[0] * count[1] * count[2]);
    for (int k = 0; k < count[2]; ++k)
        for (int j = 0; j < count[1]; ++j)
            for (int i = 0; i < count[0]; ++i) {
                BlockExtent b;
                const int idx[3] = {i, j, k};
                for (int a = 0; a < 3; ++a) {
                    b.origin[a] = idx[a] * block[a];
                    // The last block along an axis may be smaller. For 100 zones in blocks of 32,
                    // block 3 starts at 96 and has min(32, 100 - 96) = 4 zones.
                    b.size[a] = std::min(block[a], dims[a] - b.origin[a]);
                }
                out.push_back(b);
            }
    return out;
}

struct DatasetWriter::Impl {
    DatasetOptions o;
    std::string dir, blockBase;
    std::unique_ptr<WriteLock> lock;
    std::string generation;  // this write's directory of block files and time file
    // An exclusive flock on the generation directory, which keeps a sweep from removing it while
    // it is being filled. It is -1 when not held, and the destructor closes it only when it is 0
    // or more.
    int generationFd = -1;   // held exclusively until the commit

    ~Impl()
    {
        // Not committed: the generation goes; the old dataset never looked into it.
        if (generationFd >= 0)
            ::close(generationFd);
        if (!finished && !generation.empty())
            RemoveTree(generation);
        // A writer that did not commit leaves no directory it made (the lock file goes
        // first); one that holds anything else stays.
        if (!finished) {
            lock.reset();
            for (auto d = madeDirs.rbegin(); d != madeDirs.rend(); ++d)
                ::rmdir(d->c_str());
        }
    }
    std::vector<std::string> madeDirs;  // directories this writer made, parents first
    std::vector<BlockExtent> blocks;
    // Grows only after all blocks of a time state have been written, so its size is both the
    // number of complete states and the index of the next one.
    std::vector<int> cycles;  // of the time states added
    int threads = 1;
    // Set once the header's rename has succeeded. From then on the destructor must keep the
    // generation and the directories, because they belong to the committed dataset.
    bool finished = false;
    // The integrity index of the files written, committed with the header.
    std::unique_ptr<IndexBuilder> index;

    int CycleOf(int ts) const { return o.cycles.empty() ? ts : o.cycles[ts]; }

    // Encodes and writes block b of a time state; "" or the reason it failed, with the
    // file it concerns in file.
    std::string WriteBlock(const float *samples, int b, int ts, std::vector<float> &buf,
                           std::string &file) const
    {
        const BlockExtent &e = blocks[b];
        const long nx = o.dims[0], ny = o.dims[1];
        // The buffer is the calling slot's own and is reused from block to block. It holds the
        // block's zones without gaps, x fastest, as the encoder is given them.
        buf.resize((size_t)e.size[0] * e.size[1] * e.size[2]);
        float *w = buf.data();
        for (int z = 0; z < e.size[2]; ++z)
            for (int y = 0; y < e.size[1]; ++y) {
                // Finds the start of one x row in the whole grid. For an 8 x 6 x 4 grid, origin
                // (4, 3, 2), y = 0 and z = 1, the offset is 4 + 8 * (3 + 6 * 3) = 172. The long
                // operands keep large grids from overflowing an int.
                const float *row =
                    samples + e.origin[0] + nx * ((e.origin[1] + y) + ny * (long)(e.origin[2] + z));
                std::memcpy(w, row, sizeof(float) * e.size[0]);
                w += e.size[0];
            }
        const int cycle = CycleOf(ts);
        file = FormatBlockPath(blockBase, b, cycle);
        const std::string reason =
            WriteBrickFile(o, e, b, ts, buf.data(), file, [&](const Bytes &bytes, double error) {
                index->SetFromBytes(ts, b, cycle, bytes.data(), bytes.size(), error);
            });
        if (reason.empty())
            return "";
        return "block " + std::to_string(b) + " at time state " + std::to_string(ts) + ": " + reason;
    }
};

DatasetWriter::DatasetWriter(const DatasetOptions &options) : impl(new Impl)
{
    CheckDatasetOptions(options);
    Impl &m = *impl;
    // The options and the canonical directory must both be stored before HeaderPath is called
    // below, since it builds the path from them.
    m.o = options;
    MakeDirs(options.directory, &m.madeDirs);
    m.dir = Canonical(options.directory);
    // One writer at a time; what a dead one left goes first.
    m.lock.reset(new WriteLock(m.dir, options.name));
    // Read only after the lock is taken, so no other writer can commit a different generation
    // between this read and the sweep that spares the one named here.
    const HeaderNames current = ReadHeaderNames(HeaderPath());
    SweepDataset(m.dir, options.name, current.generation);

    const std::string blocks = m.dir + (m.dir == "/" ? "" : "/") + options.name + "_blocks";
    const std::string generation = blocks + "/gen" + std::to_string(NextGeneration(blocks));
    m.blockBase = generation + "/";
    // The numbers 12 and 15 are the lengths of "filenamepat " and "orvex_timefile " with their
    // spaces. The test comes before any block is written, so a path too long for the reader is not
    // discovered at the commit.
    const size_t patternLine = 12 + PatternLiteral(m.blockBase).size() + strlen(kBlockPattern);
    const size_t timeLine = 15 + TimeFilePath().size();
    if (std::max(patternLine, timeLine) > (size_t)kMaxHeaderLine)
        throw DatasetError(m.dir, "the directory name is too long for a header line");
    m.blocks = BlockLayout(options.dims, options.block);
    m.index.reset(new IndexBuilder((int)m.blocks.size(), IndexLevels(m.blocks)));
    m.threads = options.threads > 0 ? options.threads : zem::base::UsableCores();

    MakeDirs(blocks, &m.madeDirs);
    // A plain mkdir, which fails if the directory exists, so a generation is never shared with
    // files from elsewhere.
    if (::mkdir(generation.c_str(), 0777) != 0)
        throw DatasetError(generation,
                           std::string("cannot create the directory: ") + std::strerror(errno));
    // Recorded only after mkdir has succeeded. If a later step of the constructor throws, Impl's
    // destructor removes this directory, and it must not do so for one this writer did not make.
    m.generation = generation;
    m.generationFd = ::open(generation.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m.generationFd < 0 || ::flock(m.generationFd, LOCK_EX | LOCK_NB) != 0)
        throw DatasetError(generation,
                           std::string("cannot hold the directory: ") + std::strerror(errno));
    TestKillPoint("before-blocks");
}

DatasetWriter::~DatasetWriter() = default;

const std::string &DatasetWriter::Directory() const { return impl->dir; }

std::string DatasetWriter::HeaderPath() const
{
    return impl->dir + (impl->dir == "/" ? "" : "/") + impl->o.name + ".txt";
}

std::string DatasetWriter::TimeFilePath() const
{
    return impl->blockBase + impl->o.name + "_times.txt";
}

std::string DatasetWriter::BlockPath(int block, int cycle) const
{
    return FormatBlockPath(impl->blockBase, block, cycle);
}

const std::vector<BlockExtent> &DatasetWriter::Blocks() const { return impl->blocks; }

int DatasetWriter::TimeStates() const { return (int)impl->cycles.size(); }

// A failed call leaves the count of time states as it was, so the next call works on the same
// state again and writes to the same file names.
void DatasetWriter::AddTimeState(const float *samples)
{
    Impl &m = *impl;
    if (m.finished)
        Refuse("the dataset is finished");
    if (!samples)
        Refuse("no samples");
    const int ts = (int)m.cycles.size();
    // Cycles set the limit when given, otherwise times do. With neither, the number of states is
    // open and the cycle equals the state's index.
    const size_t limit = !m.o.cycles.empty()  ? m.o.cycles.size()
                         : !m.o.times.empty() ? m.o.times.size()
                                              : (size_t)INT_MAX;
    if ((size_t)ts >= limit)
        Refuse("more time states than the " + std::to_string(limit) + " " +
               (!m.o.cycles.empty() ? "cycles" : "times") + " given");

    const int nb = (int)m.blocks.size();
    std::vector<std::string> reasons(nb), files(nb);
    // Once writes are cancelled (a signal in the zem command, or the options' cancel
    // flag) no block is started. The blocks go to the process's pool, the calling thread
    // taking part; each thread (slot) has a scratch buffer of its own.
    auto cancelled = [&m]() {
        return WritesCancelled() || (m.o.cancel != nullptr && m.o.cancel->load());
    };
    // There is no use for more threads than blocks, and at least one is needed. The number of
    // scratch buffers must match, since the slot is used as their index.
    const int threads = std::max(1, std::min(m.threads, nb));
    std::vector<std::vector<float>> scratch((size_t)threads);
    auto write = [&](int slot, size_t b) {
        // Each block writes only its own elements of reasons and files, which were sized
        // beforehand, so the threads need no lock for them.
        reasons[b] = m.WriteBlock(samples, (int)b, ts, scratch[(size_t)slot], files[b]);
    };
    zem::base::ParallelFor((size_t)nb, threads, write, cancelled);
    // Tested before the reasons because blocks that were not started have an empty reason and
    // would pass for written ones.
    if (cancelled())
        throw DatasetError(m.dir, "interrupted: writing was cancelled");
    // The lowest failing block number is reported, whichever thread failed first, so the message
    // does not depend on timing between blocks that failed.
    for (int b = 0; b < nb; ++b)
        if (!reasons[b].empty())
            throw DatasetError(files[b], reasons[b]);
    m.cycles.push_back(m.CycleOf(ts));
}

std::string DatasetWriter::Finish()
{
    Impl &m = *impl;
    const int n = (int)m.cycles.size();
    if (n == 0)
        Refuse("no time state was given");
    // When cycles or times were listed, exactly that many states must have been added; fewer would
    // leave listed entries without block files.
    const size_t given = !m.o.cycles.empty() ? m.o.cycles.size() : m.o.times.size();
    if (given != 0 && (size_t)n != given)
        Refuse(std::to_string(n) + " time states but " + std::to_string(given) + " " +
               (!m.o.cycles.empty() ? "cycles" : "times") + " given");

    const std::string timeFile = TimeFilePath();
    const std::string t = TimeFileText(m.cycles, m.o.times);
    // The time file lies inside the new generation, so writing it before the commit does not touch
    // the one the current header names.
    WriteFileAtomicOrFail(timeFile, Bytes(t.begin(), t.end()));
    const std::string text = HeaderText(m.o, m.blocks.size(), m.blockBase, timeFile, n);
    const std::string header = HeaderPath();
    // The entries of the generation's directories on disk before the header names them.
    SyncDirectory(m.generation);
    SyncDirectory(m.generation.substr(0, m.generation.rfind('/')));
    // The index is built from the very text that is written as the header below, and goes to disk
    // before it. Changing the text between the two calls would make them disagree.
    m.index->Write(header, text, n);
    TestKillPoint("before-commit");
    // The commit: the header's rename. Until then the old header and its files are the
    // dataset; from then on the new ones.
    WriteFileAtomicOrFail(header, Bytes(text.begin(), text.end()));
    // Set directly after the rename, before anything else can fail. Otherwise an exception further
    // down would make the destructor delete the generation the header now names.
    m.finished = true;
    TestKillPoint("after-commit");
    ::close(m.generationFd);
    // Marks the descriptor as closed so that the destructor does not close the same number again,
    // which might by then belong to another file.
    m.generationFd = -1;
    // The old generation goes unless a reader still holds it (the next writer removes it).
    SweepDataset(m.dir, m.o.name, m.generation);
    // Released only after the sweep, which must run under the lock; a writer that started earlier
    // could have its new generation looked at by this sweep.
    m.lock.reset();
    return header;
}

}  // namespace zemwriter
