// zem ranges HEADER [--ts all|LIST] [--json] [--jobs N] (also zem info --ranges): per
// block and time state the value range that the block file's brick header stores, read
// without decoding, and the overall range of each time state. The ranges are those of
// the header's variable as stored; a block whose file cannot be read is listed with the
// reason, and the exit status is then 1. Under MPI the ranks share the files.
#include "commands.h"
#include "zem_output.h"

#include <CLI/CLI.hpp>

#include <algorithm>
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

// One block's record in the exchange between ranks: block, usable, min, max, path, reason.
void Encode(mpi::Packer &p, int block, const avtDomainFileStatus &s)
{
    // The records carry no field names, so this order is the format: Decode must read the same six
    // values in the same order.
    p.Int(block);
    p.Int(s.usable ? 1 : 0);
    p.Real(s.valueMin);
    p.Real(s.valueMax);
    p.Text(s.path);
    p.Text(s.reason);
}

// usable starts as false, so a block for which no record arrives counts as unreadable.
struct Row {
    int block = 0;
    bool usable = false;
    double min = 0, max = 0;
    std::string path, reason;
};

// Rows are placed by block number, not by order of arrival, so the table is the same however the
// blocks were shared out.
std::vector<Row> Decode(const std::vector<std::string> &texts, int n)
{
    std::vector<Row> rows((size_t)n);
    for (const std::string &text : texts) {
        mpi::Unpacker u(text, "a process's value ranges");
        while (!u.AtEnd()) {
            Row r;
            r.block = static_cast<int>(u.Int());
            r.usable = u.Int() != 0;
            r.min = u.Real();
            r.max = u.Real();
            r.path = u.Text();
            r.reason = u.Text();
            // A number outside 0 to n-1 would write past the table, so such a record is dropped; a
            // repeated block overwrites the earlier row.
            if (r.block >= 0 && r.block < n)
                rows[(size_t)r.block] = r;
        }
    }
    return rows;
}

}  // namespace

int RunRanges(const CommonOptions &common, const std::string &header, const std::string &tsList,
              bool json, int jobs)
{
    Dataset ds(header, FindPlugin(common.plugin));
    const int nts = ds.NumTimeStates();
    // Every rank parses the same list and so goes round the loop below equally often, as the
    // gather in it requires.
    const std::vector<int> states = ParseStates("--ts", tsList, nts, header, ds.Cycles());
    const std::vector<int> cycles = ds.Cycles();
    const std::vector<double> times = ds.Times();
    const std::string var = ds.Main().ResolveVariable("");
    const int n = ds.Main().NumBlocks();
    int first = 0, last = 0;
    mpi::Share(n, first, last);
    std::vector<int> mine;
    // last is not included: first 3 and last 6 give blocks 3, 4 and 5.
    for (int d = first; d < last; ++d)
        mine.push_back(d);
    const bool root = mpi::Rank() == 0;

    nlohmann::ordered_json j;
    j["dataset"] = header;
    j["variable"] = var;
    j["time_states"] = nlohmann::ordered_json::array();
    int bad = 0;
    for (int ts : states) {
        // Made anew for each state, so records of the state before are not sent again.
        mpi::Packer packed;
        // A failure on one rank is raised on all of them here, before the gather; otherwise the
        // others would wait there for a rank that had already left.
        Together(header, [&] {
            mpi::TestFault("blocks");
            std::vector<avtDomainFileStatus> st = ds.FileStatuses(ts, mine, Jobs(jobs));
            for (size_t i = 0; i < st.size() && i < mine.size(); ++i)
                Encode(packed, mine[i], st[i]);
        });
        std::vector<std::string> all = mpi::GatherToRoot(packed.bytes);
        if (!root)
            continue;
        // What rank 0 does here until the next step may fail; that step, or the job's
        // last, carries it to the others.
        mpi::TestFault("report");
        std::vector<Row> rows = Decode(all, n);
        // The first usable block sets lo and hi, and later ones widen them: 2 to 5, then 3 to 9,
        // gives 2 to 9. Without this flag the initial zeros would count as data and give 0 to 9.
        bool any = false;
        double lo = 0, hi = 0;
        for (const Row &r : rows)
            if (r.usable) {
                lo = any ? std::min(lo, r.min) : r.min;
                hi = any ? std::max(hi, r.max) : r.max;
                any = true;
            } else {
                // Counted per block and time state, so one block unreadable at three states adds
                // 3.
                ++bad;
            }
        const int cycle = (size_t)ts < cycles.size() ? cycles[(size_t)ts] : ts;
        const double time = (size_t)ts < times.size() ? times[(size_t)ts] : 0.0;
        if (json) {
            nlohmann::ordered_json t;
            t["time_state"] = ts;
            t["cycle"] = cycle;
            t["time"] = time;
            t["min"] = any ? nlohmann::ordered_json(lo) : nlohmann::ordered_json(nullptr);
            t["max"] = any ? nlohmann::ordered_json(hi) : nlohmann::ordered_json(nullptr);
            t["blocks"] = nlohmann::ordered_json::array();
            for (const Row &r : rows) {
                nlohmann::ordered_json b;
                b["block"] = r.block;
                b["file"] = r.path;
                if (r.usable) {
                    b["min"] = r.min;
                    b["max"] = r.max;
                } else {
                    b["error"] = r.reason;
                }
                t["blocks"].push_back(b);
            }
            j["time_states"].push_back(t);
            continue;
        }
        std::cout << "time state " << ts << " (cycle " << cycle << ", time " << ShortReal(time)
                  << "): ";
        if (any)
            std::cout << var << " from " << ShortReal(lo) << " to " << ShortReal(hi) << "\n";
        else
            std::cout << "no block could be read\n";
        // The row formats below match these headings: 2 + 6 + 1 characters come before min, then
        // 14 + 1 before max.
        std::cout << "  block  min            max\n";
        for (const Row &r : rows) {
            char line[128];
            if (r.usable) {
                std::snprintf(line, sizeof line, "  %-6d %-14s %s", r.block,
                              ShortReal(r.min).c_str(), ShortReal(r.max).c_str());
                std::cout << line << "\n";
            } else {
                // Only the block number goes through the fixed buffer; path and reason can be of
                // any length and are streamed, so they are not cut off.
                std::snprintf(line, sizeof line, "  %-6d ", r.block);
                std::cout << line << r.path << ": " << r.reason << "\n";
            }
        }
    }
    if (root && json)
        std::cout << JsonText(j) << "\n";
    if (root && bad > 0)
        std::cerr << "zem: " << header << ": " << bad << " block file" << (bad == 1 ? "" : "s")
                  << " could not be read\n";
    // bad grows on rank 0 alone, so the other ranks return kExitOk from here.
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
