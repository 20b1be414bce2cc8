// What zem check finds in one block file at one time state: the reader's status record
// (header only) weighed against the grid, the block table and the file's own length, and,
// with --decode, every brick decoded. A process checks its share of the files and hands
// its findings to rank 0 in a packed form; rank 0 prints them in block order.
#ifndef ZEM_TOOL_CHECK_FILES_H
#define ZEM_TOOL_CHECK_FILES_H

#include "check_layout.h"
#include "check_report.h"

#include <avtFileFormat.h>

#include <array>
#include <map>
#include <string>
#include <vector>

namespace zem
{

// Whether a file lies under the header's directory, remembering the directories seen.
class DirectoryCheck
{
  public:
    explicit DirectoryCheck(const std::string &headerDir) : root(headerDir) {}
    bool Inside(const std::string &path);

  private:
    std::string root;
    std::map<std::string, bool> seen;
};
// The directory of a path, made absolute and resolved where it exists.
std::string ResolvedDirectory(const std::string &path);
// path made absolute and without "." and ".." parts or repeated '/' (links not resolved).
std::string CleanPath(const std::string &path);

// What every process knows alike while it checks the files of one time state.
struct FileContext {
    int ts = 0;
    int cycle = 0;
    std::array<int, 3> grid{{0, 0, 0}};
    const std::vector<int> *table = nullptr;  // 6 ints per block; null before activation
    // The writer records each brick's block number, and its time state's index.
    bool blockNumbersRecorded = false;
    bool timeIndicesRecorded = false;
    DirectoryCheck *dirs = nullptr;  // this process's, for the header's directory
};

// The findings of one file, and its brick 0 as the layout sees it.
struct FileResult {
    int block = -1;
    BrickBox brick;
    std::vector<Finding> findings;  // brick.present: the reader gave its verdict "usable"
};

// The findings that the status record alone shows (no decoding). A file that has any
// problem here is not decoded: it can only fail, for the reason already given.
void CheckStatus(const FileContext &c, int block, const avtDomainFileStatus &st, FileResult &out);
bool HasProblem(const FileResult &r);

// Decodes the bricks after brick 0 of a container with the brick codec (the reader serves
// brick 0 only). Thread-safe: each call has its own codec context.
class BrickCodec
{
  public:
    // Reads the first `length` bytes of the file and decodes bricks 1 .. count-1. Empty
    // when all decode, else the first failure ("brick 2 cannot be decoded: <reason>").
    std::string DecodeLaterBricks(const std::string &path, long long length, int count) const;
};

// Packing of a process's results for the gather to rank 0.
std::string PackResults(const std::vector<FileResult> &results);
std::vector<FileResult> UnpackResults(const std::string &bytes, const FileContext &c);

// "3.0 GiB" for people, beside the exact byte count.
std::string HumanBytes(long long n);

}  // namespace zem

#endif
