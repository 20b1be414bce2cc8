// Paths as the clients compare them: made absolute, cleaned of "." and "..", and the
// test whether a file lies under a directory.
#ifndef ZEM_CLIENT_PATHS_H
#define ZEM_CLIENT_PATHS_H

#include "zem_pattern.h"

#include <map>
#include <string>

namespace zem
{

// path made absolute against the working directory (not resolving links).
std::string Absolute(const std::string &path);
// path made absolute and without "." and ".." parts or repeated '/' (links not resolved).
std::string CleanPath(const std::string &path);
// The directory of the fixed part of a block path pattern (zem_pattern.h).
using base::PatternDirectory;
// The directory of a path, made absolute and resolved where it exists.
std::string ResolvedDirectory(const std::string &path);

// Whether a file lies under a directory, remembering the directories seen.
class DirectoryCheck
{
  public:
    explicit DirectoryCheck(const std::string &headerDir) : root(headerDir) {}
    bool Inside(const std::string &path);

  private:
    // dir (no trailing '/') resolved as realpath would, remembering the directories seen.
    std::string Resolved(const std::string &dir);
    std::string root;
    std::map<std::string, bool> seen;
    std::map<std::string, std::string> resolved;
};

}  // namespace zem

#endif
