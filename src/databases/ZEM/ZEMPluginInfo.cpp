// Plugin information of the ZEM database plugin and its exported entry points.
#include "ZEMPluginInfo.h"

#include "avtZEMFileFormat.h"
#include "avtZEMReaderInternal.h"

#include <avtDatabase.h>

#include <memory>

// ---------------------------------------------------------------------------------------
// General information: identical answers for all three classes.

const char *ZEMGeneralPluginInfo::PluginName() const { return "ZEM"; }

const char *ZEMGeneralPluginInfo::PluginVersion() const { return "1.0"; }

const char *ZEMGeneralPluginInfo::PluginID() const { return "ZEM_1.0"; }

bool ZEMGeneralPluginInfo::IsEnabledByDefault() const { return true; }

bool ZEMGeneralPluginInfo::CanWrite() const { return false; }

std::vector<std::string> ZEMGeneralPluginInfo::DefaultExtensionList() const
{
    return std::vector<std::string>{"txt"};
}

// ---------------------------------------------------------------------------------------
// Common information: the database kind and the database factory.

int ZEMCommonPluginInfo::DatabaseKind() const { return 3; }

avtDatabase *ZEMCommonPluginInfo::CreateDatabase(const char *const *names, int nNames, int)
{
    if (names == nullptr || nNames < 1 || names[0] == nullptr)
        ZEM_RAISE(InvalidFilesException, ("no header file name was given"));

    // Only the first name is the dataset; any others are ignored. Ownership passes from
    // step to step so that nothing survives a failure.
    std::unique_ptr<avtZEMFileFormat> reader(new avtZEMFileFormat(names[0], readOptions.get()));
    std::unique_ptr<avtMTMDFileFormatInterface> interface(
        new avtMTMDFileFormatInterface(reader.get()));
    reader.release();
    avtDatabase *database = new avtGenericDatabase(interface.get());
    interface.release();
    return database;
}

DBOptionsAttributes *ZEMCommonPluginInfo::GetReadOptions() const
{
    DBOptionsAttributes *options = new DBOptionsAttributes;
    options->SetInt(avtZEMFileFormat::kLevelOption, 0);
    options->SetInt(avtZEMFileFormat::kVerifyOption, 1);
    return options;
}

void ZEMCommonPluginInfo::SetReadOptions(DBOptionsAttributes *options)
{
    if (options == nullptr)
        readOptions.reset();
    else
        readOptions.reset(new DBOptionsAttributes(*options));
}

// ---------------------------------------------------------------------------------------
// Metadata-server information.

void ZEMMDServerPluginInfo::MDServerHook() {}

// ---------------------------------------------------------------------------------------
// Exports.

extern "C" {

ZEM_PLUGIN_API const char *OrvexPluginVersion = "1.10.1";

ZEM_PLUGIN_API GeneralDatabasePluginInfo *GetGeneralInfo() { return new ZEMGeneralPluginInfo; }

ZEM_PLUGIN_API MDServerDatabasePluginInfo *GetMDServerInfo() { return new ZEMMDServerPluginInfo; }
}
