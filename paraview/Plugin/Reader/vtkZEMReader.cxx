#include "vtkZEMReader.h"

#include "zem_block_memory.h"
#include "zem_client.h"
#include "zem_ghosted_read.h"
#include "zem_parallel.h"
#include "zem_threads.h"

#include <avtDomainBoundaries.h>

#include <vtkCompositeDataSet.h>
#include <vtkCellData.h>
#include <vtkDataArraySelection.h>
#include <vtkDataSetAttributes.h>
#include <vtkFloatArray.h>
#include <vtkInformation.h>
#include <vtkInformationVector.h>
#include <vtkMultiBlockDataSet.h>
#include <vtkObjectFactory.h>
#include <vtkRectilinearGrid.h>
#include <vtkSmartPointer.h>
#include <vtkStreamingDemandDrivenPipeline.h>
#include <vtkUnsignedCharArray.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

vtkStandardNewMacro(vtkZEMReader);

namespace
{

// Does a header start like a ZEM header? A cheap test on at most the first 1 MiB, so that
// the plugin is only asked about files that name the keys every ZEM header needs.
bool LooksLikeZEMHeader(const char *name)
{
    // Only regular files: opening a FIFO would wait for a writer.
    struct stat st;
    if (::stat(name, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    std::ifstream in(name, std::ios::binary);
    if (!in)
        return false;
    const char *keys[] = {"nx ", "ny ", "nz ", "dx ", "dy ", "dz ", "numblocks", "filenamepat "};
    bool seen[8] = {false, false, false, false, false, false, false, false};
    std::string line;
    long total = 0;
    while (total < (1L << 20) && std::getline(in, line)) {
        total += (long)line.size() + 1;
        if (line.find('\0') != std::string::npos)
            return false;  // binary
        for (int k = 0; k < 8; ++k)
            if (line.compare(0, std::strlen(keys[k]), keys[k]) == 0)
                seen[k] = true;
        if (std::all_of(seen, seen + 8, [](bool b) { return b; }))
            return true;
    }
    return false;
}

// Coordinates of the strided global grid's nodes along one axis, from the meshes GetMesh
// gives for the blocks; nodes that no block covers are extrapolated.
struct Axis {
    std::map<int, double> nodes;

    double At(int index, int ownLo, int ownHi, vtkDataArray *own) const
    {
        auto it = nodes.find(index);
        if (it != nodes.end())
            return it->second;
        // Outside every block: continue the block's own edge spacing.
        int n = (int)own->GetNumberOfTuples();
        double first = own->GetComponent(0, 0), last = own->GetComponent(n - 1, 0);
        double h = n > 1 ? (last - first) / (n - 1) : 1.0;
        return index < ownLo ? first - (ownLo - index) * h : last + (index - ownHi) * h;
    }
};

}  // namespace

struct vtkZEMReader::Internals {
    std::unique_ptr<zem::Dataset> dataset;
    std::unique_ptr<zem::GhostedReader> ghosted;  // over dataset
    std::string openedFile;
    std::string openedPlugin;
    std::vector<double> times;  // per time state, as the dataset gives them
    std::vector<double> steps;  // sorted distinct times, for the pipeline
    std::vector<std::string> variables;
    std::array<Axis, 3> axes;
    bool axesBuilt = false;
    vtkSmartPointer<vtkDataArraySelection> selection =
        vtkSmartPointer<vtkDataArraySelection>::New();

    void Close()
    {
        ghosted.reset();
        dataset.reset();
        openedFile.clear();
        openedPlugin.clear();
        times.clear();
        steps.clear();
        variables.clear();
        axes = {};
        axesBuilt = false;
    }
};

vtkZEMReader::vtkZEMReader() : Impl(new Internals)
{
    this->SetNumberOfInputPorts(0);
    this->SetNumberOfOutputPorts(1);
}

vtkZEMReader::~vtkZEMReader()
{
    this->SetFileName(nullptr);
    this->SetPluginPath(nullptr);
}

void vtkZEMReader::PrintSelf(ostream &os, vtkIndent indent)
{
    this->Superclass::PrintSelf(os, indent);
    os << indent << "FileName: " << (this->FileName ? this->FileName : "(none)") << "\n";
    os << indent << "PluginPath: " << (this->PluginPath ? this->PluginPath : "(default)") << "\n";
}

int vtkZEMReader::CanReadFile(const char *name)
{
    if (name == nullptr || !LooksLikeZEMHeader(name))
        return 0;
    try {
        std::string plugin = zem::FindPlugin(this->PluginPath ? this->PluginPath : "");
        zem::Session session(plugin, name, true);
        return session.NumBlocks() > 0 ? 1 : 0;
    } catch (const std::exception &) {
        return 0;
    }
}

vtkDataArraySelection *vtkZEMReader::GetCellDataArraySelection() { return this->Impl->selection; }

int vtkZEMReader::GetNumberOfCellArrays() { return this->Impl->selection->GetNumberOfArrays(); }

const char *vtkZEMReader::GetCellArrayName(int index)
{
    return this->Impl->selection->GetArrayName(index);
}

int vtkZEMReader::GetCellArrayStatus(const char *name)
{
    return this->Impl->selection->ArrayIsEnabled(name);
}

void vtkZEMReader::SetCellArrayStatus(const char *name, int status)
{
    if (status)
        this->Impl->selection->EnableArray(name);
    else
        this->Impl->selection->DisableArray(name);
    this->Modified();
}

int vtkZEMReader::TimeStateForTime(double t)
{
    const std::vector<double> &times = this->Impl->times;
    int best = -1, earliest = -1;
    for (int i = 0; i < (int)times.size(); ++i) {
        if (earliest < 0 || times[i] < times[earliest])
            earliest = i;
        if (times[i] <= t && (best < 0 || times[i] >= times[best]))
            best = i;
    }
    return best >= 0 ? best : earliest;
}

int vtkZEMReader::RequestInformation(vtkInformation *, vtkInformationVector **,
                                     vtkInformationVector *outputVector)
{
    Internals &in = *this->Impl;
    if (this->FileName == nullptr || this->FileName[0] == '\0') {
        vtkErrorMacro(<< "no file name set");
        return 0;
    }
    std::string plugin = this->PluginPath ? this->PluginPath : "";
    if (!in.dataset || in.openedFile != this->FileName || in.openedPlugin != plugin) {
        in.Close();
        try {
            in.dataset.reset(new zem::Dataset(this->FileName, plugin));
            in.times = in.dataset->Times();
            in.variables = in.dataset->Variables();
        } catch (const std::exception &e) {
            in.Close();
            vtkErrorMacro(<< e.what());
            return 0;
        }
        in.openedFile = this->FileName;
        in.openedPlugin = plugin;
        // Keep the user's choices for arrays that the new dataset offers too.
        for (const std::string &v : in.variables)
            if (!in.selection->ArrayExists(v.c_str()))
                in.selection->AddArray(v.c_str());
        for (int i = in.selection->GetNumberOfArrays() - 1; i >= 0; --i) {
            std::string name = in.selection->GetArrayName(i);
            if (std::find(in.variables.begin(), in.variables.end(), name) == in.variables.end())
                in.selection->RemoveArrayByIndex(i);
        }
        in.steps = in.times;
        std::sort(in.steps.begin(), in.steps.end());
        in.steps.erase(std::unique(in.steps.begin(), in.steps.end()), in.steps.end());
    }

    vtkInformation *outInfo = outputVector->GetInformationObject(0);
    outInfo->Remove(vtkStreamingDemandDrivenPipeline::TIME_STEPS());
    outInfo->Remove(vtkStreamingDemandDrivenPipeline::TIME_RANGE());
    if (!in.steps.empty()) {
        outInfo->Set(vtkStreamingDemandDrivenPipeline::TIME_STEPS(), in.steps.data(),
                     (int)in.steps.size());
        double range[2] = {in.steps.front(), in.steps.back()};
        outInfo->Set(vtkStreamingDemandDrivenPipeline::TIME_RANGE(), range, 2);
    }
    outInfo->Set(CAN_HANDLE_PIECE_REQUEST(), 1);
    return 1;
}

int vtkZEMReader::RequestData(vtkInformation *, vtkInformationVector **,
                              vtkInformationVector *outputVector)
{
    Internals &in = *this->Impl;
    vtkInformation *outInfo = outputVector->GetInformationObject(0);
    auto *output = vtkMultiBlockDataSet::SafeDownCast(outInfo->Get(vtkDataObject::DATA_OBJECT()));
    if (!output || !in.dataset) {
        vtkErrorMacro(<< "no dataset open");
        return 0;
    }
    zem::Dataset &ds = *in.dataset;

    // The block table is collective: every rank takes part, whatever its share.
    const std::vector<zem::BlockInfo> *blocks = nullptr;
    const avtStructuredDomainBoundaries *bounds = nullptr;
    try {
        blocks = &ds.Blocks();
        bounds = &ds.Main().Boundaries();
    } catch (const std::exception &e) {
        vtkErrorMacro(<< e.what());
        return 0;
    }
    const int nblocks = (int)blocks->size();
    output->SetNumberOfBlocks(nblocks);
    for (int b = 0; b < nblocks; ++b)
        output->GetMetaData(b)->Set(vtkCompositeDataSet::NAME(),
                                    ("block " + std::to_string(b)).c_str());
    if (in.times.empty()) {
        vtkErrorMacro(<< this->FileName << ": the dataset has no time states");
        return 0;
    }

    double t = in.steps.front();
    if (outInfo->Has(vtkStreamingDemandDrivenPipeline::UPDATE_TIME_STEP()))
        t = outInfo->Get(vtkStreamingDemandDrivenPipeline::UPDATE_TIME_STEP());
    const int ts = this->TimeStateForTime(t);
    output->GetInformation()->Set(vtkDataObject::DATA_TIME_STEP(), in.times[ts]);

    int piece = 0, pieces = 1, ghosts = 0;
    if (outInfo->Has(vtkStreamingDemandDrivenPipeline::UPDATE_PIECE_NUMBER()))
        piece = outInfo->Get(vtkStreamingDemandDrivenPipeline::UPDATE_PIECE_NUMBER());
    if (outInfo->Has(vtkStreamingDemandDrivenPipeline::UPDATE_NUMBER_OF_PIECES()))
        pieces = outInfo->Get(vtkStreamingDemandDrivenPipeline::UPDATE_NUMBER_OF_PIECES());
    if (outInfo->Has(vtkStreamingDemandDrivenPipeline::UPDATE_NUMBER_OF_GHOST_LEVELS()))
        ghosts = outInfo->Get(vtkStreamingDemandDrivenPipeline::UPDATE_NUMBER_OF_GHOST_LEVELS());
    pieces = std::max(pieces, 1);
    piece = std::min(std::max(piece, 0), pieces - 1);
    ghosts = std::max(ghosts, 0);

    // This piece's share: a contiguous run of blocks.
    const int first = (int)((long)piece * nblocks / pieces);
    const int last = (int)((long)(piece + 1) * nblocks / pieces);

    // The blocks' extents in strided node indices.
    std::vector<std::array<int, 6>> extents(nblocks);
    for (int b = 0; b < nblocks; ++b)
        bounds->GetExtents(b, extents[b].data());

    // Node coordinates of the whole grid, from every block's mesh (time-independent).
    if (ghosts > 0 && !in.axesBuilt) {
        for (int b = 0; b < nblocks; ++b) {
            vtkSmartPointer<vtkDataSet> mesh;
            try {
                mesh.TakeReference(ds.Mesh(b, ts));
            } catch (const std::exception &) {
                continue;  // reported below when the block is one of ours
            }
            auto *grid = vtkRectilinearGrid::SafeDownCast(mesh);
            if (!grid)
                continue;
            vtkDataArray *c[3] = {grid->GetXCoordinates(), grid->GetYCoordinates(),
                                  grid->GetZCoordinates()};
            for (int a = 0; a < 3; ++a)
                for (vtkIdType j = 0; j < c[a]->GetNumberOfTuples(); ++j)
                    in.axes[a].nodes.emplace((int)(extents[b][2 * a] + j),
                                             c[a]->GetComponent(j, 0));
        }
        in.axesBuilt = true;
    }

    // Our blocks grown by the ghost layers, read through the library's ghosted read (under
    // MPI the ranks lend each other the faces of their blocks), into one allocation for
    // the time state that the arrays borrow.
    std::vector<std::string> vars;
    for (const std::string &v : in.variables)
        if (in.selection->ArrayIsEnabled(v.c_str()))
            vars.push_back(v);
    zem::WarnAboutBindingOnce([this](const std::string &text) { vtkWarningMacro(<< text); });
    if (!in.ghosted)
        in.ghosted.reset(new zem::GhostedReader(ds));
    zem::GhostedReader &reader = *in.ghosted;
    std::vector<zem::GhostedBlock> read;
    std::shared_ptr<zem::BlockMemory> memory;
    try {
        std::vector<long> counts;
        for (int b = first; b < last; ++b)
            for (size_t v = 0; v < vars.size(); ++v)
                counts.push_back(zem::ExtentZones(reader.Grown(b, ghosts)));
        memory = zem::BlockMemory::Make(counts, "the values of blocks " + std::to_string(first) +
                                                    " to " + std::to_string(last - 1) +
                                                    " of time state " + std::to_string(ts));
        for (int b = first; b < last; ++b) {
            zem::GhostedBlock g;
            g.block = b;
            for (size_t v = 0; v < vars.size(); ++v)
                g.values.push_back(memory->Part((size_t)(b - first) * vars.size() + v));
            read.push_back(g);
        }
    } catch (const std::exception &e) {
        // This rank cannot take part in the read; it asks for nothing and reports.
        vtkErrorMacro(<< e.what());
        read.clear();
        memory.reset();
    }
    if (vars.empty())
        read.clear();
    zem::GhostedReader::Request request;
    request.ts = ts;
    request.vars = vars;
    request.layers = ghosts;
    // Every rank executes the request when the pieces are the ranks (a parallel ParaView).
    request.collective = zem::mpi::Active() && pieces > 1 && pieces == zem::mpi::Size();
    try {
        reader.Read(request, read);
    } catch (const std::exception &e) {
        vtkErrorMacro(<< e.what());
        return 0;
    }

    for (size_t k = 0; k < read.size(); ++k) {
        const zem::GhostedBlock &g = read[k];
        if (!g.ok) {
            // Reported and left empty.
            vtkErrorMacro(<< "block " << g.block << ": " << g.error.file << ": " << g.error.reason);
            continue;
        }
        const int *own = g.own.data();
        const int *cut = g.extent.data();

        vtkSmartPointer<vtkDataSet> mesh;
        try {
            mesh.TakeReference(ds.Mesh(g.block, ts));
        } catch (const std::exception &e) {
            vtkErrorMacro(<< e.what());
            continue;
        }
        auto *blockMesh = vtkRectilinearGrid::SafeDownCast(mesh);
        if (!blockMesh) {
            vtkErrorMacro(<< "block " << g.block << ": the reader gave no rectilinear mesh");
            continue;
        }

        int n[3];
        for (int a = 0; a < 3; ++a)
            n[a] = cut[2 * a + 1] - cut[2 * a];  // zones
        auto grid = vtkSmartPointer<vtkRectilinearGrid>::New();
        grid->SetExtent(const_cast<int *>(cut));
        vtkDataArray *ownAxes[3] = {blockMesh->GetXCoordinates(), blockMesh->GetYCoordinates(),
                                    blockMesh->GetZCoordinates()};
        for (int a = 0; a < 3; ++a) {
            auto c = vtkSmartPointer<vtkFloatArray>::New();
            c->SetNumberOfTuples(n[a] + 1);
            for (int j = 0; j <= n[a]; ++j) {
                int idx = cut[2 * a] + j;
                double x = (idx >= own[2 * a] && idx <= own[2 * a + 1])
                               ? ownAxes[a]->GetComponent(idx - own[2 * a], 0)
                               : in.axes[a].At(idx, own[2 * a], own[2 * a + 1], ownAxes[a]);
                c->SetValue(j, (float)x);
            }
            if (a == 0)
                grid->SetXCoordinates(c);
            else if (a == 1)
                grid->SetYCoordinates(c);
            else
                grid->SetZCoordinates(c);
        }

        const vtkIdType cells = (vtkIdType)zem::ExtentZones(g.extent);
        for (size_t v = 0; v < vars.size(); ++v) {
            auto arr = vtkSmartPointer<vtkFloatArray>::Take(
                memory->Array(k * vars.size() + v, vars[v].c_str(), (long)cells));
            grid->GetCellData()->AddArray(arr);
        }
        if (g.extent != g.own) {
            auto ghost = vtkSmartPointer<vtkUnsignedCharArray>::New();
            ghost->SetName(vtkDataSetAttributes::GhostArrayName());
            ghost->SetNumberOfTuples(cells);
            std::copy(g.ghost.begin(), g.ghost.end(), ghost->GetPointer(0));
            grid->GetCellData()->AddArray(ghost);
        }
        output->SetBlock(g.block, grid);
    }
    return 1;
}
