// Plugin-information bases of the stand-in host. A database plugin hands out objects
// derived from these through its exported entry points.
//
// Thread safety: an information object belongs to one thread at a time; the read options
// it holds apply to the databases it creates, and to no other object's.
#ifndef ORVEX_HOST_DATABASEPLUGININFO_H
#define ORVEX_HOST_DATABASEPLUGININFO_H

#include <string>
#include <vector>

class avtDatabase;

// Named options of a database plugin (the read options a plugin offers, with their
// defaults, and the values a host sets before it creates a database). Integers only.
class DBOptionsAttributes
{
  public:
    // Sets the option, adding it (at the end) when it is new.
    void SetInt(const std::string &name, int value);
    // The option's value; std::out_of_range (naming it) when there is no such option.
    int GetInt(const std::string &name) const;
    // The option's index, or -1.
    int FindIndex(const std::string &name) const;
    int GetNumberOfOptions() const { return static_cast<int>(names.size()); }
    const std::string &GetName(int index) const { return names.at(static_cast<size_t>(index)); }

  private:
    std::vector<std::string> names;
    std::vector<int> values;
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
    // slot 4: the read options with their defaults (the caller owns them); null: none.
    virtual DBOptionsAttributes *GetReadOptions() const;
    virtual DBOptionsAttributes *GetWriteOptions() const;  // slot 5: null
    // slot 6: the options for the databases created from now on (copied; the caller
    // keeps its object); ignored by a plugin without read options.
    virtual void SetReadOptions(DBOptionsAttributes *);
    virtual void SetWriteOptions(DBOptionsAttributes *);  // slot 7: ignored
};

class MDServerDatabasePluginInfo : public virtual CommonDatabasePluginInfo
{
  public:
    virtual void MDServerHook() = 0;  // slot 0
};

#endif
