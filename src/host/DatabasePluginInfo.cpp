// Plugin-information bases: the host's defaults.
#include "DatabasePluginInfo.h"

#include <stdexcept>

// Holds named integer options and gives the defaults for plugin information. Options live in two
// parallel arrays, where FindIndex turns a name into the position shared by both. The plugin
// defaults describe an enabled, read-only plugin with no extensions, no file names and no options.
void DBOptionsAttributes::SetInt(const std::string &name, int value)
{
    const int i = FindIndex(name);
    if (i >= 0) {
        values[static_cast<size_t>(i)] = value;
        return;
    }
    // Both arrays grow together, so equal indices stay paired. Setting a=1, b=2, a=3 leaves names
    // a, b and values 3, 2.
    names.push_back(name);
    values.push_back(value);
}

int DBOptionsAttributes::GetInt(const std::string &name) const
{
    const int i = FindIndex(name);
    if (i < 0)
        throw std::out_of_range("no read option \"" + name + "\"");
    return values[static_cast<size_t>(i)];
}

int DBOptionsAttributes::FindIndex(const std::string &name) const
{
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name)
            return static_cast<int>(i);
    // No valid index is negative, so callers test the sign before the cast to size_t.
    return -1;
}

GeneralDatabasePluginInfo::~GeneralDatabasePluginInfo() = default;

bool GeneralDatabasePluginInfo::IsEnabledByDefault() const { return true; }
bool GeneralDatabasePluginInfo::CanWrite() const { return false; }
std::vector<std::string> GeneralDatabasePluginInfo::DefaultExtensionList() const { return {}; }
std::vector<std::string> GeneralDatabasePluginInfo::GetFilenamesFromGen() const { return {}; }

std::vector<std::string> CommonDatabasePluginInfo::GetDefaultExtensions() const
{
    return DefaultExtensionList();
}

std::vector<std::string> CommonDatabasePluginInfo::GetFilenames() const { return {}; }
DBOptionsAttributes *CommonDatabasePluginInfo::GetReadOptions() const { return nullptr; }
DBOptionsAttributes *CommonDatabasePluginInfo::GetWriteOptions() const { return nullptr; }
// The pointer is neither stored nor deleted here.
void CommonDatabasePluginInfo::SetReadOptions(DBOptionsAttributes *) {}
void CommonDatabasePluginInfo::SetWriteOptions(DBOptionsAttributes *) {}
