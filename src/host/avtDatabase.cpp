// Database wrappers: the host's view of one reader.
#include "avtDatabase.h"

thread_local bool avtDatabase::onlyServeUpMetaData = false;

avtDatabase::avtDatabase() : metadataOnly(onlyServeUpMetaData) {}

avtDatabase::~avtDatabase() = default;

avtMTMDFileFormatInterface::avtMTMDFileFormatInterface(avtMTMDFileFormat *f) : format(f) {}

avtMTMDFileFormatInterface::~avtMTMDFileFormatInterface() { delete format; }

void avtMTMDFileFormatInterface::SetCache(avtVariableCache *c)
{
    if (format)
        format->SetCache(c);
}

avtGenericDatabase::avtGenericDatabase(avtMTMDFileFormatInterface *i) : interface(i)
{
    // The reader is given the address of this object's own cache member, which ties it to this one
    // database object.
    if (interface)
        interface->SetCache(&cache);
}

// Without the explicit resets, members would go in reverse order of declaration: metadata first,
// while the reader still points to it.
avtGenericDatabase::~avtGenericDatabase()
{
    // The reader goes first: it holds pointers to the metadata and to the cache.
    interface.reset();
    metadata.reset();
}

avtMTMDFileFormat *avtGenericDatabase::GetFormat() const
{
    return interface ? interface->GetFormat() : nullptr;
}

const avtDatabaseMetaData *avtGenericDatabase::GetMetaData(int ts)
{
    if (metadata)
        return metadata.get();
    avtMTMDFileFormat *format = GetFormat();
    if (!format)
        return nullptr;
    OnlyServeUpMetaDataScope scope(OnlyServesUpMetaData());
    auto md = std::make_unique<avtDatabaseMetaData>();
    try {
        format->SetDatabaseMetaData(md.get(), ts);
        format->PopulateDatabaseMetaData(md.get(), ts);
        md->SetNumStates(format->GetNTimesteps());
        std::vector<int> cycles;
        format->GetCycles(cycles);
        md->SetCycles(cycles);
        std::vector<double> times;
        format->GetTimes(times);
        md->SetTimes(times);
    } catch (...) {
        // The half-built record is discarded; the next request starts over. Do not leave
        // the reader holding a pointer to it.
        try {
            format->SetDatabaseMetaData(nullptr, ts);
        } catch (...) {
        }
        throw;
    }
    metadata = std::move(md);
    return metadata.get();
}

int avtGenericDatabase::GetNTimesteps()
{
    OnlyServeUpMetaDataScope scope(OnlyServesUpMetaData());
    avtMTMDFileFormat *format = GetFormat();
    return format ? format->GetNTimesteps() : 0;
}

std::vector<int> avtGenericDatabase::GetCycles()
{
    OnlyServeUpMetaDataScope scope(OnlyServesUpMetaData());
    std::vector<int> cycles;
    if (avtMTMDFileFormat *format = GetFormat())
        format->GetCycles(cycles);
    return cycles;
}

std::vector<double> avtGenericDatabase::GetTimes()
{
    OnlyServeUpMetaDataScope scope(OnlyServesUpMetaData());
    std::vector<double> times;
    if (avtMTMDFileFormat *format = GetFormat())
        format->GetTimes(times);
    return times;
}

const char *avtGenericDatabase::GetFormatType()
{
    OnlyServeUpMetaDataScope scope(OnlyServesUpMetaData());
    avtMTMDFileFormat *format = GetFormat();
    return format ? format->GetFormatType() : nullptr;
}

void avtGenericDatabase::ActivateTimestep(int ts)
{
    OnlyServeUpMetaDataScope scope(OnlyServesUpMetaData());
    if (avtMTMDFileFormat *format = GetFormat())
        format->ActivateTimestep(ts);
}

vtkDataSet *avtGenericDatabase::GetMesh(int ts, int domain, const char *meshname)
{
    OnlyServeUpMetaDataScope scope(OnlyServesUpMetaData());
    avtMTMDFileFormat *format = GetFormat();
    return format ? format->GetMesh(ts, domain, meshname) : nullptr;
}

vtkDataArray *avtGenericDatabase::GetVar(int ts, int domain, const char *varname)
{
    OnlyServeUpMetaDataScope scope(OnlyServesUpMetaData());
    avtMTMDFileFormat *format = GetFormat();
    return format ? format->GetVar(ts, domain, varname) : nullptr;
}

void_ref_ptr avtGenericDatabase::GetAuxiliaryData(const char *var, const char *type, int ts,
                                                  int domain)
{
    void_ref_ptr ref = cache.GetVoidRef(var, type, ts, domain);
    if (!ref.IsNull())
        return ref;
    // Not cached: a reader may still hand the object out directly; it is kept in the
    // cache from then on.
    avtMTMDFileFormat *format = GetFormat();
    if (!format)
        return ref;
    OnlyServeUpMetaDataScope scope(OnlyServesUpMetaData());
    DestructorFunction destructor = nullptr;
    void *object = format->GetAuxiliaryData(var, ts, domain, type, nullptr, destructor);
    if (object == nullptr)
        return ref;
    ref = void_ref_ptr(object, destructor);
    cache.CacheVoidRef(var, type, ts, domain, ref);
    return ref;
}

std::vector<avtFileFormatField> avtGenericDatabase::GetFormatFields()
{
    OnlyServeUpMetaDataScope scope(OnlyServesUpMetaData());
    std::vector<avtFileFormatField> fields;
    if (avtMTMDFileFormat *format = GetFormat())
        format->GetFormatFields(fields);
    return fields;
}

bool avtGenericDatabase::GetDomainFileStatus(int ts, int domain, avtDomainFileStatus &status)
{
    OnlyServeUpMetaDataScope scope(OnlyServesUpMetaData());
    avtMTMDFileFormat *format = GetFormat();
    return format ? format->GetDomainFileStatus(ts, domain, status) : false;
}

bool avtGenericDatabase::VerifyDomainFile(int ts, int domain, avtDomainFileStatus &status)
{
    avtMTMDFileFormat *format = GetFormat();
    return format ? format->VerifyDomainFile(ts, domain, status) : false;
}

void avtGenericDatabase::FreeUpResources()
{
    OnlyServeUpMetaDataScope scope(OnlyServesUpMetaData());
    if (avtMTMDFileFormat *format = GetFormat())
        format->FreeUpResources();
}
