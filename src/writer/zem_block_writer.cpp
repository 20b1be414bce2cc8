// Datasets written block by block and time states appended; see zem_block_writer.h.
#include "zem_block_writer.h"
#include "zem_atomic_file.h"
#include "zem_dataset_transaction.h"
#include "zem_index_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits.h>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

namespace zemwriter
{
namespace
{

// OpenNew measures the two header lines that carry paths against this limit, so a directory whose
// name is too long is refused before a generation directory is made.
constexpr int kMaxHeaderLine = 999;  // characters of a header line the reader keeps
// With no state committed, the highest time state Begin accepts is 1048575, since 1 << 20 is
// 1048576 and the test there is >=.
constexpr int kMaxPending = 1 << 20;  // time states begun and not committed
// Text puts this word first and FromText refuses any other, so a change of the field order needs a
// new tag; otherwise text from one layout would be read with the other.
const char *const kTargetTag = "zem-block-target-1";

[[noreturn]] void Refuse(const std::string &why) { throw WriterError("zem writer: " + why); }

std::string Triple(const std::array<int, 3> &v)
{
    return std::to_string(v[0]) + " x " + std::to_string(v[1]) + " x " + std::to_string(v[2]);
}

// The root directory already ends in its slash, so "/" and "a" give "/a" and not "//a".
std::string Joined(const std::string &dir, const std::string &name)
{
    return dir + (dir == "/" ? "" : "/") + name;
}

// The path must contain a slash. Without one rfind gives npos and the whole path comes back, which
// is why MakeDirsDurable also tests parent != dir before it recurses.
std::string Parent(const std::string &path) { return path.substr(0, path.rfind('/')); }

// stat follows links, so a link to a regular file counts. Any failure of stat, not just a missing
// file, gives false.
bool IsRegularFile(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Makes dir and the directories above it up to one that exists, each entry on disk (its
// parent synced) before the next: a block file's directories are as durable as it is.
void MakeDirsDurable(const std::string &dir)
{
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0)
        return;
    const std::string parent = Parent(dir);
    if (!parent.empty() && parent != dir)
        MakeDirsDurable(parent);
    // EEXIST is accepted because other threads or processes writing blocks may make the same
    // directory between the stat above and this call. The parent is synced in that case too.
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
        throw DatasetError(dir, std::string("cannot create the directory: ") + std::strerror(errno));
    SyncDirectory(parent);
}

// For the files whose failure must stop the caller. The WriterError becomes a DatasetError that
// carries the path by itself, so a leading "cannot write PATH: " is cut from the reason to keep
// the path from appearing twice.
void WriteTextOrFail(const std::string &path, const std::string &text)
{
    try {
        WriteFileAtomic(path, Bytes(text.begin(), text.end()));
    } catch (const WriterError &e) {
        std::string reason = WriterReason(e);
        const std::string prefix = "cannot write " + path + ": ";
        if (reason.compare(0, prefix.size(), prefix) == 0)
            reason = reason.substr(prefix.size());
        throw DatasetError(path, "cannot write: " + reason);
    }
}

// The lines of a header as key -> the rest of the line (the first of each key).
std::map<std::string, std::string> HeaderLines(const std::string &header, std::string &comment)
{
    std::ifstream in(header);
    if (!in)
        throw DatasetError(header, std::string("cannot read the header: ") + std::strerror(errno));
    std::map<std::string, std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        // A header saved with CRLF line ends would otherwise leave '\r' on each value, and the
        // exact comparisons in OpenExisting would fail.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && line[0] == '#') {
            if (comment.empty())
                comment = line;
            continue;
        }
        const size_t sp = line.find(' ');
        if (sp == std::string::npos)
            continue;
        out.emplace(line.substr(0, sp), line.substr(sp + 1));
    }
    return out;
}

// Reads a value from 1 to INT_MAX. A missing key, a value that does not start with a number, zero,
// a negative and a number too large all end in the same error. Text after the number is ignored.
int WholeNumber(const std::map<std::string, std::string> &lines, const std::string &key,
                const std::string &header)
{
    const auto it = lines.find(key);
    char *end = nullptr;
    const long v = it == lines.end() ? 0 : std::strtol(it->second.c_str(), &end, 10);
    if (it == lines.end() || end == it->second.c_str() || v < 1 || v > INT_MAX)
        throw DatasetError(header, "has no usable \"" + key + "\" line");
    return (int)v;
}

// Copies into index the entries of the first `states` time states of the index at path
// when it belongs to the header whose bytes are headerText and to this layout; false
// (nothing copied) when there is none or it belongs to another.
bool CopyIndex(const std::string &path, const std::string &headerText, int numblocks, int states,
               IndexBuilder &index)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
    zemindex::Head head;
    if (zemindex::UnpackHead(data, bytes.size(), head) != zemindex::HeadVerdict::Ok ||
        head.headerSize != headerText.size() ||
        head.headerCrc != zemindex::Crc32(0, headerText.data(), headerText.size()) ||
        (int)head.numblocks != numblocks || (int)head.levels != index.Levels() ||
        (int)head.states != states)
        return false;
    const size_t record = zemindex::RecordBytes(index.Levels());
    for (int ts = 0; ts < states; ++ts)
        for (int b = 0; b < numblocks; ++b) {
            const uint64_t at = zemindex::RecordOffset(head, ts, b);
            zemindex::Entry e;
            // The bounds test must come first: a cut-off index can have a valid head while its
            // last records lie past the end of the bytes read.
            if (at + record > bytes.size() || !zemindex::UnpackEntry(data + at, index.Levels(), e))
                return false;
            index.Set(ts, b, e);
        }
    return true;
}

// An unreadable file gives an empty string and no error. In CopyIndex that is then just a header
// text for the index to be compared with.
std::string WholeFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// The view points into the caller's box and copies nothing, so the box must outlive it. For a 10 x
// 8 x 6 box at the origin the strides are 1, 10 and 80, and a block at 4 x 4 x 0 starts at sample
// 4 + 10 * 4 = 44.
SampleView ViewInBox(const float *box, const std::array<int, 3> &boxOrigin,
                     const std::array<int, 3> &boxSize, const BlockExtent &e)
{
    for (int a = 0; a < 3; ++a)
        if (e.origin[a] < boxOrigin[a] || e.origin[a] + e.size[a] > boxOrigin[a] + boxSize[a])
            Refuse("the block at " + Triple(e.origin) + " of " + Triple(e.size) +
                   " zones is not inside the box at " + Triple(boxOrigin) + " of " +
                   Triple(boxSize));
    SampleView v;
    // The cast comes before the multiplication so that the z stride of a large box is not computed
    // in int.
    v.stride = {{1, (std::ptrdiff_t)boxSize[0], (std::ptrdiff_t)boxSize[0] * boxSize[1]}};
    v.data = box + (e.origin[0] - boxOrigin[0]) + v.stride[1] * (e.origin[1] - boxOrigin[1]) +
             v.stride[2] * (e.origin[2] - boxOrigin[2]);
    return v;
}

// Each axis is divided rounding up, so a partial block at the far edge counts: 10 zones in blocks
// of 4 give (10 + 4 - 1) / 4 = 3.
int BlockTarget::Blocks() const
{
    long long n = 1;
    for (int a = 0; a < 3; ++a)
        n *= (dims[a] + block[a] - 1) / block[a];
    return (int)n;
}

// Blocks are numbered with x fastest, then y, then z. With dims 10 x 8 x 4 and blocks of 4 there
// are 3 x 2 x 1 blocks; block 5 has indices 2, 1, 0, so its origin is 8, 4, 0. Its x size is
// min(4, 10 - 8) = 2, the cut-off edge. b must lie in 0..Blocks()-1, which WriteBlockFile checks
// before it calls this.
BlockExtent BlockTarget::Extent(int b) const
{
    const int cx = (dims[0] + block[0] - 1) / block[0];
    const int cy = (dims[1] + block[1] - 1) / block[1];
    const int idx[3] = {b % cx, (b / cx) % cy, b / (cx * cy)};
    BlockExtent e;
    for (int a = 0; a < 3; ++a) {
        e.origin[a] = idx[a] * block[a];
        e.size[a] = std::min(block[a], dims[a] - e.origin[a]);
    }
    return e;
}

std::string BlockTarget::BlockPath(int b, int ts) const
{
    return FormatBlockPath(blockBase, b, CycleOf(ts));
}

// One line of fields separated by spaces, then blockBase as all the rest. The path comes last,
// after the newline, so that spaces in it need no quoting. FromText reads the fields in this same
// order; the two must change together.
std::string BlockTarget::Text() const
{
    std::ostringstream out;
    out << kTargetTag << ' ' << dims[0] << ' ' << dims[1] << ' ' << dims[2] << ' ' << block[0]
        << ' ' << block[1] << ' ' << block[2] << ' ' << version << ' ' << RealText(errorBound)
        << ' ' << firstTs << ' ' << firstCycle << ' ' << lastTs << ' ' << preferLevels << '\n'
        << blockBase;
    return out.str();
}

// Text without a newline, with a field that does not parse, or with a dimension or block size
// below 1 is refused. The size checks matter because Blocks and Extent divide by the block sizes.
BlockTarget BlockTarget::FromText(const std::string &text)
{
    const size_t nl = text.find('\n');
    std::istringstream in(text.substr(0, nl));
    std::string tag;
    BlockTarget t;
    in >> tag >> t.dims[0] >> t.dims[1] >> t.dims[2] >> t.block[0] >> t.block[1] >> t.block[2] >>
        t.version >> t.errorBound >> t.firstTs >> t.firstCycle >> t.lastTs >> t.preferLevels;
    bool ok = nl != std::string::npos && in && tag == kTargetTag;
    for (int a = 0; a < 3 && ok; ++a)
        ok = t.dims[a] >= 1 && t.block[a] >= 1;
    if (!ok)
        Refuse("not a block target: \"" + text.substr(0, std::min<size_t>(nl, 60)) + "\"");
    t.blockBase = text.substr(nl + 1);
    return t;
}

// Needs nothing but the target, no BlockWriter and no lock, so it can run in another process that
// got the target as text. It gathers the view's samples into one contiguous buffer, makes the
// block's directories and hands the buffer to WriteBrickFile. Nothing is recorded here; Commit
// finds such a block by its file.
void WriteBlockFile(const BlockTarget &t, int ts, int b, const SampleView &view)
{
    if (ts < t.firstTs || ts > t.lastTs)
        Refuse("time state " + std::to_string(ts) + " was not begun (the writer takes " +
               std::to_string(t.firstTs) + ".." + std::to_string(t.lastTs) + ")");
    const int nb = t.Blocks();
    if (b < 0 || b >= nb)
        Refuse("block " + std::to_string(b) + " is not one of the " + std::to_string(nb) +
               " blocks");
    if (view.data == nullptr)
        Refuse("no samples for block " + std::to_string(b));
    const BlockExtent e = t.Extent(b);
    std::array<std::ptrdiff_t, 3> s = view.stride;
    // Strides that are all zero mean that the samples lie packed, x fastest, with no gaps. The
    // strides are then those of the block's own size, which is smaller than the nominal block at
    // the grid's edge.
    if (s[0] == 0 && s[1] == 0 && s[2] == 0)
        s = {{1, (std::ptrdiff_t)e.size[0], (std::ptrdiff_t)e.size[0] * e.size[1]}};
    // One buffer per thread, kept between calls, so that writing many blocks does not allocate
    // each time and threads do not share samples.
    thread_local std::vector<float> buf;
    buf.resize((size_t)e.size[0] * e.size[1] * e.size[2]);
    float *w = buf.data();
    for (int z = 0; z < e.size[2]; ++z)
        for (int y = 0; y < e.size[1]; ++y) {
            const float *row = view.data + s[1] * y + s[2] * z;
            // Rows that are contiguous in x are copied whole; any other x stride is gathered
            // sample by sample.
            if (s[0] == 1) {
                std::memcpy(w, row, sizeof(float) * e.size[0]);
                w += e.size[0];
            } else
                for (int x = 0; x < e.size[0]; ++x)
                    *w++ = row[s[0] * x];
        }
    DatasetOptions o;
    o.version = t.version;
    o.errorBound = t.errorBound;
    o.preferLevels = t.preferLevels;
    std::string file = t.BlockPath(b, ts);
    try {
        MakeDirsDurable(Parent(file));
    } catch (const DatasetError &e) {
        throw DatasetError(e.File(), "block " + std::to_string(b) + " at time state " +
                                         std::to_string(ts) + ": " + e.Reason());
    }
    // WriteBrickFile reports failure by the text it returns, where empty means success. The text
    // is given the block and time state here and thrown.
    const std::string reason = WriteBrickFile(o, e, b, ts, buf.data(), file);
    if (!reason.empty())
        throw DatasetError(file, "block " + std::to_string(b) + " at time state " +
                                     std::to_string(ts) + ": " + reason);
}

// The state behind a BlockWriter. Time states 0..Committed()-1 are committed, and those from there
// to lastBegun are begun: their cycles stand in pendingFile so that a later writer can remove
// their blocks if this one dies. The member functions take no lock; the public methods hold the
// mutex around them, and the constructor runs them before the object can be shared.
struct BlockWriter::Impl {
    DatasetOptions o;
    std::string dir, header, generation, blockBase, timeFile, pendingFile;
    std::unique_ptr<WriteLock> lock;
    int generationFd = -1;  // a new generation, held exclusively until its first commit
    bool fresh = false;     // a new generation not yet committed
    bool closed = false;
    std::vector<BlockExtent> blocks;
    std::vector<int> cycles;     // committed
    std::vector<double> times;   // committed
    int lastBegun = -1;
    std::map<int, std::vector<char>> written;  // by this process, per time state
    mutable std::mutex mutex;

    // The body runs before the members are destroyed, so the WriteLock is still held while an
    // uncommitted generation is removed.
    ~Impl()
    {
        // A constructor that failed half way, or a writer never closed.
        if (closed)
            return;
        if (fresh)
            RemoveTree(generation);
        if (generationFd >= 0)
            ::close(generationFd);
    }

    int Committed() const { return (int)cycles.size(); }
    int NextCycle() const { return cycles.empty() ? 0 : cycles.back() + 1; }
    // Begun states get consecutive cycles after the last committed one. With cycles 0, 1 and 5
    // committed, state 4 gets 6 + (4 - 3) = 7. Once state 3 is committed as cycle 6 the sum is 7 +
    // (4 - 4), still 7, so targets handed out earlier keep naming the right files.
    int CycleOf(int ts) const { return NextCycle() + (ts - Committed()); }

    // A copy of what a block's writer needs, taken at this moment. It stays usable after later
    // commits because the cycles of begun states do not move.
    BlockTarget Target() const
    {
        BlockTarget t;
        t.dims = o.dims;
        t.block = o.block;
        t.version = o.version;
        t.errorBound = o.errorBound;
        t.preferLevels = o.preferLevels;
        t.blockBase = blockBase;
        t.firstTs = Committed();
        t.firstCycle = NextCycle();
        t.lastTs = lastBegun;
        return t;
    }

    // The record of the cycles begun and not committed (none: no record).
    void WritePending()
    {
        // Nothing is outstanding, so the record goes; it may never have existed, and ENOENT is
        // fine.
        if (lastBegun < Committed()) {
            if (::unlink(pendingFile.c_str()) != 0 && errno != ENOENT)
                throw DatasetError(pendingFile, std::string("cannot remove: ") +
                                                    std::strerror(errno));
            return;
        }
        std::string text = "# cycles being written, not committed\n";
        for (int ts = Committed(); ts <= lastBegun; ++ts)
            text += std::to_string(CycleOf(ts)) + "\n";
        WriteTextOrFail(pendingFile, text);
    }

    // Removes the files of the listed cycles that are not committed, and what dead
    // writers left in their directories.
    void RemoveCycles(const std::vector<int> &gone)
    {
        const std::set<int> kept(cycles.begin(), cycles.end());
        std::set<std::string> dirs;
        for (int c : gone) {
            // The record can list a cycle that is committed: Commit renames the time file first
            // and rewrites the record afterwards. A writer that died between the two leaves such a
            // record, and removing those files would destroy committed data.
            if (kept.count(c))
                continue;
            // A listed cycle may have all, some or none of its blocks, so every block's path is
            // tried and the result of unlink is ignored.
            for (size_t b = 0; b < blocks.size(); ++b) {
                const std::string file = FormatBlockPath(blockBase, (int)b, c);
                ::unlink(file.c_str());
                dirs.insert(Parent(file));
            }
        }
        for (const std::string &d : dirs)
            RemoveDeadTemporaries(d, false);
    }

    // Needs cycles and blocks filled in already, since RemoveCycles keeps what is committed and
    // goes through every block. The record is removed after the files it lists, so a sweep that is
    // cut short can be done again by the next writer.
    void SweepPending()
    {
        RemoveDeadTemporaries(generation, false);
        std::ifstream in(pendingFile);
        if (!in)
            return;
        std::vector<int> listed;
        std::string line;
        while (std::getline(in, line))
            if (!line.empty() && line[0] != '#')
                listed.push_back(std::atoi(line.c_str()));
        RemoveCycles(listed);
        ::unlink(pendingFile.c_str());
        SyncDirectory(generation);
    }

    // Starts a new generation beside the one the header names, if there is one. The header is not
    // touched until the first Commit, so an existing dataset stays as it was until then.
    void OpenNew()
    {
        CheckDatasetOptions(o);
        const HeaderNames current = ReadHeaderNames(header);
        SweepDataset(dir, o.name, current.generation);
        const std::string blocksDir = Joined(dir, o.name + "_blocks");
        const std::string gen = blocksDir + "/gen" + std::to_string(NextGeneration(blocksDir));
        SetGeneration(gen);
        // The 12 and 15 are the lengths of "filenamepat " and "orvex_timefile " with their space,
        // the keys these two values follow in the header.
        if (12 + BlockPatternLine(blockBase).size() > (size_t)kMaxHeaderLine ||
            15 + timeFile.size() > (size_t)kMaxHeaderLine)
            throw DatasetError(dir, "the directory name is too long for a header line");
        MakeDirs(blocksDir);
        // Plain mkdir, so that a directory already there is an error and not shared. fresh is set
        // only after it succeeds; from then on ~Impl and Close remove the tree.
        if (::mkdir(gen.c_str(), 0777) != 0)
            throw DatasetError(gen, std::string("cannot create the directory: ") +
                                        std::strerror(errno));
        fresh = true;
        generationFd = ::open(gen.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (generationFd < 0 || ::flock(generationFd, LOCK_EX | LOCK_NB) != 0)
            throw DatasetError(gen, std::string("cannot hold the directory: ") +
                                        std::strerror(errno));
        blocks = BlockLayout(o.dims, o.block);
    }

    // The one place that derives the generation's paths. blockBase must end in a slash, as the
    // other two names are appended to it directly.
    void SetGeneration(const std::string &gen)
    {
        generation = gen;
        blockBase = gen + "/";
        timeFile = blockBase + o.name + "_times.txt";
        pendingFile = blockBase + "." + o.name + ".pending";
    }

    // The dataset at the header: its layout checked against the options and taken, its
    // committed time states read.
    void OpenExisting()
    {
        std::string comment;
        const auto lines = HeaderLines(header, comment);
        // Starts from the caller's options, so what the header is not asked for, such as version,
        // errorBound and preferLevels, stays as the caller gave it. New time states may thus be
        // encoded differently from old ones.
        DatasetOptions found = o;
        const char *keys[3][2] = {{"nx", "dx"}, {"ny", "dy"}, {"nz", "dz"}};
        for (int a = 0; a < 3; ++a) {
            found.dims[a] = WholeNumber(lines, keys[a][0], header);
            found.spacing[a] = WholeNumber(lines, keys[a][1], header);
        }
        // The block size is read from the header's first comment line. Its zone counts must equal
        // nx, ny and nz, which catches a header where one was edited without the other.
        std::array<int, 3> zones{{0, 0, 0}}, block{{0, 0, 0}};
        long long count = 0;
        if (std::sscanf(comment.c_str(), "# ZEM dataset: %d x %d x %d zones in %lld blocks of %d x %d x %d",
                        &zones[0], &zones[1], &zones[2], &count, &block[0], &block[1],
                        &block[2]) != 7 ||
            zones != found.dims)
            throw DatasetError(header, "does not record its block size as this writer writes "
                                       "it; it cannot take new time states");
        found.block = block;
        // The value has to start with "0 ", the number of the single variable; the rest is its
        // name.
        const auto var = lines.find("varname");
        if (var == lines.end() || var->second.compare(0, 2, "0 ") != 0)
            throw DatasetError(header, "has no usable \"varname\" line");
        found.varname = var->second.substr(2);
        const auto delog = lines.find("delogify");
        found.delogify = delog != lines.end() && delog->second == "yes";

        const auto pattern = lines.find("filenamepat");
        const std::string gen =
            pattern == lines.end() ? std::string() : PatternDirectory(pattern->second);
        const std::string blocksDir = Joined(dir, o.name + "_blocks");
        SetGeneration(gen);
        const auto tf = lines.find("orvex_timefile");
        // The pattern must lie in this dataset's own blocks directory, under a name starting with
        // "gen", and both lines must be exactly what this writer would produce. New blocks are put
        // beside the old ones by these paths, and uncommitted ones are deleted by them. The 4 is
        // the length of "/gen".
        if (gen.compare(0, blocksDir.size() + 4, blocksDir + "/gen") != 0 ||
            pattern->second != BlockPatternLine(blockBase) || tf == lines.end() ||
            tf->second != timeFile)
            throw DatasetError(header, "its block files are not laid out as this writer lays "
                                       "them out; it cannot take new time states");

        // Dimensions of all zeros mean that the caller gave no layout and takes the dataset's.
        // Otherwise every layout field must match.
        const bool given = o.dims != std::array<int, 3>{{0, 0, 0}};
        if (given && (o.dims != found.dims || o.block != found.block ||
                      o.spacing != found.spacing || o.varname != found.varname ||
                      o.delogify != found.delogify))
            throw DatasetError(header, "holds " + Triple(found.dims) + " zones in blocks of " +
                                           Triple(found.block) + " (spacing " +
                                           Triple(found.spacing) + ", variable " +
                                           found.varname + "); new time states must have the "
                                                           "same layout");
        o = found;
        CheckDatasetOptions(o);
        blocks = BlockLayout(o.dims, o.block);
        if ((long long)blocks.size() != count ||
            WholeNumber(lines, "numblocks", header) != (int)blocks.size())
            throw DatasetError(header, "its block count does not match its grid and block size");

        // The committed states come from the time file and not from the header's count, because
        // Commit can succeed without updating the header.
        std::ifstream in(timeFile);
        if (!in)
            throw DatasetError(timeFile, std::string("cannot read the time file: ") +
                                             std::strerror(errno));
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            std::istringstream fields(line);
            int c;
            double t;
            if (!(fields >> c >> t))
                throw DatasetError(timeFile, "line \"" + line + "\" is not a cycle and a time");
            // Written as !(t > last) so that equal times are refused, and a NaN as well. NextCycle
            // depends on the last cycle being the largest.
            if (!cycles.empty() && (c <= cycles.back() || !(t > times.back())))
                throw DatasetError(timeFile, "its cycles and times do not increase");
            cycles.push_back(c);
            times.push_back(t);
        }
        if (cycles.empty())
            throw DatasetError(timeFile, "lists no time state");
        SweepDataset(dir, o.name, generation);
        SweepPending();
        // Nothing is begun yet, so the next Begin writes a new record.
        lastBegun = Committed() - 1;
    }

    bool keepRecord = false;  // Abandon: later writes of other processes are swept

    // Drops the states begun and not committed. The cycles are collected before lastBegun is
    // reset, since the loop depends on it. With keepRecord both lastBegun and the pending file
    // stay, so blocks that other processes finish later are still listed for the next writer's
    // sweep.
    void Discard()
    {
        if (lastBegun >= Committed()) {
            std::vector<int> gone;
            for (int ts = Committed(); ts <= lastBegun; ++ts)
                gone.push_back(CycleOf(ts));
            RemoveCycles(gone);
            if (!keepRecord)
                lastBegun = Committed() - 1;
            written.clear();
        }
        if (!keepRecord)
            ::unlink(pendingFile.c_str());
    }
};

// The lock is taken before the header is looked at, so the choice between a new and an existing
// dataset is made while holding it. If anything after that throws, ~Impl cleans up.
BlockWriter::BlockWriter(const DatasetOptions &options, WriteMode mode) : impl(new Impl)
{
    Impl &m = *impl;
    m.o = options;
    if (!options.cycles.empty() || !options.times.empty())
        Refuse("the block writer takes each time state's time at its commit: give no cycles "
               "or times");
    if (options.directory.empty())
        Refuse("no directory given");
    // The name becomes part of file names and of header lines, so a slash or a line break in it
    // would break one or the other.
    if (options.name.empty() || options.name == "." || options.name == ".." ||
        options.name.find_first_of("/\n\r") != std::string::npos)
        Refuse("name \"" + options.name + "\" is not a file name");
    // Append must not create the directory it expects a dataset in.
    if (mode != WriteMode::Append)
        MakeDirs(options.directory);
    char buf[PATH_MAX];
    if (::realpath(options.directory.c_str(), buf) == nullptr && mode == WriteMode::Append &&
        errno == ENOENT)
        throw DatasetError(Joined(options.directory, options.name + ".txt"),
                           "no dataset to append to: the directory is missing");
    if (::realpath(options.directory.c_str(), buf) == nullptr)
        throw DatasetError(options.directory,
                           std::string("cannot resolve the directory: ") + std::strerror(errno));
    // The resolved absolute path is kept, as it goes into the header and into targets that may be
    // used from another working directory.
    m.dir = buf;
    m.header = Joined(m.dir, options.name + ".txt");
    m.lock.reset(new WriteLock(m.dir, options.name));
    const bool exists = IsRegularFile(m.header);
    if (mode == WriteMode::Append && !exists)
        throw DatasetError(m.header, "no dataset to append to: the header is missing");
    if (mode == WriteMode::Append || (mode == WriteMode::CreateOrAppend && exists))
        m.OpenExisting();
    else
        m.OpenNew();
}

// A writer destroyed without Close drops what was not committed. Exceptions must not leave a
// destructor, so failures of that cleanup are swallowed here.
BlockWriter::~BlockWriter()
{
    try {
        Close();
    } catch (...) {
    }
}

// Returned by reference without the mutex, like Blocks, because neither changes after the
// constructor.
const DatasetOptions &BlockWriter::Options() const { return impl->o; }

std::string BlockWriter::HeaderPath() const { return impl->header; }

const std::vector<BlockExtent> &BlockWriter::Blocks() const { return impl->blocks; }

int BlockWriter::CommittedStates() const
{
    std::lock_guard<std::mutex> hold(impl->mutex);
    return impl->Committed();
}

int BlockWriter::CycleOf(int ts) const
{
    std::lock_guard<std::mutex> hold(impl->mutex);
    return impl->CycleOf(ts);
}

std::vector<double> BlockWriter::Times() const
{
    std::lock_guard<std::mutex> hold(impl->mutex);
    return impl->times;
}

// Begins every state up to lastTs, not just that one. The record is on disk before the target is
// returned, so no block file made from it can exist unlisted. Asking again for a state already
// begun writes nothing.
BlockTarget BlockWriter::Begin(int lastTs)
{
    Impl &m = *impl;
    std::lock_guard<std::mutex> hold(m.mutex);
    if (m.closed)
        Refuse("the writer is closed");
    if (lastTs < m.Committed())
        Refuse("time state " + std::to_string(lastTs) + " is committed already (" +
               std::to_string(m.Committed()) + " are)");
    if (lastTs - m.Committed() >= kMaxPending)
        Refuse("too many time states begun at once");
    if (lastTs > m.lastBegun) {
        const int before = m.lastBegun;
        m.lastBegun = lastTs;
        try {
            m.WritePending();
        } catch (...) {
            // The record was not written, so these states must not count as begun; a retry then
            // writes it again.
            m.lastBegun = before;
            throw;
        }
    }
    return m.Target();
}

// The mutex is held by Begin and again for the bookkeeping, but not during the encoding and
// writing between them, so threads can write different blocks at once.
void BlockWriter::WriteBlock(int ts, int block, const SampleView &view)
{
    const BlockTarget target = Begin(ts);
    WriteBlockFile(target, ts, block, view);
    Impl &m = *impl;
    std::lock_guard<std::mutex> hold(m.mutex);
    std::vector<char> &done = m.written[ts];
    done.resize(m.blocks.size());
    done[(size_t)block] = 1;
}

// Commits exactly the next state, in steps whose order matters: check that every block is there,
// write the index, then the time file, then the header. The members change only after the files
// are in place, so an error before that leaves the state uncommitted and still begun.
void BlockWriter::Commit(int ts, double time)
{
    Impl &m = *impl;
    std::lock_guard<std::mutex> hold(m.mutex);
    if (m.closed)
        Refuse("the writer is closed");
    if (ts != m.Committed())
        Refuse("time state " + std::to_string(m.Committed()) + " is the next to commit, not " +
               std::to_string(ts));
    if (ts > m.lastBegun)
        Refuse("time state " + std::to_string(ts) + " has no block written");
    const int cycle = m.CycleOf(ts);
    // NaN stands for no time given, and the cycle number is used. This has to come before the
    // finite test, which would refuse it.
    if (std::isnan(time))
        time = cycle;
    if (!std::isfinite(time))
        Refuse("times must be finite numbers");
    if (!m.times.empty() && !(time > m.times.back()))
        Refuse("times must increase: time state " + std::to_string(ts) + " has " +
               RealText(time) + " after " + RealText(m.times.back()));
    const auto mine = m.written.find(ts);
    for (size_t b = 0; b < m.blocks.size(); ++b) {
        // A block this process wrote is known to be there, so no stat is needed. Blocks from other
        // processes are known only by their files.
        if (mine != m.written.end() && b < mine->second.size() && mine->second[b])
            continue;
        const std::string file = FormatBlockPath(m.blockBase, (int)b, cycle);
        if (!IsRegularFile(file))
            throw DatasetError(file, "block " + std::to_string(b) + " of time state " +
                                         std::to_string(ts) + " was not written");
    }
    // Each block's writer made its directories durable; a new generation's own entry
    // goes to disk here.
    if (m.fresh)
        SyncDirectory(Parent(m.generation));
    TestKillPoint("before-commit");
    // Copies are extended and swapped in after the writes, so a failed write does not leave a
    // state in memory that is not on disk.
    std::vector<int> cycles = m.cycles;
    std::vector<double> times = m.times;
    cycles.push_back(cycle);
    times.push_back(time);
    const std::string headerText =
        HeaderText(m.o, m.blocks.size(), m.blockBase, m.timeFile, (int)cycles.size());
    // The integrity index of the new state set, before its commit: a new dataset's, or
    // the index the dataset had (its records copied) with the new time state's files.
    const int nb = (int)m.blocks.size();
    // A new generation needs only this state's records. An existing dataset needs all earlier ones
    // too, and when they cannot be copied the commit goes on without writing an index.
    IndexBuilder index(nb, IndexLevels(m.blocks));
    if (m.fresh ||
        CopyIndex(IndexPath(m.header), WholeFile(m.header), nb, (int)m.cycles.size(), index)) {
        for (int b = 0; b < nb; ++b) {
            std::string why;
            const std::string file = FormatBlockPath(m.blockBase, b, cycle);
            if (!index.SetFromFile(ts, b, cycle, file, &why))
                throw DatasetError(file, "block " + std::to_string(b) + " of time state " +
                                             std::to_string(ts) + " cannot be indexed: " + why);
        }
        index.Write(m.header, headerText, (int)cycles.size());
    }
    // The time file's rename commits a time state of a committed generation; a new
    // generation is committed by the header's.
    WriteTextOrFail(m.timeFile, TimeFileText(cycles, times));
    if (m.fresh)
        WriteTextOrFail(m.header, headerText);
    else
        try {
            // Committed already: the header only says how many time states there are.
            WriteFileAtomic(m.header, Bytes(headerText.begin(), headerText.end()));
        } catch (const WriterError &) {
        }
    // The state is on disk at this point, and from here Committed() includes it.
    m.cycles.swap(cycles);
    m.times.swap(times);
    m.written.erase(ts);
    TestKillPoint("after-commit");
    if (m.fresh) {
        // From now on the generation holds committed data, and while fresh is set Close and ~Impl
        // would remove it whole.
        m.fresh = false;
        ::close(m.generationFd);
        m.generationFd = -1;
        SweepDataset(m.dir, m.o.name, m.generation);
    }
    // Rewrites the record without the committed cycle, or removes it when no later state has been
    // begun.
    m.WritePending();
}

void BlockWriter::Discard()
{
    std::lock_guard<std::mutex> hold(impl->mutex);
    impl->Discard();
}

void BlockWriter::Close()
{
    Impl &m = *impl;
    std::lock_guard<std::mutex> hold(m.mutex);
    if (m.closed)
        return;
    // Set first, so that a second Close returns at once and ~Impl does not repeat the cleanup,
    // even if a step below throws.
    m.closed = true;
    if (m.fresh && !m.generation.empty())
        RemoveTree(m.generation);
    else if (!m.generation.empty())
        m.Discard();
    if (m.generationFd >= 0)
        ::close(m.generationFd);
    m.generationFd = -1;
    // Released last, so that another writer cannot open the dataset while files are still being
    // removed.
    m.lock.reset();
}

// Close for when other processes may still be writing blocks. The files present are removed but
// the record stays, and the next writer to open the dataset sweeps what arrived later. A
// generation without a commit is removed whole, record included.
void BlockWriter::Abandon()
{
    {
        // The inner scope frees the mutex before Close locks it again; it is not recursive, and
        // holding it would deadlock.
        std::lock_guard<std::mutex> hold(impl->mutex);
        impl->keepRecord = true;
    }
    Close();
}

}  // namespace zemwriter
