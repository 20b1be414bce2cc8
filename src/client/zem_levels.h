// Levels of detail in the client library: the read option that opens a database at a
// level, and the grid of a level. The reader decides which levels a dataset offers and
// serves their blocks; the library only asks for a level and scales what it learnt from
// the header.
#ifndef ZEM_LEVELS_H
#define ZEM_LEVELS_H

#include <array>

class CommonDatabasePluginInfo;

namespace zem
{

// The grid as the header gives it: zones, spacing and stride per axis.
struct LevelGridData {
    std::array<int, 3> dims{{0, 0, 0}}, spacing{{0, 0, 0}}, stride{{1, 1, 1}};
};

// The grid of level `level`: each size halved, rounded up, once per level (while above
// 1), the spacing doubled as often; the stride unchanged (it thins the coarse blocks).
LevelGridData LevelGrid(const LevelGridData &full, int level);

// Sets the plugin's read options for the databases it creates from now on: "Level" (the
// level of detail served) when level is not 0, and "Verify" 0 when verify is false (a
// read of a level of detail then does not check the rest of each brick's stream, and
// serves the head of a damaged stream unchecked). A Failure naming the plugin when it
// offers no such option.
void SetReadOptions(CommonDatabasePluginInfo &info, int level, bool verify,
                    const char *pluginPath);

}  // namespace zem

#endif
