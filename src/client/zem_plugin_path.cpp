// Where a client finds the plugin.
#include "zem_client.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace zem
{

namespace
{

const char *const kPluginName = "libMZEMDatabase.so";

std::string DirectoryOf(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool IsFile(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The directory of the shared object that holds this function (the client library, or
// the program or plugin it is linked into); empty when the loader cannot tell.
std::string OwnDirectory()
{
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&OwnDirectory), &info) == 0 || info.dli_fname == nullptr ||
        info.dli_fname[0] == '\0')
        return "";
    std::string file = info.dli_fname;
    if (file[0] != '/') {
        char resolved[PATH_MAX];
        if (realpath(file.c_str(), resolved) == nullptr)
            return "";
        file = resolved;
    }
    return DirectoryOf(file);
}

std::string ExecutableDirectory()
{
    char exe[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", exe, PATH_MAX);
    if (n <= 0)
        return ".";
    exe[n] = '\0';
    return DirectoryOf(exe);
}

}  // namespace

std::string FindPlugin(const std::string &explicitPath)
{
    if (!explicitPath.empty())
        return explicitPath;
    const char *env = std::getenv("ZEM_PLUGIN");
    if (env != nullptr && env[0] != '\0')
        return env;
    std::string own = OwnDirectory();
    if (!own.empty() && IsFile(own + "/" + kPluginName))
        return own + "/" + kPluginName;
    return ExecutableDirectory() + "/../lib/" + kPluginName;
}

}  // namespace zem
