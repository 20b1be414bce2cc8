// Plugin-information bases of the stand-in host. A database plugin hands out objects
// derived from these through its exported entry points.
#ifndef ORVEX_HOST_DATABASEPLUGININFO_H
#define ORVEX_HOST_DATABASEPLUGININFO_H

#include <string>
#include <vector>

class avtDatabase;
class DBOptionsAttributes
{
};

class GeneralDatabasePluginInfo
{
  public:
    virtual ~GeneralDatabasePluginInfo();                           // slot 0
    virtual const char *PluginName() const = 0;                     // slot 1
    virtual const char *PluginVersion() const = 0;                  // slot 2
    virtual const char *PluginID() const = 0;                       // slot 3
    virtual bool IsEnabledByDefault() const;                        // slot 4: true
    virtual bool CanWrite() const;                                  // slot 5: false
    virtual std::vector<std::string> DefaultExtensionList() const;  // slot 6: empty
    virtual std::vector<std::string> GetFilenamesFromGen() const;   // slot 7: empty
};

class CommonDatabasePluginInfo : public virtual GeneralDatabasePluginInfo
{
  public:
    virtual int DatabaseKind() const = 0;  // slot 0
    virtual std::vector<std::string>
    GetDefaultExtensions() const;                           // slot 1: DefaultExtensionList()
    virtual std::vector<std::string> GetFilenames() const;  // slot 2: empty
    // slot 3: a new database for the first name of the list; the caller owns it.
    virtual avtDatabase *CreateDatabase(const char *const *names, int nNames, int nBlocks) = 0;
    virtual DBOptionsAttributes *GetReadOptions() const;   // slot 4: null
    virtual DBOptionsAttributes *GetWriteOptions() const;  // slot 5: null
    virtual void SetReadOptions(DBOptionsAttributes *);    // slot 6: ignored
    virtual void SetWriteOptions(DBOptionsAttributes *);   // slot 7: ignored
};

class MDServerDatabasePluginInfo : public virtual CommonDatabasePluginInfo
{
  public:
    virtual void MDServerHook() = 0;  // slot 0
};

#endif
