// The zem command, driven as a subprocess. Its answers are compared with what the same
// dataset gives in-process through the plugin loader and the host's database, and its
// files are read back with VTK's own readers.
#include "zem_subprocess.h"

#include <ZEMTestDataset.h>

#include <DatabasePluginInfo.h>
#include <PluginLoader.h>
#include <avtDatabase.h>
#include <avtDatabaseMetaData.h>
#include <avtDomainBoundaries.h>
#include <avtVariableCache.h>
#include <zem_writer.h>

#include <nlohmann/json.hpp>

#include <vtkCellData.h>
#include <vtkCompositeDataSet.h>
#include <vtkDataArray.h>
#include <vtkImageData.h>
#include <vtkMultiBlockDataSet.h>
#include <vtkPNGReader.h>
#include <vtkRectilinearGrid.h>
#include <vtkSmartPointer.h>
#include <vtkXMLDataElement.h>
#include <vtkXMLDataParser.h>
#include <vtkXMLMultiBlockDataReader.h>
#include <vtkXMLRectilinearGridReader.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

using nlohmann::json;

namespace
{

const std::string kZem = ZEM_EXE;
const std::string kSample = std::string(ZEM_TEST_DATA_DIR) + "/sample_header.txt";

RunResult Zem(const std::vector<std::string> &args)
{
    return RunProgram(kZem, args);
}

bool Exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Every regular file under dir, relative to it.
void ListFiles(const std::string &dir, const std::string &rel, std::vector<std::string> &out)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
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
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool IsTemp(const std::string &rel)
{
    std::string base = rel.substr(rel.find_last_of('/') + 1);
    return !base.empty() && base[0] == '.' && base.find(".tmp-") != std::string::npos;
}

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
        void_ref_ptr r = db->GetAuxiliaryData("any_mesh", AUXILIARY_DATA_DOMAIN_BOUNDARY_INFORMATION, -1, -1);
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
        vtkSmartPointer<vtkDataSet> m = vtkSmartPointer<vtkDataSet>::Take(db->GetMesh(ts, block, "mesh"));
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
    MDServerDatabasePluginInfo   *info = nullptr;
    avtGenericDatabase           *db = nullptr;
};

void ExpectSameCoordinates(vtkDataArray *a, vtkDataArray *b, const char *axis)
{
    ASSERT_EQ(a->GetNumberOfTuples(), b->GetNumberOfTuples()) << axis;
    for (vtkIdType i = 0; i < a->GetNumberOfTuples(); ++i)
        ASSERT_EQ(a->GetComponent(i, 0), b->GetComponent(i, 0)) << axis << " node " << i;
}

// Reads a .vtr with VTK's reader and compares it with the database's block.
void ExpectBlockMatches(const std::string &vtr, HostDb &db, int ts, int block, const std::string &var)
{
    auto reader = vtkSmartPointer<vtkXMLRectilinearGridReader>::New();
    reader->SetFileName(vtr.c_str());
    reader->Update();
    vtkRectilinearGrid *got = reader->GetOutput();
    auto want = db.Mesh(ts, block);
    ASSERT_TRUE(want);
    int gd[3], wd[3];
    got->GetDimensions(gd);
    want->GetDimensions(wd);
    ASSERT_EQ(std::vector<int>(gd, gd + 3), std::vector<int>(wd, wd + 3)) << vtr;
    ExpectSameCoordinates(got->GetXCoordinates(), want->GetXCoordinates(), "x");
    ExpectSameCoordinates(got->GetYCoordinates(), want->GetYCoordinates(), "y");
    ExpectSameCoordinates(got->GetZCoordinates(), want->GetZCoordinates(), "z");
    vtkDataArray *values = got->GetCellData()->GetArray(var.c_str());
    ASSERT_NE(values, nullptr) << vtr << " has no cell array " << var;
    std::vector<float> expected = db.Values(ts, block, var);
    ASSERT_EQ(values->GetNumberOfTuples(), (vtkIdType)expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ((float)values->GetComponent((vtkIdType)i, 0), expected[i]) << vtr << " zone " << i;
}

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
zemtest::ScratchDir *ZemDemo::scratch = nullptr;
std::string ZemDemo::header;

// A fresh demo dataset that a test may break.
std::string FreshDemo(const zemtest::ScratchDir &dir)
{
    RunResult r = Zem({"demo", dir.path() + "/demo"});
    EXPECT_EQ(r.status, 0) << r.err;
    return dir.path() + "/demo/demo.txt";
}

// ---------------------------------------------------------------------------------------
// info

TEST(ZemInfo, JsonAndTextGiveWhatTheMetadataServerLearns)
{
    zemtest::ScratchDir dir("zem-info");
    std::string demo = FreshDemo(dir);
    for (const std::string &header : {kSample, demo}) {
        SCOPED_TRACE(header);
        HostDb db(header, true);
        const avtDatabaseMetaData *md = db->GetMetaData(0);
        const avtMeshMetaData *mesh = md->GetMesh(0);

        RunResult r = Zem({"info", header, "--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        json j = json::parse(r.out);
        EXPECT_EQ(j["format"], "ZEM files");
        EXPECT_EQ(j["mesh"]["name"], mesh->name);
        EXPECT_EQ(j["mesh"]["type"], "rectilinear");
        EXPECT_EQ(j["mesh"]["blocks"], mesh->numBlocks);
        EXPECT_EQ(j["mesh"]["block_origin"], 0);
        EXPECT_EQ(j["mesh"]["spatial_dimension"], 3);
        EXPECT_EQ(j["mesh"]["topological_dimension"], 3);
        EXPECT_EQ(j["mesh"]["block_title"], "blocks");
        EXPECT_EQ(j["mesh"]["block_piece_name"], "block");
        EXPECT_EQ(j["mesh"]["units"], json({"meters", "meters", "meters"}));
        ASSERT_EQ(j["variables"].size(), (size_t)md->GetNumScalars());
        for (int i = 0; i < md->GetNumScalars(); ++i) {
            EXPECT_EQ(j["variables"][i]["name"], md->GetScalar(i)->name);
            EXPECT_EQ(j["variables"][i]["mesh"], "mesh");
            EXPECT_EQ(j["variables"][i]["centering"], "zone");
        }
        EXPECT_EQ(j["variables"][1]["name"], "delogify");
        EXPECT_EQ(j["cycles"].get<std::vector<int>>(), db->GetCycles());
        EXPECT_EQ(j["times"].get<std::vector<double>>(), db->GetTimes());
        std::vector<avtFileFormatField> fields = db->GetFormatFields();
        ASSERT_FALSE(fields.empty());
        for (const avtFileFormatField &f : fields)
            EXPECT_TRUE(j["header"].contains(f.name)) << f.name;
        EXPECT_EQ(j["header"]["stride"], json({1, 1, 1}));
        EXPECT_EQ(j["header"]["numblocks"], mesh->numBlocks);

        RunResult t = Zem({"info", header});
        ASSERT_EQ(t.status, 0) << t.err;
        EXPECT_NE(t.out.find("format: ZEM files"), std::string::npos) << t.out;
        EXPECT_NE(t.out.find("time states: " + std::to_string(db->GetNTimesteps())), std::string::npos);
        for (int i = 0; i < md->GetNumScalars(); ++i)
            EXPECT_NE(t.out.find("  " + md->GetScalar(i)->name + " on mesh, zone centred"),
                      std::string::npos);
        for (const avtFileFormatField &f : fields)
            EXPECT_NE(t.out.find("  " + f.name + " = "), std::string::npos) << f.name;
    }
}

// The sample header's own values, read by the reader and shown by the tool.
TEST(ZemInfo, SampleHeaderValues)
{
    RunResult r = Zem({"info", kSample, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j["header"]["nx"], 128);
    EXPECT_EQ(j["header"]["varname"], "density");
    EXPECT_EQ(j["header"]["delogify"], true);  // "delogify yes": the keyword with its blank
    EXPECT_EQ(j["header"]["filenamepat"], "blocks/top%d/blk%04d/g%d/c%06d/data%d.zem");
    EXPECT_EQ(j["cycles"], json({0, 100, 200, 300, 400}));
    EXPECT_EQ(j["times"], json({0.0, 0.25, 0.5, 0.75, 1.0}));
    EXPECT_EQ(j["variables"][0]["name"], "density");
}

// ---------------------------------------------------------------------------------------
// exit statuses

TEST(ZemExit, UsageErrorsGiveTwo)
{
    zemtest::ScratchDir dir("zem-usage");
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"bogus"},
        {"info"},
        {"info", kSample, "--no-such-option"},
        {"info", kSample, "--debug", "9"},
        {"blocks"},
        {"read", kSample},                                  // --block missing
        {"read", kSample, "--block", "-1"},
        {"read", kSample, "--block", "x"},
        {"export", kSample},                                // --out missing
        {"export", kSample, "--out", dir / "o", "--ts", "1-x"},
        {"export", kSample, "--out", dir / "o", "--ts", "3-1"},
        {"slice", kSample, "--axis", "w", "--out", dir / "s.png"},
        {"slice", kSample},                                 // --out missing
        {"check"},
        {"encode", "--dims", "1", "2", "--in", dir / "a", "--out", dir / "b"},
        {"encode", "--dims", "1", "2", "3", "--version", "Q", "--in", dir / "a", "--out", dir / "b"},
        {"demo"},
    };
    for (const auto &args : cases) {
        std::string shown;
        for (const auto &a : args)
            shown += a + " ";
        RunResult r = Zem(args);
        EXPECT_EQ(r.status, 2) << shown << "\n" << r.err;
        EXPECT_FALSE(r.err.empty()) << shown;
    }
    EXPECT_FALSE(Exists(dir / "o"));
}

TEST(ZemExit, HelpOnEverySubcommand)
{
    for (const char *sub : {"info", "blocks", "read", "export", "slice", "check", "encode", "demo"}) {
        RunResult r = Zem({sub, "--help"});
        EXPECT_EQ(r.status, 0) << sub;
        for (const char *opt : {"--debug", "--debug-file", "--timings", "--plugin"})
            EXPECT_NE(r.out.find(opt), std::string::npos) << sub << " " << opt;
    }
}

TEST(ZemExit, RefusedDatasetsGiveOneWithPathAndReason)
{
    zemtest::ScratchDir dir("zem-refused");
    zemtest::WriteTextFile(dir / "no_nz.txt", "nx 4\nny 4\ndx 1\ndy 1\ndz 1\ntopdirmod 1\n"
                                              "numblocks 1\nfilenamepat x%d\n");
    zemtest::WriteTextFile(dir / "bad_pattern.txt", "nx 4\nny 4\nnz 4\ndx 1\ndy 1\ndz 1\n"
                                                    "topdirmod 1\nnumblocks 1\nfilenamepat x%s\n");
    zemtest::WriteTextFile(dir / "no_files.txt", "nx 4\nny 4\nnz 4\ndx 1\ndy 1\ndz 1\n"
                                                 "topdirmod 1\nnumblocks 2\nfilenamepat " +
                                                     dir.path() + "/none%d\norvex_times 1 0 1 0 1\n");
    struct Case
    {
        std::vector<std::string> args;
        std::string              path, reason;  // both must appear on stderr
    };
    const std::vector<Case> cases = {
        {{"info", dir / "missing.txt"}, dir / "missing.txt", "No such file"},
        {{"info", dir / "no_nz.txt", "--json"}, dir / "no_nz.txt", "nz"},
        {{"info", dir / "bad_pattern.txt"}, dir / "bad_pattern.txt", "InvalidFilesException"},
        {{"blocks", dir / "no_files.txt"}, dir / "no_files.txt", "could not"},
        {{"check", dir / "no_files.txt"}, dir.path() + "/none", "cannot be opened"},
        {{"info", kSample, "--plugin", dir / "nope.so"}, dir / "nope.so", "cannot open"},
        {{"read", kSample, "--block", "16"}, kSample, "no block 16"},
        {{"read", kSample, "--block", "0", "--ts", "5"}, kSample, "no time state 5"},
        {{"read", kSample, "--block", "0", "--var", "pressure"}, kSample, "no variable"},
    };
    for (const Case &c : cases) {
        RunResult r = Zem(c.args);
        std::string all = r.out + r.err;
        EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.path << "\n" << r.err;
        EXPECT_NE(all.find(c.path), std::string::npos) << all;
        EXPECT_NE(all.find(c.reason), std::string::npos) << all;
    }
}

// ---------------------------------------------------------------------------------------
// blocks and read

TEST_F(ZemDemo, BlocksEqualTheBoundaryObject)
{
    RunResult r = Zem({"blocks", header, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    json j = json::parse(r.out);
    HostDb db(header);
    const avtStructuredDomainBoundaries &b = db.Boundaries();
    ASSERT_EQ(j["blocks"].size(), (size_t)b.GetNumDomains());
    ASSERT_EQ(j["blocks"].size(), 16u);
    for (int d = 0; d < b.GetNumDomains(); ++d) {
        const json &row = j["blocks"][d];
        EXPECT_EQ(row["domain"], d);
        int e[6];
        ASSERT_TRUE(b.GetExtents(d, e));
        EXPECT_EQ(row["extents"].get<std::vector<int>>(), std::vector<int>(e, e + 6));
        std::vector<int> nb;
        for (const auto &n : b.GetNeighbors(d))
            nb.push_back(n.domain);
        EXPECT_EQ(row["neighbors"].get<std::vector<int>>(), nb);
        avtDomainFileStatus st;
        ASSERT_TRUE(db->GetDomainFileStatus(0, d, st));
        EXPECT_EQ(row["size"].get<std::vector<int>>(), std::vector<int>(st.dims, st.dims + 3));
        EXPECT_EQ(row["offset"].get<std::vector<int>>(), std::vector<int>(st.dims + 3, st.dims + 6));
    }
    // The demo's 4 x 2 x 2 tiling: a corner block touches three others, an inner one four.
    EXPECT_EQ(j["blocks"][0]["neighbors"].size(), 3u);
    EXPECT_EQ(j["blocks"][5]["neighbors"].size(), 4u);
}

TEST_F(ZemDemo, ReadSummarisesAndWritesTheDatabaseValues)
{
    HostDb db(header);
    for (const std::string var : {"logdensity", "delogify"}) {
        std::string raw = scratch->path() + "/read-" + var + ".raw";
        RunResult r = Zem({"read", header, "--block", "6", "--ts", "3", "--var", var, "--raw", raw, "--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        json j = json::parse(r.out);
        std::vector<float> v = db.Values(3, 6, var);
        ASSERT_EQ(v.size(), 32u * 32u * 32u);
        double mn = v[0], mx = v[0], sum = 0;
        for (float x : v) {
            mn = std::min(mn, (double)x);
            mx = std::max(mx, (double)x);
            sum += x;
        }
        EXPECT_EQ(j["count"], v.size());
        EXPECT_EQ(j["cycle"], 300);
        EXPECT_EQ(j["min"].get<double>(), mn);
        EXPECT_EQ(j["max"].get<double>(), mx);
        EXPECT_NEAR(j["mean"].get<double>(), sum / v.size(), 1e-9 * std::max(1.0, std::fabs(mx)));
        EXPECT_EQ(j["nan"], 0);
        EXPECT_EQ(j["inf"], 0);

        std::ifstream f(raw, std::ios::binary);
        std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        ASSERT_EQ(bytes.size(), v.size() * 4);
        for (size_t i = 0; i < v.size(); ++i) {
            uint32_t u = bytes[4 * i] | bytes[4 * i + 1] << 8 | bytes[4 * i + 2] << 16 |
                         (uint32_t)bytes[4 * i + 3] << 24;
            float x;
            std::memcpy(&x, &u, 4);
            ASSERT_EQ(x, v[i]) << var << " value " << i;
        }
    }
    // The demo's values are log-encoded: delogify is sign(v) * 10^(16|v| - 8).
    std::vector<float> enc = db.Values(3, 6, "logdensity"), dec = db.Values(3, 6, "delogify");
    for (size_t i = 0; i < enc.size(); i += 997)
        EXPECT_NEAR(dec[i], (enc[i] < 0 ? -1 : 1) * std::pow(10.0, 16 * std::fabs(enc[i]) - 8),
                    1e-5 * std::fabs(dec[i]));
}

TEST_F(ZemDemo, DemoFieldMovesInTime)
{
    HostDb db(header);
    std::vector<float> a = db.Values(0, 5, "logdensity"), b = db.Values(4, 5, "logdensity");
    ASSERT_EQ(a.size(), b.size());
    double diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff = std::max(diff, (double)std::fabs(a[i] - b[i]));
    EXPECT_GT(diff, 0.05);
    EXPECT_GE(db->GetNTimesteps(), 5);
}

// ---------------------------------------------------------------------------------------
// export

// The .pvd's entries (time, file) through VTK's XML parser.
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
        double t = 0;
        e->GetScalarAttribute("timestep", t);
        out.emplace_back(t, e->GetAttribute("file"));
    }
    return out;
}

// The .vtm's files through VTK's XML parser, and its blocks through VTK's reader.
std::vector<std::string> VtmFiles(const std::string &vtm, int expectBlocks)
{
    auto reader = vtkSmartPointer<vtkXMLMultiBlockDataReader>::New();
    reader->SetFileName(vtm.c_str());
    reader->Update();
    auto *mb = vtkMultiBlockDataSet::SafeDownCast(reader->GetOutputDataObject(0));
    EXPECT_NE(mb, nullptr) << vtm;
    if (mb) {
        EXPECT_EQ((int)mb->GetNumberOfBlocks(), expectBlocks) << vtm;
        for (unsigned i = 0; i < mb->GetNumberOfBlocks(); ++i) {
            auto *g = vtkRectilinearGrid::SafeDownCast(mb->GetBlock(i));
            EXPECT_NE(g, nullptr) << vtm << " block " << i;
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
    vtkXMLDataElement *m = root ? root->FindNestedElementWithName("vtkMultiBlockDataSet") : nullptr;
    for (int i = 0; m && i < m->GetNumberOfNestedElements(); ++i)
        files.push_back(m->GetNestedElement(i)->GetAttribute("file"));
    return files;
}

struct ExportCase
{
    const char *name;
    bool        strided;    // a small dataset with uneven blocks and stride 2 2 1
    std::string ts, var;
};

void PrintTo(const ExportCase &c, std::ostream *os)
{
    *os << c.name;
}

class ZemExport : public ::testing::TestWithParam<ExportCase>
{
};

TEST_P(ZemExport, VtkReadersFindTheDatabaseMeshesAndValues)
{
    const ExportCase &c = GetParam();
    zemtest::ScratchDir dir("zem-export");
    std::string header;
    if (c.strided) {
        zemtest::DatasetSpec plan;
        plan.dir = dir.path();
        plan.blocks = zemtest::Tiling(3, 2, 1, 9, 8, 5);
        plan.cycles = {10, 20, 30};
        plan.times = {0.5, 0.75, 1.125};
        plan.varname = "temp";
        plan.extraHeaderLines = {"orvex_stride 2 2 1"};
        plan.field = [](int x, int y, int z, int t) { return 0.01f * (x + 3 * y - 2 * z) + 0.1f * t; };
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
    std::string var = c.var.empty() ? db->GetMetaData(0)->GetScalar(0)->name : c.var;
    std::vector<int> states;
    if (c.ts == "all")
        for (int i = 0; i < db->GetNTimesteps(); ++i)
            states.push_back(i);
    else
        for (std::stringstream s(c.ts); s.good();) {
            std::string item;
            std::getline(s, item, ',');
            states.push_back(std::stoi(item));
        }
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
        vtmDir = vtmDir.substr(0, vtmDir.find_last_of('/'));
        for (int d = 0; d < nb; ++d) {
            ExpectBlockMatches(vtmDir + "/" + files[(size_t)d], db, ts, d, var);
            ++vtrCount;
        }
    }
    std::vector<std::string> all;
    ListFiles(out, "", all);
    for (const std::string &f : all)
        EXPECT_FALSE(IsTemp(f)) << f;
    EXPECT_EQ(all.size(), 1 + states.size() + vtrCount);
}

INSTANTIATE_TEST_SUITE_P(Cases, ZemExport,
                         ::testing::Values(ExportCase{"demo_all", false, "all", ""},
                                           ExportCase{"demo_delogify_two", false, "4,1", "delogify"},
                                           ExportCase{"strided", true, "all", ""}),
                         [](const auto &info) { return std::string(info.param.name); });

// Everything under final names in dir is complete: every .vtr and .vtm reads with VTK's
// readers, and every file a .vtm names exists.
void ExpectOnlyCompleteFiles(const std::string &dir, int cellsPerBlock, int blocks)
{
    std::vector<std::string> all;
    ListFiles(dir, "", all);
    for (const std::string &f : all) {
        if (IsTemp(f))
            continue;
        std::string full = dir + "/" + f;
        if (EndsWith(f, ".vtr")) {
            auto reader = vtkSmartPointer<vtkXMLRectilinearGridReader>::New();
            reader->SetFileName(full.c_str());
            reader->Update();
            EXPECT_EQ(reader->GetOutput()->GetNumberOfCells(), cellsPerBlock) << f;
            EXPECT_NE(reader->GetOutput()->GetCellData()->GetArray("logdensity"), nullptr) << f;
        } else if (EndsWith(f, ".vtm")) {
            for (const std::string &g : VtmFiles(full, blocks))
                EXPECT_TRUE(Exists(dir + "/" + g)) << g;
        } else {
            ADD_FAILURE() << "unexpected file " << f;
        }
    }
}

TEST(ZemExportInterrupted, ABadBlockStopsTheExportWithOnlyCompleteFiles)
{
    zemtest::ScratchDir dir("zem-export-bad");
    std::string header = FreshDemo(dir);
    std::string bad;
    {
        HostDb db(header);
        bad = db.FilePath(3, 9);
    }
    ASSERT_EQ(truncate(bad.c_str(), 300), 0);
    std::string out = dir / "out";
    RunResult r = Zem({"export", header, "--out", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("block 9, time state 3"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(bad), std::string::npos) << r.err;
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
    pid_t pid = StartProgram(kZem, {"export", header, "--out", out});
    // Kill it as soon as its first block file is in place.
    for (int i = 0; i < 100000; ++i) {
        if (Exists(out + "/demo_t0000/demo_t0000_b0000.vtr"))
            break;
        usleep(200);
    }
    kill(pid, SIGKILL);
    int status = WaitProgram(pid);
    EXPECT_TRUE(status == 128 + SIGKILL || status == 0) << status;
    ExpectOnlyCompleteFiles(out, 32 * 32 * 32, 16);
    // The .pvd comes last: when it is there, every time state's .vtm is too.
    if (Exists(out + "/demo.pvd")) {
        for (int ts = 0; ts < 6; ++ts)
            EXPECT_TRUE(Exists(out + "/demo_t000" + std::to_string(ts) + ".vtm")) << ts;
    }
}

// ---------------------------------------------------------------------------------------
// slice

const int kViridisLow[3] = {68, 1, 84}, kViridisHigh[3] = {253, 231, 37};

TEST_F(ZemDemo, SlicePictureShowsTheFieldWithTheColourMap)
{
    struct Case
    {
        std::string axis;
        int         index;   // -1: default (middle)
        int         ts;
    };
    HostDb db(header);
    const avtStructuredDomainBoundaries &b = db.Boundaries();
    for (const Case &c : {Case{"z", -1, 2}, Case{"x", 5, 0}, Case{"y", 63, 4}}) {
        SCOPED_TRACE(c.axis);
        const int axis = c.axis == "x" ? 0 : (c.axis == "y" ? 1 : 2);
        const int u = axis == 0 ? 1 : 0, v = axis == 2 ? 1 : 2;
        const int size[3] = {128, 64, 64};
        const int k = c.index < 0 ? size[axis] / 2 : c.index;
        std::string png = scratch->path() + "/slice-" + c.axis + ".png";
        std::vector<std::string> args = {"slice", header, "--axis", c.axis, "--ts", std::to_string(c.ts), "--out", png};
        if (c.index >= 0)
            args.insert(args.end(), {"--index", std::to_string(c.index)});
        RunResult r = Zem(args);
        ASSERT_EQ(r.status, 0) << r.err;

        // The slice as the database gives it: find its lowest and highest zones.
        const int W = size[u], H = size[v];
        double lo = 1e300, hi = -1e300;
        int loAt[2] = {0, 0}, hiAt[2] = {0, 0};
        for (int d = 0; d < b.GetNumDomains(); ++d) {
            int e[6];
            b.GetExtents(d, e);
            if (k < e[2 * axis] || k >= e[2 * axis + 1])
                continue;
            std::vector<float> vals = db.Values(c.ts, d, "logdensity");
            int bs[3] = {e[1] - e[0], e[3] - e[2], e[5] - e[4]};
            for (int j = 0; j < bs[v]; ++j)
                for (int i = 0; i < bs[u]; ++i) {
                    int idx[3];
                    idx[axis] = k - e[2 * axis];
                    idx[u] = i;
                    idx[v] = j;
                    double x = vals[((size_t)idx[2] * bs[1] + idx[1]) * bs[0] + idx[0]];
                    if (x < lo) { lo = x; loAt[0] = e[2 * u] + i; loAt[1] = e[2 * v] + j; }
                    if (x > hi) { hi = x; hiAt[0] = e[2 * u] + i; hiAt[1] = e[2 * v] + j; }
                }
        }

        auto reader = vtkSmartPointer<vtkPNGReader>::New();
        reader->SetFileName(png.c_str());
        reader->Update();
        vtkImageData *img = reader->GetOutput();
        int dims[3];
        img->GetDimensions(dims);
        // 8-pixel margins, s x s pixels per zone, a 12 + 16 + 4 + 60 pixel legend.
        const int s = std::max(1, 512 / std::max(W, H));
        EXPECT_EQ(dims[0], 8 + W * s + 12 + 16 + 4 + 60 + 8);
        EXPECT_EQ(dims[1], 8 + std::max(H * s, 64) + 8);
        ASSERT_GE(img->GetNumberOfScalarComponents(), 3);
        // Pixel (px, py) from the top left; VTK's rows run upwards.
        auto pixel = [&](int px, int py, int ch) {
            return (int)img->GetScalarComponentAsDouble(px, dims[1] - 1 - py, 0, ch);
        };
        auto zonePixel = [&](const int at[2], const int rgb[3]) {
            int px = 8 + at[0] * s + s / 2, py = 8 + (H - 1 - at[1]) * s + s / 2;
            for (int ch = 0; ch < 3; ++ch)
                EXPECT_NEAR(pixel(px, py, ch), rgb[ch], 1) << "zone " << at[0] << "," << at[1];
        };
        zonePixel(hiAt, kViridisHigh);
        zonePixel(loAt, kViridisLow);
        // The colour bar: maximum at the top, minimum at the bottom.
        const int barX = 8 + W * s + 12 + 8;
        for (int ch = 0; ch < 3; ++ch) {
            EXPECT_NEAR(pixel(barX, 8, ch), kViridisHigh[ch], 1);
            EXPECT_NEAR(pixel(barX, 8 + std::max(H * s, 64) - 1, ch), kViridisLow[ch], 1);
        }
    }
}

// ---------------------------------------------------------------------------------------
// check

TEST(ZemCheck, NamesDeletedAndTruncatedBlockFiles)
{
    zemtest::ScratchDir dir("zem-check");
    std::string header = FreshDemo(dir);
    RunResult ok = Zem({"check", header, "--decode"});
    EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
    EXPECT_NE(ok.out.find("96 files"), std::string::npos) << ok.out;

    std::string gone, cut, cutPayload;
    {
        HostDb db(header);
        gone = db.FilePath(2, 5);
        cut = db.FilePath(3, 6);
        cutPayload = db.FilePath(4, 7);
    }
    ASSERT_EQ(std::remove(gone.c_str()), 0);
    ASSERT_EQ(truncate(cut.c_str(), 20), 0);          // inside the container header
    ASSERT_EQ(truncate(cutPayload.c_str(), 300), 0);  // inside the compressed stream

    struct Expect
    {
        std::string path;
        int         block, ts;
    };
    for (bool decode : {false, true}) {
        SCOPED_TRACE(decode ? "--decode" : "headers only");
        std::vector<Expect> want = {{gone, 5, 2}, {cut, 6, 3}};
        if (decode)
            want.push_back({cutPayload, 7, 4});
        std::vector<std::string> args = {"check", header};
        if (decode)
            args.push_back("--decode");
        RunResult t = Zem(args);
        EXPECT_EQ(t.status, 1);
        for (const Expect &e : want) {
            std::string prefix = e.path + ": block " + std::to_string(e.block) + ", time state " +
                                 std::to_string(e.ts) + " (cycle " + std::to_string(100 * e.ts) + "): ";
            size_t at = t.out.find(prefix);
            ASSERT_NE(at, std::string::npos) << t.out;
            size_t end = t.out.find('\n', at);
            EXPECT_GT(end - at, prefix.size() + 5) << "no reason given";
        }

        args.push_back("--json");
        RunResult jr = Zem(args);
        EXPECT_EQ(jr.status, 1);
        json j = json::parse(jr.out);
        EXPECT_FALSE(j["ok"].get<bool>());
        EXPECT_EQ(j["files"], 96);
        ASSERT_GE(j["problems"].size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            const json &p = j["problems"][i];
            EXPECT_EQ(p["path"], want[i].path);
            EXPECT_EQ(p["block"], want[i].block);
            EXPECT_EQ(p["time_state"], want[i].ts);
            EXPECT_FALSE(p["reason"].get<std::string>().empty());
        }
        if (decode) {
            EXPECT_EQ(j["problems"].size(), want.size());
        }
    }
}

// ---------------------------------------------------------------------------------------
// encode

TEST(ZemEncode, EncodedBrickReadsBackWithinTheWritersBound)
{
    struct Case
    {
        std::string version;
        bool        notran;
    };
    const int dims[3] = {12, 10, 7};
    std::vector<float> samples((size_t)dims[0] * dims[1] * dims[2]);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-3.0f, 5.0f);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = dist(rng) + 0.01f * (float)i;
    for (const Case &c : {Case{"C", false}, Case{"C", true}, Case{"B", false}}) {
        SCOPED_TRACE(c.version + (c.notran ? " notran" : ""));
        zemtest::ScratchDir dir("zem-encode");
        std::string raw = dir / "in.raw", brick = dir / "brick.zem";
        {
            std::ofstream f(raw, std::ios::binary);
            for (float x : samples) {
                uint32_t u;
                std::memcpy(&u, &x, 4);
                unsigned char b[4] = {(unsigned char)u, (unsigned char)(u >> 8), (unsigned char)(u >> 16),
                                      (unsigned char)(u >> 24)};
                f.write(reinterpret_cast<char *>(b), 4);
            }
        }
        std::vector<std::string> args = {"encode", "--dims", "12", "10", "7", "--origin", "0", "0", "0",
                                         "--version", c.version, "--in", raw, "--out", brick};
        if (c.notran)
            args.push_back("--notran");
        RunResult e = Zem(args);
        ASSERT_EQ(e.status, 0) << e.err;
        zemtest::WriteTextFile(dir / "h.txt", "nx 12\nny 10\nnz 7\ndx 1\ndy 1\ndz 1\ntopdirmod 1\n"
                                              "numblocks 1\nfilenamepat " + brick +
                                                  "\nvarname 0 v\norvex_times 1 0 1 0.0 1.0\n");
        std::string back = dir / "out.raw";
        RunResult r = Zem({"read", dir / "h.txt", "--block", "0", "--raw", back});
        ASSERT_EQ(r.status, 0) << r.err;
        std::ifstream f(back, std::ios::binary);
        std::vector<float> got(samples.size());
        f.read(reinterpret_cast<char *>(got.data()), (std::streamsize)(got.size() * 4));
        ASSERT_EQ(f.gcount(), (std::streamsize)(got.size() * 4));
        zemwriter::BrickParams p;
        p.xs = dims[0];
        p.ys = dims[1];
        p.zs = dims[2];
        p.notran = c.notran;
        p.version = c.version[0];
        const double bound = zemwriter::ErrorBound(samples.data(), p);
        for (size_t i = 0; i < samples.size(); ++i)
            ASSERT_LE(std::fabs((double)got[i] - samples[i]), bound * 1.0001 + 1e-6) << i;
    }
}

TEST(ZemEncode, RefusesInputOfTheWrongSize)
{
    zemtest::ScratchDir dir("zem-encode-bad");
    zemtest::WriteTextFile(dir / "in.raw", std::string(4 * 5, '\0'));
    RunResult r = Zem({"encode", "--dims", "2", "2", "2", "--in", dir / "in.raw", "--out", dir / "b.zem"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(dir / "in.raw"), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(dir / "b.zem"));
}

// ---------------------------------------------------------------------------------------
// common options

TEST_F(ZemDemo, DebugAndTimingOptions)
{
    std::string log = scratch->path() + "/debug.log";
    RunResult r = Zem({"blocks", header, "--debug", "4", "--debug-file", log, "--timings"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream f(log);
    std::stringstream s;
    s << f.rdbuf();
    EXPECT_NE(s.str().find("avtZEMFileFormat::ReadDomainConnectivity: "), std::string::npos);
    EXPECT_NE(s.str().find("avtZEMFileFormat::ActivateTimeStep: ts=0"), std::string::npos);
    EXPECT_EQ(r.err.find("ActivateTimeStep"), std::string::npos) << "the log goes to the file";
    EXPECT_NE(r.err.find("timing: stage1"), std::string::npos) << r.err;

    RunResult quiet = Zem({"blocks", header});
    EXPECT_EQ(quiet.err, "");  // level-1 lines are only shown on failure or with --debug
}

}  // namespace
