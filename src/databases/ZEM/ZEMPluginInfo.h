// Plugin information of the ZEM database plugin and its three C-linkage exports.
#ifndef ZEM_PLUGIN_INFO_H
#define ZEM_PLUGIN_INFO_H

#include <DatabasePluginInfo.h>

#include <memory>

#if defined(__GNUC__)
#define ZEM_PLUGIN_API __attribute__((visibility("default")))
#else
#define ZEM_PLUGIN_API
#endif

class ZEMGeneralPluginInfo : public virtual GeneralDatabasePluginInfo
{
  public:
    const char *PluginName() const override;                         // "ZEM"
    const char *PluginVersion() const override;                      // "1.0"
    const char *PluginID() const override;                           // "ZEM_1.0"
    bool IsEnabledByDefault() const override;                        // true
    bool CanWrite() const override;                                  // false
    std::vector<std::string> DefaultExtensionList() const override;  // {"txt"}
};

class ZEMCommonPluginInfo : public virtual CommonDatabasePluginInfo,
                            public virtual ZEMGeneralPluginInfo
{
  public:
    int DatabaseKind() const override;  // 3
    // A database for names[0], owning its interface and reader, with the read options
    // last set; the reader's exception passes through with nothing left allocated.
    avtDatabase *CreateDatabase(const char *const *names, int nNames, int nBlocks) override;
    // The read options: "Level" (the level of detail, default 0). The caller owns them.
    DBOptionsAttributes *GetReadOptions() const override;
    void SetReadOptions(DBOptionsAttributes *options) override;

  private:
    std::unique_ptr<DBOptionsAttributes> readOptions;
};

class ZEMMDServerPluginInfo : public virtual MDServerDatabasePluginInfo,
                              public virtual ZEMCommonPluginInfo
{
  public:
    void MDServerHook() override;  // does nothing
};

extern "C" {
ZEM_PLUGIN_API GeneralDatabasePluginInfo *GetGeneralInfo();
ZEM_PLUGIN_API MDServerDatabasePluginInfo *GetMDServerInfo();
ZEM_PLUGIN_API extern const char *OrvexPluginVersion;
}

#endif
