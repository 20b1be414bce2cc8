// A minimal database plugin for the loader tests. FAKE_PLUGIN_VERSION sets the host
// version it claims; FAKE_PLUGIN_NO_MDSERVER leaves out one entry point.
#include <DatabasePluginInfo.h>

namespace
{

// Overrides the three identity strings once. The virtual bases let the two classes below share
// this single answer, so PluginID() called through the MDServer interface also gives "Fake_0.1".
class FakeGeneralInfo : public virtual GeneralDatabasePluginInfo
{
  public:
    const char *PluginName() const override { return "Fake"; }
    const char *PluginVersion() const override { return "0.1"; }
    const char *PluginID() const override { return "Fake_0.1"; }
};

class FakeCommonInfo : public virtual CommonDatabasePluginInfo, public virtual FakeGeneralInfo
{
  public:
    int DatabaseKind() const override { return 7; }
    avtDatabase *CreateDatabase(const char *const *, int, int) override { return nullptr; }
};

class FakeMDServerInfo : public virtual MDServerDatabasePluginInfo, public virtual FakeCommonInfo
{
  public:
    void MDServerHook() override {}
};

}  // namespace

extern "C" {

// extern "C" keeps this name unmangled and default visibility keeps it exported, so it can be
// found by its plain name in the built library.
__attribute__((visibility("default"))) const char *OrvexPluginVersion = FAKE_PLUGIN_VERSION;

__attribute__((visibility("default"))) GeneralDatabasePluginInfo *GetGeneralInfo()
{
    // The caller owns the object and has to delete it while the library is still loaded, since its
    // code lives there.
    return new FakeGeneralInfo;
}

#ifndef FAKE_PLUGIN_NO_MDSERVER
__attribute__((visibility("default"))) MDServerDatabasePluginInfo *GetMDServerInfo()
{
    return new FakeMDServerInfo;
}
#endif
}
