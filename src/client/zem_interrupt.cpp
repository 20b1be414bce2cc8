// InterruptLegacyDecodes: the legacy path's gunzip children ended in every codec of the
// process that may run one.
#include "zem_client.h"

#include <zem_codec.h>

#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <string>

namespace zem
{

namespace
{

// The plugin is loaded privately, so only its own handle finds its entry.
int InterruptPluginDecodes()
{
    std::string plugin;
    dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *data) {
            if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "libMZEMDatabase")) {
                *static_cast<std::string *>(data) = info->dlpi_name;
                return 1;
            }
            return 0;
        },
        &plugin);
    if (plugin.empty())
        return 0;
    void *handle = dlopen(plugin.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr)
        return 0;
    int ended = 0;
    if (void *entry = dlsym(handle, "zem_legacy_interrupt"))
        ended = reinterpret_cast<int (*)(void)>(entry)();
    dlclose(handle);
    return ended;
}

}  // namespace

int InterruptLegacyDecodes()
{
    const int plugin = InterruptPluginDecodes();
    return plugin + zem_legacy_interrupt();  // the library's codec (the check's decodes)
}

}  // namespace zem
