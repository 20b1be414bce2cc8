// What zem check finds in one block file at one time state: the reader's status record
// (header only) weighed against the grid, the block table and the file's own length, and,
// with --decode, every brick decoded. A process checks its share of the files and hands
// its findings to rank 0 in a packed form; rank 0 prints them in block order.
#ifndef ZEM_CLIENT_CHECK_FILES_H
#define ZEM_CLIENT_CHECK_FILES_H

#include "zem_check_layout.h"
#include "zem_finding.h"
#include "zem_paths.h"

#include <avtFileFormat.h>

#include <array>
#include <map>
#include <string>
#include <vector>

namespace zem
{

// What every process knows alike while it checks the files of one time state.
struct FileContext {
    int ts = 0;
    int cycle = 0;
    std::array<int, 3> grid{{0, 0, 0}};
    std::array<int, 3> stride{{1, 1, 1}};  // the header's
    const std::vector<int> *table = nullptr;  // 6 ints per block; null before activation
    // The writer records each brick's block number, and its time state's index.
    bool blockNumbersRecorded = false;
    bool timeIndicesRecorded = false;
    DirectoryCheck *dirs = nullptr;  // this process's, for the header's directory
};

// The findings of one file, and its brick 0 as the layout sees it.
struct FileResult {
    int block = -1;
    std::string path;      // the file the reader names for the block
    bool missing = false;  // it does not exist
    BrickBox brick;
    std::vector<Finding> findings;  // brick.present: the reader gave its verdict "usable"
    // The largest error of the brick that its writer measured, where the integrity index
    // records one; given to each of the file's findings.
    bool errorKnown = false;
    float maxError = 0.0f;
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

// The reason given for a file shorter than its container needs (a check finding, and the
// error of a value range).
std::string CutShortReason(long long fileLength, long long neededLength);

}  // namespace zem

#endif
