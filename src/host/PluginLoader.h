// Loads a database plugin library by path, as the host does: resolves its three exports
// and checks that it was built for this host's version.
//
// Thread safety: Load may be called from any number of threads at once (the system's
// loader serialises loading); each LoadedPlugin and the information objects it hands
// out belong to one thread at a time. The library stays loaded while any of them lives.
#ifndef ORVEX_HOST_PLUGINLOADER_H
#define ORVEX_HOST_PLUGINLOADER_H

#include <memory>
#include <stdexcept>
#include <string>

class GeneralDatabasePluginInfo;
class MDServerDatabasePluginInfo;

// The host version that plugins must be built for.
extern const char *const ORVEX_HOST_VERSION;  // "1.10.1"

// A refused load; what() is "<library path>: <reason>".
class PluginLoadError : public std::runtime_error
{
  public:
    PluginLoadError(const std::string &path, const std::string &reason);
    const std::string &Path() const { return path; }
    const std::string &Reason() const { return reason; }

  private:
    std::string path;
    std::string reason;
};

// An open plugin library. The library stays loaded as long as this object lives, so
// every object created through it must be destroyed first.
class LoadedPlugin
{
  public:
    ~LoadedPlugin();
    LoadedPlugin(const LoadedPlugin &) = delete;
    LoadedPlugin &operator=(const LoadedPlugin &) = delete;

    const std::string &Path() const { return path; }
    const char *Version() const { return version; }
    // New information objects from the plugin's entry points; the caller owns them.
    GeneralDatabasePluginInfo *GetGeneralInfo() const { return general(); }
    MDServerDatabasePluginInfo *GetMDServerInfo() const { return mdserver(); }

  private:
    friend class PluginLoader;
    LoadedPlugin() = default;

    std::string path;
    void *handle = nullptr;
    const char *version = nullptr;
    GeneralDatabasePluginInfo *(*general)() = nullptr;
    MDServerDatabasePluginInfo *(*mdserver)() = nullptr;
};

class PluginLoader
{
  public:
    // Opens the library at path and resolves GetGeneralInfo, GetMDServerInfo and
    // OrvexPluginVersion. Throws PluginLoadError for a library that cannot be opened, a
    // missing export, or a version other than ORVEX_HOST_VERSION.
    static std::unique_ptr<LoadedPlugin> Load(const std::string &path);
};

#endif
