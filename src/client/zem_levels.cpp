// Levels of detail in the client library; see zem_levels.h.
#include "zem_levels.h"

#include "zem_client.h"

#include <DatabasePluginInfo.h>

#include <climits>
#include <memory>

namespace zem
{

LevelGridData LevelGrid(const LevelGridData &full, int level)
{
    LevelGridData g = full;
    for (int a = 0; a < 3; ++a) {
        // Worked in long long so that neither size + 1 nor spacing * 2 can overflow an int before
        // the clamp below.
        long long size = full.dims[(size_t)a], spacing = full.spacing[(size_t)a];
        for (int k = 0; k < level; ++k) {
            // Rounding up keeps an odd last zone: 25 goes to 13, then 7. A size of 0 or 1 stays as
            // it is, while the spacing still doubles.
            size = size > 1 ? (size + 1) / 2 : size;
            spacing = spacing * 2 > INT_MAX ? INT_MAX : spacing * 2;
        }
        g.dims[(size_t)a] = (int)size;
        g.spacing[(size_t)a] = (int)spacing;
    }
    return g;
}

void SetReadOptions(CommonDatabasePluginInfo &info, int level, bool verify,
                    const char *pluginPath)
{
    if (level == 0 && verify)
        return;  // the plugin's defaults
    std::unique_ptr<DBOptionsAttributes> options(info.GetReadOptions());
    if (level != 0) {
        if (options == nullptr || options->FindIndex("Level") < 0)
            throw Failure(pluginPath,
                          "the plugin offers no levels of detail (no read option Level)");
        options->SetInt("Level", level);
    }
    if (!verify) {
        if (options == nullptr || options->FindIndex("Verify") < 0)
            throw Failure(pluginPath, "the plugin cannot skip the check of level reads (no "
                                      "read option Verify)");
        options->SetInt("Verify", 0);
    }
    info.SetReadOptions(options.get());
}

int Dataset::LevelsAllowedByGrid()
{
    // The grid opened is the full grid halved Level() times: the levels below it, this
    // one, and those until every axis is one zone.
    std::array<int, 3> dims = Dims();
    int offered = Level() + 1;
    while (dims[0] > 1 || dims[1] > 1 || dims[2] > 1) {
        for (int &d : dims)
            d = d > 1 ? (d + 1) / 2 : d;
        ++offered;
    }
    return offered;
}

int Dataset::LevelsOffered()
{
    Blocks();  // the reader knows the levels once it has the block table
    const std::vector<avtFileFormatField> fields = Fields();
    const avtFileFormatField *f = FindField(fields, "levelsOffered");
    return f != nullptr && !f->values.empty() ? (int)f->values[0] : 1;
}

}  // namespace zem
