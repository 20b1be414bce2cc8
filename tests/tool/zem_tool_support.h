// Shared pieces of the zem command's tests: running zem, files on disk, the dataset opened
// in-process as a host opens it, and the readers of an export's index files.
#ifndef ZEM_TOOL_TEST_SUPPORT_H
#define ZEM_TOOL_TEST_SUPPORT_H

#include "zem_subprocess.h"

#include <ZEMTestDataset.h>

#include <DatabasePluginInfo.h>
#include <PluginLoader.h>
#include <avtDatabase.h>
#include <avtDatabaseMetaData.h>
#include <avtDomainBoundaries.h>
#include <avtVariableCache.h>

#include <vtkDataArray.h>
#include <vtkRectilinearGrid.h>
#include <vtkSmartPointer.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zemtool
{

extern const std::string kZem;
extern const std::string kSample;

RunResult Zem(const std::vector<std::string> &args);
bool Exists(const std::string &p);
// Every regular file under dir, relative to it.
void ListFiles(const std::string &dir, const std::string &rel, std::vector<std::string> &out);
bool EndsWith(const std::string &s, const std::string &suffix);
// A temporary name of the atomic writer.
bool IsTemp(const std::string &rel);

// The dataset opened in this process as a host opens it.
class HostDb
{
  public:
    explicit HostDb(const std::string &header, bool metadataOnly = false)
    {
        plugin = PluginLoader::Load(ZEM_PLUGIN);
        info = plugin->GetMDServerInfo();
        avtDatabase::onlyServeUpMetaData = metadataOnly;
        const char *names[1] = {header.c_str()};
        CommonDatabasePluginInfo *common = info;
        db = dynamic_cast<avtGenericDatabase *>(common->CreateDatabase(names, 1, -1));
        if (!db)
            throw std::runtime_error("no generic database");
        if (!metadataOnly)
            db->ActivateTimestep(0);
    }
    ~HostDb()
    {
        delete db;
        delete info;
    }
    avtGenericDatabase *operator->() { return db; }

    const avtStructuredDomainBoundaries &Boundaries()
    {
        void_ref_ptr r =
            db->GetAuxiliaryData("any_mesh", AUXILIARY_DATA_DOMAIN_BOUNDARY_INFORMATION, -1, -1);
        return *static_cast<avtStructuredDomainBoundaries *>(r.Get());
    }
    std::vector<float> Values(int ts, int block, const std::string &var)
    {
        auto a = vtkSmartPointer<vtkDataArray>::Take(db->GetVar(ts, block, var.c_str()));
        std::vector<float> v;
        if (a)
            for (vtkIdType i = 0; i < a->GetNumberOfTuples(); ++i)
                v.push_back((float)a->GetComponent(i, 0));
        return v;
    }
    vtkSmartPointer<vtkRectilinearGrid> Mesh(int ts, int block)
    {
        vtkSmartPointer<vtkDataSet> m =
            vtkSmartPointer<vtkDataSet>::Take(db->GetMesh(ts, block, "mesh"));
        return vtkRectilinearGrid::SafeDownCast(m);
    }
    std::string FilePath(int ts, int block)
    {
        avtDomainFileStatus st;
        db->GetDomainFileStatus(ts, block, st);
        return st.path;
    }

  private:
    std::unique_ptr<LoadedPlugin> plugin;
    MDServerDatabasePluginInfo *info = nullptr;
    avtGenericDatabase *db = nullptr;
};

void ExpectSameCoordinates(vtkDataArray *a, vtkDataArray *b, const char *axis);
// A block file of zem export (.vti or .vtr) read with VTK's reader, as a rectilinear
// grid (image data's nodes at origin + index * spacing, as floats), with its extent, cell
// data and field data.
vtkSmartPointer<vtkRectilinearGrid> ReadBlockGrid(const std::string &path);
// The same for a block of a multiblock read: image data or a rectilinear grid; null for
// anything else.
vtkSmartPointer<vtkRectilinearGrid> AsRectilinear(vtkDataObject *block);

// Reads a block file with VTK's reader and compares it with the database's block.
void ExpectBlockMatches(const std::string &vtr, HostDb &db, int ts, int block,
                        const std::string &var);

// A demo dataset shared by the read-only tests.
class ZemDemo : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        scratch = new zemtest::ScratchDir("zem-tool");
        RunResult r = Zem({"demo", scratch->path() + "/demo"});
        ASSERT_EQ(r.status, 0) << r.err;
        header = scratch->path() + "/demo/demo.txt";
    }
    static void TearDownTestSuite()
    {
        delete scratch;
        scratch = nullptr;
    }
    static zemtest::ScratchDir *scratch;
    static std::string header;
};
// The whole grid of zones (nx x ny x nz, x fastest) as the database gives it at ts,
// assembled block by block at the blocks' extents; NaN where no block lies.
std::vector<float> WholeGrid(HostDb &db, int ts, const std::string &var, int nx, int ny, int nz);
// The path of a block's file at ts, as the reader names it.
std::string BlockFile(const std::string &header, int ts, int block);

// A fresh demo dataset that a test may break.
std::string FreshDemo(const zemtest::ScratchDir &dir);

// The .pvd's entries (time, file) through VTK's XML parser.
std::vector<std::pair<double, std::string>> PvdEntries(const std::string &pvd);
// The .vtm's files through VTK's XML parser, and its blocks through VTK's reader (every
// block present and not empty).
std::vector<std::string> VtmFiles(const std::string &vtm, int expectBlocks);

}  // namespace zemtool

#endif
