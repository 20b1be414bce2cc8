// Loading a database plugin library by path.
#include "PluginLoader.h"

#include <dlfcn.h>

#include <cstring>

const char *const ORVEX_HOST_VERSION = "1.10.1";

PluginLoadError::PluginLoadError(const std::string &p, const std::string &r)
    : std::runtime_error(p + ": " + r), path(p), reason(r)
{
}

LoadedPlugin::~LoadedPlugin()
{
    if (handle)
        dlclose(handle);
}

namespace
{

void *Resolve(void *handle, const char *name)
{
    dlerror();
    return dlsym(handle, name);
}

}  // namespace

std::unique_ptr<LoadedPlugin> PluginLoader::Load(const std::string &path)
{
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = dlerror();
        throw PluginLoadError(path, std::string("cannot open: ") + (why ? why : "unknown error"));
    }
    // From here on the handle belongs to the plugin object, which closes it on every
    // path out, a refusal included.
    std::unique_ptr<LoadedPlugin> plugin(new LoadedPlugin);
    plugin->path = path;
    plugin->handle = handle;

    void *versionSym = Resolve(handle, "OrvexPluginVersion");
    if (versionSym == nullptr)
        throw PluginLoadError(path, "missing export \"OrvexPluginVersion\"");
    void *generalSym = Resolve(handle, "GetGeneralInfo");
    if (generalSym == nullptr)
        throw PluginLoadError(path, "missing export \"GetGeneralInfo\"");
    void *mdserverSym = Resolve(handle, "GetMDServerInfo");
    if (mdserverSym == nullptr)
        throw PluginLoadError(path, "missing export \"GetMDServerInfo\"");

    // The export is a pointer variable: the symbol's address holds the text's address.
    const char *version = *static_cast<const char *const *>(versionSym);
    if (version == nullptr || std::strcmp(version, ORVEX_HOST_VERSION) != 0)
        throw PluginLoadError(path, std::string("built for host ") +
                                        (version ? version : "(none)") + ", this host is " +
                                        ORVEX_HOST_VERSION);

    plugin->version = version;
    plugin->general = reinterpret_cast<GeneralDatabasePluginInfo *(*)()>(generalSym);
    plugin->mdserver = reinterpret_cast<MDServerDatabasePluginInfo *(*)()>(mdserverSym);
    return plugin;
}
