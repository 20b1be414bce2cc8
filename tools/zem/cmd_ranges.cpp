// zem ranges HEADER [--ts all|LIST] [--json] [--jobs N] (also zem info --ranges): per
// block and time state the value range that the block file's brick header stores, read
// without decoding, and the overall range of each time state. The ranges are those of
// the header's variable as stored; a block whose file cannot be read is listed with the
// reason, and the exit status is then 1. Under MPI the ranks share the files.
#include "commands.h"
#include "zem_output.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <functional>
#include <iostream>

namespace zem
{

namespace
{

// Reports the value range stored for each block at the chosen time states, with the work split
// among MPI ranks. For each state a rank reads the file statuses of its own blocks and packs them
// with Encode; the bytes are gathered on rank 0, where Decode turns them into one table ordered by
// block. Rank 0 then works out the overall range and prints text at once, or adds to a JSON object
// that is printed after the last state. The ranks must go through the same states in step, since
// the gather needs them all.
struct RangesOptions {
    std::string header;
    std::string ts = "all";
    bool json = false;
    int jobs = 0;
};

// One block's record in the exchange between ranks.
void Encode(mpi::Packer &p, const BlockRange &r)
{
    p.Int(r.block);
    p.Int(r.ok ? 1 : 0);
    p.Real(r.min);
    p.Real(r.max);
    p.Int(r.errorKnown ? 1 : 0);
    p.Real(r.maxError);
    p.Text(r.file);
    p.Int(static_cast<int>(r.error.code));
    p.Text(r.error.reason);
}

std::vector<BlockRange> Decode(const std::vector<std::string> &texts, int count, int start,
                               int ts)
{
    std::vector<BlockRange> rows((size_t)count);
    for (const std::string &text : texts) {
        mpi::Unpacker u(text, "a process's value ranges");
        while (!u.AtEnd()) {
            BlockRange r;
            r.block = static_cast<int>(u.Int());
            r.ok = u.Int() != 0;
            r.min = static_cast<float>(u.Real());
            r.max = static_cast<float>(u.Real());
            r.errorKnown = u.Int() != 0;
            r.maxError = static_cast<float>(u.Real());
            r.file = u.Text();
            r.error.code = static_cast<ErrorCode>(u.Int());
            r.error.reason = u.Text();
            r.error.file = r.file;
            r.error.block = r.block;
            r.error.ts = ts;
            if (r.block >= start && r.block < start + count)
                rows[(size_t)(r.block - start)] = r;
        }
    }
    return rows;
}

}  // namespace

int RunRanges(const CommonOptions &common, const std::string &header, const std::string &tsList,
              bool json, int jobs)
{
    Dataset ds(header, FindPlugin(common.plugin));
    WarnIndex(ds);
    const int nts = ds.NumTimeStates();
    const std::vector<int> states = ParseStates("--ts", tsList, nts, header, ds.Cycles());
    const std::vector<int> cycles = ds.Cycles();
    const std::vector<double> times = ds.Times();
    const std::string var = ds.ResolveVariable("");
    const int n = ds.NumBlocks();
    int first = 0, last = 0;
    mpi::Share(n, first, last);
    const bool root = mpi::Rank() == 0;

    // The rows of one time state, a chunk of blocks at a time (every rank takes every
    // step, reading the blocks of the chunk that are its share), handed to row on rank 0
    // in block order: what is held is one chunk, whatever the block count. A serial run
    // stops after the chunk in which kStopAfter files of a time state could not be read
    // (a header naming far more blocks than there are files); `stopped` says where.
    const int kStopAfter = 2048;
    int stoppedAt = -1;
    auto eachRow = [&](int ts, const std::function<void(const BlockRange &)> &row) {
        int unreadable = 0;
        for (int start = 0; start < n; start += Dataset::kRangeChunk) {
            if (mpi::Size() == 1 && unreadable >= kStopAfter) {
                stoppedAt = start;
                return;
            }
            const int end = std::min(n, start + Dataset::kRangeChunk);
            mpi::Packer packed;
            Together(header, [&] {
                mpi::TestFault("blocks");
                const int lo = std::max(start, first), hi = std::min(end, last);
                if (lo < hi)
                    ds.ForEachRange(ts, lo, hi, Jobs(jobs), [&](const BlockRange &r) {
                        Encode(packed, r);
                        return true;
                    });
            });
            std::vector<std::string> all = mpi::GatherToRoot(packed.bytes);
            if (!root)
                continue;
            // What rank 0 does here until the next step may fail; that step, or the
            // job's last, carries it to the others.
            mpi::TestFault("report");
            std::vector<BlockRange> rows = Decode(all, end - start, start, ts);
            for (const BlockRange &r : rows) {
                unreadable += r.ok ? 0 : 1;
                row(r);
            }
        }
    };

    if (root && json)
        std::cout << "{\n  \"header\": " << nlohmann::json(header).dump()
                  << ",\n  \"variable\": " << nlohmann::json(var).dump()
                  << ",\n  \"time_states\": [";
    int bad = 0;
    bool firstState = true;
    for (int ts : states) {
        const int cycle = (size_t)ts < cycles.size() ? cycles[(size_t)ts] : ts;
        const double time = (size_t)ts < times.size() ? times[(size_t)ts] : 0.0;
        bool any = false;
        double lo = 0, hi = 0;
        auto sum = [&](const BlockRange &r) {
            if (r.ok) {
                lo = any ? std::min(lo, (double)r.min) : r.min;
                hi = any ? std::max(hi, (double)r.max) : r.max;
                any = true;
            } else {
                ++bad;
            }
        };
        if (json) {
            // The rows as they come; the time state's range after them.
            if (root)
                std::cout << (firstState ? "\n" : ",\n") << "    {\"ts\": " << ts
                          << ", \"cycle\": " << cycle << ", \"time\": "
                          << nlohmann::json(time).dump() << ", \"blocks\": [";
            bool firstRow = true;
            eachRow(ts, [&](const BlockRange &r) {
                sum(r);
                nlohmann::ordered_json b;
                b["block"] = r.block;
                b["file"] = r.file;
                if (r.ok) {
                    b["min"] = r.min;
                    b["max"] = r.max;
                    if (r.errorKnown)
                        b["max_error"] = r.maxError;
                } else {
                    b["code"] = ErrorCodeName(r.error.code);
                    b["reason"] = r.error.reason;
                }
                std::cout << (firstRow ? "\n      " : ",\n      ") << b.dump();
                firstRow = false;
            });
            if (root)
                std::cout << (firstRow ? "]" : "\n    ]") << ", \"min\": "
                          << (any ? nlohmann::json(lo).dump() : "null")
                          << ", \"max\": " << (any ? nlohmann::json(hi).dump() : "null") << "}";
            firstState = false;
            continue;
        }
        // Text: the time state's range first (and whether the integrity index records
        // the writer's measured errors, a column then), so the rows are read twice.
        const int badBefore = bad;
        bool errors = false;
        eachRow(ts, [&](const BlockRange &r) {
            sum(r);
            errors = errors || (r.ok && r.errorKnown);
        });
        bad = badBefore;
        if (root) {
            std::cout << "time state " << ts << " (cycle " << cycle << ", time "
                      << ShortReal(time) << "): ";
            if (any)
                std::cout << var << " from " << ShortReal(lo) << " to " << ShortReal(hi) << "\n";
            else
                std::cout << "no block could be read\n";
            std::cout << "  block  min            max" << (errors ? "            error" : "")
                      << "\n";
        }
        eachRow(ts, [&](const BlockRange &r) {
            char line[160];
            if (r.ok) {
                std::snprintf(line, sizeof line, "  %-6d %-14s %-14s %s", r.block,
                              ShortReal(r.min).c_str(), ShortReal(r.max).c_str(),
                              r.errorKnown ? ShortReal(r.maxError).c_str() : "");
                // No trailing blanks on a row without an error.
                std::string text = line;
                text.erase(text.find_last_not_of(' ') + 1);
                std::snprintf(line, sizeof line, "%s", text.c_str());
                std::cout << line << "\n";
            } else {
                ++bad;
                std::snprintf(line, sizeof line, "  %-6d ", r.block);
                std::cout << line << r.error.Text() << "\n";
            }
        });
    }
    if (root && json)
        std::cout << (firstState ? "]" : "\n  ]") << "\n}\n";
    if (root && bad > 0)
        std::cerr << "zem: " << header << ": " << bad << " block file" << (bad == 1 ? "" : "s")
                  << " could not be read\n";
    if (root && stoppedAt >= 0)
        std::cerr << "zem: " << header << ": stopped at block " << stoppedAt << " of " << n
                  << " after " << kStopAfter << " or more block files of a time state could not "
                  << "be read\n";
    return bad > 0 ? kExitRefused : kExitOk;
}

Subcommand RegisterRanges(CLI::App &app, CommonOptions &common)
{
    auto o = std::make_shared<RangesOptions>();
    CLI::App *sub = app.add_subcommand(
        "ranges", "Print each block's stored value range per time state, without decoding");
    sub->add_option("HEADER", o->header, "The dataset's header file")->required();
    sub->add_option("--ts", o->ts, "Time states: all (default) or a list such as 0,2,4-6");
    sub->add_flag("--json", o->json, "Print one JSON object");
    sub->add_option("--jobs", o->jobs,
                    "Threads that read the block files (default: the usable cores)")
        ->check(CLI::Range(0, 1024));
    AddCommonOptions(sub, common);
    return {sub, [&common, o] { return RunRanges(common, o->header, o->ts, o->json, o->jobs); }};
}

}  // namespace zem
