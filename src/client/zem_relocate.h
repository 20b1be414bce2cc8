// zem relocate's capability: points the header of a dataset that was moved or copied to
// a directory at the files under it. The block file pattern and the time file path name
// the directory the dataset was written in; the part of them under that directory (given,
// or found by trying the directories above the pattern's fixed part from the top down,
// the first under which the new directory holds the dataset's files as the reader reads
// them through a trial header) is moved under the new one. Nothing else in the header
// changes.
#ifndef ZEM_CLIENT_RELOCATE_H
#define ZEM_CLIENT_RELOCATE_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zem
{

// Writes a file whole or not at all (the caller's atomic writer); a Failure on error.
using WriteFn = std::function<void(const std::string &path, const std::string &text)>;

struct Relocation {
    std::string directory;  // the new directory, cleaned
    // (old value, new value) of every line rewritten; empty when the header already reads
    // its own files under the directory.
    std::vector<std::pair<std::string, std::string>> changes;
};

// Rewrites header (through write, in one step) so that it reads the files under to; from
// names the old directory when given. A Failure naming the header and why when no old
// directory makes the dataset read its files under to.
Relocation Relocate(const std::string &header, const std::string &to, const std::string &from,
                    const std::string &pluginPath, const WriteFn &write);

}  // namespace zem

#endif
