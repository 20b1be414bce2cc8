// vtkZEMReader in plain C++ against ParaView's VTK: times, pieces, image placement, ghost
// zones, errors, array selection and defaults, progress and abort.
// The expected values come from the zem command of the main build ($ZEM_PV_ZEM: zem info,
// zem blocks and zem read --raw), which reads through the same ZEM reader with the
// system's VTK; the datasets are those of make_fixtures.py ($ZEM_PV_FIXTURES).
#include "vtkZEMReader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vtkCallbackCommand.h>
#include <vtkCellData.h>
#include <vtkCommand.h>
#include <vtkDataArray.h>
#include <vtkDataArraySelection.h>
#include <vtkDataSetAttributes.h>
#include <vtkFloatArray.h>
#include <vtkInformation.h>
#include <vtkAlgorithm.h>
#include <vtkMultiBlockDataSet.h>
#include <vtkNew.h>
#include <vtkFieldData.h>
#include <vtkImageData.h>
#include <vtkIntArray.h>
#include <vtkSmartPointer.h>
#include <vtkStreamingDemandDrivenPipeline.h>
#include <vtkUnsignedCharArray.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace
{

std::string Env(const char *name)
{
    const char *v = std::getenv(name);
    return v ? v : "";
}

std::string Fixture(const std::string &rel) { return Env("ZEM_PV_FIXTURES") + "/" + rel; }

std::string Quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string Run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int rc = pclose(p);
    EXPECT_EQ(rc, 0) << cmd;
    return out;
}

json ZemJson(const std::string &sub, const std::string &header)
{
    return json::parse(Run(Quote(Env("ZEM_PV_ZEM")) + " " + sub + " " + Quote(header) + " --json"));
}

// What the zem command says about a dataset, and GetVar's values through it.
struct Expected {
    std::string header;
    std::vector<double> times;
    std::vector<std::string> variables;
    std::vector<std::array<int, 6>> extents;
    std::array<double, 3> size{{0, 0, 0}};  // the grid's size in space: n * d per axis
    bool delogify = false;                  // the header's delogify line
    std::map<std::string, std::vector<float>> raw;

    explicit Expected(const std::string &h) : header(h)
    {
        json info = ZemJson("info", h);
        for (auto &t : info["times"])
            times.push_back(t.get<double>());
        for (auto &v : info["variables"])
            variables.push_back(v["name"].get<std::string>());
        const char *n[3] = {"nx", "ny", "nz"}, *d[3] = {"dx", "dy", "dz"};
        for (int a = 0; a < 3; ++a)
            size[a] = info["fields"][n[a]].get<double>() * info["fields"][d[a]].get<double>();
        delogify = info["fields"]["delogify"].get<bool>();
        json blocks = ZemJson("blocks", h);
        for (auto &b : blocks["blocks"]) {
            std::array<int, 6> e;
            for (int i = 0; i < 6; ++i)
                e[i] = b["extents"][i].get<int>();
            extents.push_back(e);
        }
    }

    const std::vector<float> &Values(int block, int ts, const std::string &var)
    {
        std::string key = std::to_string(block) + "/" + std::to_string(ts) + "/" + var;
        auto it = raw.find(key);
        if (it != raw.end())
            return it->second;
        fs::path file =
            fs::temp_directory_path() / ("zem-pv-test-" + std::to_string(::getpid()) + ".f32");
        Run(Quote(Env("ZEM_PV_ZEM")) + " read " + Quote(header) + " --block " +
            std::to_string(block) + " --ts " + std::to_string(ts) + " --var " + var + " --raw " +
            Quote(file.string()) + " > /dev/null");
        std::vector<float> v(fs::exists(file) ? fs::file_size(file) / sizeof(float) : 0);
        std::ifstream in(file, std::ios::binary);
        in.read(reinterpret_cast<char *>(v.data()), (std::streamsize)(v.size() * sizeof(float)));
        fs::remove(file);
        return raw.emplace(key, std::move(v)).first->second;
    }

    // The block whose own zones hold global zone (i, j, k); -1 for none.
    int Owner(int i, int j, int k) const
    {
        for (int b = 0; b < (int)extents.size(); ++b) {
            const auto &e = extents[b];
            if (i >= e[0] && i < e[1] && j >= e[2] && j < e[3] && k >= e[4] && k < e[5])
                return b;
        }
        return -1;
    }
};

std::vector<std::string> Errors;
std::vector<std::string> Warnings;

void OnError(vtkObject *, unsigned long, void *, void *callData)
{
    Errors.push_back(callData ? static_cast<const char *>(callData) : "");
}

void OnWarning(vtkObject *, unsigned long, void *, void *callData)
{
    Warnings.push_back(callData ? static_cast<const char *>(callData) : "");
}

vtkSmartPointer<vtkZEMReader> MakeReader(const std::string &header)
{
    auto r = vtkSmartPointer<vtkZEMReader>::New();
    r->SetFileName(header.c_str());
    r->SetMergeBlocks(0);  // these tests look at every block on its own
    vtkNew<vtkCallbackCommand> cb;
    cb->SetCallback(OnError);
    r->AddObserver(vtkCommand::ErrorEvent, cb);
    vtkNew<vtkCallbackCommand> wcb;
    wcb->SetCallback(OnWarning);
    r->AddObserver(vtkCommand::WarningEvent, wcb);
    Errors.clear();
    Warnings.clear();
    return r;
}

// One request. The pipeline does not re-execute a single-piece request for more ghost
// levels, so every request here executes the reader anew.
vtkMultiBlockDataSet *Read(vtkZEMReader *r, double t, int piece, int pieces, int ghosts)
{
    r->Modified();
    if (!r->UpdateTimeStep(t, piece, pieces, ghosts))
        return nullptr;
    return vtkMultiBlockDataSet::SafeDownCast(r->GetOutputDataObject(0));
}

// A copy of the ghost-free output at t, kept across the requests that follow.
vtkSmartPointer<vtkMultiBlockDataSet> PlainCopy(vtkZEMReader *r, double t)
{
    auto copy = vtkSmartPointer<vtkMultiBlockDataSet>::New();
    if (vtkMultiBlockDataSet *mb = Read(r, t, 0, 1, 0))
        copy->DeepCopy(mb);
    return copy;
}

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

vtkImageData *Grid(vtkMultiBlockDataSet *mb, int b)
{
    return vtkImageData::SafeDownCast(mb->GetBlock(b));
}

// Checks one image: its extent (own grown by `ghosts`, clipped to the whole grid, or less
// next to unreadable blocks), the marks of vtkGhostType, every zone's value against the
// owning block's GetVar values, its placement (the whole grid spans the header's grid in
// space, from 0, the same in every image of the plain output) and its field data.
void CheckGrid(Expected &ex, vtkMultiBlockDataSet *plain, vtkImageData *g, int b, int ts,
               const std::string &var, int ghosts, const std::set<int> &unreadable = {})
{
    SCOPED_TRACE("block " + std::to_string(b) + ", ts " + std::to_string(ts) + ", " + var +
                 ", ghosts " + std::to_string(ghosts));
    int e[6];
    g->GetExtent(e);
    const auto &own = ex.extents[b];
    int whole[6] = {own[0], own[1], own[2], own[3], own[4], own[5]};
    for (const auto &x : ex.extents)
        for (int a = 0; a < 3; ++a) {
            whole[2 * a] = std::min(whole[2 * a], x[2 * a]);
            whole[2 * a + 1] = std::max(whole[2 * a + 1], x[2 * a + 1]);
        }
    for (int a = 0; a < 3; ++a) {
        if (unreadable.empty()) {
            EXPECT_EQ(e[2 * a], std::max(own[2 * a] - ghosts, whole[2 * a])) << "axis " << a;
            EXPECT_EQ(e[2 * a + 1], std::min(own[2 * a + 1] + ghosts, whole[2 * a + 1]))
                << "axis " << a;
        } else {
            EXPECT_LE(own[2 * a] - e[2 * a], ghosts);
            EXPECT_LE(e[2 * a + 1] - own[2 * a + 1], ghosts);
            EXPECT_LE(e[2 * a], own[2 * a]);
            EXPECT_GE(e[2 * a + 1], own[2 * a + 1]);
        }
    }
    vtkDataArray *values = g->GetCellData()->GetArray(var.c_str());
    ASSERT_NE(values, nullptr);
    auto *ghost = vtkUnsignedCharArray::SafeDownCast(
        g->GetCellData()->GetArray(vtkDataSetAttributes::GhostArrayName()));
    bool grown = false;
    for (int a = 0; a < 6; ++a)
        grown = grown || e[a] != own[a];
    EXPECT_EQ(ghost != nullptr, grown);

    const int nx = e[1] - e[0], ny = e[3] - e[2], nz = e[5] - e[4];
    ASSERT_EQ(values->GetNumberOfTuples(), (vtkIdType)nx * ny * nz);
    int bad = 0;
    for (int k = 0; k < nz && bad < 5; ++k)
        for (int j = 0; j < ny && bad < 5; ++j)
            for (int i = 0; i < nx && bad < 5; ++i) {
                int gi = e[0] + i, gj = e[2] + j, gk = e[4] + k;
                int o = ex.Owner(gi, gj, gk);
                ASSERT_GE(o, 0) << "zone " << gi << " " << gj << " " << gk << " has no block";
                ASSERT_EQ(unreadable.count(o), 0u) << "a ghost zone from unreadable block " << o;
                const auto &oe = ex.extents[o];
                const auto &ov = ex.Values(o, ts, var);
                long at = ((long)(gk - oe[4]) * (oe[3] - oe[2]) + (gj - oe[2])) * (oe[1] - oe[0]) +
                          (gi - oe[0]);
                vtkIdType c = ((vtkIdType)k * ny + j) * nx + i;
                float got = (float)values->GetComponent(c, 0);
                if (!SameBits(got, ov.at(at))) {
                    ADD_FAILURE() << "zone " << gi << " " << gj << " " << gk << ": " << got
                                  << ", block " << o << " has " << ov.at(at);
                    ++bad;
                }
                if (ghost) {
                    unsigned char want = o == b ? 0 : vtkDataSetAttributes::DUPLICATECELL;
                    if (ghost->GetValue(c) != want) {
                        ADD_FAILURE() << "zone " << gi << " " << gj << " " << gk << ": ghost mark "
                                      << (int)ghost->GetValue(c);
                        ++bad;
                    }
                }
            }
    // Placement: node i of axis a at origin + i * spacing, the whole grid from 0 to n * d.
    double origin[3], spacing[3];
    g->GetOrigin(origin);
    g->GetSpacing(spacing);
    for (int a = 0; a < 3; ++a) {
        EXPECT_NEAR(origin[a] + whole[2 * a] * spacing[a], 0.0, 1e-9) << "axis " << a;
        EXPECT_NEAR(origin[a] + whole[2 * a + 1] * spacing[a], ex.size[a], 1e-9) << "axis " << a;
    }
    if (vtkImageData *first = Grid(plain, 0)) {
        double o0[3], s0[3];
        first->GetOrigin(o0);
        first->GetSpacing(s0);
        for (int a = 0; a < 3; ++a) {
            EXPECT_EQ(origin[a], o0[a]) << "axis " << a;
            EXPECT_EQ(spacing[a], s0[a]) << "axis " << a;
        }
    }
    // Field data as zem export writes it.
    auto *we = vtkIntArray::SafeDownCast(g->GetFieldData()->GetArray("WHOLE_EXTENT"));
    ASSERT_NE(we, nullptr);
    ASSERT_EQ(we->GetNumberOfTuples(), 6);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(we->GetValue(i), whole[i]);
    vtkDataArray *time = g->GetFieldData()->GetArray("TIME");
    ASSERT_NE(time, nullptr);
    EXPECT_EQ(time->GetComponent(0, 0), ex.times[ts]);
    EXPECT_NE(g->GetFieldData()->GetArray("CYCLE"), nullptr);
}

class ZEMReaderTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (Env("ZEM_PV_FIXTURES").empty() || Env("ZEM_PV_ZEM").empty())
            GTEST_FAIL() << "ZEM_PV_FIXTURES and ZEM_PV_ZEM must be set (the CTest test does)";
    }
};

TEST_F(ZEMReaderTest, TimeStepsAndTimeStateChoice)
{
    Expected ex(Fixture("demo/demo.txt"));
    auto r = MakeReader(ex.header);
    r->UpdateInformation();
    vtkInformation *info = r->GetOutputInformation(0);
    ASSERT_TRUE(info->Has(vtkStreamingDemandDrivenPipeline::TIME_STEPS()));
    int n = info->Length(vtkStreamingDemandDrivenPipeline::TIME_STEPS());
    double *steps = info->Get(vtkStreamingDemandDrivenPipeline::TIME_STEPS());
    ASSERT_EQ(std::vector<double>(steps, steps + n), ex.times);
    double *range = info->Get(vtkStreamingDemandDrivenPipeline::TIME_RANGE());
    EXPECT_EQ(range[0], ex.times.front());
    EXPECT_EQ(range[1], ex.times.back());
    EXPECT_EQ(info->Get(vtkAlgorithm::CAN_HANDLE_PIECE_REQUEST()), 1);

    ASSERT_GE(ex.times.size(), 3u);
    const int last = (int)ex.times.size() - 1;
    struct Case {
        double t;
        int ts;
    } cases[] = {
        {ex.times[0] - 1.0, 0},
        {ex.times[0], 0},
        {ex.times[1], 1},
        {std::nextafter(ex.times[2], ex.times[1]), 1},
        {0.5 * (ex.times[1] + ex.times[2]), 1},
        {ex.times[last], last},
        {ex.times[last] + 10.0, last},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(r->TimeStateForTime(c.t), c.ts) << "t=" << c.t;
        vtkMultiBlockDataSet *mb = Read(r, c.t, 0, 1, 0);
        ASSERT_NE(mb, nullptr);
        EXPECT_EQ(mb->GetInformation()->Get(vtkDataObject::DATA_TIME_STEP()), ex.times[c.ts]);
        // The values are those of that time state.
        vtkImageData *g = Grid(mb, 0);
        ASSERT_NE(g, nullptr);
        const auto &want = ex.Values(0, c.ts, ex.variables[0]);
        auto *got =
            vtkFloatArray::SafeDownCast(g->GetCellData()->GetArray(ex.variables[0].c_str()));
        ASSERT_NE(got, nullptr);
        ASSERT_EQ((size_t)got->GetNumberOfTuples(), want.size());
        EXPECT_EQ(std::memcmp(got->GetPointer(0), want.data(), want.size() * sizeof(float)), 0)
            << "t=" << c.t;
    }
    EXPECT_TRUE(Errors.empty());
}

TEST_F(ZEMReaderTest, PiecesShareTheBlocksOnceEach)
{
    Expected ex(Fixture("demo/demo.txt"));
    const int nblocks = (int)ex.extents.size();
    auto r = MakeReader(ex.header);
    for (int pieces : {1, 2, 3, 5, nblocks, nblocks + 3}) {
        SCOPED_TRACE("pieces " + std::to_string(pieces));
        std::vector<int> held(nblocks, 0);
        for (int p = 0; p < pieces; ++p) {
            vtkMultiBlockDataSet *mb = Read(r, ex.times[2], p, pieces, 0);
            ASSERT_NE(mb, nullptr);
            ASSERT_EQ((int)mb->GetNumberOfBlocks(), nblocks);
            int mine = 0;
            for (int b = 0; b < nblocks; ++b) {
                vtkImageData *g = Grid(mb, b);
                if (!g)
                    continue;
                ++held[b];
                ++mine;
                int e[6];
                g->GetExtent(e);
                EXPECT_EQ(std::vector<int>(e, e + 6),
                          std::vector<int>(ex.extents[b].begin(), ex.extents[b].end()));
                EXPECT_EQ(g->GetCellData()->GetArray(vtkDataSetAttributes::GhostArrayName()),
                          nullptr);
            }
            // A fair share: no piece holds more than one block above the even split.
            EXPECT_LE(mine, nblocks / pieces + 1);
        }
        EXPECT_EQ(held, std::vector<int>(nblocks, 1));
    }
    // Values of every block, both variables, against GetVar's.
    vtkMultiBlockDataSet *plain = Read(r, ex.times[2], 0, 1, 0);
    ASSERT_NE(plain, nullptr);
    for (int b = 0; b < nblocks; ++b)
        for (const std::string &v : ex.variables)
            CheckGrid(ex, plain, Grid(plain, b), b, 2, v, 0);
    EXPECT_TRUE(Errors.empty());
}

TEST_F(ZEMReaderTest, GhostZonesComeFromTheNeighbours)
{
    struct Case {
        const char *header;
        int ghosts;
        int pieces;
    } cases[] = {
        {"demo/demo.txt", 1, 1},
        {"demo/demo.txt", 2, 3},
        {"strided/demo.txt", 1, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.header) + ", ghosts " + std::to_string(c.ghosts));
        Expected ex(Fixture(c.header));
        const int nblocks = (int)ex.extents.size();
        auto r = MakeReader(ex.header);
        vtkSmartPointer<vtkMultiBlockDataSet> plain = PlainCopy(r, ex.times[3]);
        std::vector<int> held(nblocks, 0);
        for (int p = 0; p < c.pieces; ++p) {
            vtkMultiBlockDataSet *mb = Read(r, ex.times[3], p, c.pieces, c.ghosts);
            ASSERT_NE(mb, nullptr);
            for (int b = 0; b < nblocks; ++b)
                if (vtkImageData *g = Grid(mb, b)) {
                    ++held[b];
                    CheckGrid(ex, plain, g, b, 3, ex.variables[0], c.ghosts);
                }
        }
        EXPECT_EQ(held, std::vector<int>(nblocks, 1));
        EXPECT_TRUE(Errors.empty()) << Errors.front();
    }
}

TEST_F(ZEMReaderTest, GhostZonesAtAStrideAreTheNeighboursStridedZones)
{
    // With stride 3 a block of 32 zones keeps zones 0, 3, ..., 27 of its own and its
    // neighbour starts again at its own first zone: in the strided grid of the blocks'
    // extents they lie side by side, and a ghost layer is the neighbour's adjacent
    // strided layer, as at stride 1.
    Expected ex(Fixture("strided3/demo.txt"));
    const int nblocks = (int)ex.extents.size();
    auto r = MakeReader(ex.header);
    vtkSmartPointer<vtkMultiBlockDataSet> plain = PlainCopy(r, ex.times[1]);
    vtkMultiBlockDataSet *mb = Read(r, ex.times[1], 0, 1, 1);
    ASSERT_NE(mb, nullptr);
    for (int b = 0; b < nblocks; ++b) {
        vtkImageData *g = Grid(mb, b);
        ASSERT_NE(g, nullptr) << "block " << b;
        CheckGrid(ex, plain, g, b, 1, ex.variables[0], 1);
    }
    EXPECT_TRUE(Warnings.empty()) << Warnings.front();
    EXPECT_TRUE(Errors.empty()) << Errors.front();
}

TEST_F(ZEMReaderTest, RefusedBlockTableFailsTheRequest)
{
    // The header is sound, but no block file exists: the time states are known, the
    // block table cannot be made, and the request fails naming the first block file that
    // cannot be used, why, and (the files being gone as a whole) the way back for a moved
    // dataset.
    const std::string header = Fixture("nofiles/demo.txt");
    auto r = MakeReader(header);
    EXPECT_EQ(r->CanReadFile(header.c_str()), 1);
    r->UpdateInformation();
    EXPECT_TRUE(Errors.empty());
    EXPECT_EQ(r->GetOutputInformation(0)->Has(vtkStreamingDemandDrivenPipeline::TIME_STEPS()), 1);
    EXPECT_EQ(Read(r, 0.0, 0, 1, 0), nullptr);
    ASSERT_FALSE(Errors.empty());
    const std::string dir = header.substr(0, header.rfind('/') + 1);
    EXPECT_NE(Errors.front().find(dir + "missing/top0/blk0000/g0/c000000/data0.zem: block 0, "
                                        "time state 0: no such file"),
              std::string::npos)
        << Errors.front();
    EXPECT_NE(Errors.front().find("zem relocate"), std::string::npos) << Errors.front();
}

TEST_F(ZEMReaderTest, UnreadableBlocksAreReportedAndLeftEmpty)
{
    Expected ex(Fixture("damaged/demo.txt"));
    const int nblocks = (int)ex.extents.size();
    auto r = MakeReader(ex.header);
    vtkSmartPointer<vtkMultiBlockDataSet> plain = PlainCopy(r, ex.times[0]);
    ASSERT_TRUE(Errors.empty()) << Errors.front();

    // Time state 2 lacks block 5's file and has a truncated one for block 6.
    const std::set<int> broken = {5, 6};
    for (int ghosts : {0, 1}) {
        SCOPED_TRACE("ghosts " + std::to_string(ghosts));
        Errors.clear();
        vtkMultiBlockDataSet *mb = Read(r, ex.times[2], 0, 1, ghosts);
        ASSERT_NE(mb, nullptr) << "one bad block failed the whole request";
        for (int b = 0; b < nblocks; ++b) {
            vtkImageData *g = Grid(mb, b);
            if (broken.count(b)) {
                EXPECT_EQ(g, nullptr) << "block " << b;
                continue;
            }
            ASSERT_NE(g, nullptr) << "block " << b;
            CheckGrid(ex, plain, g, b, 2, ex.variables[0], ghosts, broken);
        }
        // One message per broken block, naming its file and the reason.
        ASSERT_EQ(Errors.size(), 2u);
        for (int b : broken) {
            std::string name = "data" + std::to_string(b) + ".zem";
            int hits = 0;
            for (const std::string &m : Errors)
                if (m.find(name) != std::string::npos &&
                    m.find(Env("ZEM_PV_FIXTURES")) != std::string::npos)
                    ++hits;
            EXPECT_EQ(hits, 1) << name;
        }
        EXPECT_NE(Errors[0].find(": block 5, time state 2: no such file"), std::string::npos)
            << Errors[0];
        EXPECT_NE(Errors[1].find(": block 6, time state 2: the file is cut short"),
                  std::string::npos)
            << Errors[1];
    }
}

TEST_F(ZEMReaderTest, HeadersTheReaderRefuses)
{
    fs::path dir = fs::temp_directory_path() / ("zem-pv-headers-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string demo;
    {
        std::ifstream in(Fixture("demo/demo.txt"));
        std::stringstream s;
        s << in.rdbuf();
        demo = s.str();
    }
    auto without = [&](const std::string &key) {
        std::stringstream in(demo), out;
        std::string line;
        while (std::getline(in, line))
            if (line.compare(0, key.size(), key) != 0)
                out << line << "\n";
        return out.str();
    };
    struct Case {
        const char *name;
        std::string text;
    } cases[] = {
        {"no-nz.txt", without("nz ")},
        {"no-pattern.txt", without("filenamepat ")},
        {"bad-stride.txt", demo + "orvex_stride 2 2\n"},
        {"empty.txt", ""},
        {"table.txt", "x,y,z\n1,2,3\n"},
        // The keys only after the first MiB (here behind one line of 3 MiB): not looked for.
        {"late-keys.txt", std::string(3 << 20, 'x') + "\n" + demo},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::path p = dir / c.name;
        std::ofstream(p) << c.text;
        auto r = MakeReader(p.string());
        EXPECT_EQ(r->CanReadFile(p.c_str()), 0);
        r->UpdateInformation();
        r->Update();
        ASSERT_FALSE(Errors.empty());
        EXPECT_NE(Errors.front().find(p.string()), std::string::npos) << Errors.front();
        EXPECT_EQ(r->GetOutputInformation(0)->Has(vtkStreamingDemandDrivenPipeline::TIME_STEPS()),
                  0);
    }
    // Neither a directory nor a FIFO is a header; the FIFO has no writer, so opening it
    // to read would wait forever.
    fs::create_directories(dir / "folder.txt");
    ASSERT_EQ(::mkfifo((dir / "fifo.txt").c_str(), 0600), 0);
    for (const char *name : {"folder.txt", "fifo.txt"}) {
        auto r = MakeReader((dir / name).string());
        EXPECT_EQ(r->CanReadFile((dir / name).c_str()), 0) << name;
    }
    fs::path missing = dir / "missing.txt";
    auto r = MakeReader(missing.string());
    EXPECT_EQ(r->CanReadFile(missing.c_str()), 0);
    r->Update();
    ASSERT_FALSE(Errors.empty());
    EXPECT_NE(Errors.front().find(missing.string()), std::string::npos) << Errors.front();
    for (const char *ok : {"demo/demo.txt", "strided/demo.txt", "damaged/demo.txt"})
        EXPECT_EQ(r->CanReadFile(Fixture(ok).c_str()), 1) << ok;
    fs::remove_all(dir);
}

TEST_F(ZEMReaderTest, DefaultArraysFollowTheHeader)
{
    // The header's variable always; "delogify" only when the header has a delogify line.
    for (const char *h : {"demo/demo.txt", "nodelog/demo.txt"}) {
        SCOPED_TRACE(h);
        Expected ex(Fixture(h));
        auto r = MakeReader(ex.header);
        r->UpdateInformation();
        ASSERT_EQ(r->GetNumberOfCellArrays(), (int)ex.variables.size());
        std::set<std::string> want = {ex.variables[0]};
        if (ex.delogify)
            want.insert("delogify");
        for (int i = 0; i < r->GetNumberOfCellArrays(); ++i)
            EXPECT_EQ(r->GetCellArrayStatus(r->GetCellArrayName(i)),
                      (int)want.count(r->GetCellArrayName(i)))
                << r->GetCellArrayName(i);
        vtkMultiBlockDataSet *mb = Read(r, ex.times[1], 0, 1, 0);
        ASSERT_NE(mb, nullptr);
        vtkImageData *g = Grid(mb, 2);
        ASSERT_NE(g, nullptr);
        std::set<std::string> got;
        for (int i = 0; i < g->GetCellData()->GetNumberOfArrays(); ++i)
            got.insert(g->GetCellData()->GetArrayName(i));
        EXPECT_EQ(got, want);
        // Both stay selectable.
        r->SetCellArrayStatus("delogify", 1);
        mb = Read(r, ex.times[1], 0, 1, 0);
        ASSERT_NE(mb, nullptr);
        EXPECT_NE(Grid(mb, 2)->GetCellData()->GetArray("delogify"), nullptr);
    }
    Expected demo(Fixture("demo/demo.txt"));
    Expected nodelog(Fixture("nodelog/demo.txt"));
    EXPECT_TRUE(demo.delogify);
    EXPECT_FALSE(nodelog.delogify);
}

TEST_F(ZEMReaderTest, ArraySelection)
{
    Expected ex(Fixture("demo/demo.txt"));
    auto r = MakeReader(ex.header);
    r->UpdateInformation();
    ASSERT_EQ(r->GetNumberOfCellArrays(), (int)ex.variables.size());
    for (int i = 0; i < r->GetNumberOfCellArrays(); ++i)
        EXPECT_EQ(r->GetCellArrayName(i), ex.variables[i]);
    for (const std::string &only : ex.variables) {
        for (const std::string &v : ex.variables)
            r->SetCellArrayStatus(v.c_str(), v == only);
        vtkMultiBlockDataSet *mb = Read(r, ex.times[1], 0, 1, 0);
        ASSERT_NE(mb, nullptr);
        vtkImageData *g = Grid(mb, 3);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->GetCellData()->GetNumberOfArrays(), 1);
        auto *a = vtkFloatArray::SafeDownCast(g->GetCellData()->GetArray(only.c_str()));
        ASSERT_NE(a, nullptr) << only;
        const auto &want = ex.Values(3, 1, only);
        ASSERT_EQ((size_t)a->GetNumberOfTuples(), want.size());
        EXPECT_EQ(std::memcmp(a->GetPointer(0), want.data(), want.size() * sizeof(float)), 0)
            << only;
    }

    // Through the selection object itself, with no Modified() on the reader: the
    // selection's change alone makes the next update read again.
    for (const std::string &v : ex.variables)
        r->SetCellArrayStatus(v.c_str(), 1);
    ASSERT_TRUE(r->UpdateTimeStep(ex.times[1]));
    auto arrays = [&]() {
        auto *mb = vtkMultiBlockDataSet::SafeDownCast(r->GetOutputDataObject(0));
        return mb && Grid(mb, 3) ? Grid(mb, 3)->GetCellData()->GetNumberOfArrays() : -1;
    };
    EXPECT_EQ(arrays(), (int)ex.variables.size());
    r->GetCellDataArraySelection()->DisableArray(ex.variables[1].c_str());
    ASSERT_TRUE(r->UpdateTimeStep(ex.times[1]));
    EXPECT_EQ(arrays(), (int)ex.variables.size() - 1);
    auto *mb = vtkMultiBlockDataSet::SafeDownCast(r->GetOutputDataObject(0));
    EXPECT_EQ(Grid(mb, 3)->GetCellData()->GetArray(ex.variables[1].c_str()), nullptr);
    // An unchanged selection does not read again.
    const vtkMTimeType before = r->GetMTime();
    r->GetCellDataArraySelection()->DisableArray(ex.variables[1].c_str());
    EXPECT_EQ(r->GetMTime(), before);
    // No array at all: the blocks keep their place, without values.
    r->GetCellDataArraySelection()->DisableAllArrays();
    ASSERT_TRUE(r->UpdateTimeStep(ex.times[1]));
    EXPECT_EQ(arrays(), 0);
}

struct ProgressLog {
    std::vector<double> values;
    int abortAfter = -1;  // set AbortExecute after this many events (-1: never)
};

void OnProgress(vtkObject *caller, unsigned long, void *clientData, void *callData)
{
    auto *log = static_cast<ProgressLog *>(clientData);
    log->values.push_back(*static_cast<double *>(callData));
    if (log->abortAfter >= 0 && (int)log->values.size() > log->abortAfter)
        static_cast<vtkAlgorithm *>(caller)->SetAbortExecute(1);
}

TEST_F(ZEMReaderTest, ProgressPerBlockAndAbortBetweenBlocks)
{
    Expected ex(Fixture("demo/demo.txt"));
    const int nblocks = (int)ex.extents.size();
    auto r = MakeReader(ex.header);
    ProgressLog log;
    vtkNew<vtkCallbackCommand> cb;
    cb->SetCallback(OnProgress);
    cb->SetClientData(&log);
    r->AddObserver(vtkCommand::ProgressEvent, cb);

    // Both variables: one event per block and variable at least, rising within [0, 1].
    vtkMultiBlockDataSet *mb = Read(r, ex.times[2], 0, 1, 0);
    ASSERT_NE(mb, nullptr);
    std::vector<double> mid;
    for (double v : log.values)
        if (v > 0.0 && v < 1.0)
            mid.push_back(v);
    EXPECT_GE(mid.size() + 1, (size_t)nblocks * ex.variables.size()) << log.values.size();
    EXPECT_TRUE(std::is_sorted(log.values.begin(), log.values.end()));
    EXPECT_EQ(log.values.back(), 1.0);

    // Abort at the first block read: the request ends with a warning and no blocks.
    log.values.clear();
    log.abortAfter = 1;  // the executive's own 0 comes first
    Warnings.clear();
    mb = Read(r, ex.times[2], 0, 1, 0);
    ASSERT_NE(mb, nullptr);
    int held = 0;
    for (int b = 0; b < nblocks; ++b)
        held += Grid(mb, b) != nullptr;
    EXPECT_EQ(held, 0);
    ASSERT_EQ(Warnings.size(), 1u);
    EXPECT_NE(Warnings[0].find("interrupted"), std::string::npos) << Warnings[0];
    EXPECT_TRUE(Errors.empty()) << Errors.front();
    // The next request reads every block again.
    log.abortAfter = -1;
    mb = Read(r, ex.times[2], 0, 1, 0);
    ASSERT_NE(mb, nullptr);
    for (int b = 0; b < nblocks; ++b)
        EXPECT_NE(Grid(mb, b), nullptr) << b;
}

TEST_F(ZEMReaderTest, MovedDatasetNamesItsFirstMissingFile)
{
    // The header's block files and time file are gone (its directory was moved): the
    // time states are the reader's fallback, said once, and the request fails naming
    // the first block file that cannot be found and the way to fix it.
    const std::string header = Fixture("moved/demo.txt");
    auto r = MakeReader(header);
    r->UpdateInformation();
    EXPECT_TRUE(Errors.empty()) << Errors.front();
    EXPECT_EQ(Read(r, 0.0, 0, 1, 0), nullptr);
    ASSERT_EQ(Warnings.size(), 1u);
    EXPECT_NE(Warnings[0].find("fallback"), std::string::npos) << Warnings[0];
    ASSERT_FALSE(Errors.empty());
    const std::string &e = Errors.back();
    EXPECT_NE(e.find(Fixture("gone/blocks/")), std::string::npos) << e;
    EXPECT_NE(e.find("data0.zem"), std::string::npos) << e;
    EXPECT_NE(e.find("zem relocate"), std::string::npos) << e;
    Warnings.clear();
    EXPECT_EQ(Read(r, 0.0, 0, 1, 0), nullptr);
    EXPECT_TRUE(Warnings.empty()) << "the fallback is said once";
}

}  // namespace

namespace
{

// One request of the merged output (one image per piece).
vtkImageData *ReadMerged(vtkZEMReader *r, double t, int piece, int pieces, int ghosts)
{
    r->Modified();
    if (!r->UpdateTimeStep(t, piece, pieces, ghosts))
        return nullptr;
    return vtkImageData::SafeDownCast(r->GetOutputDataObject(0));
}

// Every zone of a merged image against the block that owns it (GetVar's values, bit for
// bit; NaN where no readable block holds it), and its marks: the zones outside own.
void CheckMerged(Expected &ex, vtkImageData *g, const std::array<int, 6> &own, int ts,
                 const std::string &var, const std::set<int> &unreadable = {})
{
    int e[6];
    g->GetExtent(e);
    const long nx = e[1] - e[0], ny = e[3] - e[2], nz = e[5] - e[4];
    auto *values = vtkFloatArray::SafeDownCast(g->GetCellData()->GetArray(var.c_str()));
    ASSERT_NE(values, nullptr);
    ASSERT_EQ(values->GetNumberOfTuples(), nx * ny * nz);
    auto *ghost = vtkUnsignedCharArray::SafeDownCast(
        g->GetCellData()->GetArray(vtkDataSetAttributes::GhostArrayName()));
    std::vector<char> seen((size_t)(nx * ny * nz), 0);
    long differ = 0;
    // Block by block, the lowest numbered owner first (Expected::Owner's rule).
    for (int b = 0; b < (int)ex.extents.size(); ++b) {
        const auto &be = ex.extents[b];
        int lo[3], hi[3];
        bool meets = true;
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::max(be[2 * a], e[2 * a]);
            hi[a] = std::min(be[2 * a + 1], e[2 * a + 1]);
            meets = meets && lo[a] < hi[a];
        }
        if (!meets)
            continue;
        const std::vector<float> *v = unreadable.count(b) ? nullptr : &ex.Values(b, ts, var);
        for (int k = lo[2]; k < hi[2]; ++k)
            for (int j = lo[1]; j < hi[1]; ++j)
                for (int i = lo[0]; i < hi[0]; ++i) {
                    const long at = ((k - e[4]) * ny + (j - e[2])) * nx + (i - e[0]);
                    if (seen[(size_t)at])
                        continue;
                    seen[(size_t)at] = 1;
                    const float got = values->GetValue(at);
                    if (v == nullptr) {
                        differ += !std::isnan(got);
                        continue;
                    }
                    const long from = ((long)(k - be[4]) * (be[3] - be[2]) + (j - be[2])) *
                                          (be[1] - be[0]) + (i - be[0]);
                    differ += !SameBits(got, (*v)[(size_t)from]);
                }
    }
    long badMarks = 0, at = 0;
    for (int k = e[4]; k < e[5]; ++k)
        for (int j = e[2]; j < e[3]; ++j)
            for (int i = e[0]; i < e[1]; ++i, ++at) {
                if (!seen[(size_t)at])
                    differ += !std::isnan(values->GetValue(at));
                const bool inside = i >= own[0] && i < own[1] && j >= own[2] && j < own[3] &&
                                    k >= own[4] && k < own[5];
                const int mark = ghost ? ghost->GetValue(at) : 0;
                badMarks += inside ? mark != 0 : mark == 0;
            }
    EXPECT_EQ(differ, 0) << var;
    EXPECT_EQ(badMarks, 0);
}

std::array<int, 6> WholeOf(const Expected &ex)
{
    std::array<int, 6> w = ex.extents[0];
    for (const auto &x : ex.extents)
        for (int a = 0; a < 3; ++a) {
            w[2 * a] = std::min(w[2 * a], x[2 * a]);
            w[2 * a + 1] = std::max(w[2 * a + 1], x[2 * a + 1]);
        }
    return w;
}

// The zones of g not marked as ghosts, as an extent.
std::array<int, 6> OwnOf(vtkImageData *g, int ghosts, const std::array<int, 6> &whole)
{
    int e[6];
    g->GetExtent(e);
    std::array<int, 6> own;
    for (int a = 0; a < 3; ++a) {
        own[2 * a] = e[2 * a] > whole[2 * a] ? e[2 * a] + ghosts : e[2 * a];
        own[2 * a + 1] = e[2 * a + 1] < whole[2 * a + 1] ? e[2 * a + 1] - ghosts : e[2 * a + 1];
    }
    return own;
}

}  // namespace

// One image per piece: the pieces tile the grid once, every zone is its owner's value bit
// for bit (ghost zones too), the marks are the zones outside the piece's own box.
TEST_F(ZEMReaderTest, MergedPiecesHoldTheirOwnersValues)
{
    Expected ex(Fixture("demo/demo.txt"));
    const std::array<int, 6> whole = WholeOf(ex);
    const long zones = (long)(whole[1] - whole[0]) * (whole[3] - whole[2]) * (whole[5] - whole[4]);
    auto r = MakeReader(ex.header);
    r->SetMergeBlocks(1);
    for (int pieces : {1, 2, 3, 4}) {
        for (int ghosts : {0, 1, 2}) {
            SCOPED_TRACE("pieces " + std::to_string(pieces) + ", ghosts " + std::to_string(ghosts));
            long owned = 0;
            for (int p = 0; p < pieces; ++p) {
                vtkImageData *g = ReadMerged(r, ex.times[2], p, pieces, ghosts);
                ASSERT_NE(g, nullptr);
                const std::array<int, 6> own = OwnOf(g, ghosts, whole);
                owned += (long)(own[1] - own[0]) * (own[3] - own[2]) * (own[5] - own[4]);
                EXPECT_EQ(g->GetCellData()->GetArray(vtkDataSetAttributes::GhostArrayName()) != nullptr,
                          ghosts > 0 && pieces > 1);
                EXPECT_STREQ(g->GetCellData()->GetScalars()->GetName(), ex.variables[0].c_str());
                for (const std::string &v : ex.variables)
                    CheckMerged(ex, g, own, 2, v);
            }
            EXPECT_EQ(owned, zones);
        }
    }
    // GhostLayers grows the piece without any request for ghost levels.
    r->SetGhostLayers(1);
    vtkImageData *g = ReadMerged(r, ex.times[2], 0, 2, 0);
    ASSERT_NE(g, nullptr);
    ASSERT_NE(g->GetCellData()->GetArray(vtkDataSetAttributes::GhostArrayName()), nullptr);
    CheckMerged(ex, g, OwnOf(g, 1, whole), 2, ex.variables[0]);
    EXPECT_TRUE(Errors.empty()) << Errors.front();
}

// A block that cannot be read leaves its zones NaN, is named once, and is read again next
// time (not kept); the other zones are their owners' values.
TEST_F(ZEMReaderTest, MergedPieceWithUnreadableBlocks)
{
    Expected ex(Fixture("damaged/demo.txt"));
    const std::array<int, 6> whole = WholeOf(ex);
    auto r = MakeReader(ex.header);
    r->SetMergeBlocks(1);
    for (int round = 0; round < 2; ++round) {
        Errors.clear();
        vtkImageData *g = ReadMerged(r, ex.times[2], 0, 1, 0);
        ASSERT_NE(g, nullptr);
        CheckMerged(ex, g, whole, 2, ex.variables[0], {5, 6});
        int named5 = 0, named6 = 0;
        for (const std::string &e : Errors) {
            named5 += e.find("data5.zem") != std::string::npos;
            named6 += e.find("data6.zem") != std::string::npos;
        }
        EXPECT_EQ(named5, 1) << "round " << round;
        EXPECT_EQ(named6, 1) << "round " << round;
    }
    EXPECT_EQ(r->GetCacheCounters()[0], 0) << "values with unreadable blocks were kept";
}

// The cache: a second request is served from it, the next time state is read ahead, and
// the values are those of a fresh read.
TEST_F(ZEMReaderTest, MergedPlaybackFromTheCache)
{
    Expected ex(Fixture("demo/demo.txt"));
    const std::array<int, 6> whole = WholeOf(ex);
    auto r = MakeReader(ex.header);
    r->SetMergeBlocks(1);
    const int nt = (int)ex.times.size();
    for (int pass = 0; pass < 2; ++pass)
        for (int ts = 0; ts < nt; ++ts) {
            vtkImageData *g = ReadMerged(r, ex.times[ts], 0, 1, 0);
            ASSERT_NE(g, nullptr);
            if (ts % 2 == 0)
                CheckMerged(ex, g, whole, ts, ex.variables[0]);
        }
    EXPECT_EQ(r->GetCacheCounters()[0], 2 * nt - 1);  // hits
    EXPECT_EQ(r->GetCacheCounters()[1], nt - 1);      // of them read ahead
    EXPECT_EQ(r->GetCacheCounters()[2], 1);           // misses
    // Backwards: once a step has gone back, the state before is read ahead (the first
    // request has no direction: the state after it, the first past the last, is read
    // ahead then).
    auto back = MakeReader(ex.header);
    back->SetMergeBlocks(1);
    for (int ts = nt - 1; ts >= 0; --ts)
        ASSERT_NE(ReadMerged(back, ex.times[ts], 0, 1, 0), nullptr);
    EXPECT_EQ(back->GetCacheCounters()[1], nt - 2);
    EXPECT_EQ(back->GetCacheCounters()[2], 2);
    // ... and that first state is served when the playback loops round.
    ASSERT_NE(ReadMerged(back, ex.times[nt - 1], 0, 1, 0), nullptr);
    EXPECT_EQ(back->GetCacheCounters()[2], 2);
    // Without room nothing is kept or read ahead: every request reads.
    auto none = MakeReader(ex.header);
    none->SetMergeBlocks(1);
    none->SetCacheSize(0);
    for (int pass = 0; pass < 2; ++pass)
        ASSERT_NE(ReadMerged(none, ex.times[1], 0, 1, 0), nullptr);
    EXPECT_EQ(none->GetCacheCounters()[0], 0);
    EXPECT_EQ(none->GetCacheCounters()[2], 2);
    EXPECT_TRUE(Errors.empty());
}

// A region of interest: the whole extent is the region's, only its zones are the piece's.
TEST_F(ZEMReaderTest, MergedRegionOfInterest)
{
    Expected ex(Fixture("demo/demo.txt"));
    auto r = MakeReader(ex.header);
    r->SetMergeBlocks(1);
    r->SetVOI(5, 70, 3, 40, 10, 20);
    r->UpdateInformation();
    int *we = r->GetOutputInformation(0)->Get(vtkStreamingDemandDrivenPipeline::WHOLE_EXTENT());
    ASSERT_NE(we, nullptr);
    const std::array<int, 6> region{{5, 71, 3, 41, 10, 21}};
    EXPECT_EQ(std::vector<int>(we, we + 6), std::vector<int>(region.begin(), region.end()));
    vtkImageData *g = ReadMerged(r, ex.times[1], 0, 1, 0);
    ASSERT_NE(g, nullptr);
    int e[6];
    g->GetExtent(e);
    EXPECT_EQ(std::vector<int>(e, e + 6), std::vector<int>(region.begin(), region.end()));
    CheckMerged(ex, g, region, 1, ex.variables[0]);
    // One zone on two pieces: one piece holds it, the other is an empty image.
    r->SetVOI(3, 3, 4, 4, 5, 5);
    long cells = 0;
    for (int p = 0; p < 2; ++p) {
        vtkImageData *one = ReadMerged(r, ex.times[1], p, 2, 0);
        ASSERT_NE(one, nullptr);
        EXPECT_LE(one->GetNumberOfCells(), 1);
        cells += one->GetNumberOfCells();
        if (one->GetNumberOfCells() == 1)
            CheckMerged(ex, one, {{3, 4, 4, 5, 5, 6}}, 1, ex.variables[0]);
    }
    EXPECT_EQ(cells, 1);
    EXPECT_TRUE(Errors.empty());
}

// The merged read shows its progress per block and stops between blocks: an aborted
// request gives an empty image and a warning, keeps nothing, and the next one reads all.
TEST_F(ZEMReaderTest, MergedProgressAndAbort)
{
    Expected ex(Fixture("demo/demo.txt"));
    auto r = MakeReader(ex.header);
    r->SetMergeBlocks(1);
    r->SetCacheSize(0);  // every request reads
    ProgressLog log;
    vtkNew<vtkCallbackCommand> cb;
    cb->SetCallback(OnProgress);
    cb->SetClientData(&log);
    r->AddObserver(vtkCommand::ProgressEvent, cb);
    vtkImageData *g = ReadMerged(r, ex.times[2], 0, 1, 0);
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(std::is_sorted(log.values.begin(), log.values.end()));
    EXPECT_EQ(log.values.back(), 1.0);
    EXPECT_GT(log.values.size(), 2u);

    log.values.clear();
    log.abortAfter = 1;
    Warnings.clear();
    g = ReadMerged(r, ex.times[2], 0, 1, 0);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->GetNumberOfCells(), 0);
    ASSERT_EQ(Warnings.size(), 1u);
    EXPECT_NE(Warnings[0].find("interrupted"), std::string::npos) << Warnings[0];
    EXPECT_TRUE(Errors.empty()) << Errors.front();

    log.abortAfter = -1;
    g = ReadMerged(r, ex.times[2], 0, 1, 0);
    ASSERT_NE(g, nullptr);
    CheckMerged(ex, g, WholeOf(ex), 2, ex.variables[0]);
}
