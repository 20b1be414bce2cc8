// The integrity index of a dataset: one file beside the header (HEADER + ".zemidx") that
// gives, for every block file of every time state, its size and CRC-32, and for each level
// of detail the length of the file's head that the level's decode reads (container header,
// brick 0's record, tables and the head of its stream) with the CRC-32 of those bytes, and
// the largest error the writer measured in the brick. Readers that do not know the file
// are unaffected; docs/format.md gives the layout. This is the layout, its checks and the
// making of one file's entry; the writer writes index files, the reader checks against them.
#ifndef ZEM_INDEX_H
#define ZEM_INDEX_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace zemindex
{

const uint32_t kVersion = 1;
const size_t kHeadBytes = 64;
// Levels an entry can hold: brick origins are 16-bit, so level 15 makes every box 1x1x1.
const int kMaxLevels = 15;
// The index of the header at path H is H + kSuffix.
const char *const kSuffix = ".zemidx";

// CRC-32 (the one of zlib and gzip) of n bytes, continuing crc (0 to start).
uint32_t Crc32(uint32_t crc, const void *data, size_t n);

struct Head {
    uint32_t version = kVersion;
    uint32_t levels = 0;     // level entries per record (levels 1 to this)
    uint32_t numblocks = 0;  // records per time state
    uint32_t states = 0;     // time states
    uint64_t headerSize = 0; // the header the index was made for: its size and CRC-32
    uint32_t headerCrc = 0;
};

// One block file at one time state.
struct Entry {
    int32_t cycle = 0;
    bool present = false;      // false: the file could not be read when the index was made
    bool errorKnown = false;   // the writer measured maxError
    uint64_t size = 0;         // the file's size
    uint32_t crc = 0;          // CRC-32 of the whole file
    float maxError = 0.0f;     // the largest |decoded - written| of brick 0's zones
    int levels = 0;
    uint64_t prefix[kMaxLevels] = {};  // prefix[k - 1]: the bytes level k reads
    uint32_t prefixCrc[kMaxLevels] = {};
};

// Bytes of one record with the given level count.
size_t RecordBytes(int levels);
// The record of (ts, block) starts here in the file.
uint64_t RecordOffset(const Head &head, int ts, int block);

void PackHead(const Head &head, unsigned char out[kHeadBytes]);
enum class HeadVerdict { Ok, NotAnIndex, UnknownVersion, Damaged };
// Reads a head; head.version is set also for UnknownVersion.
HeadVerdict UnpackHead(const unsigned char *in, size_t length, Head &head);

void PackEntry(const Entry &e, int levels, unsigned char *out);
// False when the record's own CRC disagrees with its bytes.
bool UnpackEntry(const unsigned char *in, int levels, Entry &e);

// The entry of a block file from its image (length bytes: the whole file): its size and
// CRC, and for levels 1 to `levels` the head of the file level k's decode of brick 0
// reads. A brick whose level reads decode it whole (stored without transform, a gzip
// stream, a container that cannot be parsed) gets the whole file for every level.
Entry MakeEntry(const unsigned char *image, size_t length, int levels, int cycle);

// The number of levels below brick 0 of a block file (zem_level_count), 0 when it cannot
// be told; at most kMaxLevels.
int LevelsOf(const unsigned char *image, size_t length);

// The bytes [from, to) of a record's prefix, for the check of a read of level k (0: the
// whole file): the length that must be held and its CRC.
void Expected(const Entry &e, int level, uint64_t *length, uint32_t *crc);

}  // namespace zemindex

#endif
