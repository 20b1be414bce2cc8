// Registration through a real load of the built plugin module, as the host loads it.
#include "header_test_util.h"

#include <DatabasePluginInfo.h>
#include <OrvexException.h>
#include <PluginLoader.h>
#include <avtDatabase.h>
#include <avtDatabaseMetaData.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#ifndef ZEM_PLUGIN_PATH
#error "ZEM_PLUGIN_PATH must name the built plugin module"
#endif

using headertest::Log;
using headertest::Scratch;

namespace
{

// Builds a header whose block count and variable name the caller picks, so a test can tell from
// the metadata which header was read. Header(3, "alpha") yields the lines "numblocks 3" and
// "varname 0 alpha", which CreateDatabaseUsesTheFirstName finds again as numBlocks 3 and scalar 0.
// Only the header is written, no block files, so tests using it must stay with metadata.
std::string Header(int numblocks, const char *varname)
{
    return "nx 8\nny 8\nnz 8\ndx 1\ndy 1\ndz 1\ntopdirmod 1\nnumblocks " +
           std::to_string(numblocks) + "\nfilenamepat b%d\nvarname 0 " + varname +
           "\norvex_times 2 0 10 0.0 1.0\n";
}

class Registration : public ::testing::Test
{
  protected:
    // The module is loaded anew for each test. Objects obtained from it are locals of the test
    // body, so they are destroyed before this fixture's plugin member, while the code of their
    // destructors is still held.
    void SetUp() override { plugin = PluginLoader::Load(ZEM_PLUGIN_PATH); }
    std::unique_ptr<LoadedPlugin> plugin;
};

// Takes the general base by reference so that the same checks run on a plain general object and on
// the general part of the metadata server object.
void ExpectGeneralAnswers(const GeneralDatabasePluginInfo &g)
{
    EXPECT_STREQ(g.PluginName(), "ZEM");
    EXPECT_STREQ(g.PluginVersion(), "1.0");
    EXPECT_STREQ(g.PluginID(), "ZEM_1.0");
    EXPECT_TRUE(g.IsEnabledByDefault());
    EXPECT_FALSE(g.CanWrite());
    EXPECT_EQ(g.DefaultExtensionList(), std::vector<std::string>{"txt"});
    EXPECT_TRUE(g.GetFilenamesFromGen().empty());
}

TEST_F(Registration, VersionExport)
{
    ASSERT_NE(plugin->Version(), nullptr);
    EXPECT_STREQ(plugin->Version(), "1.10.1");
}

TEST_F(Registration, GeneralInfoObjectsAreDistinct)
{
    std::unique_ptr<GeneralDatabasePluginInfo> a(plugin->GetGeneralInfo());
    std::unique_ptr<GeneralDatabasePluginInfo> b(plugin->GetGeneralInfo());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Both objects are alive here, so different addresses prove two objects; had the first been
    // freed, its address could have been reused.
    EXPECT_NE(a.get(), b.get());
    ExpectGeneralAnswers(*a);
    ExpectGeneralAnswers(*b);
    // The general object is not a database factory.
    EXPECT_EQ(dynamic_cast<CommonDatabasePluginInfo *>(a.get()), nullptr);
    // The three texts are static: the same pointers from every object.
    EXPECT_EQ(a->PluginName(), b->PluginName());
}

TEST_F(Registration, MDServerInfoThroughItsParts)
{
    std::unique_ptr<MDServerDatabasePluginInfo> md(plugin->GetMDServerInfo());
    ASSERT_NE(md, nullptr);
    CommonDatabasePluginInfo *common = md.get();
    GeneralDatabasePluginInfo *general = md.get();
    ExpectGeneralAnswers(*general);
    ExpectGeneralAnswers(*common);
    EXPECT_EQ(common->DatabaseKind(), 3);
    EXPECT_EQ(md->DatabaseKind(), 3);
    EXPECT_EQ(common->GetDefaultExtensions(), std::vector<std::string>{"txt"});
    // One read option, the level of detail, 0 by default; the caller owns the object.
    std::unique_ptr<DBOptionsAttributes> options(common->GetReadOptions());
    ASSERT_NE(options, nullptr);
    // Names are looked up by index and values by name, so both the order and the defaults are
    // fixed: Level at 0 with value 0, Verify at 1 with value 1.
    ASSERT_EQ(options->GetNumberOfOptions(), 2);
    EXPECT_EQ(options->GetName(0), "Level");
    EXPECT_EQ(options->GetInt("Level"), 0);
    EXPECT_EQ(options->GetName(1), "Verify");
    EXPECT_EQ(options->GetInt("Verify"), 1);
    // Null agrees with CanWrite() being false.
    EXPECT_EQ(common->GetWriteOptions(), nullptr);

    // The hook does nothing: no log line, and the object answers as before.
    Log log(5);
    md->MDServerHook();
    EXPECT_EQ(log.Text(), "");
    EXPECT_EQ(md->DatabaseKind(), 3);

    // Reached back from the general part, it is the same complete object.
    EXPECT_EQ(dynamic_cast<MDServerDatabasePluginInfo *>(general), md.get());

    // Deleting through the general part releases the object (the sanitizer build checks).
    GeneralDatabasePluginInfo *other = plugin->GetMDServerInfo();
    delete other;
}

// The two headers differ in block count and variable name, so 3 blocks and "alpha" can come only
// from the first, 9 and "beta" only from the second.
TEST_F(Registration, CreateDatabaseUsesTheFirstName)
{
    Scratch dir;
    std::string first = dir.Write("first.txt", Header(3, "alpha"));
    std::string second = dir.Write("second.txt", Header(9, "beta"));
    std::unique_ptr<MDServerDatabasePluginInfo> md(plugin->GetMDServerInfo());

    const char *names[] = {first.c_str(), second.c_str()};
    Log log(4);
    std::unique_ptr<avtDatabase> db(md->CreateDatabase(names, 2, 5));
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(log.Has("reading " + first));
    // The second name must not turn up in the captured log at all, not even in an error line.
    EXPECT_EQ(log.CountContaining(second), 0);

    auto *generic = dynamic_cast<avtGenericDatabase *>(db.get());
    ASSERT_NE(generic, nullptr);
    ASSERT_NE(generic->GetFormat(), nullptr);
    EXPECT_STREQ(generic->GetFormat()->GetFilename(), first.c_str());
    EXPECT_STREQ(generic->GetFormatType(), "ZEM files");

    const avtDatabaseMetaData *meta = generic->GetMetaData();
    ASSERT_NE(meta, nullptr);
    ASSERT_EQ(meta->GetNumMeshes(), 1);
    EXPECT_EQ(meta->GetMesh(0)->name, "mesh");
    EXPECT_EQ(meta->GetMesh(0)->numBlocks, 3);
    // The header names one variable; the second scalar, "delogify", is added by the reader.
    ASSERT_EQ(meta->GetNumScalars(), 2);
    EXPECT_EQ(meta->GetScalar(0)->name, "alpha");
    EXPECT_EQ(meta->GetScalar(1)->name, "delogify");
}

TEST_F(Registration, EachDatabaseHasItsOwnReader)
{
    Scratch dir;
    std::string a = dir.Write("a.txt", Header(2, "a"));
    std::string b = dir.Write("b.txt", Header(4, "b"));
    std::unique_ptr<MDServerDatabasePluginInfo> md(plugin->GetMDServerInfo());
    const char *na[] = {a.c_str()};
    const char *nb[] = {b.c_str()};
    std::unique_ptr<avtDatabase> da(md->CreateDatabase(na, 1, 0));
    std::unique_ptr<avtDatabase> dbb(md->CreateDatabase(nb, 1, 0));
    auto *ga = dynamic_cast<avtGenericDatabase *>(da.get());
    auto *gb = dynamic_cast<avtGenericDatabase *>(dbb.get());
    ASSERT_TRUE(ga && gb);
    // The metadata is compared only after both databases exist, so state shared between readers
    // would show up as equal block counts instead of 2 and 4.
    EXPECT_NE(ga->GetFormat(), gb->GetFormat());
    EXPECT_EQ(ga->GetMetaData()->GetMesh(0)->numBlocks, 2);
    EXPECT_EQ(gb->GetMetaData()->GetMesh(0)->numBlocks, 4);
}

TEST_F(Registration, UnreadableHeaderRaisesInvalidFiles)
{
    Scratch dir;
    // Path() only composes the name; nothing is written, so opening it must fail.
    std::string missing = dir.Path("missing.txt");
    std::unique_ptr<MDServerDatabasePluginInfo> md(plugin->GetMDServerInfo());
    const char *names[] = {missing.c_str()};
    Log log(1);
    try {
        // Should the call return, the database is freed before FAIL() ends the test. FAIL()
        // returns rather than throws, so the catch below sees only the reader's exception.
        delete md->CreateDatabase(names, 1, 0);
        FAIL() << "created";
    } catch (const InvalidFilesException &e) {
        EXPECT_EQ(e.Message(), missing + ": cannot open the header file");
        EXPECT_EQ(e.GetFilename(), "src/databases/ZEM/avtZEMFileFormat");
        // The expected line takes its number from the exception itself, so edits that move the
        // throw do not break the test.
        EXPECT_TRUE(log.Has("(InvalidFilesException) src/databases/ZEM/avtZEMFileFormat, line " +
                            std::to_string(e.GetLine()) + ": " + e.Message()));
    }
}

TEST_F(Registration, MalformedHeaderRaisesInvalidFiles)
{
    Scratch dir;
    // Both ny and nz are absent and the pattern is "%s", yet the message must name ny.
    std::string bad = dir.Write("bad.txt", "nx 4\nfilenamepat %s\n");
    std::unique_ptr<MDServerDatabasePluginInfo> md(plugin->GetMDServerInfo());
    const char *names[] = {bad.c_str()};
    try {
        delete md->CreateDatabase(names, 1, 0);
        FAIL() << "created";
    } catch (const InvalidFilesException &e) {
        EXPECT_EQ(e.Message(), bad + ": ny is missing or 0");
    }
}

TEST_F(Registration, NoNameRaisesInvalidFiles)
{
    std::unique_ptr<MDServerDatabasePluginInfo> md(plugin->GetMDServerInfo());
    const char *none[] = {nullptr};
    const char *path[] = {"unused.txt"};
    struct Call {
        const char *const *names;
        int n;
    };
    // Three ways to give no name: no list, a list holding a null entry, and a real entry with
    // count 0. The last shows that the count decides: had "unused.txt" been tried, the message
    // would name that file.
    for (Call c : {Call{nullptr, 0}, Call{none, 1}, Call{path, 0}}) {
        try {
            delete md->CreateDatabase(c.names, c.n, 0);
            FAIL() << "created";
        } catch (const InvalidFilesException &e) {
            EXPECT_EQ(e.Message(), "no header file name was given");
        }
    }
}

}  // namespace
