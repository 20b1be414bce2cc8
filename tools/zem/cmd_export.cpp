// zem export HEADER --out DIR [--ts all|LIST] [--var NAME]: a copy in VTK's XML formats.
//   DIR/<stem>.pvd                      one entry per time state, with its time
//   DIR/<stem>_t0000.vtm                one entry per block of that time state
//   DIR/<stem>_t0000/<stem>_t0000_b0000.vtr   the block's mesh, the variable as cell data
// Every file is written under a temporary name and renamed when complete; the .vtm of a
// time state is written once all its blocks are, and the .pvd last. Under MPI the ranks
// share the blocks; rank 0 writes the .vtm and .pvd files.
#include "commands.h"
#include "zem_files.h"
#include "zem_output.h"

#include <CLI/CLI.hpp>

#include <vtkCellData.h>
#include <vtkDataArray.h>
#include <vtkDataSet.h>
#include <vtkRectilinearGrid.h>
#include <vtkSmartPointer.h>
#include <vtkXMLRectilinearGridWriter.h>

#include "zem_values.h"

#include <cstdio>
#include <iostream>
#include <sstream>

namespace zem
{

namespace
{

struct ExportOptions
{
    std::string header;
    std::string out;
    std::string ts = "all";
    std::string var;
};

std::string Numbered(const char *fmt, int v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

// Writes one block; an empty string on success, else the reason.
std::string ExportBlock(Session &s, int ts, int block, const std::string &var,
                        const std::string &path)
{
    std::string reason;
    auto mesh = vtkSmartPointer<vtkDataSet>::Take(s.Mesh(ts, block, reason));
    if (!mesh)
        return reason;
    vtkRectilinearGrid *grid = vtkRectilinearGrid::SafeDownCast(mesh);
    if (grid == nullptr)
        return "the reader's mesh is not a rectilinear grid";
    auto values = vtkSmartPointer<vtkDataArray>::Take(s.Var(ts, block, var, reason));
    if (!values)
        return reason;
    if (values->GetNumberOfTuples() != grid->GetNumberOfCells())
        return "the block file holds " + std::to_string(values->GetNumberOfTuples()) +
               " values but its mesh has " + std::to_string(grid->GetNumberOfCells()) + " zones";
    // Unnamed arrays would be written under their memory address; name them so that the
    // same block always gives the same file.
    grid->GetXCoordinates()->SetName("x");
    grid->GetYCoordinates()->SetName("y");
    grid->GetZCoordinates()->SetName("z");
    values->SetName(var.c_str());
    grid->GetCellData()->SetScalars(values);

    auto writer = vtkSmartPointer<vtkXMLRectilinearGridWriter>::New();
    writer->SetInputData(grid);
    try {
        WriteVtkXml(*writer, path);
    } catch (const Failure &f) {
        return f.Reason();
    }
    return "";
}

std::string VtmText(const std::vector<std::string> &files)
{
    std::ostringstream x;
    x << "<?xml version=\"1.0\"?>\n"
      << "<VTKFile type=\"vtkMultiBlockDataSet\" version=\"1.0\" byte_order=\"LittleEndian\">\n"
      << "  <vtkMultiBlockDataSet>\n";
    for (size_t d = 0; d < files.size(); ++d)
        x << "    <DataSet index=\"" << d << "\" name=\"block " << d << "\" file=\""
          << XmlEscape(files[d]) << "\"/>\n";
    x << "  </vtkMultiBlockDataSet>\n"
      << "</VTKFile>\n";
    return x.str();
}

std::string PvdText(const std::vector<double> &times, const std::vector<std::string> &files)
{
    std::ostringstream x;
    x << "<?xml version=\"1.0\"?>\n"
      << "<VTKFile type=\"Collection\" version=\"0.1\" byte_order=\"LittleEndian\">\n"
      << "  <Collection>\n";
    for (size_t i = 0; i < files.size(); ++i)
        x << "    <DataSet timestep=\"" << ExactReal(times[i]) << "\" group=\"\" part=\"0\" file=\""
          << XmlEscape(files[i]) << "\"/>\n";
    x << "  </Collection>\n"
      << "</VTKFile>\n";
    return x.str();
}

int RunExport(const CommonOptions &common, const ExportOptions &o)
{
    Session s(FindPlugin(common.plugin), o.header, false);
    int nts = s.NumTimeStates();
    if (nts < 1)
        throw Failure(o.header, "the dataset has no time states");
    std::vector<int> states = ParseTimeStateList(o.ts, nts, o.header);
    std::string var = s.ResolveVariable(o.var);
    std::vector<double> times = s.Times();
    int nblocks = s.NumBlocks();
    const std::string stem = Stem(o.header);
    const bool root = mpi::Rank() == 0;

    // Every rank creates the directories it writes into; creating an existing one is fine.
    MakeDirs(o.out);
    int first = 0, last = 0;
    mpi::Share(nblocks, first, last);
    Progress progress("export", (long)states.size() * (last - first));

    std::vector<std::string> vtmFiles;
    std::vector<double> vtmTimes;
    for (int ts : states) {
        s.Activate(ts);  // collective
        std::string tsName = stem + Numbered("_t%04d", ts);
        std::string dir = o.out + "/" + tsName;
        MakeDirs(dir);

        std::string problems;
        std::vector<std::string> blockFiles;
        for (int d = 0; d < nblocks; ++d)
            blockFiles.push_back(tsName + "/" + tsName + Numbered("_b%04d", d) + ".vtr");
        for (int d = first; d < last; ++d) {
            std::string reason = ExportBlock(s, ts, d, var, o.out + "/" + blockFiles[(size_t)d]);
            progress.Step();
            if (!reason.empty()) {
                problems += "block " + std::to_string(d) + ", time state " + std::to_string(ts) +
                            ": " + reason + "\n";
                break;  // this rank stops; the others learn of it below
            }
        }
        int failed = mpi::SumInt(problems.empty() ? 0 : 1);
        if (failed > 0) {
            progress.Finish();
            std::vector<std::string> all = mpi::GatherToRoot(problems);
            if (root) {
                for (const std::string &p : all) {
                    std::istringstream lines(p);
                    std::string l;
                    while (std::getline(lines, l))
                        std::cerr << "zem: " << o.header << ": " << l << "\n";
                }
                std::cerr << "zem: " << o.header << ": export stopped at time state " << ts
                          << "; " << o.out << " holds only complete files and no .pvd\n";
            }
            return kExitRefused;
        }
        if (root) {
            std::string vtm = tsName + ".vtm";
            WriteFileAtomic(o.out + "/" + vtm, VtmText(blockFiles));
            vtmFiles.push_back(vtm);
            vtmTimes.push_back((size_t)ts < times.size() ? times[(size_t)ts] : (double)ts);
        }
    }
    progress.Finish();
    if (root) {
        std::string pvd = o.out + "/" + stem + ".pvd";
        WriteFileAtomic(pvd, PvdText(vtmTimes, vtmFiles));
        std::cout << "exported " << states.size() << " time state" << (states.size() == 1 ? "" : "s")
                  << " of " << nblocks << " blocks, variable " << var << "\n"
                  << "  " << pvd << "\n"
                  << "open it in ParaView (File > Open, then Apply)\n";
    }
    return kExitOk;
}

}  // namespace

Subcommand RegisterExport(CLI::App &app, CommonOptions &common)
{
    auto o = std::make_shared<ExportOptions>();
    CLI::App *sub = app.add_subcommand("export", "Write a ParaView-ready copy (.pvd, .vtm, .vtr)");
    sub->add_option("HEADER", o->header, "The dataset's header file")->required();
    sub->add_option("--out", o->out, "Output directory")->required();
    sub->add_option("--ts", o->ts, "Time states: all (default) or a list such as 0,2,4-6");
    sub->add_option("--var", o->var, "Variable (default: the header's variable)");
    AddCommonOptions(sub, common);
    return {sub, [&common, o] { return RunExport(common, *o); }};
}

}  // namespace zem
