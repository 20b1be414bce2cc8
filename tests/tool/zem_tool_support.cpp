// Shared pieces of the zem command's tests.
#include "zem_tool_support.h"

#include <vtkCellData.h>
#include <vtkDataSet.h>
#include <vtkMultiBlockDataSet.h>
#include <vtkXMLDataElement.h>
#include <vtkXMLDataParser.h>
#include <vtkXMLMultiBlockDataReader.h>
#include <vtkXMLImageDataReader.h>
#include <vtkXMLRectilinearGridReader.h>
#include <vtkImageData.h>
#include <vtkFloatArray.h>
#include <vtkCellData.h>
#include <vtkFieldData.h>

#include <dirent.h>
#include <cmath>
#include <sys/stat.h>

namespace zemtool
{

// Runs the zem command and checks what it leaves on disk against the same dataset opened in this
// process through HostDb. Exported block files are read back with VTK, brought to one grid type
// and compared exactly with the database's mesh and values. Index files are parsed as XML to get
// at the names they list. Helpers that return a value use EXPECT and carry on after a failure,
// since gtest's ASSERT works only in void functions.
const std::string kZem = ZEM_EXE;
const std::string kSample = std::string(ZEM_TEST_DATA_DIR) + "/sample_header.txt";

RunResult Zem(const std::vector<std::string> &args) { return RunProgram(kZem, args); }

bool Exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

void ListFiles(const std::string &dir, const std::string &rel, std::vector<std::string> &out)
{
    // A directory that can't be opened adds nothing to out, so the caller sees an empty list and
    // no error.
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        // full is the path to stat, r the one to report; r grows by one name with each level of
        // recursion.
        std::string full = dir + "/" + name, r = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        if (stat(full.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            ListFiles(full, r, out);
        else
            out.push_back(r);
    }
    closedir(d);
}

bool EndsWith(const std::string &s, const std::string &suffix)
{
    // The size test comes first because the unsigned subtraction would wrap for a string shorter
    // than the suffix.
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool IsTemp(const std::string &rel)
{
    // Without a slash, npos + 1 wraps to 0 and the whole string is the base name.
    std::string base = rel.substr(rel.find_last_of('/') + 1);
    return !base.empty() && base[0] == '.' && base.find(".tmp-") != std::string::npos;
}

void ExpectSameCoordinates(vtkDataArray *a, vtkDataArray *b, const char *axis)
{
    // A failed ASSERT leaves only this function, so ExpectBlockMatches still goes on to the next
    // axis. The count is checked first to keep the loop within b.
    ASSERT_EQ(a->GetNumberOfTuples(), b->GetNumberOfTuples()) << axis;
    for (vtkIdType i = 0; i < a->GetNumberOfTuples(); ++i)
        ASSERT_EQ(a->GetComponent(i, 0), b->GetComponent(i, 0)) << axis << " node " << i;
}

vtkSmartPointer<vtkRectilinearGrid> AsRectilinear(vtkDataObject *block)
{
    if (auto *r = vtkRectilinearGrid::SafeDownCast(block))
        return r;
    auto *image = vtkImageData::SafeDownCast(block);
    if (image == nullptr)
        return nullptr;
    auto grid = vtkSmartPointer<vtkRectilinearGrid>::New();
    int e[6];
    image->GetExtent(e);
    grid->SetExtent(e);
    double origin[3], spacing[3];
    image->GetOrigin(origin);
    image->GetSpacing(spacing);
    vtkSmartPointer<vtkFloatArray> axes[3];
    for (int a = 0; a < 3; ++a) {
        axes[a] = vtkSmartPointer<vtkFloatArray>::New();
        // Extents are inclusive node indices counted from the origin, not from the block's first
        // node. With origin 0, spacing 2 and extent 4..6 the nodes are 8, 10 and 12. The sum is
        // formed in double and rounded to float once.
        for (int i = e[2 * a]; i <= e[2 * a + 1]; ++i)
            axes[a]->InsertNextValue((float)(origin[a] + i * spacing[a]));
    }
    grid->SetXCoordinates(axes[0]);
    grid->SetYCoordinates(axes[1]);
    grid->SetZCoordinates(axes[2]);
    // The arrays are shared with the image, not copied; they fit because both grids have the same
    // extent and so the same cells in the same order.
    grid->GetCellData()->ShallowCopy(image->GetCellData());
    grid->GetFieldData()->ShallowCopy(image->GetFieldData());
    return grid;
}

vtkSmartPointer<vtkRectilinearGrid> ReadBlockGrid(const std::string &path)
{
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".vti") == 0) {
        auto reader = vtkSmartPointer<vtkXMLImageDataReader>::New();
        reader->SetFileName(path.c_str());
        reader->Update();
        return AsRectilinear(reader->GetOutput());
    }
    auto reader = vtkSmartPointer<vtkXMLRectilinearGridReader>::New();
    reader->SetFileName(path.c_str());
    reader->Update();
    // The returned smart pointer takes its own reference, which keeps the grid alive when the
    // reader goes away.
    return reader->GetOutput();
}

void ExpectBlockMatches(const std::string &vtr, HostDb &db, int ts, int block,
                        const std::string &var)
{
    auto gotGrid = ReadBlockGrid(vtr);
    ASSERT_TRUE(gotGrid) << vtr;
    // gotGrid holds the reference; this plain pointer is valid only as long as it does.
    vtkRectilinearGrid *got = gotGrid;
    auto want = db.Mesh(ts, block);
    ASSERT_TRUE(want);
    int gd[3], wd[3];
    got->GetDimensions(gd);
    want->GetDimensions(wd);
    // As vectors, all three node counts are compared and printed in one assertion.
    ASSERT_EQ(std::vector<int>(gd, gd + 3), std::vector<int>(wd, wd + 3)) << vtr;
    ExpectSameCoordinates(got->GetXCoordinates(), want->GetXCoordinates(), "x");
    ExpectSameCoordinates(got->GetYCoordinates(), want->GetYCoordinates(), "y");
    ExpectSameCoordinates(got->GetZCoordinates(), want->GetZCoordinates(), "z");
    vtkDataArray *values = got->GetCellData()->GetArray(var.c_str());
    ASSERT_NE(values, nullptr) << vtr << " has no cell array " << var;
    // HostDb::Values gives an empty vector when the database has no such variable, which then
    // shows up as a count mismatch below.
    std::vector<float> expected = db.Values(ts, block, var);
    ASSERT_EQ(values->GetNumberOfTuples(), (vtkIdType)expected.size());
    // The comparison is exact, without a tolerance: an export has to keep each float unchanged.
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ((float)values->GetComponent((vtkIdType)i, 0), expected[i])
            << vtr << " zone " << i;
}

// Both are filled in SetUpTestSuite, once for the suite, so its tests share one dataset and must
// not change it.
zemtest::ScratchDir *ZemDemo::scratch = nullptr;
std::string ZemDemo::header;

std::vector<float> WholeGrid(HostDb &db, int ts, const std::string &var, int nx, int ny, int nz)
{
    // Zones start as NaN, which equals nothing, itself included, so a gap between blocks can't
    // pass for a value.
    std::vector<float> whole((size_t)nx * ny * nz, std::nanf(""));
    const avtStructuredDomainBoundaries &b = db.Boundaries();
    for (int d = 0; d < b.GetNumDomains(); ++d) {
        int e[6];
        EXPECT_TRUE(b.GetExtents(d, e));
        std::vector<float> v = db.Values(ts, d, var);
        size_t i = 0;
        // The extents are node indices, so the upper one is left out: nodes 0..16 bound zones
        // 0..15. The block's values are consumed in order, x fastest, and if they run out the
        // remaining zones stay NaN. With nx = 4 and ny = 3, zone (1, 2, 1) lands at (1 * 3 + 2) *
        // 4 + 1 = 21.
        for (int z = e[4]; z < e[5]; ++z)
            for (int y = e[2]; y < e[3]; ++y)
                for (int x = e[0]; x < e[1] && i < v.size(); ++x)
                    whole[((size_t)z * ny + y) * nx + x] = v[i++];
    }
    return whole;
}

std::string BlockFile(const std::string &header, int ts, int block)
{
    // Opens the whole database for this one question, so a test that already has a HostDb is
    // better served by its FilePath.
    HostDb db(header);
    return db.FilePath(ts, block);
}

std::string FreshDemo(const zemtest::ScratchDir &dir)
{
    RunResult r = Zem({"demo", dir.path() + "/demo"});
    // The path is returned even if the demo command failed; the failure is recorded here with
    // zem's stderr.
    EXPECT_EQ(r.status, 0) << r.err;
    return dir.path() + "/demo/demo.txt";
}

std::vector<std::pair<double, std::string>> PvdEntries(const std::string &pvd)
{
    auto parser = vtkSmartPointer<vtkXMLDataParser>::New();
    parser->SetFileName(pvd.c_str());
    EXPECT_EQ(parser->Parse(), 1) << pvd;
    std::vector<std::pair<double, std::string>> out;
    vtkXMLDataElement *root = parser->GetRootElement();
    if (!root)
        return out;
    EXPECT_STREQ(root->GetAttribute("type"), "Collection");
    vtkXMLDataElement *coll = root->FindNestedElementWithName("Collection");
    if (!coll)
        return out;
    for (int i = 0; i < coll->GetNumberOfNestedElements(); ++i) {
        vtkXMLDataElement *e = coll->GetNestedElement(i);
        // Stays 0 when the entry has no readable timestep.
        double t = 0;
        e->GetScalarAttribute("timestep", t);
        out.emplace_back(t, e->GetAttribute("file"));
    }
    return out;
}

std::vector<std::string> VtmFiles(const std::string &vtm, int expectBlocks)
{
    // The file is read twice: the reader loads the blocks and proves they are usable, while the
    // XML pass below gets the file names as written.
    auto reader = vtkSmartPointer<vtkXMLMultiBlockDataReader>::New();
    reader->SetFileName(vtm.c_str());
    reader->Update();
    auto *mb = vtkMultiBlockDataSet::SafeDownCast(reader->GetOutputDataObject(0));
    EXPECT_NE(mb, nullptr) << vtm;
    if (mb) {
        EXPECT_EQ((int)mb->GetNumberOfBlocks(), expectBlocks) << vtm;
        for (unsigned i = 0; i < mb->GetNumberOfBlocks(); ++i) {
            auto *g = vtkDataSet::SafeDownCast(mb->GetBlock(i));
            EXPECT_NE(g, nullptr) << vtm << " block " << i;
            // EXPECT_NE doesn't stop the loop, so a missing block has to be skipped here before it
            // is used.
            if (g) {
                EXPECT_GT(g->GetNumberOfCells(), 0);
            }
        }
    }
    auto parser = vtkSmartPointer<vtkXMLDataParser>::New();
    parser->SetFileName(vtm.c_str());
    EXPECT_EQ(parser->Parse(), 1);
    std::vector<std::string> files;
    vtkXMLDataElement *root = parser->GetRootElement();
    // Without this element m is null, the loop doesn't run and the list comes back empty.
    vtkXMLDataElement *m = root ? root->FindNestedElementWithName("vtkMultiBlockDataSet") : nullptr;
    for (int i = 0; m && i < m->GetNumberOfNestedElements(); ++i)
        files.push_back(m->GetNestedElement(i)->GetAttribute("file"));
    return files;
}

}  // namespace zemtool
