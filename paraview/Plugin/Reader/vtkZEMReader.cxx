#include "vtkZEMReader.h"

#include "zem_block_memory.h"
#include "zem_client.h"
#include "zem_ghosted_read.h"
#include "zem_parallel.h"
#include "zem_threads.h"

#include <vtkCallbackCommand.h>
#include <vtkCellData.h>
#include <vtkCommand.h>
#include <vtkCompositeDataSet.h>
#include <vtkDataArraySelection.h>
#include <vtkDataSetAttributes.h>
#include <vtkDoubleArray.h>
#include <vtkFieldData.h>
#include <vtkFloatArray.h>
#include <vtkImageData.h>
#include <vtkInformation.h>
#include <vtkInformationVector.h>
#include <vtkIntArray.h>
#include <vtkMultiBlockDataSet.h>
#include <vtkObjectFactory.h>
#include <vtkRectilinearGrid.h>
#include <vtkSmartPointer.h>
#include <vtkStreamingDemandDrivenPipeline.h>
#include <vtkUnsignedCharArray.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

vtkStandardNewMacro(vtkZEMReader);

namespace
{

bool FileExists(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

const avtFileFormatField *FindField(const std::vector<avtFileFormatField> &fields, const char *name)
{
    for (const avtFileFormatField &f : fields)
        if (f.name == name)
            return &f;
    return nullptr;
}

}  // namespace

struct vtkZEMReader::Internals {
    std::unique_ptr<zem::Dataset> dataset;
    std::unique_ptr<zem::GhostedReader> ghosted;  // over dataset
    std::string openedFile;
    std::string openedPlugin;
    int openedLevel = 0;
    std::string openError;      // why the last open failed (empty: it did not)
    std::vector<double> times;  // per time state, as the dataset gives them
    std::vector<int> cycles;
    std::vector<double> steps;  // sorted distinct times, for the pipeline
    std::vector<std::string> variables;
    std::string defaultVariable;  // the header's variable
    bool delogifyByDefault = false;
    std::string timesFallback;  // the reader's reason for its fallback time states
    bool toldFallback = false;
    std::string indexWarning;  // why the dataset's integrity index is not used
    bool toldIndex = false;

    // The placement of the strided global grid in space, from the blocks' meshes
    // (the same for every time state): node i of axis a lies at origin[a] + i * spacing[a].
    bool haveGeometry = false;
    double origin[3] = {0, 0, 0};
    double spacing[3] = {1, 1, 1};

    vtkSmartPointer<vtkDataArraySelection> selection =
        vtkSmartPointer<vtkDataArraySelection>::New();
    bool fillingSelection = false;  // the reader's own changes do not mark it modified
    std::atomic<bool> cancel{false};
    // The block memory of the last time state read waits here for the next one, once the
    // pipeline has let go of the last output (it does before asking for new data).
    std::unique_ptr<zem::BlockMemoryReuse> reuse{new zem::BlockMemoryReuse};

    void Close()
    {
        reuse.reset(new zem::BlockMemoryReuse);
        ghosted.reset();
        dataset.reset();
        openedFile.clear();
        openedPlugin.clear();
        openedLevel = 0;
        openError.clear();
        times.clear();
        cycles.clear();
        steps.clear();
        variables.clear();
        defaultVariable.clear();
        delogifyByDefault = false;
        timesFallback.clear();
        toldFallback = false;
        indexWarning.clear();
        toldIndex = false;
        haveGeometry = false;
    }
};

vtkZEMReader::vtkZEMReader() : Impl(new Internals)
{
    this->SetNumberOfInputPorts(0);
    this->SetNumberOfOutputPorts(1);
    // A change of the array selection marks the reader modified, as VTK's readers do.
    this->SelectionObserver = vtkCallbackCommand::New();
    this->SelectionObserver->SetClientData(this);
    this->SelectionObserver->SetCallback(&vtkZEMReader::SelectionModified);
    this->Impl->selection->AddObserver(vtkCommand::ModifiedEvent, this->SelectionObserver);
}

vtkZEMReader::~vtkZEMReader()
{
    this->Impl->selection->RemoveObserver(this->SelectionObserver);
    this->SelectionObserver->Delete();
    this->SetFileName(nullptr);
    this->SetPluginPath(nullptr);
}

void vtkZEMReader::SelectionModified(vtkObject *, unsigned long, void *clientData, void *)
{
    auto *self = static_cast<vtkZEMReader *>(clientData);
    if (!self->Impl->fillingSelection)
        self->Modified();
}

void vtkZEMReader::PrintSelf(ostream &os, vtkIndent indent)
{
    this->Superclass::PrintSelf(os, indent);
    os << indent << "FileName: " << (this->FileName ? this->FileName : "(none)") << "\n";
    os << indent << "PluginPath: " << (this->PluginPath ? this->PluginPath : "(default)") << "\n";
    os << indent << "Level: " << this->Level << " (offered: " << this->LevelRange[0] << " to "
       << this->LevelRange[1] << ")\n";
}

int vtkZEMReader::CanReadFile(const char *name)
{
    if (name == nullptr || !zem::LooksLikeHeader(name))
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
    // The selection's observer marks the reader modified when the status changes.
    if (status)
        this->Impl->selection->EnableArray(name);
    else
        this->Impl->selection->DisableArray(name);
}

int vtkZEMReader::TimeStateForTime(double t) { return zem::TimeStateForTime(this->Impl->times, t); }

int vtkZEMReader::RequestInformation(vtkInformation *, vtkInformationVector **,
                                     vtkInformationVector *outputVector)
{
    Internals &in = *this->Impl;
    vtkInformation *outInfo = outputVector->GetInformationObject(0);
    outInfo->Remove(vtkStreamingDemandDrivenPipeline::TIME_STEPS());
    outInfo->Remove(vtkStreamingDemandDrivenPipeline::TIME_RANGE());
    outInfo->Set(CAN_HANDLE_PIECE_REQUEST(), 1);
    // Under MPI a rank that cannot open the dataset still goes on to the request for
    // data, whose first collective step carries its failure to every rank: a rank that
    // stopped here would leave the others waiting in the block table's collective steps.
    const int failed = zem::mpi::Active() && zem::mpi::Size() > 1 ? 1 : 0;

    if (this->FileName == nullptr || this->FileName[0] == '\0') {
        in.Close();
        in.openError = "no file name set";
        vtkErrorMacro(<< in.openError);
        return failed;
    }
    std::string plugin = this->PluginPath ? this->PluginPath : "";
    if (!in.dataset || in.openedFile != this->FileName || in.openedPlugin != plugin ||
        in.openedLevel != this->Level) {
        in.Close();
        in.openedFile = this->FileName;
        in.openedPlugin = plugin;
        in.openedLevel = this->Level;
        try {
            in.dataset.reset(new zem::Dataset(this->FileName, plugin, this->Level));
            // The levels offered: exact once the block table is made. Under MPI that is a
            // collective step, left to the request for data; until then, and when the
            // table cannot be made yet (the request for data reports why), the bound the
            // grid allows: levels below this one until every axis is one zone.
            std::array<int, 3> dims = in.dataset->Dims();
            int offered = this->Level + 1;
            while (dims[0] > 1 || dims[1] > 1 || dims[2] > 1) {
                for (int &d : dims)
                    d = d > 1 ? (d + 1) / 2 : d;
                ++offered;
            }
            if (!(zem::mpi::Active() && zem::mpi::Size() > 1)) {
                try {
                    offered = in.dataset->LevelsOffered();
                } catch (const std::exception &) {
                }
            }
            this->LevelRange[0] = 0;
            this->LevelRange[1] = std::max(offered, 1) - 1;
            in.times = in.dataset->Times();
            in.cycles = in.dataset->Cycles();
            in.variables = in.dataset->Variables();
            in.defaultVariable = in.dataset->ResolveVariable("");
            const std::vector<avtFileFormatField> fields = in.dataset->Fields();
            const avtFileFormatField *delogify = FindField(fields, "delogify");
            in.delogifyByDefault =
                delogify != nullptr && !delogify->values.empty() && delogify->values[0] != 0.0;
            const avtFileFormatField *fallback = FindField(fields, "timesFallback");
            if (fallback != nullptr && fallback->kind == avtFileFormatField::TEXT)
                in.timesFallback = fallback->text;
            in.indexWarning = zem::IndexWarning(fields);
        } catch (const std::exception &e) {
            const std::string file = in.openedFile, why = e.what();
            in.Close();
            in.openedFile = file;
            in.openedPlugin = plugin;
            in.openError = why;
            vtkErrorMacro(<< why);
            return failed;
        }
        in.dataset->SetCancelFlag(&in.cancel);
        // Arrays new to the selection start as the header asks: its variable, and
        // "delogify" when the header says so; the user's choices for arrays that the new
        // dataset offers too are kept.
        in.fillingSelection = true;
        for (const std::string &v : in.variables)
            if (!in.selection->ArrayExists(v.c_str()))
                in.selection->AddArray(v.c_str(), v == in.defaultVariable ||
                                                      (v == "delogify" && in.delogifyByDefault));
        for (int i = in.selection->GetNumberOfArrays() - 1; i >= 0; --i) {
            std::string name = in.selection->GetArrayName(i);
            if (std::find(in.variables.begin(), in.variables.end(), name) == in.variables.end())
                in.selection->RemoveArrayByIndex(i);
        }
        in.fillingSelection = false;
        in.steps = in.times;
        std::sort(in.steps.begin(), in.steps.end());
        in.steps.erase(std::unique(in.steps.begin(), in.steps.end()), in.steps.end());
    }
    if (!in.dataset) {
        vtkErrorMacro(<< in.openError);
        return failed;
    }

    if (!in.steps.empty()) {
        outInfo->Set(vtkStreamingDemandDrivenPipeline::TIME_STEPS(), in.steps.data(),
                     (int)in.steps.size());
        double range[2] = {in.steps.front(), in.steps.back()};
        outInfo->Set(vtkStreamingDemandDrivenPipeline::TIME_RANGE(), range, 2);
    }
    return 1;
}

std::string vtkZEMReader::FirstMissingBlockFile()
{
    Internals &in = *this->Impl;
    if (!in.dataset)
        return std::string();
    try {
        const int n = in.dataset->NumBlocks();
        std::vector<int> all((size_t)n);
        for (int b = 0; b < n; ++b)
            all[(size_t)b] = b;
        const std::vector<avtDomainFileStatus> st = in.dataset->FileStatuses(0, all, 0);
        for (const avtDomainFileStatus &s : st)
            if (!s.path.empty() && !FileExists(s.path))
                return s.path;
    } catch (const std::exception &) {
    }
    return std::string();
}

bool vtkZEMReader::PlaceGrid(const std::vector<std::array<int, 6>> &extents, int ts,
                             std::string &why)
{
    Internals &in = *this->Impl;
    if (in.haveGeometry)
        return true;
    // Node i of the strided grid along an axis lies at origin + i * spacing: taken from the
    // first and last node of the blocks' meshes over the whole grid.
    double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    int nlo[3] = {0, 0, 0}, nhi[3] = {0, 0, 0};
    bool have[3] = {false, false, false};
    std::vector<std::array<std::vector<double>, 3>> coords(extents.size());
    for (size_t b = 0; b < extents.size(); ++b) {
        vtkSmartPointer<vtkDataSet> mesh;
        try {
            mesh.TakeReference(in.dataset->Mesh((int)b, ts));
        } catch (const std::exception &) {
            continue;  // a block without a mesh is reported when it is read
        }
        auto *grid = vtkRectilinearGrid::SafeDownCast(mesh);
        if (!grid)
            continue;
        vtkDataArray *c[3] = {grid->GetXCoordinates(), grid->GetYCoordinates(),
                              grid->GetZCoordinates()};
        for (int a = 0; a < 3; ++a) {
            const vtkIdType n = c[a]->GetNumberOfTuples();
            if (n < 1)
                continue;
            for (vtkIdType j = 0; j < n; ++j)
                coords[b][a].push_back(c[a]->GetComponent(j, 0));
            const int first = extents[b][2 * a], lastNode = extents[b][2 * a] + (int)n - 1;
            if (!have[a] || first < nlo[a]) {
                nlo[a] = first;
                lo[a] = coords[b][a].front();
            }
            if (!have[a] || lastNode > nhi[a]) {
                nhi[a] = lastNode;
                hi[a] = coords[b][a].back();
            }
            have[a] = true;
        }
    }
    for (int a = 0; a < 3; ++a) {
        if (!have[a]) {
            why = "no block of the dataset has a mesh";
            return false;
        }
        in.spacing[a] = nhi[a] > nlo[a] ? (hi[a] - lo[a]) / (nhi[a] - nlo[a]) : 1.0;
        in.origin[a] = lo[a] - nlo[a] * in.spacing[a];
    }
    // Image data needs one spacing per axis; a block whose nodes lie elsewhere (blocks
    // of different sizes thinned by a stride that does not divide them) is placed on the
    // whole grid's spacing, and the user is told once.
    for (size_t b = 0; b < extents.size(); ++b)
        for (int a = 0; a < 3; ++a)
            for (size_t j = 0; j < coords[b][a].size(); ++j) {
                const double want = in.origin[a] + (extents[b][2 * a] + (double)j) * in.spacing[a];
                if (std::fabs(coords[b][a][j] - want) > 1e-4 * std::fabs(in.spacing[a])) {
                    vtkWarningMacro(<< this->FileName << ": block " << b << ": its nodes along "
                                    << "xyz"[a] << " are not spaced like the whole grid's ("
                                    << in.spacing[a]
                                    << "); the image data places them on that spacing");
                    a = 3;
                    b = extents.size() - 1;
                    break;
                }
            }
    in.haveGeometry = true;
    return true;
}

int vtkZEMReader::RequestData(vtkInformation *, vtkInformationVector **,
                              vtkInformationVector *outputVector)
{
    Internals &in = *this->Impl;
    vtkInformation *outInfo = outputVector->GetInformationObject(0);
    auto *output = vtkMultiBlockDataSet::SafeDownCast(outInfo->Get(vtkDataObject::DATA_OBJECT()));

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
    // Every rank executes the request when the pieces are the ranks (a parallel ParaView):
    // then the steps below that the ranks take together carry each rank's status, so a
    // failure on one rank ends the request on all of them instead of leaving them waiting.
    const bool collective = zem::mpi::Active() && pieces > 1 && pieces == zem::mpi::Size();
    auto agree = [collective](bool ok, const std::string &file, const std::string &reason) {
        if (collective)
            zem::mpi::AgreeOk(ok, file, reason);
        else if (!ok)
            throw zem::Failure(file, reason);
    };
    const std::string header = this->FileName ? this->FileName : "";

    // Step 1 (collective): the dataset is open on every rank.
    try {
        std::string why = in.openError.empty() ? "no dataset open" : in.openError;
        agree(output != nullptr && in.dataset != nullptr, header, why);
    } catch (const zem::Failure &e) {
        vtkErrorMacro(<< e.what());
        return 0;
    }
    zem::Dataset &ds = *in.dataset;
    // An abort asked for during an earlier request ended that one; this one starts anew
    // (set directly: through SetAbortExecute the reader would look modified).
    this->AbortExecute = 0;
    in.cancel = false;

    if (!in.timesFallback.empty() && !in.toldFallback) {
        in.toldFallback = true;
        vtkWarningMacro(<< header << ": " << in.timesFallback << "; the " << in.times.size()
                        << " time states are the reader's fixed fallback series");
    }
    if (!in.indexWarning.empty() && !in.toldIndex) {
        in.toldIndex = true;
        vtkWarningMacro(<< header << ": " << in.indexWarning);
    }

    // Step 2 (collective in the reader): the block table.
    const std::vector<zem::BlockInfo> *blocks = nullptr;
    try {
        blocks = &ds.Blocks();
        if (!in.ghosted)
            in.ghosted.reset(new zem::GhostedReader(ds));
        in.ghosted->Extents();
    } catch (const std::exception &e) {
        std::string text = e.what();
        const std::string missing = this->FirstMissingBlockFile();
        if (!missing.empty())
            text += "; the first block file that cannot be found is " + missing +
                    " (if the dataset was moved or copied, `zem relocate` points its header "
                    "at the new place)";
        vtkErrorMacro(<< text);
        return 0;
    }
    try {
        const int offered = ds.LevelsOffered();  // exact now that the block table is made
        this->LevelRange[0] = 0;
        this->LevelRange[1] = std::max(offered, 1) - 1;
    } catch (const std::exception &) {
    }
    const int nblocks = (int)blocks->size();
    output->SetNumberOfBlocks(nblocks);
    for (int b = 0; b < nblocks; ++b)
        output->GetMetaData(b)->Set(vtkCompositeDataSet::NAME(),
                                    ("block " + std::to_string(b)).c_str());

    // This piece's share: a contiguous run of blocks.
    const int first = (int)((long)piece * nblocks / pieces);
    const int last = (int)((long)(piece + 1) * nblocks / pieces);

    std::vector<std::string> vars;
    for (const std::string &v : in.variables)
        if (in.selection->ArrayIsEnabled(v.c_str()))
            vars.push_back(v);

    // Step 3 (local, its status carried by the next collective step): the time state,
    // the grid's placement, the memory of our blocks' values.
    int ts = 0;
    std::vector<zem::GhostedBlock> read;
    std::shared_ptr<zem::BlockMemory> memory;
    const size_t perBlock = vars.size() + (ghosts > 0 ? 1 : 0);
    std::string file = header, reason;
    bool ok = true;
    try {
        if (in.times.empty())
            throw zem::Failure(header, "the dataset has no time states");
        double t = in.steps.front();
        if (outInfo->Has(vtkStreamingDemandDrivenPipeline::UPDATE_TIME_STEP()))
            t = outInfo->Get(vtkStreamingDemandDrivenPipeline::UPDATE_TIME_STEP());
        ts = this->TimeStateForTime(t);
        std::vector<std::array<int, 6>> extents(in.ghosted->Extents().begin(),
                                                in.ghosted->Extents().end());
        std::string why;
        if (!this->PlaceGrid(extents, ts, why))
            throw zem::Failure(header, why);
        zem::WarnAboutBindingOnce([this](const std::string &text) { vtkWarningMacro(<< text); });
        if (!vars.empty() && last > first) {
            std::vector<long> counts;
            // Per block: its variables, then its ghost marks (4 to a float's room).
            for (int b = first; b < last; ++b) {
                const long zones = zem::ExtentZones(in.ghosted->Grown(b, ghosts));
                for (size_t v = 0; v < vars.size(); ++v)
                    counts.push_back(zones);
                if (ghosts > 0)
                    counts.push_back((zones + 3) / 4);
            }
            memory = zem::BlockMemory::Make(
                counts,
                "the values of blocks " + std::to_string(first) + " to " +
                    std::to_string(last - 1) + " of time state " + std::to_string(ts),
                in.reuse.get());
            for (int b = first; b < last; ++b) {
                zem::GhostedBlock g;
                g.block = b;
                for (size_t v = 0; v < vars.size(); ++v)
                    g.values.push_back(memory->Part((size_t)(b - first) * perBlock + v));
                if (ghosts > 0)  // made by the read, on its threads
                    g.marks = memory->Bytes((size_t)(b - first) * perBlock + vars.size());
                read.push_back(g);
            }
        }
    } catch (const zem::Failure &e) {
        ok = false;
        file = e.File();
        reason = e.Reason();
    } catch (const std::bad_alloc &) {
        ok = false;
        reason = "out of memory while preparing the read of time state " + std::to_string(ts);
    } catch (const std::exception &e) {
        ok = false;
        reason = e.what();
    }
    try {
        agree(ok, file, reason);
    } catch (const std::exception &e) {
        vtkErrorMacro(<< e.what());
        return 0;
    }
    output->GetInformation()->Set(vtkDataObject::DATA_TIME_STEP(), in.times[ts]);

    // Step 4 (collective): the ghosted read of our blocks, with progress per block read
    // and the abort flag looked at between blocks.
    const double expected = std::max<double>(1.0, (double)read.size() * (double)vars.size());
    long done = 0;
    ds.SetProgress([this, &done, expected, &in](long more) {
        for (long i = 0; i < more; ++i) {
            ++done;
            this->UpdateProgress(std::min(1.0, done / expected));
        }
        if (this->GetAbortExecute())
            in.cancel = true;
    });
    zem::GhostedReader::Request request;
    request.ts = ts;
    request.vars = vars;
    request.layers = ghosts;
    request.collective = collective;
    bool interrupted = false;
    try {
        if (!vars.empty())
            in.ghosted->Read(request, read);
    } catch (const zem::Cancelled &) {
        interrupted = true;
    } catch (const std::exception &e) {
        ds.SetProgress(zem::Dataset::ProgressFn());
        if (in.cancel || std::string(e.what()).find("interrupted") != std::string::npos) {
            interrupted = true;
        } else {
            vtkErrorMacro(<< e.what());
            return 0;
        }
    }
    ds.SetProgress(zem::Dataset::ProgressFn());
    if (interrupted) {
        vtkWarningMacro(<< header << ": reading time state " << ts
                        << " was interrupted; the output holds no blocks");
        return 1;
    }

    // Step 5 (local): the images. Without any array selected, our blocks come with
    // their place in the grid only.
    const zem::Extent &whole = in.ghosted->Whole();
    if (vars.empty())
        for (int b = first; b < last; ++b) {
            zem::GhostedBlock g;
            g.block = b;
            g.ok = true;
            g.own = g.extent = in.ghosted->Extents()[(size_t)b];
            read.push_back(g);
        }
    for (size_t k = 0; k < read.size(); ++k) {
        const zem::GhostedBlock &g = read[k];
        if (!g.ok) {
            // Reported and left empty.
            vtkErrorMacro(<< g.error.Text());  // the text every client prints
            continue;
        }
        auto image = vtkSmartPointer<vtkImageData>::New();
        image->SetExtent(const_cast<int *>(g.extent.data()));
        image->SetOrigin(in.origin);
        image->SetSpacing(in.spacing);
        const vtkIdType cells = (vtkIdType)zem::ExtentZones(g.extent);
        for (size_t v = 0; v < vars.size(); ++v) {
            auto arr = vtkSmartPointer<vtkFloatArray>::Take(
                memory->Array(k * perBlock + v, vars[v].c_str(), (long)cells));
            image->GetCellData()->AddArray(arr);
        }
        if (!vars.empty())
            image->GetCellData()->SetActiveScalars(vars.front().c_str());
        if (g.extent != g.own) {
            const size_t part = k * perBlock + vars.size();
            auto ghost = vtkSmartPointer<vtkUnsignedCharArray>::Take(
                memory->ByteArray(part, vtkDataSetAttributes::GhostArrayName(), (long)cells));
            image->GetCellData()->AddArray(ghost);
        }
        // As zem export writes them: the time state's cycle and time, the whole extent.
        auto cycle = vtkSmartPointer<vtkIntArray>::New();
        cycle->SetName("CYCLE");
        cycle->InsertNextValue(ts < (int)in.cycles.size() ? in.cycles[(size_t)ts] : ts);
        auto time = vtkSmartPointer<vtkDoubleArray>::New();
        time->SetName("TIME");
        time->InsertNextValue(in.times[(size_t)ts]);
        auto wholeExtent = vtkSmartPointer<vtkIntArray>::New();
        wholeExtent->SetName("WHOLE_EXTENT");
        for (int i = 0; i < 6; ++i)
            wholeExtent->InsertNextValue(whole[(size_t)i]);
        image->GetFieldData()->AddArray(cycle);
        image->GetFieldData()->AddArray(time);
        image->GetFieldData()->AddArray(wholeExtent);
        output->SetBlock((unsigned)g.block, image);
    }
    return 1;
}
