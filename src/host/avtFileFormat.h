// Reader base classes of the stand-in host. A reader derives from avtMTMDFileFormat
// (many time states, many domains) and overrides what it serves; every operation it
// leaves alone keeps the behaviour given here.
//
// Thread safety: a reader serves one thread at a time (its database's caller); readers
// of the same or of other files may run in different threads at once.
#ifndef ORVEX_HOST_AVTFILEFORMAT_H
#define ORVEX_HOST_AVTFILEFORMAT_H

#include "avtDatabaseMetaData.h"
#include "void_ref_ptr.h"

#include <string>
#include <vector>

class vtkDataSet;
class vtkDataArray;
class avtVariableCache;
class avtIOInformation
{
};

// One named value a reader reports about its own file format (for tools that show what
// a reader parsed). Integers, reals and flags travel in values; texts in text.
struct avtFileFormatField {
    enum Kind { INTEGER, REAL, BOOLEAN, TEXT, ABSENT };
    std::string name;
    Kind kind = ABSENT;
    std::vector<double> values;
    std::string text;
};

// What a reader can tell about the file of one domain at one time state without
// decoding it: its path, whether it could be read and its header parsed, the size and
// origin of its first brick, and why not when it failed. Only the container's header is
// read; nothing is decoded.
struct avtDomainFileStatus {
    std::string path;
    bool readable = false;             // the file could be opened and read
    bool parsed = false;               // its container header parsed and holds a brick 0
    int dims[6] = {0, 0, 0, 0, 0, 0};  // xs, ys, zs, x0, y0, z0
    std::string reason;                // why the file is not usable; empty when it is
    // The format's own code for reason, when its decoder gave one (0 otherwise): a reader
    // of a format with a codec passes the codec's result code on here.
    int code = 0;
    // The system's error number of the open or read that failed (0 otherwise): ENOENT for
    // a file that does not exist.
    int error = 0;

    // The reader's verdict: true when the file gives a brick 0 the reader accepts for its
    // block table (readable, parsed, no negative size or origin, no size of zero). When false, reason says
    // why, in the reader's words.
    bool usable = false;

    // The file on disk: its length in bytes (-1 when it could not be had).
    long long fileLength = -1;

    // The container's header, once parsed: its version letter's code (67 for 'C'), its
    // brick count, the length it needs (the end of its last brick region, which any
    // longer file exceeds with trailing bytes), and whether every brick region lies
    // inside the file (false for a file cut short).
    int version = 0;
    int brickCount = 0;
    long long neededLength = 0;
    bool bricksInside = false;

    // Brick 0's header: its value range as stored (what decoding maps onto) and the
    // block number and time index its writer recorded in it (writers that do not record
    // them leave 0).
    float valueMin = 0.0f;
    float valueMax = 0.0f;
    int blockNumber = 0;
    int timeIndex = 0;

    // What the format's integrity data (where it keeps some) says of the file: indexed when
    // it has an entry for it; the largest error its writer measured when errorKnown; and,
    // from VerifyDomainFile only (which reads the whole file), verified and, when the file
    // disagrees with it, integrityProblem (why, in the reader's words).
    bool indexed = false;
    bool errorKnown = false;
    float maxError = 0.0f;
    bool verified = false;
    std::string integrityProblem;
};

class avtFileFormat
{
  public:
    explicit avtFileFormat(const char *filename);
    virtual ~avtFileFormat();

    // The virtual operations, in slot order.
    virtual void ActivateTimestep();
    virtual void FreeUpResources();
    virtual void PopulateIOInformation(avtIOInformation &);
    virtual const char *GetFormatType() = 0;
    virtual const char *GetFilename();
    virtual bool PerformsMaterialSelection();
    virtual bool HasVarsDefinedOnSubMeshes();
    virtual bool HasInvariantMetaData();
    virtual bool HasInvariantSIL();
    virtual void TurnMaterialSelectionOff();
    virtual void TurnMaterialSelectionOn(const char *);
    virtual bool CanCacheVariable(const char *);
    virtual void RegisterVariableList(const char *primary, const std::vector<std::string> &);
    virtual void RegisterDataSelections(const std::vector<int> &, std::vector<bool> *);

    // The cache the host attached to this reader; null while none is attached.
    void SetCache(avtVariableCache *c) { cache = c; }
    avtVariableCache *GetCache() const { return cache; }

  protected:
    // Declares one scalar variable on a mesh.
    void AddScalarVarToMetaData(avtDatabaseMetaData *md, std::string name, std::string mesh,
                                avtCentering centering, const double *extents = nullptr,
                                bool treatAsASCII = false);

    std::string filename;
    avtVariableCache *cache = nullptr;
};

class avtMTMDFileFormat : public avtFileFormat
{
  public:
    explicit avtMTMDFileFormat(const char *filename);
    ~avtMTMDFileFormat() override;

    // The virtual operations, in slot order (after those of avtFileFormat).
    virtual void GetCycles(std::vector<int> &);
    virtual int GetCycle(int ts);
    virtual int GetCycle();
    virtual void GetTimes(std::vector<double> &);
    virtual double GetTime(int ts);
    virtual double GetTime();
    virtual int GetCycleFromFilename(const char *);
    virtual double GetTimeFromFilename(const char *);
    virtual void CloseFile(int);
    virtual void *GetAuxiliaryData(const char *var, int ts, int domain, const char *type,
                                   void *args, DestructorFunction &);
    virtual int GetNTimesteps();
    virtual vtkDataSet *GetMesh(int ts, int domain, const char *meshname) = 0;
    virtual vtkDataArray *GetVar(int ts, int domain, const char *varname) = 0;
    virtual vtkDataArray *GetVectorVar(int ts, int domain, const char *varname);
    virtual void ActivateTimestep(int ts);
    virtual void PopulateIOInformation(int ts, avtIOInformation &);
    virtual void SetDatabaseMetaData(avtDatabaseMetaData *md, int ts);
    virtual void PopulateDatabaseMetaData(avtDatabaseMetaData *md, int ts) = 0;
    virtual void PopulateDatabaseMetaData(avtDatabaseMetaData *md);

    // Extensions of this stand-in host, after the slots above. Defaults: no fields, and
    // false (not supported) for the domain file status.
    virtual void GetFormatFields(std::vector<avtFileFormatField> &fields);
    virtual bool GetDomainFileStatus(int ts, int domain, avtDomainFileStatus &status);
    // GetDomainFileStatus, and the whole file checked against the format's integrity data
    // where it keeps some. The base: GetDomainFileStatus.
    virtual bool VerifyDomainFile(int ts, int domain, avtDomainFileStatus &status);

    using avtFileFormat::ActivateTimestep;
    using avtFileFormat::PopulateIOInformation;

  protected:
    avtDatabaseMetaData *metadata = nullptr;  // set by SetDatabaseMetaData; not owned
};

// Value the host's base answers for "no cycle/time known".
const int INVALID_CYCLE = -999999;
const double INVALID_TIME = -1e300;

#endif
