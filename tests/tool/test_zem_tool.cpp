// The zem command, driven as a subprocess. Its answers are compared with what the same
// dataset gives in-process through the plugin loader and the host's database, and its
// files are read back with VTK's own readers.
#include "zem_subprocess.h"
#include "zem_tool_support.h"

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

using namespace zemtool;

// ---------------------------------------------------------------------------------------
// info

TEST(ZemInfo, JsonAndTextGiveWhatTheMetadataServerLearns)
{
    zemtest::ScratchDir dir("zem-info");
    std::string demo = FreshDemo(dir);
    // The same checks run on the fixed sample and on a newly made demo, so what is expected comes
    // from the host's metadata where the two may differ.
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
        // The sizes must agree before the loop, which pairs the two lists by position: the order
        // of the variables is part of what is checked.
        ASSERT_EQ(j["variables"].size(), (size_t)md->GetNumScalars());
        for (int i = 0; i < md->GetNumScalars(); ++i) {
            EXPECT_EQ(j["variables"][i]["name"], md->GetScalar(i)->name);
            EXPECT_EQ(j["variables"][i]["mesh"], "mesh");
            EXPECT_EQ(j["variables"][i]["centering"], "zone");
        }
        EXPECT_EQ(j["variables"][1]["name"], "delogify");
        EXPECT_EQ(j["cycles"].get<std::vector<int>>(), db->GetCycles());
        // Times are compared as exact doubles, so the JSON must print enough digits to read back
        // unchanged.
        EXPECT_EQ(j["times"].get<std::vector<double>>(), db->GetTimes());
        std::vector<avtFileFormatField> fields = db->GetFormatFields();
        // An empty list would let both loops over the fields pass without checking anything.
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
    // The expected values are written out here and not taken from the host, because the tool and
    // the in-process database read through the same plugin and could agree on the same wrong
    // value.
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
    // Each command line is wrong in itself. The encode cases name an input that does not exist, so
    // 2 rather than 1 shows that the options are judged before the file is opened.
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
    // The export cases with a bad --ts name this output; it must not be created before the range
    // has been found valid.
    EXPECT_FALSE(Exists(dir / "o"));
}

TEST(ZemExit, HelpOnEverySubcommand)
{
    // --help must win over missing arguments: read needs --block and slice needs --out, yet both
    // give 0 here. The four options looked for are shared by these subcommands.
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
    // Each header has one thing wrong, so the reason can be pinned to it. This one has no nz line.
    zemtest::WriteTextFile(dir / "no_nz.txt", "nx 4\nny 4\ndx 1\ndy 1\ndz 1\ntopdirmod 1\n"
                                              "numblocks 1\nfilenamepat x%d\n");
    zemtest::WriteTextFile(dir / "bad_pattern.txt", "nx 4\nny 4\nnz 4\ndx 1\ndy 1\ndz 1\n"
                                                    "topdirmod 1\nnumblocks 1\nfilenamepat x%s\n");
    // This header is well formed, but its two block files do not exist. It is therefore given to
    // blocks and check, which need the files.
    zemtest::WriteTextFile(dir / "no_files.txt", "nx 4\nny 4\nnz 4\ndx 1\ndy 1\ndz 1\n"
                                                 "topdirmod 1\nnumblocks 2\nfilenamepat " +
                                                     dir.path() + "/none%d\norvex_times 1 0 1 0 1\n");
    struct Case
    {
        std::vector<std::string> args;
        std::string              path, reason;  // both must appear on stderr
    };
    // Time state 5 is the first one past the end, as the sample has states 0 to 4; an off-by-one
    // limit would let it through.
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
        // Both streams are searched because check lists its problems on standard output.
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
    // The fixed rows 0 and 5 at the end of this test, and the neighbour counts expected of them,
    // rely on there being sixteen blocks.
    ASSERT_EQ(j["blocks"].size(), 16u);
    for (int d = 0; d < b.GetNumDomains(); ++d) {
        const json &row = j["blocks"][d];
        EXPECT_EQ(row["domain"], d);
        int e[6];
        ASSERT_TRUE(b.GetExtents(d, e));
        // The six numbers are the low and high bounds in turn for x, y and z, with high one past
        // the last zone.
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
    // Only shared faces count. Along x an end block has one neighbour and an inner one two, while
    // the axes with two blocks give one each: 1 + 1 + 1 = 3 and 2 + 1 + 1 = 4.
    EXPECT_EQ(j["blocks"][5]["neighbors"].size(), 4u);
}

TEST_F(ZemDemo, DemoFieldMovesInTime)
{
    HostDb db(header);
    std::vector<float> a = db.Values(0, 5, "logdensity"), b = db.Values(4, 5, "logdensity");
    ASSERT_EQ(a.size(), b.size());
    double diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff = std::max(diff, (double)std::fabs(a[i] - b[i]));
    // The largest change of a single zone decides, so a feature that moves through a small part of
    // block 5 is enough.
    EXPECT_GT(diff, 0.05);
    EXPECT_GE(db->GetNTimesteps(), 5);
}

// ---------------------------------------------------------------------------------------
// ---------------------------------------------------------------------------------------
// check

TEST(ZemCheck, NamesDeletedAndTruncatedBlockFiles)
{
    zemtest::ScratchDir dir("zem-check");
    std::string header = FreshDemo(dir);
    // The undamaged demo must pass first, or the failures below would prove nothing.
    RunResult ok = Zem({"check", header, "--decode"});
    EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
    // One file per block and time state: 16 blocks at 6 states.
    EXPECT_NE(ok.out.find("96 files"), std::string::npos) << ok.out;

    std::string gone, cut, cutPayload;
    {
        // The database is closed at the end of this scope, before the files are damaged. FilePath
        // takes the time state first and the block second, while Expect has the block first: gone
        // is block 5 at state 2.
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
        // The order matters: the JSON problems are matched by position below, and they are
        // expected by rising time state.
        std::vector<Expect> want = {{gone, 5, 2}, {cut, 6, 3}};
        // The third file still has its first 300 bytes, so a look at the headers need not notice
        // it; decoding reaches the cut in its stream.
        if (decode)
            want.push_back({cutPayload, 7, 4});
        std::vector<std::string> args = {"check", header};
        if (decode)
            args.push_back("--decode");
        RunResult t = Zem(args);
        EXPECT_EQ(t.status, 1);
        for (const Expect &e : want) {
            // For the first file the output must hold its path followed by ": block 5, time state
            // 2 (cycle 200): ", since a state's cycle in the demo is 100 times its number.
            std::string prefix = e.path + ": block " + std::to_string(e.block) + ", time state " +
                                 std::to_string(e.ts) + " (cycle " + std::to_string(100 * e.ts) + "): ";
            size_t at = t.out.find(prefix);
            ASSERT_NE(at, std::string::npos) << t.out;
            size_t end = t.out.find('\n', at);
            // What follows the prefix on the line must be longer than five characters, so an empty
            // or token reason does not pass.
            EXPECT_GT(end - at, prefix.size() + 5) << "no reason given";
        }

        args.push_back("--json");
        RunResult jr = Zem(args);
        EXPECT_EQ(jr.status, 1);
        json j = json::parse(jr.out);
        EXPECT_FALSE(j["ok"].get<bool>());
        // The deleted file still counts: 96 is the number of files expected, not the number found.
        EXPECT_EQ(j["files"], 96);
        ASSERT_GE(j["problems"].size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            const json &p = j["problems"][i];
            EXPECT_EQ(p["path"], want[i].path);
            EXPECT_EQ(p["block"], want[i].block);
            EXPECT_EQ(p["time_state"], want[i].ts);
            EXPECT_FALSE(p["reason"].get<std::string>().empty());
        }
        // Only the decoding run pins the number of problems; without it further entries are
        // tolerated as long as the two known ones come first.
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
    // A ramp is laid over the noise. It reaches 8.39 at the last of the 840 samples, so the values
    // lie between -3 and 13.39.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = dist(rng) + 0.01f * (float)i;
    for (const Case &c : {Case{"C", false}, Case{"C", true}, Case{"B", false}}) {
        SCOPED_TRACE(c.version + (c.notran ? " notran" : ""));
        zemtest::ScratchDir dir("zem-encode");
        std::string raw = dir / "in.raw", brick = dir / "brick.zem";
        {
            // The stream is closed at the end of this scope, so the data is flushed to the file
            // before the tool reads it.
            std::ofstream f(raw, std::ios::binary);
            for (float x : samples) {
                // The bits are copied out and written lowest byte first whatever the host's byte
                // order: 1.0, with bits 3F800000, becomes 00 00 80 3F.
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
        // A header for one block of the brick's own size. Its filenamepat is the brick's path with
        // no number to fill in, so block 0 is the file just encoded.
        zemtest::WriteTextFile(dir / "h.txt", "nx 12\nny 10\nnz 7\ndx 1\ndy 1\ndz 1\ntopdirmod 1\n"
                                              "numblocks 1\nfilenamepat " + brick +
                                                  "\nvarname 0 v\norvex_times 1 0 1 0.0 1.0\n");
        std::string back = dir / "out.raw";
        RunResult r = Zem({"read", dir / "h.txt", "--block", "0", "--raw", back});
        ASSERT_EQ(r.status, 0) << r.err;
        std::ifstream f(back, std::ios::binary);
        std::vector<float> got(samples.size());
        f.read(reinterpret_cast<char *>(got.data()), (std::streamsize)(got.size() * 4));
        // A short file would leave zeros at the end of got, so the byte count is checked first:
        // 840 * 4 = 3360.
        ASSERT_EQ(f.gcount(), (std::streamsize)(got.size() * 4));
        // The bound applies to the parameters used to encode, so these must match the options
        // given to the tool above.
        zemwriter::BrickParams p;
        p.xs = dims[0];
        p.ys = dims[1];
        p.zs = dims[2];
        p.notran = c.notran;
        p.version = c.version[0];
        const double bound = zemwriter::ErrorBound(samples.data(), p);
        // The small factor and the added 1e-6 leave room for rounding in the bound and in single
        // precision.
        for (size_t i = 0; i < samples.size(); ++i)
            ASSERT_LE(std::fabs((double)got[i] - samples[i]), bound * 1.0001 + 1e-6) << i;
    }
}

TEST(ZemEncode, RefusesInputOfTheWrongSize)
{
    zemtest::ScratchDir dir("zem-encode-bad");
    // 20 bytes are five whole floats where 2 x 2 x 2 needs eight, or 32 bytes: the count is wrong,
    // not the alignment.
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
    const std::string text = zemtest::ReadFile(log);
    EXPECT_NE(text.find("avtZEMFileFormat::ReadDomainConnectivity: "), std::string::npos);
    EXPECT_NE(text.find("avtZEMFileFormat::ActivateTimeStep: ts=0"), std::string::npos);
    EXPECT_EQ(r.err.find("ActivateTimeStep"), std::string::npos) << "the log goes to the file";
    // Timings go to standard error even though the debug log has its own file.
    EXPECT_NE(r.err.find("timing: stage1"), std::string::npos) << r.err;

    // The same command without the options shows that a successful run writes nothing to standard
    // error.
    RunResult quiet = Zem({"blocks", header});
    EXPECT_EQ(quiet.err, "");  // level-1 lines are only shown on failure or with --debug
}

}  // namespace
