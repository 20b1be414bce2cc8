// Reader base classes: the behaviour of every operation a reader leaves alone.
#include "avtFileFormat.h"

// Supplies the fallback behaviour for readers: most operations do nothing or return a fixed
// answer, so a derived reader overrides just what it serves. A few defaults do real work: one
// builds scalar metadata, and two forward to other virtual methods, so an override of the target
// is picked up through them. A null name is stored as an empty string, since constructing
// std::string from null is undefined.
avtFileFormat::avtFileFormat(const char *name) : filename(name ? name : "") {}

avtFileFormat::~avtFileFormat() = default;

void avtFileFormat::ActivateTimestep() {}
void avtFileFormat::FreeUpResources() {}
void avtFileFormat::PopulateIOInformation(avtIOInformation &) {}
const char *avtFileFormat::GetFilename() { return filename.c_str(); }
bool avtFileFormat::PerformsMaterialSelection() { return false; }
bool avtFileFormat::HasVarsDefinedOnSubMeshes() { return false; }
bool avtFileFormat::HasInvariantMetaData() { return false; }
bool avtFileFormat::HasInvariantSIL() { return false; }
void avtFileFormat::TurnMaterialSelectionOff() {}
void avtFileFormat::TurnMaterialSelectionOn(const char *) {}
bool avtFileFormat::CanCacheVariable(const char *) { return true; }
void avtFileFormat::RegisterVariableList(const char *, const std::vector<std::string> &) {}
// The output vector is left untouched, so no selection is reported as applied.
void avtFileFormat::RegisterDataSelections(const std::vector<int> &, std::vector<bool> *) {}

void avtFileFormat::AddScalarVarToMetaData(avtDatabaseMetaData *md, std::string name,
                                           std::string mesh, avtCentering centering,
                                           const double *extents, bool treatAsASCII)
{
    // Without metadata to add to, the call returns before allocating anything.
    if (md == nullptr)
        return;
    auto *scalar = new avtScalarMetaData;
    scalar->name = std::move(name);
    scalar->meshName = std::move(mesh);
    scalar->centering = centering;
    // When given, extents must point to at least two doubles, minimum first: {0.5, 2.0} sets the
    // minimum to 0.5 and the maximum to 2.0.
    if (extents != nullptr) {
        scalar->hasDataExtents = true;
        scalar->minDataExtents = extents[0];
        scalar->maxDataExtents = extents[1];
    }
    scalar->treatAsASCII = treatAsASCII;
    md->Add(scalar);
}

avtMTMDFileFormat::avtMTMDFileFormat(const char *name) : avtFileFormat(name) {}

avtMTMDFileFormat::~avtMTMDFileFormat() = default;

// The list is left as passed in; the single-value queries below return the INVALID_ sentinels
// instead.
void avtMTMDFileFormat::GetCycles(std::vector<int> &) {}
int avtMTMDFileFormat::GetCycle(int) { return INVALID_CYCLE; }
int avtMTMDFileFormat::GetCycle() { return INVALID_CYCLE; }
void avtMTMDFileFormat::GetTimes(std::vector<double> &) {}
double avtMTMDFileFormat::GetTime(int) { return INVALID_TIME; }
double avtMTMDFileFormat::GetTime() { return INVALID_TIME; }
int avtMTMDFileFormat::GetCycleFromFilename(const char *) { return INVALID_CYCLE; }
double avtMTMDFileFormat::GetTimeFromFilename(const char *) { return INVALID_TIME; }
void avtMTMDFileFormat::CloseFile(int) {}

void *avtMTMDFileFormat::GetAuxiliaryData(const char *, int, int, const char *, void *,
                                          DestructorFunction &)
{
    return nullptr;
}

int avtMTMDFileFormat::GetNTimesteps() { return 1; }
vtkDataArray *avtMTMDFileFormat::GetVectorVar(int, int, const char *) { return nullptr; }
void avtMTMDFileFormat::ActivateTimestep(int) {}
void avtMTMDFileFormat::PopulateIOInformation(int, avtIOInformation &) {}

// Keeps only the pointer, so md must outlive any use of metadata; the time state is ignored.
void avtMTMDFileFormat::SetDatabaseMetaData(avtDatabaseMetaData *md, int) { metadata = md; }

void avtMTMDFileFormat::PopulateDatabaseMetaData(avtDatabaseMetaData *md)
{
    // Virtual dispatch reaches the reader's own two-argument version, always with time state 0.
    PopulateDatabaseMetaData(md, 0);
}

void avtMTMDFileFormat::GetFormatFields(std::vector<avtFileFormatField> &) {}

bool avtMTMDFileFormat::GetDomainFileStatus(int, int, avtDomainFileStatus &) { return false; }

bool avtMTMDFileFormat::VerifyDomainFile(int ts, int domain, avtDomainFileStatus &status)
{
    // A reader that overrides only GetDomainFileStatus gets its answer here too, with no further
    // check of the file's contents added.
    return GetDomainFileStatus(ts, domain, status);
}
