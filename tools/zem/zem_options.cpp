// Options and outcomes of the zem command.
#include "zem_options.h"
#include "zem_output.h"
#include "zem_mpi.h"

#include <zem_client.h>

#include <CLI/CLI.hpp>

#include <TimingsManager.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace zem
{

namespace
{

// Accepts plain decimal digits only: a sign, a blank or an empty text is refused, while "007"
// reads as 7. On a false return v may already have been overwritten, so callers must not use it.
bool ParseInt(const std::string &t, long &v)
{
    if (t.empty())
        return false;
    for (char c : t)
        if (!std::isdigit((unsigned char)c))
            return false;
    // strtol sets errno on overflow but does not clear it on success, so an older error would
    // otherwise make a good number fail.
    errno = 0;
    v = std::strtol(t.c_str(), nullptr, 10);
    // The cap of 1000000000 keeps every accepted number within a 32-bit int.
    return errno == 0 && v <= 1000000000L;
}

}  // namespace

void WarnLayout(Dataset &ds)
{
    const std::string text = ds.LayoutWarning();
    if (!text.empty())
        std::cerr << "zem: warning: " << text << "\n";
}

void AddNoVerifyOption(CLI::App *sub, bool &verify)
{
    // The callback runs when the flag is parsed and holds verify by reference, so the caller's
    // variable must outlive parsing; without the flag it keeps its initial value.
    sub->add_flag_callback(
        "--no-verify", [&verify] { verify = false; },
        "With --level: serve each block's coarse values without checking the rest of its "
        "stream (faster; a damaged file may then give other values)");
}

void AddCommonOptions(CLI::App *sub, CommonOptions &options)
{
    // The options are bound to the fields by reference: the struct must stay alive and in place
    // until parsing is over, and fields whose option is not given keep their defaults.
    sub->add_option("--debug", options.debug, "Host debug levels 1..N to stderr (or --debug-file)")
        ->check(CLI::Range(0, 5));
    sub->add_option("--debug-file", options.debugFile, "Write the debug log to this file");
    sub->add_flag("--timings", options.timings, "Print the host's timer records at the end");
    sub->add_option("--plugin", options.plugin,
                    "Plugin library to load (default: $ZEM_PLUGIN, else the one beside the "
                    "client library, else ../lib/libMZEMDatabase.so next to zem)");
    // Besides setting the field, the flag calls ForceProgress during parsing, so the setting is in
    // force before a subcommand creates its bar.
    sub->add_flag("--progress", options.progress,
                  "Draw the progress bar even when stderr is not a terminal (under mpirun, "
                  "rank 0's stderr is a pipe: rank 0 then shows the blocks done on all ranks)")
        ->each([](const std::string &) { ForceProgress(true); });
}

void ReportFailure(const std::string &file, const std::string &reason,
                   const std::vector<std::string> &logLines)
{
    // A Failure without a file names it in its reason ("cannot write FILE: ...").
    std::cerr << "zem: " << (file.empty() ? "" : file + ": ") << reason << "\n";
    // A line repeated at once (the reader's retries) is shown once, with its count.
    for (size_t i = 0; i < logLines.size();) {
        // j ends one past the run of lines equal to line i. The lines A, A, B, A print as "A (2
        // times)", B, A: only neighbours are merged, so the order of the log is kept.
        size_t j = i + 1;
        while (j < logLines.size() && logLines[j] == logLines[i])
            ++j;
        std::cerr << "zem:   " << logLines[i];
        if (j - i > 1)
            std::cerr << " (" << (j - i) << " times)";
        std::cerr << "\n";
        i = j;
    }
    std::cerr.flush();
}

void PrintTimings(const CommonOptions &options)
{
    if (!options.timings || mpi::Rank() != 0)
        return;
    // What the reader's connectivity stages do, beside its own labels.
    static const char *const stages[][2] = {
        {"stage1", "read the block files' headers"},
        {"stage2", "agree on the error count"},
        {"stage3", "sum the block table"},
        {"stage4", "build the domain boundaries"},
    };
    for (const TimingRecord &r : orvexTimer->GetRecords()) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.6f", r.seconds);
        // The label is copied because a stage's explanation may be appended to it; a match needs
        // the whole label, so "stage10" would stay as it is.
        std::string label = r.label;
        for (const auto &s : stages)
            if (label == s[0])
                label += std::string(" (domain connectivity: ") + s[1] + ")";
        std::cerr << "zem: timing: " << label << " " << buf << " s\n";
    }
    std::cerr.flush();
}

std::string NoTimeState(long ts, int n, const std::vector<int> &cycles)
{
    std::string text =
        "no time state " + std::to_string(ts) + " (the dataset has " + std::to_string(n) + ")";
    // The first state with a matching cycle is named. With cycles 0, 100, 200 and ts 100 the text
    // ends in "; cycle 100 is time state 1".
    for (size_t i = 0; i < cycles.size(); ++i)
        if (cycles[i] == ts)
            return text + "; cycle " + std::to_string(ts) + " is time state " + std::to_string(i);
    return text;
}

std::vector<int> ParseTimeStateList(const std::string &text, int n, const std::string &header,
                                    const std::vector<int> &cycles)
{
    std::vector<int> out;
    // One flag per time state: a list of any length is read in one pass.
    std::vector<bool> seen;
    // The range check comes before the flags are sized or indexed, so n is at least 1 by then and
    // ts is a valid index that fits an int. It also stops an oversized range early: "0-1000000000"
    // with n = 5 throws at 5.
    auto add = [&](long ts) {
        if (ts < 0 || ts >= n)
            throw Failure(header, NoTimeState(ts, n, cycles));
        if (seen.empty())
            seen.assign((size_t)n, false);
        if (!seen[(size_t)ts]) {
            seen[(size_t)ts] = true;
            out.push_back((int)ts);
        }
    };
    if (text == "all") {
        for (int i = 0; i < n; ++i)
            add(i);
        return out;
    }
    size_t pos = 0;
    // The test is <= so that an empty last item is still seen: "0," leaves pos at 2, the text's
    // length, and the empty item is refused as malformed. An empty text is refused the same way.
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        std::string item =
            text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        // The first dash splits a range. "-3" has an empty left half and "1-2-3" has "2-3" on the
        // right, so ParseInt refuses both as usage errors.
        size_t dash = item.find('-');
        long a = 0, b = 0;
        if (dash == std::string::npos) {
            if (!ParseInt(item, a))
                throw UsageError("--ts: \"" + text + "\" is not \"all\" or a list such as 0,2,4-6");
            add(a);
        } else {
            if (!ParseInt(item.substr(0, dash), a) || !ParseInt(item.substr(dash + 1), b) || b < a)
                throw UsageError("--ts: \"" + text + "\" is not \"all\" or a list such as 0,2,4-6");
            // States already listed are skipped by add, so "2,0-3" gives 2, 0, 1, 3.
            for (long t = a; t <= b; ++t)
                add(t);
        }
        // Must come before pos is advanced: npos + 1 wraps to 0, and the list would be read again
        // from its start without end.
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return out;
}

}  // namespace zem
