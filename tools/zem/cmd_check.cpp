// zem check HEADER [--decode] [--jobs N] [--json]: everything that keeps a dataset from
// reading as it was written. The header and its time states (the reader's fallback list,
// repeated or falling cycles); every block file at every time state against the reader's
// verdict, its own length (cut short, bytes after the last brick), the grid, the block
// table and the block number and time index its brick header records; where the blocks
// of each time state overlap or leave zones uncovered; block files outside the header's
// directory; and, with --decode, every brick of every file decoded. When the files of
// time state 0 cannot give a block table, the other time states are not visited.
//
// Findings are streamed: a few lines per kind, then a count; --json lists every one.
// Under MPI the ranks take turns in chunks of blocks, rank 0 prints in block order, so the
// output is the serial run's; every rank takes part in every collective step.
#include "check_files.h"
#include "check_layout.h"
#include "check_report.h"
#include "commands.h"
#include "zem_output.h"
#include "zem_signals.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <memory>
#include <new>
#include <unordered_map>

namespace zem
{

namespace
{

struct CheckOptions {
    std::string header;
    bool decode = false;
    bool json = false;
    int jobs = 0;
};

// Blocks a rank checks at a time: it bounds what a rank holds and what rank 0 receives.
const int kChunk = 2048;
// Blocks whose layout rank 0 holds to look for overlaps and uncovered zones (some 80
// bytes each while it looks).
const int kMaxLayoutBlocks = 1 << 21;

// Whether the dataset's writer records block numbers and time indices in its brick
// headers (the writer and the demo do; others leave 0 or record something else): a few
// files of other blocks at time state 0, and of block 0 at other time states, are asked;
// one that records its own place is enough for each of the two.
void IndicesRecorded(Session &s, int nb, int nts, bool &blocks, bool &times)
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

class Checker
{
  public:
    Checker(const CheckOptions &o, Dataset &ds, Report &rep) : o(o), ds(ds), rep(rep) {}

    // Checks the files of one time state: header findings and/or decode findings, every
    // rank in turn, rank 0 adding them to the report. Returns this rank's count of files
    // the reader cannot use. layout (rank 0) receives every block's brick 0.
    long long Visit(const FileContext &c, int nb, bool headerFindings, bool decode,
                    const std::string &var, int threads, std::vector<BrickBox> *layout,
                    bool *differs, Progress &progress)
    {
        const int size = mpi::Size(), rank = mpi::Rank();
        // A small dataset is still shared among all ranks.
        const int chunk = static_cast<int>(
            std::max<long long>(1, std::min<long long>(kChunk, (nb + size - 1) / size)));
        const long long perRound = static_cast<long long>(chunk) * size;
        long long unusable = 0;
        for (long long start = 0; start < nb; start += perRound) {
            const int from = static_cast<int>(
                std::min<long long>(nb, start + static_cast<long long>(rank) * chunk));
            const int to = std::min(nb, from + chunk);
            std::vector<FileResult> mine;
            bool failed = false;
            std::string failure;
            try {
                mpi::TestFault("blocks");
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
                failure = FailureOf(std::current_exception(), o.header).Reason();
            }
            // A signal ends every rank at the same step.
            const std::atomic<bool> *cancel = CancelFlag();
            if (cancel != nullptr && cancel->load() && !failed) {
                failed = true;
                failure = "interrupted";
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
                    mpi::TestFault("report");
                    Take(all, c, layout, differs);
                } catch (const std::bad_alloc &) {
                    failed = true;
                    failure = "out of memory while reporting the findings";
                } catch (...) {
                    failed = true;
                    failure = "cannot report the findings: " +
                              FailureOf(std::current_exception(), o.header).Reason();
                }
            }
            mpi::AgreeOk(!failed, o.header, failure);
            progress.Step(static_cast<long>(std::min<long long>(perRound, nb - start)));
        }
        return unusable;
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
                    rep.Add(f);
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

    std::vector<avtDomainFileStatus> Statuses(int ts, const std::vector<int> &blocks, int threads)
    {
        try {
            return ds.FileStatuses(ts, blocks, threads);
        } catch (const Cancelled &) {
            throw;
        } catch (const std::exception &) {
            // One block's failure spoils the whole list: ask block by block.
        }
        std::vector<avtDomainFileStatus> out(blocks.size());
        for (size_t i = 0; i < blocks.size(); ++i) {
            try {
                if (!ds.Main().FileStatus(ts, blocks[i], out[i]))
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
        const std::vector<avtDomainFileStatus> sts = Statuses(c.ts, blocks, threads);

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
            f.path = sts[i].path;
            f.block = block;
            f.reason = why;
            results[i].findings.push_back(f);
        }
        return results;
    }

    const CheckOptions &o;
    Dataset &ds;
    Report &rep;
    BrickCodec codec;
};

void CheckCycles(const std::vector<int> &cycles, Report &rep)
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
            rep.Add(f);
        } else if (i > 0 && cycles[i] < cycles[i - 1]) {
            f.severity = Severity::Warning;
            f.reason = "the cycle falls from " + std::to_string(cycles[i - 1]) + " at time state " +
                       std::to_string(ts - 1);
            rep.Add(f);
        }
    }
}

void CheckLayout(const FileContext &c, const std::vector<BrickBox> &layout, Report &rep)
{
    const LayoutResult r = AnalyseLayout(c.grid, layout, [&](int a, int b, const ZoneBox &shared) {
        Finding f;
        f.kind = "overlap";
        f.ts = c.ts;
        f.cycle = c.cycle;
        f.reason = "blocks " + std::to_string(a) + " and " + std::to_string(b) + " share " +
                   std::to_string(shared.Zones()) + " zones (" + shared.Text() + ")";
        rep.Add(f);
    });
    Finding f;
    f.ts = c.ts;
    f.cycle = c.cycle;
    if (!r.analysed) {
        f.severity = Severity::Warning;
        f.kind = "overlap";
        f.reason = "the bricks are laid out too irregularly (" + std::to_string(r.cells) +
                   " cells between their faces) to look for overlaps and uncovered zones";
        rep.Add(f);
        return;
    }
    if (r.uncoveredZones > 0) {
        const long long total = static_cast<long long>(c.grid[0]) * c.grid[1] * c.grid[2];
        f.kind = "uncovered";
        f.reason = std::to_string(r.uncoveredZones) + " of the grid's " + std::to_string(total) +
                   " zones lie in no block (the first: " + r.firstUncovered.Text() + ")";
        rep.Add(f);
    }
}

// The files of every time state, in order; those of time state 0 give the block table.
void CheckTimeStates(const std::string &header, Dataset &ds, Report &rep, Checker &checker,
                     FileContext &c, const std::vector<int> &cycles, int nb, bool decode,
                     const std::string &var, int threads, Progress &progress)
{
    const bool root = mpi::Rank() == 0;
    const int nts = static_cast<int>(cycles.size());
    std::vector<int> table;
    std::vector<BrickBox> layout;
    const bool layoutChecked = nb <= kMaxLayoutBlocks;
    if (root && nts > 0 && layoutChecked)
        layout.resize(static_cast<size_t>(nb));
    for (int ts = 0; ts < nts; ++ts) {
        c.ts = ts;
        c.cycle = cycles[static_cast<size_t>(ts)];
        c.table = table.empty() ? nullptr : &table;
        bool differs = false;
        if (root)
            std::fill(layout.begin(), layout.end(), BrickBox());
        const bool decodeNow = decode && ts > 0;
        const long long unusable =
            checker.Visit(c, nb, true, decodeNow, var, threads,
                          root && layoutChecked ? &layout : nullptr, &differs, progress);
        if (ts == 0) {
            const int total = mpi::SumInt(static_cast<int>(std::min<long long>(unusable, 1 << 30)));
            std::string refused;
            if (total > 0)
                refused = std::to_string(total) + " of the " + std::to_string(nb) +
                          " files of time state 0 cannot be used";
            else {
                try {
                    Together(header, [&] {
                        ds.Blocks();  // collective: the reader builds its block table
                        table = ds.Main().BlockTable();
                    });
                } catch (const Failure &f) {
                    refused = f.Reason();
                }
            }
            if (!refused.empty()) {
                Finding f;
                f.kind = "table";
                f.reason = "the block table cannot be built (" + refused +
                           "), so the other time states are not checked";
                rep.Add(f);
                break;
            }
        }
        // Rank 0's own work between two steps goes through one, as every rank's does.
        Together(header, [&] {
            if (root && layoutChecked && (ts == 0 || differs))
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
            rep.Add(f);
        }
        if (ts == 0 && decode) {
            c.table = &table;
            checker.Visit(c, nb, false, true, var, threads, nullptr, &differs, progress);
        }
    }
}

int RunCheck(const CommonOptions &common, const CheckOptions &o)
{
    const bool root = mpi::Rank() == 0;
    std::ostream discard(nullptr);
    std::ostream &out = root ? std::cout : discard;

    std::unique_ptr<Dataset> ds;
    int nb = 0;
    std::vector<int> cycles;
    std::array<int, 3> grid{{0, 0, 0}};
    std::vector<avtFileFormatField> fields;
    std::string var;
    try {
        ds.reset(new Dataset(o.header, FindPlugin(common.plugin)));
        nb = ds->Main().NumBlocks();
        cycles = ds->Cycles();
        grid = ds->Dims();
        fields = ds->Fields();
        var = ds->Main().ResolveVariable("");
    } catch (const Failure &f) {
        if (o.json) {
            ReportSummary s;
            s.header = o.header;
            s.decode = o.decode;
            Report refused(out, true, s);
            refused.Refused(f.File() == o.header ? f.Reason() : f.what());
            refused.Finish();
        }
        throw;
    }
    const int nts = static_cast<int>(cycles.size());
    const int threads = Jobs(o.jobs);

    ReportSummary summary;
    summary.header = o.header;
    summary.blocks = nb;
    summary.timeStates = nts;
    summary.files = static_cast<long long>(nb) * nts;
    summary.decode = o.decode;
    Report rep(out, o.json, summary);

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
        if (root)
            std::cerr << "zem: " << o.header << ": warning: " << f.reason << "\n";
        rep.Add(f);
    }
    CheckCycles(cycles, rep);
    if (nts < 1) {
        Finding f;
        f.kind = "times";
        f.reason = "the dataset has no time states";
        rep.Add(f);
    }

    DirectoryCheck dirs(ResolvedDirectory(o.header));
    FileContext c;
    c.grid = grid;
    c.dirs = &dirs;
    if (nts > 0)
        IndicesRecorded(ds->Main(), nb, nts, c.blockNumbersRecorded, c.timeIndicesRecorded);

    ds->SetCancelFlag(CancelFlag());
    Checker checker(o, *ds, rep);
    // Every time state's files once; with --decode, time state 0's a second time (its
    // header pass gives the block table that its decode pass then checks against).
    Progress progress(o.decode ? "check --decode" : "check",
                      static_cast<long>(nts) * nb + (o.decode ? nb : 0));
    try {
        // Every rank has opened the dataset before the first gathering.
        mpi::Ready();
        CheckTimeStates(o.header, *ds, rep, checker, c, cycles, nb, o.decode, var, threads,
                        progress);
    } catch (const Failure &f) {
        // The report stays whole (a JSON object) and says where the check ended.
        Finding stop;
        stop.kind = "stopped";
        stop.reason = std::string("the check stopped: ") + f.what();
        rep.Add(stop);
        progress.Finish();
        rep.Finish();
        throw;
    }
    Together(o.header, [&] {
        progress.Finish();
        rep.Finish();
    });
    const int problems =
        mpi::SumInt(root ? static_cast<int>(std::min<long long>(rep.Problems(), 1 << 30)) : 0);
    return problems == 0 ? kExitOk : kExitRefused;
}

}  // namespace

Subcommand RegisterCheck(CLI::App &app, CommonOptions &common)
{
    auto o = std::make_shared<CheckOptions>();
    CLI::App *sub = app.add_subcommand(
        "check", "Look for everything that keeps a dataset from reading as it was written");
    sub->add_option("HEADER", o->header, "The dataset's header file")->required();
    sub->add_flag("--decode", o->decode, "Also decode every brick of every file");
    sub->add_option("--jobs", o->jobs, "Threads that read and decode (default: the usable cores)")
        ->check(CLI::Range(0, 1024));
    sub->add_flag("--json", o->json, "Print one JSON object with every finding");
    AddCommonOptions(sub, common);
    return {sub, [&common, o] { return RunCheck(common, *o); }};
}

}  // namespace zem
