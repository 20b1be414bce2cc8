// zem check HEADER [--decode] [--json]: every block file at every time state: present,
// container parsed, brick size and position equal to the block table, and decoded with
// --decode. One line per problem (path, block, time state, reason), then a summary;
// exit status 1 when anything is wrong. Under MPI the ranks share the blocks and rank 0
// prints, in the serial order.
#include "commands.h"
#include "zem_output.h"

#include <CLI/CLI.hpp>

#include <OrvexException.h>
#include <avtDatabase.h>
#include <avtDomainBoundaries.h>

#include <vtkDataArray.h>
#include <vtkSmartPointer.h>

#include <algorithm>
#include <iostream>
#include <sstream>

namespace zem
{

namespace
{

struct CheckOptions
{
    std::string header;
    bool        decode = false;
    bool        json = false;
};

struct Problem
{
    int         ts = 0, block = 0, cycle = 0;
    std::string path, reason;
};

std::string OneLine(std::string s)
{
    for (char &c : s)
        if (c == '\n' || c == '\t' || c == '\r')
            c = ' ';
    return s;
}

std::string Dims(const int *d)
{
    std::ostringstream o;
    o << "size " << d[0] << " " << d[1] << " " << d[2] << " at " << d[3] << " " << d[4] << " "
      << d[5];
    return o.str();
}

int RunCheck(const CommonOptions &common, const CheckOptions &o)
{
    Session s(FindPlugin(common.plugin), o.header, false);
    const int nts = s.NumTimeStates();
    const int nb = s.NumBlocks();
    const std::vector<int> cycles = s.Cycles();
    const std::string var = s.ResolveVariable("");

    // The block table comes from the files of time state 0; without it the sizes cannot
    // be compared, but every file is still looked at.
    std::vector<std::string> datasetProblems;
    std::vector<int> table;
    std::vector<long long> expectedCount((size_t)nb, -1);
    if (nts < 1) {
        datasetProblems.push_back("the dataset has no time states");
    } else {
        try {
            s.Activate(0);  // collective
            table = s.BlockTable();
            const avtStructuredDomainBoundaries &b = s.Boundaries();
            for (int d = 0; d < nb; ++d) {
                int e[6];
                if (b.GetExtents(d, e))
                    expectedCount[(size_t)d] =
                        (long long)(e[1] - e[0]) * (e[3] - e[2]) * (e[5] - e[4]);
            }
        } catch (const Failure &f) {
            datasetProblems.push_back("the block table could not be built: " + OneLine(f.Reason()));
        }
    }
    LogCapture::Get().Clear();

    int first = 0, last = 0;
    mpi::Share(nb, first, last);
    Progress progress(o.decode ? "check --decode" : "check", (long)nts * (last - first));
    std::ostringstream mine;  // this rank's problems, one per line, tab-separated
    for (int ts = 0; ts < nts; ++ts) {
        if (o.decode && !table.empty())
            s.Activate(ts);  // collective; the table exists, so this cannot fail
        for (int d = first; d < last; ++d) {
            avtDomainFileStatus st;
            bool known = false;
            std::string reason;
            try {
                known = s.Db().GetDomainFileStatus(ts, d, st);
            } catch (const OrvexException &e) {
                reason = e.Message();
            }
            if (!known && reason.empty())
                reason = "the reader cannot report on its block files";
            else if (known && !st.readable)
                reason = st.reason.empty() ? "cannot be read" : st.reason;
            else if (known && !st.parsed)
                reason = st.reason.empty() ? "the container header cannot be parsed" : st.reason;
            else if (known && std::any_of(st.dims, st.dims + 6, [](int v) { return v < 0; }))
                reason = "brick " + Dims(st.dims) + " has a negative size or origin";
            else if (known && !table.empty() &&
                     !std::equal(st.dims, st.dims + 6, &table[6 * (size_t)d]))
                reason = "brick " + Dims(st.dims) + " differs from the block table's " +
                         Dims(&table[6 * (size_t)d]);
            if (reason.empty() && o.decode) {
                std::string why;
                auto a = vtkSmartPointer<vtkDataArray>::Take(s.Var(ts, d, var, why));
                if (!a)
                    reason = "cannot be decoded: " + why;
                else if (expectedCount[(size_t)d] >= 0 &&
                         a->GetNumberOfTuples() != expectedCount[(size_t)d])
                    reason = "decodes to " + std::to_string(a->GetNumberOfTuples()) +
                             " values, the block has " + std::to_string(expectedCount[(size_t)d]);
                LogCapture::Get().Clear();
            }
            if (!reason.empty())
                mine << ts << "\t" << d << "\t" << OneLine(st.path) << "\t" << OneLine(reason)
                     << "\n";
            progress.Step();
        }
    }
    progress.Finish();

    std::vector<std::string> all = mpi::GatherToRoot(mine.str());
    int problemCount = 0;
    std::vector<Problem> problems;
    if (mpi::Rank() == 0) {
        for (const std::string &chunk : all) {
            std::istringstream lines(chunk);
            std::string l;
            while (std::getline(lines, l)) {
                Problem p;
                std::istringstream f(l);
                std::string ts, block;
                std::getline(f, ts, '\t');
                std::getline(f, block, '\t');
                std::getline(f, p.path, '\t');
                std::getline(f, p.reason);
                p.ts = std::stoi(ts);
                p.block = std::stoi(block);
                p.cycle = (size_t)p.ts < cycles.size() ? cycles[(size_t)p.ts] : 0;
                problems.push_back(p);
            }
        }
        std::sort(problems.begin(), problems.end(), [](const Problem &a, const Problem &b) {
            return a.ts != b.ts ? a.ts < b.ts : a.block < b.block;
        });
        problemCount = (int)problems.size();
    }
    problemCount = mpi::SumInt(problemCount);
    const bool ok = problemCount == 0 && datasetProblems.empty();
    if (mpi::Rank() != 0)
        return ok ? kExitOk : kExitRefused;

    const long files = (long)nts * nb;
    if (o.json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const Problem &p : problems)
            list.push_back({{"path", p.path},
                            {"block", p.block},
                            {"time_state", p.ts},
                            {"cycle", p.cycle},
                            {"reason", p.reason}});
        std::cout << JsonText(nlohmann::ordered_json{{"header", o.header},
                                    {"blocks", nb},
                                    {"time_states", nts},
                                    {"files", files},
                                    {"decoded", o.decode},
                                    {"ok", ok},
                                    {"dataset_problems", datasetProblems},
                                    {"problems", list}})
                  << "\n";
    } else {
        for (const std::string &p : datasetProblems)
            std::cout << o.header << ": " << p << "\n";
        for (const Problem &p : problems)
            std::cout << p.path << ": block " << p.block << ", time state " << p.ts << " (cycle "
                      << p.cycle << "): " << p.reason << "\n";
        std::cout << (o.decode ? "checked and decoded " : "checked ") << files << " files ("
                  << nb << " blocks x " << nts << " time states): ";
        if (ok)
            std::cout << "no problems\n";
        else
            std::cout << problems.size() << " file problem" << (problems.size() == 1 ? "" : "s")
                      << (datasetProblems.empty() ? "" : ", and the block table is missing")
                      << "\n";
    }
    return ok ? kExitOk : kExitRefused;
}

}  // namespace

Subcommand RegisterCheck(CLI::App &app, CommonOptions &common)
{
    auto o = std::make_shared<CheckOptions>();
    CLI::App *sub = app.add_subcommand("check", "Look at every block file at every time state");
    sub->add_option("HEADER", o->header, "The dataset's header file")->required();
    sub->add_flag("--decode", o->decode, "Also decode every file");
    sub->add_flag("--json", o->json, "Print one JSON object");
    AddCommonOptions(sub, common);
    return {sub, [&common, o] { return RunCheck(common, *o); }};
}

}  // namespace zem
