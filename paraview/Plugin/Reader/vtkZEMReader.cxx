#include "vtkZEMReader.h"

#include "zem_client.h"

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

// Where one output grid lies: node extents in the strided global grid (own and grown by
// the ghost layers), and the zone box of the full-resolution grid that holds its values.
struct Placement {
    int block = 0;
    int own[6] = {0, 0, 0, 0, 0, 0};    // the block's node extents
    int grown[6] = {0, 0, 0, 0, 0, 0};  // with the ghost layers
    zem::Box box;                       // zones read for the grown extents
};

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
    const zem::Layout *layout = nullptr;
    try {
        blocks = &ds.Blocks();
        layout = &ds.GetLayout();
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

    // The whole grid in strided node indices, and the header's stride.
    const std::array<int, 6> &whole = layout->whole;
    const std::vector<std::array<int, 6>> &extents = layout->extents;
    const std::array<int, 3> stride = ds.Stride();
    const std::array<int, 3> dims = ds.Dims();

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

    // Where each of our grids lies, and which zones it needs, for g ghost layers.
    auto place = [&](int g) {
        std::vector<Placement> places;
        for (int b = first; b < last; ++b) {
            Placement p;
            const zem::BlockInfo &info = (*blocks)[b];
            p.block = b;
            for (int a = 0; a < 3; ++a) {
                int lo = extents[b][2 * a], hi = extents[b][2 * a + 1];
                int s = std::max(stride[a], 1);
                int zonesAbove = dims[a] - (info.origin[a] + (hi - lo) * s);
                int below = std::max(std::min({g, lo - whole[2 * a], info.origin[a] / s}), 0);
                int above =
                    std::max(std::min({g, whole[2 * a + 1] - hi, std::max(zonesAbove, 0) / s}), 0);
                p.own[2 * a] = lo;
                p.own[2 * a + 1] = hi;
                p.grown[2 * a] = lo - below;
                p.grown[2 * a + 1] = hi + above;
                p.box.lo[a] = (long)info.origin[a] - (long)below * s;
                p.box.hi[a] = (long)info.origin[a] + (long)(hi - lo + above) * s;
            }
            places.push_back(p);
        }
        return places;
    };

    // Read every selected variable for all our boxes at once (each block file that meets
    // them is read once per variable), straight into the arrays of the grids.
    std::vector<std::string> vars;
    for (const std::string &v : in.variables)
        if (in.selection->ArrayIsEnabled(v.c_str()))
            vars.push_back(v);
    std::vector<Placement> places;
    std::vector<std::vector<vtkSmartPointer<vtkFloatArray>>> values;
    std::map<int, zem::BlockError> failed;
    std::mutex failedLock;
    auto read = [&](int g) {
        places = place(g);
        values.assign(vars.size(), {});
        failed.clear();
        std::vector<zem::Box> boxes;
        for (const Placement &p : places)
            boxes.push_back(p.box);
        for (size_t v = 0; v < vars.size() && !places.empty(); ++v) {
            std::vector<float *> out;
            for (const Placement &p : places) {
                std::array<long, 3> n = zem::Dataset::OutSize(p.box, stride);
                auto arr = vtkSmartPointer<vtkFloatArray>::New();
                arr->SetName(vars[v].c_str());
                arr->SetNumberOfTuples((vtkIdType)(n[0] * n[1] * n[2]));
                out.push_back(arr->GetPointer(0));
                values[v].push_back(arr);
            }
            ds.ReadBoxes(ts, vars[v], boxes, stride, out, 0,
                         [&failed, &failedLock](const zem::BlockError &e) {
                             std::lock_guard<std::mutex> lock(failedLock);
                             failed.emplace(e.block, e);
                         });
        }
    };
    try {
        try {
            read(ghosts);
        } catch (const zem::Failure &e) {
            // With a stride, neighbours whose sampled zones do not line up with a block's
            // cannot lend it ghost zones: serve the blocks without them.
            if (ghosts == 0 || (stride[0] == 1 && stride[1] == 1 && stride[2] == 1))
                throw;
            vtkWarningMacro(<< "no ghost zones: " << e.what());
            read(0);
        }
    } catch (const std::exception &e) {
        vtkErrorMacro(<< e.what());
        return 0;
    }

    // Our blocks that cannot be read: reported and left empty.
    for (const auto &f : failed)
        if (f.first >= first && f.first < last)
            vtkErrorMacro(<< f.second.Text());  // the text every client prints

    for (size_t k = 0; k < places.size(); ++k) {
        Placement &p = places[k];
        if (failed.count(p.block))
            continue;
        // Leave out the ghost zones that a failed neighbour would have given: cut the
        // grown extents back to the block on a side that the neighbour lies beyond.
        int cut[6];
        std::copy(p.grown, p.grown + 6, cut);
        for (const auto &f : failed) {
            const std::array<int, 6> &e = extents[f.first];
            bool meets = true;
            for (int a = 0; a < 3; ++a)
                meets = meets && e[2 * a] < cut[2 * a + 1] && cut[2 * a] < e[2 * a + 1];
            if (!meets)
                continue;
            for (int a = 0; a < 3; ++a) {
                if (e[2 * a] >= p.own[2 * a + 1]) {
                    cut[2 * a + 1] = p.own[2 * a + 1];
                    break;
                }
                if (e[2 * a + 1] <= p.own[2 * a]) {
                    cut[2 * a] = p.own[2 * a];
                    break;
                }
            }
        }

        vtkSmartPointer<vtkDataSet> mesh;
        try {
            mesh.TakeReference(ds.Mesh(p.block, ts));
        } catch (const std::exception &e) {
            vtkErrorMacro(<< e.what());
            continue;
        }
        auto *blockMesh = vtkRectilinearGrid::SafeDownCast(mesh);
        if (!blockMesh) {
            vtkErrorMacro(<< "block " << p.block << ": the reader gave no rectilinear mesh");
            continue;
        }

        int n[3];
        for (int a = 0; a < 3; ++a)
            n[a] = cut[2 * a + 1] - cut[2 * a];  // zones
        auto grid = vtkSmartPointer<vtkRectilinearGrid>::New();
        grid->SetExtent(cut);
        vtkDataArray *own[3] = {blockMesh->GetXCoordinates(), blockMesh->GetYCoordinates(),
                                blockMesh->GetZCoordinates()};
        for (int a = 0; a < 3; ++a) {
            auto c = vtkSmartPointer<vtkFloatArray>::New();
            c->SetNumberOfTuples(n[a] + 1);
            for (int j = 0; j <= n[a]; ++j) {
                int idx = cut[2 * a] + j;
                double x = (idx >= p.own[2 * a] && idx <= p.own[2 * a + 1])
                               ? own[a]->GetComponent(idx - p.own[2 * a], 0)
                               : in.axes[a].At(idx, p.own[2 * a], p.own[2 * a + 1], own[a]);
                c->SetValue(j, (float)x);
            }
            if (a == 0)
                grid->SetXCoordinates(c);
            else if (a == 1)
                grid->SetYCoordinates(c);
            else
                grid->SetZCoordinates(c);
        }

        // Values: the arrays as read, or the cut box within them.
        const bool uncut = std::equal(cut, cut + 6, p.grown);
        const vtkIdType cells = (vtkIdType)n[0] * n[1] * n[2];
        for (size_t v = 0; v < vars.size(); ++v) {
            vtkSmartPointer<vtkFloatArray> arr = values[v][k];
            if (!uncut) {
                const std::array<long, 3> rn = zem::Dataset::OutSize(p.box, stride);
                const int off[3] = {cut[0] - p.grown[0], cut[2] - p.grown[2], cut[4] - p.grown[4]};
                const float *src = arr->GetPointer(0);
                arr = vtkSmartPointer<vtkFloatArray>::New();
                arr->SetName(vars[v].c_str());
                arr->SetNumberOfTuples(cells);
                float *dst = arr->GetPointer(0);
                for (int z = 0; z < n[2]; ++z)
                    for (int y = 0; y < n[1]; ++y) {
                        const float *row =
                            src + ((long)(z + off[2]) * rn[1] + (y + off[1])) * rn[0] + off[0];
                        std::copy(row, row + n[0], dst + ((long)z * n[1] + y) * n[0]);
                    }
            }
            grid->GetCellData()->AddArray(arr);
        }
        if (cut[0] != p.own[0] || cut[1] != p.own[1] || cut[2] != p.own[2] || cut[3] != p.own[3] ||
            cut[4] != p.own[4] || cut[5] != p.own[5]) {
            auto ghost = vtkSmartPointer<vtkUnsignedCharArray>::New();
            ghost->SetName(vtkDataSetAttributes::GhostArrayName());
            ghost->SetNumberOfTuples(cells);
            unsigned char *g = ghost->GetPointer(0);
            for (int z = 0; z < n[2]; ++z)
                for (int y = 0; y < n[1]; ++y)
                    for (int x = 0; x < n[0]; ++x) {
                        int i[3] = {cut[0] + x, cut[2] + y, cut[4] + z};
                        bool inside = true;
                        for (int a = 0; a < 3; ++a)
                            inside = inside && i[a] >= p.own[2 * a] && i[a] < p.own[2 * a + 1];
                        *g++ = inside ? 0 : vtkDataSetAttributes::DUPLICATECELL;
                    }
            grid->GetCellData()->AddArray(ghost);
        }
        output->SetBlock(p.block, grid);
    }
    return 1;
}
