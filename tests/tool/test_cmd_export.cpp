// zem export: the files read back with VTK's readers equal the database's meshes and
// values, sit at their place in the global grid, carry ghost layers equal to the
// neighbours' zones, and an export into a directory used before leaves only its own files.
#include "zem_tool_support.h"

#include <vtkCellData.h>
#include <vtkDataArray.h>
#include <vtkFieldData.h>
#include <vtkMultiBlockDataSet.h>
#include <vtkRectilinearGrid.h>
#include <vtkSmartPointer.h>
#include <vtkUnsignedCharArray.h>
#include <vtkXMLMultiBlockDataReader.h>
#include <vtkXMLRectilinearGridReader.h>
#include <vtkXMLImageDataReader.h>
#include <vtkImageData.h>
#include <vtkXMLImageDataWriter.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace
{

using namespace zemtool;

// Despite its name this serves both .vtr and .vti files, since ReadBlockGrid is used for both and
// gives a rectilinear grid either way.
vtkSmartPointer<vtkRectilinearGrid> ReadVtr(const std::string &path) { return ReadBlockGrid(path); }

// The block's extent is its boundary extents, the whole extent and the time state's
// cycle and time travel with it.
void ExpectPlacedInTheGrid(const std::string &vtr, HostDb &db, int ts, int block)
{
    auto grid = ReadVtr(vtr);
    const avtStructuredDomainBoundaries &b = db.Boundaries();
    // `want` is the block's extent as the database has it, `got` the one in the file, and `whole`
    // the union over all domains.
    int want[6], got[6], whole[6] = {0, 0, 0, 0, 0, 0};
    // A failed ASSERT in a helper leaves just the helper; the calling test goes on with its next
    // block.
    ASSERT_TRUE(b.GetExtents(block, want));
    grid->GetExtent(got);
    EXPECT_EQ(std::vector<int>(got, got + 6), std::vector<int>(want, want + 6)) << vtr;
    // Domain 0 seeds the bounds and the others widen them. Extents 0..32 and 32..64 along an axis
    // give 0..64. Without the seed, the initial zeros would take part in each minimum and maximum.
    for (int d = 0; d < b.GetNumDomains(); ++d) {
        int e[6];
        b.GetExtents(d, e);
        for (int a = 0; a < 3; ++a) {
            whole[2 * a] = d == 0 ? e[2 * a] : std::min(whole[2 * a], e[2 * a]);
            whole[2 * a + 1] = d == 0 ? e[2 * a + 1] : std::max(whole[2 * a + 1], e[2 * a + 1]);
        }
    }
    vtkFieldData *fd = grid->GetFieldData();
    vtkDataArray *cycle = fd->GetArray("CYCLE"), *time = fd->GetArray("TIME"),
                 *we = fd->GetArray("WHOLE_EXTENT");
    ASSERT_TRUE(cycle && time && we) << vtr;
    EXPECT_EQ(cycle->GetComponent(0, 0), db->GetCycles()[(size_t)ts]) << vtr;
    EXPECT_EQ(time->GetComponent(0, 0), db->GetTimes()[(size_t)ts]) << vtr;
    // The extent is stored as six tuples of one component, which is why the loop varies the tuple
    // index and keeps component 0.
    ASSERT_EQ(we->GetNumberOfTuples(), 6);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(we->GetComponent(i, 0), whole[i]) << vtr << " whole extent " << i;
}

// One run of the export test. `ts` is handed to `--ts` as it stands; an empty `var` leaves `--var`
// out, so that the default variable is tested.
struct ExportCase {
    const char *name;
    bool strided;  // a small dataset with uneven blocks and stride 2 2 1
    std::string ts, var;
};

// GoogleTest finds this overload by argument type and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const ExportCase &c, std::ostream *os) { *os << c.name; }

class ZemExport : public ::testing::TestWithParam<ExportCase>
{
};

// Exports a dataset, opens the same header in-process, then follows the output the way a viewer
// does: the .pvd gives times and .vtm files, each .vtm gives block files, and each block file is
// compared with the database. Last, the number of files is checked, so strays are noticed as well
// as gaps.
TEST_P(ZemExport, VtkReadersFindTheDatabaseMeshesAndValues)
{
    const ExportCase &c = GetParam();
    zemtest::ScratchDir dir("zem-export");
    std::string header;
    if (c.strided) {
        zemtest::DatasetSpec plan;
        plan.dir = dir.path();
        // Nine zones along x do not divide by the stride of 2, while the eight along y do and z
        // keeps its full resolution.
        plan.blocks = zemtest::Tiling(3, 2, 1, 9, 8, 5);
        plan.cycles = {10, 20, 30};
        // Binary floating point holds these times exactly; the times in the .pvd are later
        // compared with EXPECT_EQ.
        plan.times = {0.5, 0.75, 1.125};
        plan.varname = "temp";
        plan.extraHeaderLines = {"orvex_stride 2 2 1"};
        plan.field = [](int x, int y, int z, int t) {
            return 0.01f * (x + 3 * y - 2 * z) + 0.1f * t;
        };
        header = zemtest::WriteDataset(plan).headerPath;
    } else {
        header = FreshDemo(dir);
    }
    std::string out = dir / "export out";  // a blank in the path
    std::vector<std::string> args = {"export", header, "--out", out, "--ts", c.ts};
    if (!c.var.empty())
        args.insert(args.end(), {"--var", c.var});
    RunResult r = Zem(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");  // no progress bar when stderr is not a terminal

    HostDb db(header);
    // Without `--var` the export is expected to pick the first scalar of the metadata.
    std::string var = c.var.empty() ? db->GetMetaData(0)->GetScalar(0)->name : c.var;
    std::vector<int> states;
    if (c.ts == "all")
        for (int i = 0; i < db->GetNTimesteps(); ++i)
            states.push_back(i);
    else
        for (std::stringstream s(c.ts); s.good();) {
            // `4,1` gives 4 and then 1: the order is kept, because the .pvd entries are compared
            // by position. The stream stops being good after the last item. Ranges are not
            // understood here; std::stoi would read `1-3` as 1, so a new case must use `all` or a
            // plain list.
            std::string item;
            std::getline(s, item, ',');
            states.push_back(std::stoi(item));
        }
    // The .pvd is named after the header without directory and extension: `demo.txt` gives
    // `demo.pvd`.
    std::string stem = header.substr(header.find_last_of('/') + 1);
    stem = stem.substr(0, stem.find_last_of('.'));
    auto entries = PvdEntries(out + "/" + stem + ".pvd");
    ASSERT_EQ(entries.size(), states.size());
    std::vector<double> times = db->GetTimes();
    int nb = db->GetMetaData(0)->GetMesh(0)->numBlocks;
    size_t vtrCount = 0;
    for (size_t i = 0; i < states.size(); ++i) {
        int ts = states[i];
        db->ActivateTimestep(ts);
        EXPECT_EQ(entries[i].first, times[(size_t)ts]);
        std::vector<std::string> files = VtmFiles(out + "/" + entries[i].second, nb);
        ASSERT_EQ(files.size(), (size_t)nb);
        std::string vtmDir = out + "/" + entries[i].second;
        // The names inside a .vtm are relative to the directory that holds it, so that directory
        // is cut out of the path first.
        vtmDir = vtmDir.substr(0, vtmDir.find_last_of('/'));
        for (int d = 0; d < nb; ++d) {
            ExpectBlockMatches(vtmDir + "/" + files[(size_t)d], db, ts, d, var);
            ExpectPlacedInTheGrid(vtmDir + "/" + files[(size_t)d], db, ts, d);
            ++vtrCount;
        }
    }
    std::vector<std::string> all;
    ListFiles(out, "", all);
    for (const std::string &f : all)
        EXPECT_FALSE(IsTemp(f)) << f;
    // One .pvd, one .vtm for each time state and the block files, nothing else. For the whole demo
    // that is 1 + 6 + 96 = 103 files, for two of its states 1 + 2 + 32 = 35.
    EXPECT_EQ(all.size(), 1 + states.size() + vtrCount);
}

// The descending `4,1` shows that the time states come out in the order asked for. The names
// become part of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ZemExport,
                         ::testing::Values(ExportCase{"demo_all", false, "all", ""},
                                           ExportCase{"demo_delogify_two", false, "4,1",
                                                      "delogify"},
                                           ExportCase{"strided", true, "all", ""}),
                         [](const auto &info) { return std::string(info.param.name); });

// Everything under final names in dir is complete: every .vti and .vtm reads with VTK's
// readers, and every file a .vtm names exists.
void ExpectOnlyCompleteFiles(const std::string &dir, int cellsPerBlock, int blocks)
{
    std::vector<std::string> all;
    ListFiles(dir, "", all);
    for (const std::string &f : all) {
        // A killed export cannot remove its temporary files, so they are passed over here; callers
        // that expect a cleanup check for them separately.
        if (IsTemp(f))
            continue;
        std::string full = dir + "/" + f;
        if (EndsWith(f, ".vti")) {
            auto grid = ReadBlockGrid(full);
            EXPECT_EQ(grid->GetNumberOfCells(), cellsPerBlock) << f;
            EXPECT_NE(grid->GetCellData()->GetArray("logdensity"), nullptr) << f;
        } else if (EndsWith(f, ".vtm")) {
            // The .vtm files lie directly in `dir`, so the names they hold are resolved against
            // it.
            for (const std::string &g : VtmFiles(full, blocks))
                EXPECT_TRUE(Exists(dir + "/" + g)) << g;
        } else if (f != ".zem-export.lock") {  // the directory's lock outlives a killed export
            ADD_FAILURE() << "unexpected file " << f;
        }
    }
}

TEST(ZemExportInterrupted, ABadBlockStopsTheExportWithOnlyCompleteFiles)
{
    zemtest::ScratchDir dir("zem-export-bad");
    std::string header = FreshDemo(dir);
    const std::string bad = BlockFile(header, 3, 9);
    // The file is still there but cut to 300 bytes, so the failure comes from its content and not
    // from a missing path.
    ASSERT_EQ(truncate(bad.c_str(), 300), 0);
    std::string out = dir / "out";
    RunResult r = Zem({"export", header, "--out", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("block 9, time state 3"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(bad), std::string::npos) << r.err;
    // States 0 to 2 are finished before block 9 of state 3 fails. So the index of state 2 exists,
    // that of state 3 does not, and the .pvd, which is written last, is absent.
    EXPECT_FALSE(Exists(out + "/demo.pvd"));
    EXPECT_TRUE(Exists(out + "/demo_t0002.vtm"));
    EXPECT_FALSE(Exists(out + "/demo_t0003.vtm"));
    std::vector<std::string> all;
    ListFiles(out, "", all);
    for (const std::string &f : all)
        EXPECT_FALSE(IsTemp(f)) << f;  // a failure cleans up its temporary files
    ExpectOnlyCompleteFiles(out, 32 * 32 * 32, 16);
}

TEST(ZemExportInterrupted, AKilledExportLeavesOnlyCompleteFilesUnderFinalNames)
{
    zemtest::ScratchDir dir("zem-export-kill");
    std::string header = FreshDemo(dir);
    std::string out = dir / "out";
    // The program runs beside the test, which can then watch for its first output file.
    pid_t pid = StartProgram(kZem, {"export", header, "--out", out});
    // Kill it as soon as its first block file is in place.
    for (int i = 0; i < 100000; ++i) {
        if (Exists(out + "/demo_t0000/demo_t0000_b0000.vti"))
            break;
        // With 100000 turns of 200 microseconds the loop waits about 20 seconds at least before it
        // gives up; the kill follows in either case.
        usleep(200);
    }
    // SIGKILL cannot be caught, so the export gets no chance to tidy up and whatever lies under a
    // final name must already be complete.
    kill(pid, SIGKILL);
    int status = WaitProgram(pid);
    // 128 + 9 = 137 is the killed program; 0 is accepted because the export may finish before the
    // signal arrives.
    EXPECT_TRUE(status == 128 + SIGKILL || status == 0) << status;
    ExpectOnlyCompleteFiles(out, 32 * 32 * 32, 16);
    // The .pvd comes last: when it is there, every time state's .vtm is too.
    if (Exists(out + "/demo.pvd")) {
        for (int ts = 0; ts < 6; ++ts)
            EXPECT_TRUE(Exists(out + "/demo_t000" + std::to_string(ts) + ".vtm")) << ts;
    }
}
// ---------------------------------------------------------------------------------------
// ghost layers

// A grid that the blocks tile unevenly near its faces: 3 x 2 x 2 blocks of 5 x 4 x 3 zones;
// with stride, the header's stride 2 2 1 on it.
zemtest::Dataset TiledDataset(const zemtest::ScratchDir &dir, bool stride = false)
{
    zemtest::DatasetSpec plan;
    if (stride)
        plan.extraHeaderLines = {"orvex_stride 2 2 1"};
    plan.dir = dir.path();
    plan.blocks = zemtest::Tiling(3, 2, 2, 5, 4, 3);
    plan.cycles = {10, 20};
    plan.times = {0.25, 0.5};
    plan.varname = "rho";
    // The axes have different weights and y enters squared, so mixed-up axes or a wrong neighbour
    // change the values; one time state further adds 2.
    plan.field = [](int x, int y, int z, int t) {
        return 0.5f * x + 0.25f * y * y - 0.125f * z + 2.0f * t;
    };
    return zemtest::WriteDataset(plan);
}

// Every file under dir with its bytes.
std::map<std::string, std::string> Snapshot(const std::string &dir)
{
    std::vector<std::string> files;
    ListFiles(dir, "", files);
    // Keys are paths relative to `dir`, so snapshots of two directories compare equal when names
    // and bytes agree.
    std::map<std::string, std::string> out;
    for (const std::string &f : files)
        out[f] = zemtest::ReadFile(dir + "/" + f);
    return out;
}

// One ghost layer run: `ghost` is the number of layers asked for, `var` the single variable
// exported.
struct GhostCase {
    const char *name;
    int ghost;
    const char *var;
    bool stride;  // the header's stride 2 2 1: ghosts in the strided grid of the extents
};

class ZemExportGhost : public ::testing::TestWithParam<GhostCase>
{
};

// Exports the same time state with one and with four threads and compares the bytes. Then it
// rebuilds the whole grid from the database and checks every zone of each block file, its own and
// its ghosts, against the zone at the same global index. The grid sizes below must follow
// TiledDataset.
TEST_P(ZemExportGhost, GhostZonesEqualTheNeighboursZonesForAnyThreadCount)
{
    const GhostCase &c = GetParam();
    zemtest::ScratchDir dir("zem-export-ghost");
    zemtest::Dataset ds = TiledDataset(dir, c.stride);
    // The strided grid: 3 x 2 x 2 blocks of 5 x 4 x 3 zones, or 2 x 2 x 3 at the stride.
    const int nx = c.stride ? 6 : 15, ny = c.stride ? 4 : 8, nz = 6, ts = 1;
    std::map<std::string, std::string> first;
    for (const char *jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        std::string out = dir / (std::string("out-") + jobs);
        RunResult r = Zem({"export", ds.headerPath, "--out", out, "--ts", "1", "--ghost",
                           std::to_string(c.ghost), "--var", c.var, "--jobs", jobs});
        ASSERT_EQ(r.status, 0) << r.err;
        // The run with one thread fills `first` and the other is held against it. They write into
        // different directories, so equality also means that no output path got into the files.
        if (first.empty())
            first = Snapshot(out);
        else
            EXPECT_TRUE(Snapshot(out) == first) << "the files differ between thread counts";
    }

    // The whole grid as the database gives it, block by block, and its node coordinates.
    HostDb db(ds.headerPath);
    const avtStructuredDomainBoundaries &b = db.Boundaries();
    const std::vector<float> whole = WholeGrid(db, ts, c.var, nx, ny, nz);
    // One more node than zones along each axis.
    std::array<std::vector<double>, 3> nodes{
        {std::vector<double>(nx + 1), std::vector<double>(ny + 1), std::vector<double>(nz + 1)}};
    for (int d = 0; d < ds.NumBlocks(); ++d) {
        int e[6];
        ASSERT_TRUE(b.GetExtents(d, e));
        auto mesh = db.Mesh(ts, d);
        vtkDataArray *axes[3] = {mesh->GetXCoordinates(), mesh->GetYCoordinates(),
                                 mesh->GetZCoordinates()};
        // Node n of a block sits at its lower extent plus n in the global list. Blocks that share
        // a face write the same entry twice: with extents 0..5 and 5..10, both fill node 5.
        for (int a = 0; a < 3; ++a)
            for (vtkIdType n = 0; n < axes[a]->GetNumberOfTuples(); ++n)
                nodes[(size_t)a][(size_t)(e[2 * a] + n)] = axes[a]->GetComponent(n, 0);
    }

    auto reader = vtkSmartPointer<vtkXMLMultiBlockDataReader>::New();
    std::string vtm = dir / "out-1";
    std::vector<std::string> vtms;
    ListFiles(vtm, "", vtms);
    std::string vtmName;
    // One time state was exported, so one .vtm is expected in the directory.
    for (const std::string &f : vtms)
        if (EndsWith(f, ".vtm"))
            vtmName = f;
    ASSERT_FALSE(vtmName.empty());
    reader->SetFileName((vtm + "/" + vtmName).c_str());
    reader->Update();
    auto *mb = vtkMultiBlockDataSet::SafeDownCast(reader->GetOutputDataObject(0));
    ASSERT_NE(mb, nullptr);
    ASSERT_EQ((int)mb->GetNumberOfBlocks(), ds.NumBlocks());
    const int dims[3] = {nx, ny, nz};
    long ghosts = 0;
    for (int d = 0; d < ds.NumBlocks(); ++d) {
        SCOPED_TRACE("block " + std::to_string(d));
        auto grid = AsRectilinear(mb->GetBlock((unsigned)d));
        vtkRectilinearGrid *g = grid;
        ASSERT_NE(g, nullptr);
        int own[6], e[6];
        b.GetExtents(d, own);
        g->GetExtent(e);
        for (int a = 0; a < 3; ++a) {
            // The extent grows by the ghost layers and is cut off at the faces of the grid. With 6
            // layers on 15 zones, a block at 5..10 would reach from -1 to 16 and ends up as 0..15;
            // a block at 0..5 becomes 0..11.
            EXPECT_EQ(e[2 * a], std::max(0, own[2 * a] - c.ghost));
            EXPECT_EQ(e[2 * a + 1], std::min(dims[a], own[2 * a + 1] + c.ghost));
        }
        vtkDataArray *axes[3] = {g->GetXCoordinates(), g->GetYCoordinates(), g->GetZCoordinates()};
        for (int a = 0; a < 3; ++a)
            for (vtkIdType n = 0; n < axes[a]->GetNumberOfTuples(); ++n)
                ASSERT_EQ(axes[a]->GetComponent(n, 0), nodes[(size_t)a][(size_t)(e[2 * a] + n)])
                    << "axis " << a;
        vtkDataArray *values = g->GetCellData()->GetArray(c.var);
        // VTK recognises ghost zones by an unsigned char cell array of this name, in which the
        // value 1 marks a cell that duplicates one of another block.
        auto *type = vtkUnsignedCharArray::SafeDownCast(g->GetCellData()->GetArray("vtkGhostType"));
        ASSERT_NE(values, nullptr);
        ASSERT_NE(type, nullptr);
        vtkIdType i = 0;
        // Extents count nodes, so the upper bound is left out: 0..5 has six nodes and five zones.
        // The index `i` runs with x fastest, which is VTK's cell order.
        for (int z = e[4]; z < e[5]; ++z)
            for (int y = e[2]; y < e[3]; ++y)
                for (int x = e[0]; x < e[1]; ++x, ++i) {
                    const bool outside = x < own[0] || x >= own[1] || y < own[2] || y >= own[3] ||
                                         z < own[4] || z >= own[5];
                    ASSERT_EQ(type->GetValue(i), outside ? 1 : 0) << x << "," << y << "," << z;
                    // The same order on the whole grid: with nx 15 and ny 8, zone x 3, y 2, z 1 is
                    // entry (1 * 8 + 2) * 15 + 3 = 153. VTK returns doubles, hence the cast before
                    // an exact comparison.
                    ASSERT_EQ((float)values->GetComponent(i, 0),
                              whole[((size_t)z * ny + y) * nx + x])
                        << x << "," << y << "," << z;
                    ghosts += outside;
                }
    }
    // Without this the test could pass on files that hold no ghost zones at all.
    EXPECT_GT(ghosts, 0);
}

// Six layers are more than the five zones a block has along x, so ghosts must also come from
// blocks beyond the direct neighbour. The wide stride case does the same with three layers over
// blocks two zones wide in x and y.
INSTANTIATE_TEST_SUITE_P(Cases, ZemExportGhost,
                         ::testing::Values(GhostCase{"one_layer", 1, "rho", false},
                                           GhostCase{"two_layers_delogify", 2, "delogify", false},
                                           GhostCase{"wider_than_a_block", 6, "rho", false},
                                           GhostCase{"header_stride", 1, "rho", true},
                                           GhostCase{"header_stride_wide", 3, "delogify", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A neighbour that cannot be read: the blocks next to it keep the ghost zones that the
// readable blocks give, their extents cut back on its side, and the export goes on
// without it under --keep-going.
TEST(ZemExportGhost, AnUnreadableNeighbourCutsTheGhostLayersOnItsSide)
{
    zemtest::ScratchDir dir("zem-export-ghost-bad");
    zemtest::Dataset ds = TiledDataset(dir);
    // The path takes the cycle, not the time state: cycle 20 is time state 1, the one exported
    // below.
    ASSERT_EQ(std::remove(ds.BlockPath(1, 20).c_str()), 0);  // x 5..10, y 0..4, z 0..3
    RunResult r = Zem({"export", ds.headerPath, "--out", dir / "out", "--ts", "1", "--ghost", "1",
                       "--keep-going"});
    // `--keep-going` finishes the export but still reports the unreadable block in the exit
    // status.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(ds.BlockPath(1, 20) + ": block 1, time state 1"), std::string::npos)
        << r.err;
    // Block 0 (x 0..5, y 0..4, z 0..3) lies below 1 in x: no ghost zones above in x.
    auto g0 = ReadBlockGrid(dir / "out/dataset_t0001/dataset_t0001_b0000.vti");
    int e[6];
    g0->GetExtent(e);
    // The upper x bound stays at 5 because block 1 is gone; y grows from 4 to 5 and z from 3 to 4
    // through the neighbours that can be read. The lower bounds are faces of the grid and stay at
    // 0.
    EXPECT_EQ(std::vector<int>(e, e + 6), (std::vector<int>{0, 5, 0, 5, 0, 4}));
    // The layers that remain must hold real values, not NaN as a filler for zones that could not
    // be read.
    for (vtkIdType i = 0; i < g0->GetNumberOfCells(); ++i)
        ASSERT_FALSE(std::isnan(g0->GetCellData()->GetArray("rho")->GetComponent(i, 0))) << i;
    EXPECT_FALSE(Exists(dir / "out/dataset_t0001/dataset_t0001_b0001.vti"));
}

// Blocks apart from each other (a gap between them along x): their extents close the gap
// up, so the zones are not evenly spaced and the blocks are rectilinear grids with the
// meshes' own coordinates.
TEST(ZemExportGrids, BlocksThatLieApartAreRectilinearGrids)
{
    zemtest::ScratchDir dir("zem-export-gap");
    zemtest::DatasetSpec plan;
    plan.dir = dir.path();
    plan.blocks = zemtest::Tiling(2, 1, 1, 5, 4, 3);
    // Moves the second block from x 5 to x 8, which leaves a gap of three zones; `nx` has to grow
    // with it to 8 + 5 = 13.
    plan.blocks[1].x0 = 8;
    plan.nx = 13;
    const std::string header = zemtest::WriteDataset(plan).headerPath;
    RunResult r = Zem({"export", header, "--out", dir / "out", "--ghost", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("rectilinear grids (.vtr): the zones are not evenly spaced along x"),
              std::string::npos)
        << r.out;
    HostDb db(header);
    db->ActivateTimestep(0);
    for (int d = 0; d < 2; ++d) {
        const std::string f = dir / ("out/dataset_t0000/dataset_t0000_b000" + std::to_string(d));
        // A .vti would claim even spacing, so the block must exist as .vtr alone.
        EXPECT_FALSE(Exists(f + ".vti"));
        auto g = ReadBlockGrid(f + ".vtr");
        ASSERT_TRUE(g);
        // One ghost layer along x, taken from the other block across the gap.
        int e[6];
        g->GetExtent(e);
        // Five zones of its own and one ghost on the side of the other block; the outer side ends
        // at the face of the grid and gets none.
        EXPECT_EQ(e[1] - e[0], 6) << d;
        EXPECT_NE(g->GetCellData()->GetArray("vtkGhostType"), nullptr);
    }
}

// ---------------------------------------------------------------------------------------
// variables, data modes

TEST(ZemExportData, SeveralVariablesInlineCompressedOrAppendedRawReadBackAlike)
{
    zemtest::ScratchDir dir("zem-export-vars");
    zemtest::Dataset ds = TiledDataset(dir);
    HostDb db(ds.headerPath);
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "--fast" : "default");
        std::string out = dir / (fast ? "fast" : "inline");
        // `rho` is named twice on purpose: the summary and the files must hold each variable once,
        // in the order of first mention.
        std::vector<std::string> args = {"export", ds.headerPath, "--out",
                                         out,      "--var",       "rho,delogify,rho"};
        if (fast)
            args.push_back("--fast");
        RunResult r = Zem(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("variables rho, delogify"), std::string::npos) << r.out;
        for (int ts = 0; ts < 2; ++ts)
            for (int d = 0; d < ds.NumBlocks(); ++d) {
                // The longest name made here has 38 characters, well within the buffer;
                // std::snprintf would cut a longer one without a word.
                char name[64];
                std::snprintf(name, sizeof name, "/dataset_t%04d/dataset_t%04d_b%04d.vti", ts, ts,
                              d);
                const std::string text = zemtest::ReadFile(out + name);
                // Appended data is what some ParaView builds cannot read; only --fast has it.
                EXPECT_EQ(text.find("<AppendedData") != std::string::npos, fast) << name;
                EXPECT_EQ(text.find("compressor=\"vtkZLibDataCompressor\"") != std::string::npos,
                          !fast)
                    << name;
                ExpectBlockMatches(out + name, db, ts, d, "rho");
                ExpectBlockMatches(out + name, db, ts, d, "delogify");
                // Two arrays and no third: neither a second `rho` nor a ghost array, since no
                // layers were asked for.
                EXPECT_EQ(ReadVtr(out + name)->GetCellData()->GetNumberOfArrays(), 2) << name;
            }
    }
}

TEST(ZemExportData, CompressedFilesAreNoLargerThanVtksOwn)
{
    zemtest::ScratchDir dir("zem-export-size");
    std::string header = FreshDemo(dir);
    // One variable (the demo's header also asks for delogify by default).
    ASSERT_EQ(Zem({"export", header, "--out", dir / "c", "--ts", "2", "--var", "logdensity"}).status,
              0);
    ASSERT_EQ(Zem({"export", header, "--out", dir / "r", "--ts", "2", "--fast", "--var",
                   "logdensity"})
                  .status,
              0);
    long long ours = 0, vtks = 0, raw = 0, rawValues = 0;
    for (int d = 0; d < 16; ++d) {
        char name[64];
        std::snprintf(name, sizeof name, "/demo_t0002/demo_t0002_b%04d.vti", d);
        ours += (long long)zemtest::ReadFile(dir / "c" + name).size();
        raw += (long long)zemtest::ReadFile(dir / "r" + name).size();
        // The same grid through VTK's own writer: inline binary, zlib at its default level.
        auto grid = ReadVtr(dir / "c" + name);
        auto image = vtkSmartPointer<vtkXMLImageDataReader>::New();
        image->SetFileName((dir / "c" + name).c_str());
        image->Update();
        auto writer = vtkSmartPointer<vtkXMLImageDataWriter>::New();
        writer->SetInputData(image->GetOutput());
        writer->SetDataModeToBinary();
        writer->SetCompressorTypeToZLib();
        writer->WriteToOutputStringOn();
        ASSERT_EQ(writer->Write(), 1);
        vtks += (long long)writer->GetOutputString().size();
        rawValues += 4LL * grid->GetNumberOfCells();
    }
    // Within 1%: 64-bit header words (VTK's default is 32) and the field data are ours.
    EXPECT_LE(ours, vtks + vtks / 100);
    // Appended raw data is the values and little else.
    EXPECT_GT(raw, rawValues);
    EXPECT_LT(raw, rawValues + 16 * 4096);
}

// ---------------------------------------------------------------------------------------
// the output directory

TEST(ZemExportDirectory, AReExportLeavesOnlyItsOwnFiles)
{
    zemtest::ScratchDir dir("zem-reexport");
    std::string header = FreshDemo(dir);
    std::string out = dir / "out";
    // The first export writes all six time states, so the second has files of four states to
    // remove and two to replace.
    ASSERT_EQ(Zem({"export", header, "--out", out}).status, 0);
    // A file of the user's own in the directory is never touched.
    zemtest::WriteTextFile(out + "/notes.txt", "mine\n");
    RunResult r = Zem({"export", header, "--out", out, "--ts", "3,1"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> all;
    ListFiles(out, "", all);
    std::sort(all.begin(), all.end());
    std::vector<std::string> want = {"demo.pvd", "demo_t0001.vtm", "demo_t0003.vtm", "notes.txt"};
    for (int ts : {1, 3})
        for (int d = 0; d < 16; ++d) {
            char name[64];
            std::snprintf(name, sizeof name, "demo_t%04d/demo_t%04d_b%04d.vti", ts, ts, d);
            want.push_back(name);
        }
    // The listing was sorted too; the comparison is about which files exist, not the order in
    // which the directory gives them.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(all, want);
    auto entries = PvdEntries(out + "/demo.pvd");
    ASSERT_EQ(entries.size(), 2u);
    // The entries follow `--ts 3,1`, not ascending time.
    EXPECT_EQ(entries[0].second, "demo_t0003.vtm");
    EXPECT_EQ(entries[1].second, "demo_t0001.vtm");
    // The comparison above covers files, so a directory left empty needs its own check.
    EXPECT_FALSE(Exists(out + "/demo_t0000"));
}

TEST(ZemExportDirectory, UnusableOutputPathsAreUsageErrors)
{
    zemtest::ScratchDir dir("zem-export-out");
    std::string header = FreshDemo(dir);
    // A plain file, used both as the output path itself and as the parent of one.
    zemtest::WriteTextFile(dir / "file", "x");
    struct Case {
        std::string out, message;
    };
    for (const Case &c : {Case{"", "--out: an empty path names no directory"},
                          Case{dir / "file", "exists and is not a directory"},
                          Case{dir / "file/sub", dir / "file is not a directory"}}) {
        SCOPED_TRACE("--out '" + c.out + "'");
        RunResult r = Zem({"export", header, "--out", c.out});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Nothing on stdout: the path is refused before the export reports any progress or result.
        EXPECT_EQ(r.out, "");
    }
    // An empty directory name joined with `/demo.pvd` gives a path in the root directory, which is
    // where files would land if the empty path got through.
    EXPECT_FALSE(Exists("/demo.pvd"));
    EXPECT_FALSE(Exists("/demo_t0000.vtm"));
}

// --keep-going with block 5 of time state 3 gone: the export goes on, names the file and
// leaves that block out of the time state's index.
void KeepGoingLeavesOut(const zemtest::ScratchDir &dir, const std::string &header)
{
    const std::string bad = BlockFile(header, 3, 5);
    ASSERT_EQ(std::remove(bad.c_str()), 0);
    std::string out = dir / "out";
    // The range puts the damaged time state in the middle, so the run must get past it to reach
    // state 4.
    RunResult r = Zem({"export", header, "--out", out, "--keep-going", "--ts", "2-4"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(bad + ": block 5, time state 3"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("avtZEMFileFormat::"), std::string::npos) << r.err;
    auto entries = PvdEntries(out + "/demo.pvd");
    // Time state 3 keeps its place in the .pvd although one of its blocks is missing.
    ASSERT_EQ(entries.size(), 3u);
    auto reader = vtkSmartPointer<vtkXMLMultiBlockDataReader>::New();
    reader->SetFileName((out + "/demo_t0003.vtm").c_str());
    reader->Update();
    auto *mb = vtkMultiBlockDataSet::SafeDownCast(reader->GetOutputDataObject(0));
    ASSERT_NE(mb, nullptr);
    // The index still has 16 slots and slot 5 is empty, so the blocks after it keep their numbers.
    ASSERT_EQ(mb->GetNumberOfBlocks(), 16u);
    for (unsigned d = 0; d < 16; ++d)
        EXPECT_EQ(mb->GetBlock(d) == nullptr, d == 5) << "block " << d;
    // The block is left out of the damaged time state alone; its file for state 4 must be there.
    EXPECT_FALSE(Exists(out + "/demo_t0003/demo_t0003_b0005.vti"));
    EXPECT_TRUE(Exists(out + "/demo_t0004/demo_t0004_b0005.vti"));
}

TEST(ZemExportDirectory, KeepGoingLeavesOutTheBlockThatCannotBeRead)
{
    // Also from a directory whose name holds a tab: the block left out is named whole.
    for (const char *name : {"demo", "with\ttab"}) {
        SCOPED_TRACE(name);
        // A new scratch directory for each name, because the helper deletes a block file and
        // exports to the same `out` path.
        zemtest::ScratchDir dir("zem-export-keep");
        const std::string data = dir / name;
        RunResult made = Zem({"demo", data});
        ASSERT_EQ(made.status, 0) << made.err;
        // The header is called `demo.txt` whatever its directory is called, so the output names
        // the helper expects are the same in both rounds.
        KeepGoingLeavesOut(dir, data + "/demo.txt");
    }
}

}  // namespace
