// The check of a dataset: time states, every block file of every time state, the layout
// of each time state, and the files under the block directory that the header does not
// name.
#include "zem_check.h"

#include "zem_check_files.h"
#include "zem_check_layout.h"
#include "zem_threads.h"
#include "zem_client.h"
#include "zem_parallel.h"
#include "zem_paths.h"
#include "zem_thread_pool.h"

#include <avtParallel.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <new>
#include <regex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

namespace zem
{

namespace
{

// Blocks a rank checks at a time: it bounds what a rank holds and what rank 0 receives.
const int kChunk = 2048;
// Blocks whose layout rank 0 holds to look for overlaps and uncovered zones (some 80
// bytes each while it looks).
const int kMaxLayoutBlocks = 1 << 21;

// Whether the dataset's writer records block numbers and time indices in its brick
// headers (the writer and the demo do; others leave 0 or record something else): a few
// files of other blocks at time state 0, and of block 0 at other time states, are asked;
// one that records its own place is enough for each of the two.
void IndicesRecorded(Dataset &s, int nb, int nts, bool &blocks, bool &times)
{
    auto records = [&](int block, int ts) {
        avtDomainFileStatus st;
        try {
            return s.FileStatus(ts, block, st) && st.usable &&
                   (block == 0 || st.blockNumber == block) && (ts == 0 || st.timeIndex == ts);
        } catch (const std::exception &) {
            return false;
        }
    };
    blocks = false;
    times = false;
    for (int b : {nb - 1, nb / 2, 1})
        if (!blocks && b > 0 && b < nb)
            blocks = records(b, 0);
    for (int t : {nts - 1, 1})
        if (!times && t > 0 && t < nts)
            times = records(0, t);
}

// Findings on rank 0, and the names of every block file seen (for the files under the
// block directory that the header does not name).
struct Collector {
    std::function<void(const Finding &)> add;
    std::unordered_set<size_t> named;  // hashes of the cleaned paths
    bool namesKept = true;
};

int SumInt(int value);

class Checker
{
  public:
    Checker(const std::string &header, Dataset &ds, Collector &rep, const CheckHooks &hooks)
        : header(header), ds(ds), rep(rep), hooks(hooks)
    {
    }

    // Checks the files of one time state: header findings and/or decode findings, every
    // rank in turn, rank 0 adding them to the report. Returns this rank's count of files
    // the reader cannot use. layout (rank 0) receives every block's brick 0.
    // With stopAtUnusable the visit ends after the first round of kChunk files that holds
    // one the reader cannot use (stopped then says how many files it looked at).
    long long Visit(const FileContext &c, int nb, bool headerFindings, bool decode,
                    const std::string &var, int threads, std::vector<BrickBox> *layout,
                    bool *differs, bool stopAtUnusable = false)
    {
        stopped = 0;
        const int size = mpi::Size(), rank = mpi::Rank();
        // A small dataset is still shared among all ranks. A visit that may stop takes
        // rounds of kChunk files whatever the number of ranks, so that it stops at the
        // same file as a serial run.
        const int chunk = static_cast<int>(std::max<long long>(
            1, std::min<long long>(
                   kChunk, ((stopAtUnusable ? std::min(nb, kChunk) : nb) + size - 1) / size)));
        const long long perRound =
            stopAtUnusable ? std::min<long long>(kChunk, static_cast<long long>(chunk) * size)
                           : static_cast<long long>(chunk) * size;
        long long unusable = 0;
        for (long long start = 0; start < nb; start += perRound) {
            const long long roundEnd = std::min<long long>(nb, start + perRound);
            const int from = static_cast<int>(
                std::min<long long>(roundEnd, start + static_cast<long long>(rank) * chunk));
            const int to = static_cast<int>(
                std::min<long long>(roundEnd, static_cast<long long>(from) + chunk));
            std::vector<FileResult> mine;
            bool failed = false;
            std::string failure;
            try {
                Fault("blocks");
                mine = CheckChunk(c, from, to, headerFindings, decode, var, threads);
                for (const FileResult &r : mine)
                    if (!r.brick.present)
                        ++unusable;
            } catch (const Cancelled &) {
                failed = true;
                failure = "interrupted";
            } catch (const std::bad_alloc &) {
                failed = true;
                failure = "out of memory while checking blocks " + std::to_string(from) + " to " +
                          std::to_string(to - 1) + " at time state " + std::to_string(c.ts);
            } catch (...) {
                failed = true;
                failure = FailureOf(std::current_exception(), header).Reason();
            }
            std::string packed;
            try {
                packed = PackResults(mine);
            } catch (const std::bad_alloc &) {
                failed = true;
                failure = "out of memory while packing the check's results";
                packed = PackResults({});
            }
            mine.clear();
            std::vector<std::string> all = mpi::GatherToRoot(packed);
            packed.clear();
            // Rank 0's own failure here must reach the others through the status step too.
            if (rank == 0) {
                try {
                    Fault("report");
                    Take(all, c, layout, differs);
                } catch (const std::bad_alloc &) {
                    failed = true;
                    failure = "out of memory while reporting the findings";
                } catch (...) {
                    failed = true;
                    failure = "cannot report the findings: " +
                              FailureOf(std::current_exception(), header).Reason();
                }
            }
            Agree(!failed, failure);
            if (hooks.progress)
                hooks.progress(static_cast<long>(std::min<long long>(perRound, nb - start)));
            if (stopAtUnusable && roundEnd < nb &&
                SumInt(static_cast<int>(std::min<long long>(unusable, 1 << 30))) > 0) {
                stopped = roundEnd;
                if (hooks.stopped)
                    hooks.stopped(stopped);
                break;
            }
        }
        return unusable;
    }

    // The files the last Visit looked at when it stopped early; 0 when it did not.
    long long stopped = 0;

    // The collective status step after a chunk.
    void Agree(bool ok, const std::string &reason, const std::string &file = std::string())
    {
        const std::string &where = file.empty() ? header : file;
        if (hooks.agree)
            hooks.agree(ok, where, reason);
        else if (!ok)
            throw Failure(where, reason);
    }

    // A step every rank takes together: step's failure (anything thrown) is agreed.
    void Together(const std::function<void()> &step)
    {
        zem::Together(header, step,
                      [this](bool ok, const std::string &file, const std::string &reason) {
                          Agree(ok, reason, file);
                      });
    }

    void Fault(const char *place) const
    {
        if (hooks.fault)
            hooks.fault(place);
    }

  private:
    void Take(std::vector<std::string> &all, const FileContext &c, std::vector<BrickBox> *layout,
              bool *differs)
    {
        for (std::string &piece : all) {
            std::vector<FileResult> results = UnpackResults(piece, c);
            piece.clear();
            for (const FileResult &r : results) {
                for (const Finding &f : r.findings)
                    rep.add(f);
                // Only a file on disk can be told from the files the header names.
                if (rep.namesKept && !r.missing && !r.path.empty())
                    rep.named.insert(std::hash<std::string>()(CleanPath(r.path)));
                if (layout == nullptr)
                    continue;
                BrickBox &b = (*layout)[static_cast<size_t>(r.block)];
                if (r.brick.present) {
                    b = r.brick;
                    if (c.table != nullptr &&
                        !std::equal(b.dims, b.dims + 6,
                                    c.table->data() + 6 * static_cast<size_t>(r.block)))
                        *differs = true;
                } else if (c.table != nullptr) {
                    // A file the reader cannot use keeps its block's place in the table.
                    std::copy(c.table->data() + 6 * static_cast<size_t>(r.block),
                              c.table->data() + 6 * static_cast<size_t>(r.block) + 6, b.dims);
                    b.present = true;
                }
            }
        }
    }

    std::vector<avtDomainFileStatus> Statuses(int ts, const std::vector<int> &blocks, int threads,
                                              bool verify)
    {
        try {
            return ds.FileStatuses(ts, blocks, threads, verify);
        } catch (const Cancelled &) {
            throw;
        } catch (const std::exception &) {
            // One block's failure spoils the whole list: ask block by block.
        }
        std::vector<avtDomainFileStatus> out(blocks.size());
        for (size_t i = 0; i < blocks.size(); ++i) {
            try {
                if (!(verify ? ds.VerifiedFileStatus(ts, blocks[i], out[i])
                            : ds.FileStatus(ts, blocks[i], out[i])))
                    out[i].reason = "the reader cannot report on its block files";
            } catch (const std::bad_alloc &) {
                out[i] = avtDomainFileStatus();
                out[i].reason = "the reader ran out of memory reading its header";
            } catch (const std::exception &e) {
                out[i] = avtDomainFileStatus();
                out[i].reason = e.what();
            }
        }
        return out;
    }

    std::vector<FileResult> CheckChunk(const FileContext &c, int from, int to, bool headerFindings,
                                       bool decode, const std::string &var, int threads)
    {
        std::vector<FileResult> results(static_cast<size_t>(std::max(0, to - from)));
        if (results.empty())
            return results;
        std::vector<int> blocks;
        for (int d = from; d < to; ++d)
            blocks.push_back(d);
        // Without decoding, every file is checked against the integrity index instead.
        const std::vector<avtDomainFileStatus> sts = Statuses(c.ts, blocks, threads, !decode);

        std::vector<int> eligible;
        for (size_t i = 0; i < results.size(); ++i) {
            CheckStatus(c, from + static_cast<int>(i), sts[i], results[i]);
            if (decode && !HasProblem(results[i]))
                eligible.push_back(from + static_cast<int>(i));
            if (!headerFindings)
                results[i].findings.clear();
        }
        if (eligible.empty())
            return results;

        // Every slot is written by the one worker that read its block.
        std::vector<std::string> failures(results.size());
        std::vector<char> done(results.size(), 0);
        auto slot = [from](int block) { return static_cast<size_t>(block - from); };
        auto decoded = [&](int block, const float *, long) {
            const size_t i = slot(block);
            const avtDomainFileStatus &st = sts[i];
            try {
                failures[i] = codec.DecodeLaterBricks(
                    st.path, std::min(st.fileLength, st.neededLength), st.brickCount);
            } catch (const std::bad_alloc &) {
                failures[i] = "out of memory while decoding its later bricks";
            } catch (const std::exception &e) {
                failures[i] = e.what();
            }
            done[i] = 1;
        };
        auto refused = [&](const BlockError &e) {
            const size_t i = slot(e.block);
            failures[i] = (sts[i].brickCount > 1 ? "brick 0 " : "") +
                          std::string("cannot be decoded: ") + e.reason;
            done[i] = 1;
        };
        // An exception ends the whole list; the blocks it left unread are read one by one,
        // so that each failure is the file's own.
        auto decodeAll = [&](const std::vector<int> &list, int workers) {
            try {
                ds.ForEachBlock(list, c.ts, var, workers, decoded, refused);
            } catch (const Cancelled &) {
                throw;
            } catch (const std::bad_alloc &) {
                return std::string("cannot be decoded: out of memory");
            } catch (const Failure &f) {
                return "cannot be decoded: " + f.Reason();
            } catch (const std::exception &e) {
                return std::string("cannot be decoded: ") + e.what();
            }
            return std::string();
        };
        if (!decodeAll(eligible, threads).empty())
            for (int block : eligible)
                if (!done[slot(block)]) {
                    const std::string why = decodeAll({block}, 1);
                    if (!done[slot(block)]) {
                        failures[slot(block)] = why;
                        done[slot(block)] = 1;
                    }
                }
        for (int block : eligible) {
            const size_t i = slot(block);
            std::string why = failures[i];
            if (why.empty() && !done[i])
                why = "the reader gave no values";
            if (why.empty())
                continue;
            Finding f;
            f.kind = "decode";
            f.code = ErrorCodeName(ErrorCode::Damaged);
            f.path = sts[i].path;
            f.block = block;
            f.reason = why;
            results[i].findings.push_back(f);
        }
        return results;
    }

    std::string header;
    Dataset &ds;
    Collector &rep;
    const CheckHooks &hooks;
    BrickCodec codec;
};

void CheckCycles(const std::vector<int> &cycles, Collector &rep)
{
    std::unordered_map<int, int> first;
    for (size_t i = 0; i < cycles.size(); ++i) {
        const int ts = static_cast<int>(i);
        auto seen = first.emplace(cycles[i], ts);
        Finding f;
        f.kind = "cycles";
        f.ts = ts;
        f.cycle = cycles[i];
        if (!seen.second) {
            f.reason = "time state " + std::to_string(seen.first->second) +
                       " has the same cycle: both read the same block files";
            rep.add(f);
        } else if (i > 0 && cycles[i] < cycles[i - 1]) {
            f.severity = Severity::Warning;
            f.reason = "the cycle falls from " + std::to_string(cycles[i - 1]) + " at time state " +
                       std::to_string(ts - 1);
            rep.add(f);
        }
    }
}

// What the header's stride leaves unread: the zones at a block's end that fill no whole
// step (a size the stride does not divide). The reader serves each block's size over the
// stride, truncated, and its mesh spreads the rest over the zones it serves.
void CheckStride(const FileContext &c, const std::vector<BrickBox> &layout, Collector &rep)
{
    const char *const axes = "xyz";
    long long count = 0;
    std::string first;
    for (size_t b = 0; b < layout.size(); ++b) {
        if (!layout[b].present)
            continue;
        bool counted = false;
        for (int a = 0; a < 3; ++a) {
            const int s = c.stride[(size_t)a], n = layout[b].dims[a];
            if (s <= 1 || n % s == 0)
                continue;
            if (!counted)
                ++count;
            counted = true;
            if (!first.empty())
                continue;
            first = "block " + std::to_string(b) + ": " + std::to_string(n) + " zones along " +
                    axes[a];
            if (n < s)
                first += ", fewer than the stride: the reader serves its first zone alone";
            else
                first += ", of which the reader serves " + std::to_string(n / s) +
                         " and leaves the last " + std::to_string(n % s) + " unread";
        }
    }
    if (count == 0)
        return;
    Finding f;
    f.kind = "stride";
    f.severity = Severity::Warning;
    f.reason = "the header's stride " + std::to_string(c.stride[0]) + " " +
               std::to_string(c.stride[1]) + " " + std::to_string(c.stride[2]) +
               " does not divide the size of " + std::to_string(count) + " of the " +
               std::to_string(layout.size()) +
               " blocks: zones at a block's end that fill no whole step are never read (" +
               first + ")";
    rep.add(f);
}

void CheckLayout(const FileContext &c, const std::vector<BrickBox> &layout, Collector &rep)
{
    if (c.ts == 0)
        CheckStride(c, layout, rep);
    const LayoutResult r = AnalyseLayout(c.grid, layout, [&](int a, int b, const ZoneBox &shared) {
        Finding f;
        f.kind = "overlap";
        f.ts = c.ts;
        f.cycle = c.cycle;
        f.reason = "blocks " + std::to_string(a) + " and " + std::to_string(b) + " share " +
                   std::to_string(shared.Zones()) + " zones (" + shared.Text() + ")";
        rep.add(f);
    });
    Finding f;
    f.ts = c.ts;
    f.cycle = c.cycle;
    if (!r.analysed) {
        f.severity = Severity::Warning;
        f.kind = "overlap";
        f.reason = "the bricks are laid out too irregularly (" + std::to_string(r.cells) +
                   " cells between their faces) to look for overlaps and uncovered zones";
        rep.add(f);
        return;
    }
    if (r.uncoveredZones > 0) {
        const long long total = static_cast<long long>(c.grid[0]) * c.grid[1] * c.grid[2];
        f.kind = "uncovered";
        f.reason = std::to_string(r.uncoveredZones) + " of the grid's " + std::to_string(total) +
                   " zones lie in no block (the first: " + r.firstUncovered.Text() + ")";
        rep.add(f);
    }
}

int SumInt(int value)
{
    SumIntAcrossAllProcessors(value);
    return value;
}

// The files of every time state, in order, each on its own; those of time state 0 give
// the block table, which only the layout checks need.
void CheckTimeStates(Dataset &ds, Collector &rep, Checker &checker, FileContext &c,
                     const std::vector<int> &cycles, int nb, bool decode, const std::string &var,
                     int threads)
{
    const bool root = mpi::Rank() == 0;
    const int nts = static_cast<int>(cycles.size());
    std::vector<int> table;
    std::vector<BrickBox> layout;
    const bool layoutChecked = nb <= kMaxLayoutBlocks;
    if (root && nts > 0 && layoutChecked)
        layout.resize(static_cast<size_t>(nb));
    bool haveTable = false;
    for (int ts = 0; ts < nts; ++ts) {
        c.ts = ts;
        c.cycle = cycles[static_cast<size_t>(ts)];
        c.table = haveTable ? &table : nullptr;
        bool differs = false;
        if (root)
            std::fill(layout.begin(), layout.end(), BrickBox());
        // The reader decodes a block only once its block table is built.
        const bool decodeNow = decode && ts > 0 && haveTable;
        // Time state 0's files give the block table, which the reader builds only when
        // every one is usable; as the reader does, the visit of a dataset of more blocks
        // than a round stops at the first round with an unusable file, and then no other
        // file is looked at (a header with far more blocks than files would otherwise
        // have every one of them looked for).
        const long long unusable =
            checker.Visit(c, nb, true, decodeNow, var, threads,
                          root && layoutChecked ? &layout : nullptr, &differs, ts == 0);
        if (ts == 0 && checker.stopped > 0) {
            const int total = SumInt(static_cast<int>(std::min<long long>(unusable, 1 << 30)));
            Finding f;
            f.kind = "table";
            f.reason = "the block table cannot be built (" + std::to_string(total) +
                       " of the first " + std::to_string(checker.stopped) + " of the " +
                       std::to_string(nb) +
                       " files of time state 0 cannot be used), so no other file is checked";
            rep.add(f);
            return;
        }
        if (ts == 0) {
            const int total = SumInt(static_cast<int>(std::min<long long>(unusable, 1 << 30)));
            std::string refused;
            if (total > 0)
                refused = std::to_string(total) + " of the " + std::to_string(nb) +
                          " files of time state 0 cannot be used";
            else {
                try {
                    checker.Together([&] {
                        ds.Blocks();  // collective: the reader builds its block table
                        table = ds.BlockTable();
                    });
                    haveTable = true;
                } catch (const Failure &f) {
                    refused = f.Reason();
                }
            }
            if (!haveTable) {
                Finding f;
                f.kind = "table";
                f.reason = "the block table cannot be built (" + refused +
                           "), so the layout of the blocks is not checked" +
                           (decode ? " and no file is decoded" : "") +
                           "; every file of every time state is checked on its own";
                rep.add(f);
            }
        }
        // Rank 0's own work between two steps goes through one, as every rank's does.
        checker.Together([&] {
            if (root && layoutChecked && haveTable && (ts == 0 || differs))
                CheckLayout(c, layout, rep);
        });
        if (ts == 0 && !layoutChecked) {
            Finding f;
            f.severity = Severity::Warning;
            f.kind = "overlap";
            f.ts = 0;
            f.cycle = c.cycle;
            f.reason = "the layout of " + std::to_string(nb) +
                       " blocks is not looked at for overlaps and uncovered zones (more than " +
                       std::to_string(kMaxLayoutBlocks) + " blocks)";
            rep.add(f);
        }
        if (ts == 0 && decode && haveTable) {
            c.table = &table;
            checker.Visit(c, nb, false, true, var, threads, nullptr, &differs);
        }
    }
}

// The printf pattern of the block files as a regular expression for one path: its
// literal text as it stands, each integer conversion as a run of digits (with a sign or
// hexadecimal letters where the conversion allows them).
std::regex PatternRegex(const std::string &pattern)
{
    std::string re;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char ch = pattern[i];
        if (ch == '%' && i + 1 < pattern.size() && pattern[i + 1] == '%') {
            re += "%";
            ++i;
        } else if (ch == '%') {
            size_t j = i + 1;
            while (j < pattern.size() &&
                   std::string("-+ #0123456789.lh").find(pattern[j]) != std::string::npos)
                ++j;
            re += j < pattern.size() && (pattern[j] == 'x' || pattern[j] == 'X')
                      ? "[-+ ]*[0-9a-fA-F]+"
                      : "[-+ ]*[0-9]+";
            i = j;
        } else {
            if (std::string("\\^$.|?*+()[]{}").find(ch) != std::string::npos)
                re += '\\';
            re += ch;
        }
    }
    return std::regex(re);
}

// Files under the block directory (the pattern's fixed directory, when it lies under
// the header's directory) that the header does not name: the leftovers of an older
// layout. In a directory of its own every file counts; in the header's directory only
// those that match the pattern. The walk gives each candidate (a regular file, not hidden,
// not the header or its times file) to each, and stops when each returns false; a walk
// cut at its bound of entries says so in capped. Whether a candidate is named is left to
// each: the walk needs nothing from the files' check and can run beside it.
bool WalkBlockDirectory(const std::string &header, const std::vector<avtFileFormatField> &fields,
                        const std::function<bool(const std::string &)> &each, std::string &capped)
{
    const avtFileFormatField *pat = FindField(fields, "filenamepat");
    if (pat == nullptr || pat->text.empty())
        return true;
    const std::string fixed = PatternDirectory(pat->text);
    // Walked as the pattern names it, so that the paths compare with the named ones;
    // judged as it is on disk.
    const std::string walked = CleanPath(fixed.empty() ? "." : fixed);
    const std::string top = ResolvedDirectory(walked + "/x");
    const std::string headerDir = ResolvedDirectory(header);
    if (top != headerDir && top.compare(0, headerDir.size() + 1, headerDir + "/") != 0)
        return true;  // the block files lie elsewhere: not this dataset's directory to judge
    const bool own = top != headerDir;
    std::regex re;
    try {
        re = PatternRegex(CleanPath(pat->text));
    } catch (const std::regex_error &) {
        return true;
    }
    std::unordered_set<size_t> skip;
    skip.insert(std::hash<std::string>()(CleanPath(header)));
    if (const avtFileFormatField *tf = FindField(fields, "m1_file"))
        if (!tf->text.empty())
            skip.insert(std::hash<std::string>()(CleanPath(tf->text)));

    const long long kMaxEntries = 1LL << 22;
    const int kMaxDepth = 32;
    long long entries = 0;
    std::vector<std::pair<std::string, int>> dirs{{walked, 0}};
    while (!dirs.empty() && entries < kMaxEntries) {
        const std::pair<std::string, int> d = dirs.back();
        dirs.pop_back();
        DIR *dir = opendir(d.first.c_str());
        if (dir == nullptr)
            continue;
        while (struct dirent *e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name == "." || name == ".." || ++entries >= kMaxEntries)
                continue;
            const std::string path = (d.first == "/" ? "" : d.first) + "/" + name;
            // The entry's own type where the directory gives it, else from lstat.
            unsigned char type = e->d_type;
            if (type == DT_UNKNOWN) {
                struct stat sb;
                if (lstat(path.c_str(), &sb) != 0)
                    continue;
                type = S_ISDIR(sb.st_mode) ? DT_DIR : S_ISREG(sb.st_mode) ? DT_REG : DT_LNK;
            }
            if (type == DT_DIR) {
                if (d.second < kMaxDepth)
                    dirs.push_back({path, d.second + 1});
                continue;
            }
            if (type != DT_REG || name[0] == '.')  // temporaries and locks are hidden
                continue;
            if (skip.count(std::hash<std::string>()(path)))
                continue;
            if (!own && !std::regex_match(path, re))
                continue;
            if (!each(path)) {
                closedir(dir);
                return false;
            }
        }
        closedir(dir);
    }
    if (entries >= kMaxEntries)
        capped = "only the first " + std::to_string(kMaxEntries) + " entries under " + top +
                 " were looked at for files the header does not name";
    return true;
}

void AddUnnamed(const std::string &path, Collector &rep)
{
    if (rep.named.count(std::hash<std::string>()(path)))
        return;
    Finding f;
    f.severity = Severity::Warning;
    f.kind = "unnamed";
    f.path = path;
    f.reason = "a file among the block files that the header does not name (left from "
               "an older layout of the dataset?)";
    rep.add(f);
}

void AddCapped(const std::string &capped, Collector &rep)
{
    if (capped.empty())
        return;
    Finding f;
    f.severity = Severity::Warning;
    f.kind = "unnamed";
    f.reason = capped;
    rep.add(f);
}

void CheckUnnamed(const std::string &header, const std::vector<avtFileFormatField> &fields,
                  Collector &rep)
{
    std::string capped;
    WalkBlockDirectory(
        header, fields,
        [&](const std::string &path) {
            AddUnnamed(path, rep);
            return true;
        },
        capped);
    AddCapped(capped, rep);
}

// The walk of the block directory beside the files' check: its candidates are kept up to a
// bound and judged once every named file is known; a walk past the bound is given up and
// made again afterwards, so that its memory stays bounded and its findings the same.
struct WalkBeside {
    static constexpr size_t kMaxKept = size_t(1) << 16;
    std::vector<std::string> paths;
    std::string capped;
    bool whole = false;
};

WalkBeside WalkCandidates(const std::string &header, const std::vector<avtFileFormatField> &fields)
{
    WalkBeside w;
    w.whole = WalkBlockDirectory(
        header, fields,
        [&](const std::string &path) {
            if (w.paths.size() >= WalkBeside::kMaxKept)
                return false;
            w.paths.push_back(path);
            return true;
        },
        w.capped);
    return w;
}

}  // namespace

std::vector<FindingField> FindingRecord(const Finding &f)
{
    std::vector<FindingField> r;
    if (!f.path.empty())
        r.push_back({"file", true, f.path, 0});
    if (f.block >= 0)
        r.push_back({"block", false, std::string(), f.block});
    if (f.ts >= 0) {
        r.push_back({"ts", false, std::string(), f.ts});
        r.push_back({"cycle", false, std::string(), f.cycle});
    }
    r.push_back({"kind", true, f.kind, 0});
    r.push_back({"severity", true, f.severity == Severity::Problem ? "problem" : "warning", 0});
    r.push_back({"reason", true, f.reason, 0});
    if (!f.code.empty())
        r.push_back({"code", true, f.code, 0});
    if (f.errorKnown)
        r.push_back({"max_error", false, std::string(), 0, true, f.maxError});
    return r;
}

long long CheckSteps(Dataset &ds, const CheckOptions &o)
{
    const long long nb = ds.NumBlocks(), nts = ds.NumTimeStates();
    return nts * nb + (o.decode ? nb : 0);
}

void Check(Dataset &ds, const CheckOptions &o, const std::function<void(const Finding &)> &add,
           const CheckHooks &hooks)
{
    const bool root = mpi::Rank() == 0;
    Collector rep;
    rep.add = [&](const Finding &f) {
        if (root)
            add(f);
    };
    const std::string &header = ds.Header();
    const int nb = ds.NumBlocks();
    const std::vector<int> cycles = ds.Cycles();
    const std::vector<avtFileFormatField> fields = ds.Fields();
    const std::string var = ds.ResolveVariable("");
    const int nts = static_cast<int>(cycles.size());
    const int threads = ThreadsFor(o.threads);
    // The names of a very large dataset are not kept: its directory is not looked at.
    rep.namesKept = static_cast<long long>(nb) * nts <= (1LL << 24);

    const std::string fallback = TimesFallback(fields);
    if (!fallback.empty()) {
        const avtFileFormatField *method = FindField(fields, "timeMethod");
        const bool named = method != nullptr && !method->values.empty() && method->values[0] == 0.0;
        Finding f;
        f.kind = "times";
        f.severity = named ? Severity::Problem : Severity::Warning;
        f.reason = fallback + ": the time states are the reader's fallback list of " +
                   std::to_string(nts) +
                   (nts > 0 ? " (cycles " + std::to_string(cycles.front()) + " to " +
                                  std::to_string(cycles.back()) + ")"
                            : std::string());
        rep.add(f);
    }
    // The reader's warnings about the header as a whole.
    for (const auto &said : {std::make_pair("times", TimesWarning(fields)),
                             std::make_pair("integrity", IndexWarning(fields))}) {
        if (said.second.empty())
            continue;
        Finding f;
        f.kind = said.first;
        f.severity = Severity::Warning;
        f.reason = said.second;
        rep.add(f);
    }
    CheckCycles(cycles, rep);
    if (nts < 1) {
        Finding f;
        f.kind = "times";
        f.reason = "the dataset has no time states";
        rep.add(f);
    }

    DirectoryCheck dirs(ResolvedDirectory(header));
    FileContext c;
    c.grid = ds.Dims();
    c.stride = ds.Stride();
    c.dirs = &dirs;
    if (nts > 0)
        IndicesRecorded(ds, nb, nts, c.blockNumbersRecorded, c.timeIndicesRecorded);

    // The walk of the block directory runs beside the files' check on rank 0, as a task
    // of the library's pool (run by this thread at the end when no worker took it).
    // Declared after what it fills, so that a check that ends early waits for it first.
    const bool walk = root && rep.namesKept && nts > 0;
    WalkBeside walked;
    base::Later beside;
    if (walk)
        beside = base::Later::Run([&] { walked = WalkCandidates(header, fields); });
    Checker checker(header, ds, rep, hooks);
    CheckTimeStates(ds, rep, checker, c, cycles, nb, o.decode, var, threads);
    checker.Together([&] {
        if (!walk)
            return;
        WalkBeside w;
        if (beside.Pending()) {
            try {
                beside.Wait();
                w = std::move(walked);
            } catch (const std::exception &) {
                w.whole = false;
            }
        }
        if (!w.whole) {
            CheckUnnamed(header, fields, rep);
            return;
        }
        for (const std::string &path : w.paths)
            AddUnnamed(path, rep);
        AddCapped(w.capped, rep);
    });
}

}  // namespace zem
