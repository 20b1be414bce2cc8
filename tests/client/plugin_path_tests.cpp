// Where the client library finds the plugin, and the usable core count.
#include <zem_client.h>

#include <zem_test_util.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace
{

std::string Real(const std::string &path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : "(unresolved) " + path;
}

// Sets or unsets ZEM_PLUGIN for one scope.
class PluginVariable
{
  public:
    explicit PluginVariable(const char *value)
    {
        if (value)
            setenv("ZEM_PLUGIN", value, 1);
        else
            unsetenv("ZEM_PLUGIN");
    }

  private:
    zemtest::ScopedEnv saved{"ZEM_PLUGIN"};  // restores the variable on destruction
};

}  // namespace

// The explicit path wins, then $ZEM_PLUGIN (when not empty), then the plugin beside the
// client library (in the build tree both live in lib/).
TEST(FindPlugin, ExplicitThenEnvironmentThenBesideTheLibrary)
{
    struct Case {
        const char *name;
        const char *explicitPath;
        const char *environment;  // null: unset
        std::string want;
    } cases[] = {
        {"ExplicitOverEnvironment", "/opt/x/libMine.so", "/env/libEnv.so", "/opt/x/libMine.so"},
        {"ExplicitAlone", "/opt/x/libMine.so", nullptr, "/opt/x/libMine.so"},
        {"Environment", "", "/env/libEnv.so", "/env/libEnv.so"},
        {"EmptyEnvironmentIsUnset", "", "", Real(ZEM_PLUGIN_PATH)},
        {"BesideTheLibrary", "", nullptr, Real(ZEM_PLUGIN_PATH)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PluginVariable env(c.environment);
        std::string got = zem::FindPlugin(c.explicitPath);
        if (c.want[0] == '/' && c.want.rfind("/opt", 0) != 0 && c.want.rfind("/env", 0) != 0)
            got = Real(got);
        EXPECT_EQ(got, c.want);
    }
}

TEST(UsableCores, MatchesTheAffinityMask)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(zem::UsableCores(), CPU_COUNT(&set));
    EXPECT_GE(zem::UsableCores(), 1);
}
