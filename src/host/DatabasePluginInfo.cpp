// Plugin-information bases: the host's defaults.
#include "DatabasePluginInfo.h"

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
void CommonDatabasePluginInfo::SetReadOptions(DBOptionsAttributes *) {}
void CommonDatabasePluginInfo::SetWriteOptions(DBOptionsAttributes *) {}
