// Levels of detail: which levels a dataset offers, and the block table of the level the
// read options chose. Coarse zone m of a block at level k covers its fine zones
// [2^k m, 2^k (m+1)); the coarse grid of the whole dataset holds together when every
// block starts at a multiple of 2^k, so that the coarse blocks meet face to face as the
// fine ones do. A block's coarse size is its brick's box at level k (zem_level_box).
#include "avtZEMFileFormat.h"
#include "avtZEMReaderInternal.h"
#include "zem_codec.h"

#include <OrvexException.h>

#include <algorithm>
#include <string>

namespace
{

const char *const kAxis[3] = {"x", "y", "z"};

// Levels beyond this one gain nothing: every brick is one zone there.
int DeepestUsefulLevel(const int *table, int n)
{
    int deepest = 0;
    for (int i = 0; i < n; ++i) {
        const int *rec = table + 6 * static_cast<size_t>(i);
        deepest = std::max(deepest, zem_level_count(rec[0], rec[1], rec[2]));
    }
    return deepest;
}

// The largest level whose coarse grid holds every block of the full-resolution table,
// and (when it is below limit) the first block and axis that bars the next level.
int LargestConsistentLevel(const int *table, int n, int limit, int *barBlock, int *barAxis)
{
    int largest = limit;
    *barBlock = -1;
    *barAxis = -1;
    for (int i = 0; i < n; ++i) {
        const int *rec = table + 6 * static_cast<size_t>(i);
        for (int a = 0; a < 3; ++a) {
            const int origin = rec[3 + a];
            int k = 0;
            while (k < largest && origin % (1 << (k + 1)) == 0)
                ++k;
            if (k < largest) {
                largest = k;
                *barBlock = i;
                *barAxis = a;
            }
        }
    }
    return largest;
}

}  // namespace

int avtZEMFileFormat::GetLevelsOffered() const
{
    if (levelsOffered > 0)
        return levelsOffered;
    const int bound = zem_level_count(header.nx, header.ny, header.nz);
    return bound < 0 ? 1 : bound + 1;
}

void avtZEMFileFormat::ApplyLevelToBlockTable()
{
    const int n = header.numblocks;
    // Origins are at most 32767 (16-bit fields): 2^15 bounds every level that matters.
    const int deepest = std::min(DeepestUsefulLevel(bofDimensions, n), 15);
    int barBlock, barAxis;
    const int largest = LargestConsistentLevel(bofDimensions, n, deepest, &barBlock, &barAxis);
    levelsOffered = largest + 1;
    if (level == 0)
        return;
    if (level > largest) {
        std::string why;
        if (barBlock >= 0) {
            const int *rec = bofDimensions + 6 * static_cast<size_t>(barBlock);
            why = "block " + std::to_string(barBlock) + " starts at zone " +
                  std::to_string(rec[3 + barAxis]) + " along " + kAxis[barAxis] +
                  ", not a multiple of " +
                  (level < 31 ? std::to_string(1 << level) : "2^" + std::to_string(level));
        } else {
            why = "every brick is one zone from level " + std::to_string(largest) + " on";
        }
        ZEM_RAISE(InvalidFilesException,
                  (GetFilename(),
                   "level of detail " + std::to_string(level) + " cannot be served (" + why +
                       "); the largest level this dataset offers is " + std::to_string(largest)));
    }
    for (int i = 0; i < n; ++i) {
        int *rec = bofDimensions + 6 * static_cast<size_t>(i);
        int X, Y, Z;
        if (zem_level_box(rec[0], rec[1], rec[2], level, &X, &Y, &Z) == 0) {
            rec[0] = X;
            rec[1] = Y;
            rec[2] = Z;
        }
        for (int a = 0; a < 3; ++a)
            rec[3 + a] >>= level;
    }
}
