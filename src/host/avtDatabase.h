// Database objects of the stand-in host. A plugin's factory returns an avtGenericDatabase
// that owns an avtMTMDFileFormatInterface that owns the reader; the host talks to the
// database only.
#ifndef ORVEX_HOST_AVTDATABASE_H
#define ORVEX_HOST_AVTDATABASE_H

#include "avtDatabaseMetaData.h"
#include "avtFileFormat.h"
#include "avtVariableCache.h"
#include "void_ref_ptr.h"

#include <memory>
#include <vector>

class vtkDataSet;
class vtkDataArray;
class avtMTMDFileFormat;

// Thread safety: a database (and its reader) serves one thread at a time; different
// databases may be used from different threads at once, also databases of the same file.
// Nothing one database does changes another's behaviour.
class avtDatabase
{
  public:
    // The database takes the calling thread's onlyServeUpMetaData as its own flag, so a
    // host that sets the flag before it creates databases gets what it set.
    avtDatabase();
    virtual ~avtDatabase();

    // Whether this database only serves metadata and never reads data (a metadata
    // server's database, or a probe). Set by whoever creates the database.
    void SetOnlyServeUpMetaData(bool on) { metadataOnly = on; }
    bool OnlyServesUpMetaData() const { return metadataOnly; }

    // What a reader asks: true while the database it serves only serves metadata. It is
    // a property of each database exposed per thread: for the duration of every call
    // into its reader, a database sets it on the calling thread to its own flag and puts
    // the previous value back after (OnlyServeUpMetaDataScope), so no database, session
    // or thread can change another's activation. Outside those calls it is the calling
    // thread's default for the databases created on it (false unless set).
    static thread_local bool onlyServeUpMetaData;

  private:
    bool metadataOnly;
};

// Sets avtDatabase::onlyServeUpMetaData on this thread while it lives, then puts the
// previous value back.
class OnlyServeUpMetaDataScope
{
  public:
    explicit OnlyServeUpMetaDataScope(bool on) : previous(avtDatabase::onlyServeUpMetaData)
    {
        avtDatabase::onlyServeUpMetaData = on;
    }
    ~OnlyServeUpMetaDataScope() { avtDatabase::onlyServeUpMetaData = previous; }
    OnlyServeUpMetaDataScope(const OnlyServeUpMetaDataScope &) = delete;
    OnlyServeUpMetaDataScope &operator=(const OnlyServeUpMetaDataScope &) = delete;

  private:
    bool previous;
};

// Passes the host's requests to one multi-time-state, multi-domain reader, which it owns.
class avtMTMDFileFormatInterface
{
  public:
    explicit avtMTMDFileFormatInterface(avtMTMDFileFormat *format);
    ~avtMTMDFileFormatInterface();
    avtMTMDFileFormatInterface(const avtMTMDFileFormatInterface &) = delete;
    avtMTMDFileFormatInterface &operator=(const avtMTMDFileFormatInterface &) = delete;

    avtMTMDFileFormat *GetFormat() const { return format; }
    void SetCache(avtVariableCache *cache);

  private:
    avtMTMDFileFormat *format;
};

class avtGenericDatabase : public avtDatabase
{
  public:
    // Takes ownership of the interface (and through it of the reader).
    explicit avtGenericDatabase(avtMTMDFileFormatInterface *interface);
    ~avtGenericDatabase() override;
    avtGenericDatabase(const avtGenericDatabase &) = delete;
    avtGenericDatabase &operator=(const avtGenericDatabase &) = delete;

    // The metadata, built on first use: the reader's records, then its number of time
    // states, cycles and times. Owned by the database.
    const avtDatabaseMetaData *GetMetaData(int ts = 0);
    int GetNTimesteps();
    std::vector<int> GetCycles();
    std::vector<double> GetTimes();
    const char *GetFormatType();

    // Announces the time state about to be read. The reader's exceptions pass through.
    void ActivateTimestep(int ts);
    // The mesh of one domain, or null; the caller owns the result (Delete it).
    vtkDataSet *GetMesh(int ts, int domain, const char *meshname);
    // A scalar of one domain, or null; the caller owns the result (Delete it).
    vtkDataArray *GetVar(int ts, int domain, const char *varname);
    // An auxiliary object the reader stored in the cache (for example the domain
    // boundaries under "any_mesh" and AUXILIARY_DATA_DOMAIN_BOUNDARY_INFORMATION, time
    // state -1, domain -1), or a null reference.
    void_ref_ptr GetAuxiliaryData(const char *var, const char *type, int ts, int domain);
    // The reader's description of its format and of one domain's file (see
    // avtFileFormat.h); the domain status is false when the reader does not support it.
    std::vector<avtFileFormatField> GetFormatFields();
    bool GetDomainFileStatus(int ts, int domain, avtDomainFileStatus &status);
    bool VerifyDomainFile(int ts, int domain, avtDomainFileStatus &status);
    // Releases the reader's resources between requests.
    void FreeUpResources();

    avtVariableCache *GetCache() { return &cache; }
    avtMTMDFileFormat *GetFormat() const;

  private:
    avtVariableCache cache;
    std::unique_ptr<avtMTMDFileFormatInterface> interface;
    std::unique_ptr<avtDatabaseMetaData> metadata;
};

#endif
