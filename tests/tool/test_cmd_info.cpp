// zem info: the header and metadata as the metadata server learns them, as JSON and as
// text.
#include "zem_tool_support.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using nlohmann::json;

namespace
{

using namespace zemtool;

// Checks the info command against two sources: the metadata, cycles, times and format fields that
// a database opened in the test reports, and literal values known for the sample header. The first
// test does this for the sample and for a freshly made demo, first through the JSON output and
// then through the text output. The second test needs no database and pins the sample's own
// numbers, so an error shared by the tool and the reader would still show.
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
        // Fatal on a mismatch, since the loop below uses the metadata's count to index the JSON
        // array.
        ASSERT_EQ(j["variables"].size(), (size_t)md->GetNumScalars());
        for (int i = 0; i < md->GetNumScalars(); ++i) {
            EXPECT_EQ(j["variables"][i]["name"], md->GetScalar(i)->name);
            EXPECT_EQ(j["variables"][i]["mesh"], "mesh");
            EXPECT_EQ(j["variables"][i]["centering"], "zone");
        }
        // Holds for both headers: the decoded variable comes second, after the stored one.
        EXPECT_EQ(j["variables"][1]["name"], "delogify");
        EXPECT_EQ(j["cycles"].get<std::vector<int>>(), db->GetCycles());
        EXPECT_EQ(j["times"].get<std::vector<double>>(), db->GetTimes());
        std::vector<avtFileFormatField> fields = db->GetFormatFields();
        ASSERT_FALSE(fields.empty());
        // Only the presence of each field's name is checked here; a few values are compared below
        // and in the next test.
        for (const avtFileFormatField &f : fields)
            EXPECT_TRUE(j["fields"].contains(f.name)) << f.name;
        EXPECT_EQ(j["fields"]["stride"], json({1, 1, 1}));
        EXPECT_EQ(j["fields"]["numblocks"], mesh->numBlocks);

        RunResult t = Zem({"info", header});
        ASSERT_EQ(t.status, 0) << t.err;
        EXPECT_NE(t.out.find("format: ZEM files"), std::string::npos) << t.out;
        EXPECT_NE(t.out.find("time states: " + std::to_string(db->GetNTimesteps())),
                  std::string::npos);
        for (int i = 0; i < md->GetNumScalars(); ++i)
            EXPECT_NE(t.out.find("  " + md->GetScalar(i)->name + " on mesh, zone centred"),
                      std::string::npos);
        // Searching for substrings leaves the order of the lines and the text after the equals
        // sign free.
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
    EXPECT_EQ(j["fields"]["nx"], 128);
    EXPECT_EQ(j["fields"]["varname"], "density");
    EXPECT_EQ(j["fields"]["delogify"], true);  // "delogify yes": the keyword with its blank
    // The pattern is reported as written, with its % conversions not filled in.
    EXPECT_EQ(j["fields"]["filenamepat"], "blocks/top%d/blk%04d/g%d/c%06d/data%d.zem");
    EXPECT_EQ(j["cycles"], json({0, 100, 200, 300, 400}));
    // Quarters are exact in binary, so comparing these doubles for equality is sound.
    EXPECT_EQ(j["times"], json({0.0, 0.25, 0.5, 0.75, 1.0}));
    EXPECT_EQ(j["variables"][0]["name"], "density");
}

}  // namespace
