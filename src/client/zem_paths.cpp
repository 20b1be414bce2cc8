// Absolute and cleaned paths, and the test whether a file lies under a directory.
#include "zem_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace zem
{

// Joins by text alone: in /w, "./a" gives /w/a, while "../a" gives /w/../a and is left for
// CleanPath to fold. When getcwd fails, a relative path comes back unchanged, so a leading '/' is
// not guaranteed.
std::string Absolute(const std::string &path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    char buf[4096];
    if (getcwd(buf, sizeof buf) == nullptr)
        return path;
    std::string cwd = buf;
    if (path.empty() || path == ".")
        return cwd;
    std::string p = path;
    if (p.compare(0, 2, "./") == 0)
        p.erase(0, 2);
    return cwd + (cwd == "/" ? "" : "/") + p;
}

std::string CleanPath(const std::string &path)
{
    // Most paths are clean already (absolute, no "." or ".." parts, no repeated '/').
    if (!path.empty() && path[0] == '/' && path.find("//") == std::string::npos &&
        path.find("/./") == std::string::npos && path.find("/../") == std::string::npos &&
        (path.size() < 2 || (path.compare(path.size() - 2, 2, "/.") != 0 && path.back() != '/')) &&
        (path.size() < 3 || path.compare(path.size() - 3, 3, "/..") != 0))
        return path;
    const std::string abs = Absolute(path);
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= abs.size()) {
        size_t slash = abs.find('/', pos);
        // For the last part the end of the string stands in for the slash, so pos becomes size + 1
        // and the loop ends.
        if (slash == std::string::npos)
            slash = abs.size();
        std::string part = abs.substr(pos, slash - pos);
        // ".." drops the part kept before it, and at the root there is none to drop: "/a/./b/../c"
        // gives "/a/c" and "/../a" gives "/a".
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".")
            parts.push_back(part);
        pos = slash + 1;
    }
    std::string out;
    for (const std::string &p : parts)
        out += "/" + p;
    return out.empty() ? "/" : out;
}

std::string ResolvedDirectory(const std::string &path)
{
    std::string abs = Absolute(path);
    size_t slash = abs.find_last_of('/');
    std::string dir = slash == std::string::npos || slash == 0 ? "/" : abs.substr(0, slash);
    // With a null buffer realpath allocates the result, hence the free. It fails for a directory
    // that does not exist, which is then only cleaned as text.
    char *real = realpath(dir.c_str(), nullptr);
    if (real != nullptr) {
        std::string out = real;
        std::free(real);
        return out;
    }
    return CleanPath(dir);
}

std::string DirectoryCheck::Resolved(const std::string &dir)
{
    if (dir == "/")
        return dir;
    // Only a clean absolute path is resolved part by part: "." and ".." go to realpath.
    if (dir.empty() || dir[0] != '/' || CleanPath(dir) != dir)
        return ResolvedDirectory(dir + "/x");
    auto it = resolved.find(dir);
    if (it != resolved.end())
        return it->second;
    // A directory that is no link resolves to its resolved parent and its own name, so that
    // the files of a tree of directories cost one lstat each instead of a realpath each.
    std::string out;
    struct stat sb;
    if (lstat(dir.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) {
        const size_t slash = dir.find_last_of('/');
        const std::string parent = Resolved(slash == 0 ? "/" : dir.substr(0, slash));
        out = (parent == "/" ? "" : parent) + dir.substr(slash);
    } else
        out = ResolvedDirectory(dir + "/x");
    if (resolved.size() > 4096)
        resolved.clear();
    resolved.emplace(dir, out);
    return out;
}

bool DirectoryCheck::Inside(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    std::string key = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    auto it = seen.find(key);
    if (it != seen.end())
        return it->second;
    // A file's directory, not the file, so that a missing file is judged the same.
    const std::string dir = slash == std::string::npos
                                ? ResolvedDirectory(key + "x")
                                : Resolved(slash == 0 ? "/" : key.substr(0, slash));
    bool inside = root == "/" || dir == root ||
                  (dir.size() > root.size() && dir.compare(0, root.size(), root) == 0 &&
                   dir[root.size()] == '/');
    if (seen.size() > 4096)
        seen.clear();
    seen.emplace(key, inside);
    return inside;
}

}  // namespace zem
