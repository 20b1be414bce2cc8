// The writing of a dataset's integrity index (zem_index.h: HEADER + ".zemidx"): the
// entries of every block file of every time state, gathered as the files are written or
// read, then one file written through AtomicFile. The dataset writer writes it inside its
// transaction, just before the header's rename; `zem index` writes it for a dataset
// written elsewhere.
#ifndef ZEM_INDEX_WRITER_H
#define ZEM_INDEX_WRITER_H

#include "zem_index.h"

#include <mutex>
#include <string>
#include <vector>

namespace zemwriter
{

struct BlockExtent;

// The index file of the header at path.
std::string IndexPath(const std::string &header);

// The level entries an index of these blocks holds: the largest level count of their
// bricks (zem_level_count), at most zemindex::kMaxLevels.
int IndexLevels(const std::vector<BlockExtent> &blocks);

// After a rewrite of the header at path that leaves the block files as they are (a
// relocation): when its index belongs to the header's old bytes, the index is rewritten
// (whole, through AtomicFile) to belong to the new ones. False when there is no index or
// it belongs to neither (it is left as it is); a DatasetError naming the index when it
// cannot be written.
bool RetieIndex(const std::string &header, const std::string &oldText, const std::string &newText);

class IndexBuilder
{
  public:
    // levels: the level entries of each record (the largest level count of the bricks).
    IndexBuilder(int numblocks, int levels);

    int Levels() const { return levels_; }
    // The entry of block b at time state ts; entries of distinct slots may be set from
    // several threads at once. A slot never set is written as "not present".
    void Set(int ts, int block, const zemindex::Entry &e);
    // The entry of a file's bytes, with the largest error the writer measured (< 0: none).
    void SetFromBytes(int ts, int block, int cycle, const unsigned char *bytes, size_t n,
                      double maxError);

    // The entry of the block file at path, read whole; false (the slot left unset) with the
    // reason in *why when it cannot be read.
    bool SetFromFile(int ts, int block, int cycle, const std::string &path, std::string *why);

    // Writes the index of the header at path, whose bytes are headerText, for `states`
    // time states; a DatasetError naming the index when it cannot be written.
    void Write(const std::string &header, const std::string &headerText, int states) const;

  private:
    int numblocks_, levels_;
    size_t recordBytes_;
    std::mutex grow_;
    std::vector<unsigned char> records_;  // ts * numblocks + block, RecordBytes(levels) each
};

}  // namespace zemwriter

#endif
