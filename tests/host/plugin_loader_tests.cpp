// Plugin loading by path: a sound plugin, and the refusals.
#include <DatabasePluginInfo.h>
#include <PluginLoader.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

TEST(PluginLoader, LoadsASoundPlugin)
{
    std::unique_ptr<LoadedPlugin> plugin = PluginLoader::Load(HOST_GOOD_PLUGIN);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->Path(), HOST_GOOD_PLUGIN);
    EXPECT_STREQ(plugin->Version(), "1.10.1");
    EXPECT_STREQ(ORVEX_HOST_VERSION, "1.10.1");

    std::unique_ptr<GeneralDatabasePluginInfo> general(plugin->GetGeneralInfo());
    ASSERT_NE(general, nullptr);
    EXPECT_STREQ(general->PluginName(), "Fake");
    EXPECT_TRUE(general->IsEnabledByDefault());

    std::unique_ptr<MDServerDatabasePluginInfo> md(plugin->GetMDServerInfo());
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(md->DatabaseKind(), 7);
    EXPECT_STREQ(md->PluginID(), "Fake_0.1");
    // The objects go before the library that made them.
    general.reset();
    md.reset();
}

TEST(PluginLoader, Refusals)
{
    const std::string notALibrary = std::string(HOST_TEST_SCRATCH) + "/not_a_library.so";
    std::ofstream(notALibrary) << "plain text\n";

    struct Case {
        std::string path;
        std::string reasonStart;  // the reason begins with this
        std::string reasonWhole;  // and is exactly this, when given
    };
    const Case cases[] = {
        {HOST_OLDVERSION_PLUGIN, "built for host", "built for host 1.9.0, this host is 1.10.1"},
        {HOST_NOMDSERVER_PLUGIN, "missing export", "missing export \"GetMDServerInfo\""},
        {std::string(HOST_TEST_SCRATCH) + "/no/such/libPlugin.so", "cannot open", ""},
        {notALibrary, "cannot open", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        try {
            PluginLoader::Load(c.path);
            ADD_FAILURE() << "loaded";
        } catch (const PluginLoadError &e) {
            EXPECT_EQ(e.Path(), c.path);
            EXPECT_EQ(e.Reason().rfind(c.reasonStart, 0), 0u) << e.Reason();
            if (!c.reasonWhole.empty()) {
                EXPECT_EQ(e.Reason(), c.reasonWhole);
            }
            EXPECT_EQ(std::string(e.what()), c.path + ": " + e.Reason());
        }
    }
    // A refused library was closed again: loading the sound one still works afterwards.
    EXPECT_NE(PluginLoader::Load(HOST_GOOD_PLUGIN), nullptr);
}
