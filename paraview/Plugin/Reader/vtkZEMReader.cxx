#include "vtkZEMReader.h"

#include "zem_block_memory.h"
#include "zem_client.h"
#include "zem_even_grid.h"
#include "zem_ghosted_read.h"
#include "zem_parallel.h"
#include "zem_pieces.h"
#include "zem_read_cache.h"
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

struct vtkZEMReader::Internals {
    std::unique_ptr<zem::Dataset> dataset;
    std::unique_ptr<zem::GhostedReader> ghosted;  // over dataset
    std::unique_ptr<zem::ReadCache> cache;        // over dataset (merged output)
    std::string openedGeneration;                 // the header's generation when opened
    int lastTs = -1;                              // the time state read last (the direction of play)
    bool levelsKnown = false;                     // LevelRange is exact (the block table is made)
    std::array<int, 3> dims{{0, 0, 0}}, stride{{1, 1, 1}};  // of the level opened
    bool toldUncovered = false;
    // What a memory budget needs of the full-resolution grid, found once per file.
    std::string probeFile, probePlugin;
    zem::Extent probeWhole{};
    int probeLevels = 1;
    std::string openedFile;
    std::string openedPlugin;
    int openedLevel = 0;
    int openedVerify = 1;
    std::string openError;      // why the last open failed (empty: it did not)
    std::vector<double> times;  // per time state, as the dataset gives them
    std::vector<int> cycles;
    std::vector<double> steps;  // sorted distinct times, for the pipeline
    std::vector<std::string> variables;
    std::vector<std::string> defaultVariables;  // the library's default selection
    std::string headerVariable;                 // the header's variable (the active scalars)
    std::string timesFallback;  // the reader's reason for its fallback time states
    bool toldFallback = false;
    bool toldLayout = false;  // the layout and coverage warnings, said once per open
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
        cache.reset();  // cuts a read ahead short
        levelsKnown = false;
        openedGeneration.clear();
        lastTs = -1;
        toldUncovered = false;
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
        defaultVariables.clear();
        headerVariable.clear();
        timesFallback.clear();
        toldFallback = false;
        toldLayout = false;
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
       << this->LevelRange[1] << ", read: " << this->LevelRead << ")\n";
    os << indent << "MergeBlocks: " << this->MergeBlocks << "\n";
    os << indent << "GhostLayers: " << this->GhostLayers << "\n";
    os << indent << "CacheSize: " << this->CacheSize << " MB\n";
    os << indent << "MemoryBudget: " << this->MemoryBudget << " MB\n";
    os << indent << "VOI: " << this->VOI[0] << " " << this->VOI[1] << " " << this->VOI[2] << " "
       << this->VOI[3] << " " << this->VOI[4] << " " << this->VOI[5] << "\n";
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
    const int level = this->LevelToOpen(plugin);
    // A rewrite of the dataset renames a new header into place: then it is opened anew.
    const std::string generation = zem::HeaderGeneration(this->FileName);
    if (!in.dataset || in.openedFile != this->FileName || in.openedPlugin != plugin ||
        in.openedLevel != level || in.openedGeneration != generation ||
        in.openedVerify != this->VerifyLevels) {
        in.Close();
        in.openedFile = this->FileName;
        in.openedPlugin = plugin;
        in.openedLevel = level;
        in.openedGeneration = generation;
        in.openedVerify = this->VerifyLevels;
        this->LevelRead = level;
        try {
            in.dataset.reset(
                new zem::Dataset(this->FileName, plugin, level, this->VerifyLevels != 0));
            // The levels offered: exact once the block table is made. Under MPI that is a
            // collective step, left to the request for data; until then, and when the
            // table cannot be made yet (the request for data reports why), the bound the
            // grid allows: levels below this one until every axis is one zone.
            int offered = in.dataset->LevelsAllowedByGrid();
            if (!(zem::mpi::Active() && zem::mpi::Size() > 1)) {
                try {
                    offered = in.dataset->LevelsOffered();
                } catch (const std::exception &) {
                }
            }
            this->LevelRange[0] = 0;
            this->LevelRange[1] = std::max(offered, 1) - 1;
            in.dims = in.dataset->Dims();
            in.stride = in.dataset->Stride();
            in.times = in.dataset->Times();
            in.cycles = in.dataset->Cycles();
            in.variables = in.dataset->Variables();
            in.defaultVariables = in.dataset->DefaultVariables();
            in.headerVariable = in.dataset->ResolveVariable("");
            const std::vector<avtFileFormatField> fields = in.dataset->Fields();
            const avtFileFormatField *fallback = zem::FindField(fields, "timesFallback");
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
                in.selection->AddArray(v.c_str(),
                                       std::find(in.defaultVariables.begin(),
                                                 in.defaultVariables.end(),
                                                 v) != in.defaultVariables.end());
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
    if (this->MergeBlocks) {
        // The image's whole extent from the header (the block table, a collective step,
        // waits for the request for data), cut to the region of interest.
        const std::array<int, 3> &dims = in.dims, &stride = in.stride;
        zem::Extent whole{};
        for (int a = 0; a < 3; ++a)
            whole[(size_t)(2 * a + 1)] = (dims[(size_t)a] + stride[(size_t)a] - 1) / stride[(size_t)a];
        const std::array<int, 6> voi = {{this->VOI[0], this->VOI[1], this->VOI[2], this->VOI[3],
                                         this->VOI[4], this->VOI[5]}};
        const zem::Extent region = zem::VoiAtLevel(voi, this->LevelRead, whole);
        outInfo->Set(vtkStreamingDemandDrivenPipeline::WHOLE_EXTENT(), region.data(), 6);
    } else {
        outInfo->Remove(vtkStreamingDemandDrivenPipeline::WHOLE_EXTENT());
    }
    return 1;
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
                if (!zem::OnGrid(coords[b][a][j], want, in.spacing[a])) {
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

int vtkZEMReader::FillOutputPortInformation(int, vtkInformation *info)
{
    // An image (merged) or a multiblock of images (one per block), as MergeBlocks says.
    info->Set(vtkDataObject::DATA_TYPE_NAME(), "vtkDataObject");
    return 1;
}

int vtkZEMReader::RequestDataObject(vtkInformation *, vtkInformationVector **,
                                    vtkInformationVector *outputVector)
{
    vtkInformation *outInfo = outputVector->GetInformationObject(0);
    vtkDataObject *out = outInfo->Get(vtkDataObject::DATA_OBJECT());
    if (this->MergeBlocks) {
        if (vtkImageData::SafeDownCast(out) == nullptr) {
            auto image = vtkSmartPointer<vtkImageData>::New();
            outInfo->Set(vtkDataObject::DATA_OBJECT(), image);
        }
    } else if (vtkMultiBlockDataSet::SafeDownCast(out) == nullptr) {
        auto blocks = vtkSmartPointer<vtkMultiBlockDataSet>::New();
        outInfo->Set(vtkDataObject::DATA_OBJECT(), blocks);
    }
    return 1;
}

int vtkZEMReader::LevelToOpen(const std::string &plugin)
{
    Internals &in = *this->Impl;
    if (this->MemoryBudget <= 0)
        return this->Level;
    try {
        if (in.probeFile != this->FileName || in.probePlugin != plugin) {
            // The probe activates a dataset of its own: not while a read ahead runs.
            if (in.cache)
                in.cache->Cancel();
            zem::Dataset probe(this->FileName, plugin, 0);
            const std::array<int, 3> dims = probe.Dims(), stride = probe.Stride();
            for (int a = 0; a < 3; ++a) {
                in.probeWhole[(size_t)(2 * a)] = 0;
                in.probeWhole[(size_t)(2 * a + 1)] =
                    (dims[(size_t)a] + stride[(size_t)a] - 1) / stride[(size_t)a];
            }
            // The levels the grid allows (every axis down to one zone); serially the
            // levels the blocks offer (the block table is not collective then).
            std::array<int, 3> d = dims;
            in.probeLevels = 1;
            while (d[0] > 1 || d[1] > 1 || d[2] > 1) {
                for (int &v : d)
                    v = v > 1 ? (v + 1) / 2 : v;
                ++in.probeLevels;
            }
            if (!(zem::mpi::Active() && zem::mpi::Size() > 1)) {
                try {
                    in.probeLevels = probe.LevelsOffered();
                } catch (const std::exception &) {
                }
            }
            in.probeFile = this->FileName;
            in.probePlugin = plugin;
        }
        int vars = 0;
        for (int i = 0; i < in.selection->GetNumberOfArrays(); ++i)
            vars += in.selection->GetArraySetting(i) ? 1 : 0;
        vars = std::max(vars, 1);
        const int pieces = zem::mpi::Active() ? std::max(zem::mpi::Size(), 1) : 1;
        const int ghosts = std::max(this->GhostLayers, pieces > 1 ? 1 : 0);
        const std::array<int, 6> voi = {{this->VOI[0], this->VOI[1], this->VOI[2], this->VOI[3],
                                         this->VOI[4], this->VOI[5]}};
        const zem::Extent region = zem::VoiAtLevel(voi, 0, in.probeWhole);
        // Every rank opens the same level: the coarsest any piece needs.
        zem::LevelChoice worst;
        worst.level = -1;
        for (int p = 0; p < pieces; ++p) {
            const zem::Extent piece0 = zem::PieceExtent(region, {}, p, pieces);
            const zem::LevelChoice c =
                zem::ChooseLevel(piece0, in.probeWhole, ghosts, vars, this->Level, in.probeLevels,
                                 (size_t)(this->MemoryBudget * 1048576.0));
            if (c.level > worst.level)
                worst = c;
        }
        if (!worst.fits)
            vtkWarningMacro(<< this->FileName << ": even level " << worst.level
                            << " needs " << worst.bytes / 1048576.0 << " MB per piece, more than the "
                            << "memory budget of " << this->MemoryBudget << " MB; reading it");
        return worst.level;
    } catch (const std::exception &) {
        return this->Level;  // the open at Level reports what is wrong
    }
}

namespace
{

// Every rank's status of a step: when the pieces are the ranks, the ranks' statuses are
// agreed on (a Failure on every rank when one failed); otherwise a Failure when !ok.
void Agree(bool collective, bool ok, const std::string &file, const std::string &reason)
{
    if (collective)
        zem::mpi::AgreeOk(ok, file, reason);
    else if (!ok)
        throw zem::Failure(file, reason);
}

// Runs a local step whose outcome the next collective step carries: false, with the file
// and reason, when it threw (whileWhat names what ran out of memory).
template <class Fn>
bool LocalStep(Fn &&fn, const std::string &whileWhat, std::string &file, std::string &reason)
{
    try {
        fn();
        return true;
    } catch (const zem::Failure &e) {
        file = e.File();
        reason = e.Reason();
    } catch (const std::bad_alloc &) {
        reason = "out of memory while " + whileWhat;
    } catch (const std::exception &e) {
        reason = e.what();
    }
    return false;
}

// The time state a request asks for (the first one without a time in the request).
int RequestedTimeState(vtkZEMReader *self, vtkInformation *outInfo,
                       const std::vector<double> &steps, const std::string &header)
{
    if (steps.empty())
        throw zem::Failure(header, "the dataset has no time states");
    double t = steps.front();
    if (outInfo->Has(vtkStreamingDemandDrivenPipeline::UPDATE_TIME_STEP()))
        t = outInfo->Get(vtkStreamingDemandDrivenPipeline::UPDATE_TIME_STEP());
    return self->TimeStateForTime(t);
}

// As zem export writes them: the time state's cycle and time, the whole extent.
void AddFieldData(vtkDataSet *image, int cycle, double time, const zem::Extent &whole)
{
    auto c = vtkSmartPointer<vtkIntArray>::New();
    c->SetName("CYCLE");
    c->InsertNextValue(cycle);
    auto t = vtkSmartPointer<vtkDoubleArray>::New();
    t->SetName("TIME");
    t->InsertNextValue(time);
    auto w = vtkSmartPointer<vtkIntArray>::New();
    w->SetName("WHOLE_EXTENT");
    for (int i = 0; i < 6; ++i)
        w->InsertNextValue(whole[(size_t)i]);
    image->GetFieldData()->AddArray(c);
    image->GetFieldData()->AddArray(t);
    image->GetFieldData()->AddArray(w);
}

}  // namespace

int vtkZEMReader::RequestData(vtkInformation *, vtkInformationVector **,
                              vtkInformationVector *outputVector)
{
    Internals &in = *this->Impl;
    vtkInformation *outInfo = outputVector->GetInformationObject(0);
    vtkDataObject *output = outInfo->Get(vtkDataObject::DATA_OBJECT());
    // A read ahead of the time state asked for goes on (the request waits for it); any
    // other is cut short, and the dataset is ours.
    if (in.cache) {
        int wanted = -1;
        try {
            wanted = RequestedTimeState(this, outInfo, in.steps, "");
        } catch (const zem::Failure &) {
        }
        if (!this->MergeBlocks || in.cache->AheadTimeState() != wanted)
            in.cache->Cancel();
    }

    int piece = 0, pieces = 1, ghosts = 0;
    if (outInfo->Has(vtkStreamingDemandDrivenPipeline::UPDATE_PIECE_NUMBER()))
        piece = outInfo->Get(vtkStreamingDemandDrivenPipeline::UPDATE_PIECE_NUMBER());
    if (outInfo->Has(vtkStreamingDemandDrivenPipeline::UPDATE_NUMBER_OF_PIECES()))
        pieces = outInfo->Get(vtkStreamingDemandDrivenPipeline::UPDATE_NUMBER_OF_PIECES());
    if (outInfo->Has(vtkStreamingDemandDrivenPipeline::UPDATE_NUMBER_OF_GHOST_LEVELS()))
        ghosts = outInfo->Get(vtkStreamingDemandDrivenPipeline::UPDATE_NUMBER_OF_GHOST_LEVELS());
    pieces = std::max(pieces, 1);
    piece = std::min(std::max(piece, 0), pieces - 1);
    ghosts = std::max(std::max(ghosts, 0), this->GhostLayers);
    // Every rank executes the request when the pieces are the ranks (a parallel ParaView):
    // then the steps below that the ranks take together carry each rank's status, so a
    // failure on one rank ends the request on all of them instead of leaving them waiting.
    const bool collective = zem::mpi::Active() && pieces > 1 && pieces == zem::mpi::Size();
    auto agree = [collective](bool ok, const std::string &file, const std::string &reason) {
        Agree(collective, ok, file, reason);
    };
    const std::string header = this->FileName ? this->FileName : "";

    // Step 1 (collective): the dataset is open on every rank.
    try {
        std::string why = in.openError.empty() ? "no dataset open" : in.openError;
        const bool typed = this->MergeBlocks ? vtkImageData::SafeDownCast(output) != nullptr
                                             : vtkMultiBlockDataSet::SafeDownCast(output) != nullptr;
        agree(typed && in.dataset != nullptr, header, why);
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
    try {
        ds.Blocks();
        if (!in.ghosted)
            in.ghosted.reset(new zem::GhostedReader(ds));
        in.ghosted->Extents();
    } catch (const std::exception &e) {
        // The library's message names the first block file that cannot be used and why
        // (and, for files gone as a whole, that `zem relocate` points the header at them).
        vtkErrorMacro(<< e.what());
        return 0;
    }
    if (!in.toldLayout) {
        in.toldLayout = true;
        try {
            const std::string layout = ds.LayoutWarning(), coverage = ds.CoverageWarning();
            if (!layout.empty())
                vtkWarningMacro(<< layout);
            if (!coverage.empty())
                vtkWarningMacro(<< header << ": " << coverage);
        } catch (const std::exception &) {
        }
    }
    if (!in.levelsKnown) {
        try {
            const int offered = ds.LevelsOffered();  // exact now that the block table is made
            this->LevelRange[0] = 0;
            this->LevelRange[1] = std::max(offered, 1) - 1;
            in.levelsKnown = true;
        } catch (const std::exception &) {
        }
    }

    std::vector<std::string> vars;
    for (const std::string &v : in.variables)
        if (in.selection->ArrayIsEnabled(v.c_str()))
            vars.push_back(v);

    int ts = 0;
    try {
        ts = RequestedTimeState(this, outInfo, in.steps, header);
    } catch (const zem::Failure &) {
        ts = -1;  // each output's step 3 reports it
    }
    return this->MergeBlocks ? this->RequestMerged(outInfo, ts, piece, pieces, ghosts, collective, vars)
                             : this->RequestBlocks(outInfo, ts, piece, pieces, ghosts, collective, vars);
}

bool vtkZEMReader::Settle(bool collective, bool ok, const std::string &file,
                          const std::string &reason)
{
    try {
        Agree(collective, ok, file, reason);
        return true;
    } catch (const std::exception &e) {
        vtkErrorMacro(<< e.what());
        return false;
    }
}

int vtkZEMReader::RequestMerged(vtkInformation *outInfo, int ts, int piece, int pieces,
                                int ghosts, bool collective, const std::vector<std::string> &vars)
{
    Internals &in = *this->Impl;
    zem::Dataset &ds = *in.dataset;
    auto *output = vtkImageData::SafeDownCast(outInfo->Get(vtkDataObject::DATA_OBJECT()));
    const std::string header = this->FileName ? this->FileName : "";

    // Step 3 (local, its status carried by the next collective step): the time state, the
    // grid's placement, this piece's box and its values (kept ones, or read now).
    std::string file = header, reason;
    zem::BoxRequest request;
    std::shared_ptr<const zem::BoxValues> values;
    zem::Extent region{};
    bool interrupted = false;
    const bool ok = LocalStep([&]() {
        if (ts < 0)
            throw zem::Failure(header, "the dataset has no time states");
        const std::vector<zem::Extent> &extents = in.ghosted->Extents();
        std::vector<std::array<int, 6>> blockExtents(extents.begin(), extents.end());
        std::string why;
        if (!this->PlaceGrid(blockExtents, ts, why))
            throw zem::Failure(header, why);
        zem::WarnAboutBindingOnce([this](const std::string &text) { vtkWarningMacro(<< text); });
        const zem::Extent &whole = in.ghosted->Whole();
        const std::array<int, 6> voi = {{this->VOI[0], this->VOI[1], this->VOI[2], this->VOI[3],
                                         this->VOI[4], this->VOI[5]}};
        region = zem::VoiAtLevel(voi, this->LevelRead, whole);
        request.ts = ts;
        request.vars = vars;
        request.own = zem::PieceExtent(region, extents, piece, pieces);
        // Ghost zones come from the whole grid, also beyond a region of interest.
        request.extent = zem::ExtentGrow(request.own, ghosts, whole);
        request.marks = ghosts > 0 && request.extent != request.own;
        if (!in.cache)
            in.cache.reset(new zem::ReadCache(ds, (size_t)this->CacheSize << 20, &in.cancel));
        in.cache->SetCapacity((size_t)this->CacheSize << 20);
        if (!vars.empty() && !zem::ExtentEmpty(request.own)) {
            const double expected =
                std::max<double>(1.0, (double)zem::BlocksMeeting(extents, request.extent).size() *
                                          (double)vars.size());
            long done = 0;
            in.cache->Wait();  // a read ahead of this request: its values are those asked for
            ds.SetProgress([this, &done, expected, &in](long more) {
                done += more;
                this->UpdateProgress(std::min(1.0, done / expected));
                if (this->GetAbortExecute())
                    in.cancel = true;
            });
            try {
                values = in.cache->Get(request);
            } catch (const zem::Cancelled &) {
                interrupted = true;
            } catch (...) {
                ds.SetProgress(zem::Dataset::ProgressFn());
                if (in.cancel)
                    interrupted = true;
                else
                    throw;
            }
            ds.SetProgress(zem::Dataset::ProgressFn());
        }
    }, "reading time state " + std::to_string(ts), file, reason);
    // Step 4 (collective): every piece has its values (an interrupted read counts as done).
    if (!this->Settle(collective, ok, file, reason))
        return 0;
    const zem::ReadCache::Counters counters = in.cache->Count();
    this->CacheCounters[0] = (int)counters.hits;
    this->CacheCounters[1] = (int)counters.prefetched;
    this->CacheCounters[2] = (int)counters.misses;
    output->Initialize();
    if (interrupted) {
        vtkWarningMacro(<< header << ": reading time state " << ts
                        << " was interrupted; the output holds no values");
        return 1;
    }

    // Step 5 (local): the image.
    // A piece with no zones (more pieces than the region has) is an empty image.
    const zem::Extent shown =
        zem::ExtentEmpty(request.own) ? zem::Extent{{0, -1, 0, -1, 0, -1}} : request.extent;
    output->SetExtent(const_cast<int *>(shown.data()));
    output->SetOrigin(in.origin);
    output->SetSpacing(in.spacing);
    if (values) {
        for (size_t v = 0; v < vars.size(); ++v) {
            auto arr = vtkSmartPointer<vtkFloatArray>::Take(
                values->memory->Array(v, vars[v].c_str(), values->zones));
            output->GetCellData()->AddArray(arr);
        }
        if (request.marks) {
            auto ghost = vtkSmartPointer<vtkUnsignedCharArray>::Take(values->memory->ByteArray(
                vars.size(), vtkDataSetAttributes::GhostArrayName(), values->zones));
            output->GetCellData()->AddArray(ghost);
        }
        for (const zem::BlockError &e : values->errors)
            vtkErrorMacro(<< e.Text() << " (its zones are NaN)");  // the text every client prints
        if (values->uncovered > 0 && !in.toldUncovered) {
            in.toldUncovered = true;
            vtkWarningMacro(<< header << ": " << values->uncovered << " zones of time state " << ts
                            << " (piece " << piece << ") lie in no block; they are NaN");
        }
    }
    if (!vars.empty()) {
        // The header's variable first: Volume and colouring take it without a choice.
        const std::string active =
            std::find(vars.begin(), vars.end(), in.headerVariable) != vars.end()
                ? in.headerVariable
                : vars.front();
        output->GetCellData()->SetActiveScalars(active.c_str());
    }
    output->GetInformation()->Set(vtkDataObject::DATA_NUMBER_OF_GHOST_LEVELS(), ghosts);
    output->GetInformation()->Set(vtkDataObject::DATA_TIME_STEP(), in.times[(size_t)ts]);
    AddFieldData(output, ts < (int)in.cycles.size() ? in.cycles[(size_t)ts] : ts,
                 in.times[(size_t)ts], in.ghosted->Whole());

    // The next time state in the direction of play (forward until a step goes back),
    // read in the background; past the last one the first, as a looping playback goes on.
    const int nt = (int)in.times.size();
    const int step = in.lastTs >= 0 && ts < in.lastTs ? -1 : 1;
    in.lastTs = ts;
    const int next = nt > 0 ? ((ts + step) % nt + nt) % nt : ts;
    if (!vars.empty() && next != ts && this->CacheSize > 0 && !zem::ExtentEmpty(request.own)) {
        zem::BoxRequest ahead = request;
        ahead.ts = next;
        in.cache->Prefetch(ahead);
    }
    return 1;
}

int vtkZEMReader::RequestBlocks(vtkInformation *outInfo, int ts, int piece, int pieces,
                                int ghosts, bool collective, const std::vector<std::string> &vars)
{
    Internals &in = *this->Impl;
    zem::Dataset &ds = *in.dataset;
    auto *output = vtkMultiBlockDataSet::SafeDownCast(outInfo->Get(vtkDataObject::DATA_OBJECT()));
    const std::string header = this->FileName ? this->FileName : "";
    const int nblocks = (int)ds.Blocks().size();
    output->SetNumberOfBlocks(nblocks);
    for (int b = 0; b < nblocks; ++b)
        output->GetMetaData(b)->Set(vtkCompositeDataSet::NAME(),
                                    ("block " + std::to_string(b)).c_str());

    // This piece's share: a contiguous run of the blocks that meet the region of interest.
    const std::array<int, 6> voi = {{this->VOI[0], this->VOI[1], this->VOI[2], this->VOI[3],
                                     this->VOI[4], this->VOI[5]}};
    const zem::Extent region = zem::VoiAtLevel(voi, this->LevelRead, in.ghosted->Whole());
    const std::vector<int> wanted = zem::BlocksMeeting(in.ghosted->Extents(), region);
    int first = 0, last = 0;
    zem::mpi::ShareOf((int)wanted.size(), piece, pieces, first, last);
    const std::vector<int> mine(wanted.begin() + first, wanted.begin() + last);

    // Step 3 (local, its status carried by the next collective step): the time state,
    // the grid's placement, the memory of our blocks' values.
    std::vector<zem::GhostedBlock> read;
    std::shared_ptr<zem::BlockMemory> memory;
    const size_t perBlock = vars.size() + (ghosts > 0 ? 1 : 0);
    std::string file = header, reason;
    const bool ok = LocalStep([&]() {
        if (ts < 0)
            throw zem::Failure(header, "the dataset has no time states");
        std::vector<std::array<int, 6>> extents(in.ghosted->Extents().begin(),
                                                in.ghosted->Extents().end());
        std::string why;
        if (!this->PlaceGrid(extents, ts, why))
            throw zem::Failure(header, why);
        zem::WarnAboutBindingOnce([this](const std::string &text) { vtkWarningMacro(<< text); });
        if (!vars.empty() && !mine.empty()) {
            std::vector<long> counts;
            // Per block: its variables, then its ghost marks (4 to a float's room).
            for (int b : mine) {
                const long zones = zem::ExtentZones(in.ghosted->Grown(b, ghosts));
                for (size_t v = 0; v < vars.size(); ++v)
                    counts.push_back(zones);
                if (ghosts > 0)
                    counts.push_back((zones + 3) / 4);
            }
            memory = zem::BlockMemory::Make(
                counts,
                "the values of blocks " + std::to_string(mine.front()) + " to " +
                    std::to_string(mine.back()) + " of time state " + std::to_string(ts),
                in.reuse.get());
            for (size_t k = 0; k < mine.size(); ++k) {
                zem::GhostedBlock g;
                g.block = mine[k];
                for (size_t v = 0; v < vars.size(); ++v)
                    g.values.push_back(memory->Part(k * perBlock + v));
                if (ghosts > 0)  // made by the read, on its threads
                    g.marks = memory->Bytes(k * perBlock + vars.size());
                read.push_back(g);
            }
        }
    }, "preparing the read of time state " + std::to_string(ts), file, reason);
    if (!this->Settle(collective, ok, file, reason))
        return 0;
    output->GetInformation()->Set(vtkDataObject::DATA_TIME_STEP(), in.times[(size_t)ts]);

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
    } catch (const zem::Failure &f) {
        // Another rank's cancelled read reaches this one as its code.
        ds.SetProgress(zem::Dataset::ProgressFn());
        if (in.cancel || f.Code() == zem::ErrorCode::Interrupted) {
            interrupted = true;
        } else {
            vtkErrorMacro(<< f.what());
            return 0;
        }
    } catch (const std::exception &e) {
        ds.SetProgress(zem::Dataset::ProgressFn());
        if (in.cancel) {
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
        for (int b : mine) {
            zem::GhostedBlock g;
            g.block = b;
            g.ok = true;
            g.own = g.extent = in.ghosted->Extents()[(size_t)b];
            read.push_back(g);
        }
    const std::string active =
        std::find(vars.begin(), vars.end(), in.headerVariable) != vars.end()
            ? in.headerVariable
            : (vars.empty() ? std::string() : vars.front());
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
        if (!active.empty())
            image->GetCellData()->SetActiveScalars(active.c_str());
        if (g.extent != g.own) {
            const size_t part = k * perBlock + vars.size();
            auto ghost = vtkSmartPointer<vtkUnsignedCharArray>::Take(
                memory->ByteArray(part, vtkDataSetAttributes::GhostArrayName(), (long)cells));
            image->GetCellData()->AddArray(ghost);
        }
        AddFieldData(image, ts < (int)in.cycles.size() ? in.cycles[(size_t)ts] : ts,
                     in.times[(size_t)ts], whole);
        output->SetBlock((unsigned)g.block, image);
    }
    return 1;
}
