// Reader for ZEM datasets: a text header file plus one compressed brick file per block
// and time state. One reader serves one dataset for the life of a host database.
#ifndef AVT_ZEM_FILE_FORMAT_H
#define AVT_ZEM_FILE_FORMAT_H

#include <avtFileFormat.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

class vtkDataSet;
class vtkDataArray;
class vtkFloatArray;
class DBOptionsAttributes;
struct zem_context;
struct ZEMBlockFile;
enum class ZEMLoad;
namespace zemindex
{
struct Entry;
}

class avtZEMFileFormat : public avtMTMDFileFormat
{
  public:
    // The parsed header file; filled once by Read, read-only afterwards.
    struct HeaderData {
        int nx, ny, nz;
        int dx, dy, dz;
        int topdirmin;
        int topdirmod;
        int numblocks;
        double q;
        char *filenamepat;
        char varname[100];
        bool delogify;
        int stride[3];
        int timeMethod;  // -1 none, 0 time file, 1 computed
        char *m1_file;
        int m2_nStates;
        int m2_startCycle;
        int m2_deltaCycle;
        double m2_startTime;
        double m2_deltaTime;

        HeaderData();
        ~HeaderData();
        HeaderData(const HeaderData &) = delete;
        HeaderData &operator=(const HeaderData &) = delete;

        // Parses the header at path: 1 when read and complete, -1 when the file cannot
        // be opened; raises InvalidFilesException for a malformed or incomplete header.
        int Read(const char *path);
    };

    // The read option that selects the level of detail served by GetMesh and GetVar:
    // 0 (the default) full resolution, k the blocks' boxes after k levels of their
    // wavelet decomposition (each size halved, rounded up, k times; spacing times 2^k).
    static const char *const kLevelOption;  // "Level"
    // The read option that says whether a read of a level of detail checks the rest of
    // brick 0's stream (which it does not need) before it serves the level's values: 1
    // (the default) checks, 0 serves the head of the stream unchecked.
    static const char *const kVerifyOption;  // "Verify"

    // Reads the header at path; raises InvalidFilesException when it cannot be used or
    // the read options ask for a negative level.
    explicit avtZEMFileFormat(const char *path, const DBOptionsAttributes *readOptions = nullptr);
    ~avtZEMFileFormat() override;

    // Logs and keeps everything: header, time states and block table stay.
    void FreeUpResources() override;
    // "ZEM files".
    const char *GetFormatType() override;

    // Cycles, times and number of time states (worked out once, then kept).
    void GetCycles(std::vector<int> &) override;
    void GetTimes(std::vector<double> &) override;
    int GetNTimesteps() override;

    // The rectilinear mesh of one block (caller owns it), or null with a level-1 log
    // line before a time state was activated or for a block out of range.
    vtkDataSet *GetMesh(int ts, int domain, const char *meshname) override;
    // The decoded variable of one block at one time state (caller owns it), thinned by
    // the stride, delogified for "delogify"; null with a level-1 log line on failure.
    vtkDataArray *GetVar(int ts, int domain, const char *varname) override;
    // Always raises InvalidVariableException: the dataset has no vector variables.
    vtkDataArray *GetVectorVar(int ts, int domain, const char *varname) override;
    // Builds the block table and boundaries on the first data-serving activation.
    void ActivateTimestep(int ts) override;
    // The mesh "mesh" with the header's block count and the two zone scalars.
    void PopulateDatabaseMetaData(avtDatabaseMetaData *md, int ts) override;
    // Path, readability, parse result and brick 0's size and origin of the file of
    // block domain at time state ts, from its first 500 bytes (nothing is decoded);
    // reason says what failed. True: the status is filled in.
    bool GetDomainFileStatus(int ts, int domain, avtDomainFileStatus &status) override;
    // GetDomainFileStatus, and, where the dataset's integrity index has an entry for the
    // file, the whole file's size and CRC compared with it (avtZEMIndex.cpp).
    bool VerifyDomainFile(int ts, int domain, avtDomainFileStatus &status) override;
    // Every HeaderData field under its own name, then, when the block table exists, the
    // table ("bofDimensions", at the level served), "level" and "levelsOffered".
    void GetFormatFields(std::vector<avtFileFormatField> &fields) override;

    using avtMTMDFileFormat::ActivateTimestep;
    using avtMTMDFileFormat::PopulateDatabaseMetaData;

    // Works out the cycles and times on first call; true whenever it returns.
    bool DetermineCyclesAndTimes();
    // Path of the file of block domain at cycle, written into path (pathSize chars).
    // Leaves path empty when the path would not fit.
    void GetFilenameForDomain(char *path, int pathSize, int domain, int cycle);
    // The file's bytes (whole, or the first 500 when headerOnly), array-new'd and owned
    // by the caller; null when the file cannot be opened. *length, when given, receives
    // the number of bytes actually read.
    unsigned char *GetZEMBytesForDomainAtTime(int domain, int cycle, bool headerOnly,
                                              size_t *length = nullptr);
    // Size and origin of brick 0 of the block's file at cycle; false (dims unchanged)
    // when the file cannot be loaded or parsed.
    bool ReadSingleBOFDimensions(int domain, int cycle, int dims[6]);
    // Brick size after the header's stride: size / stride per axis, at least 1.
    void ComputeStridedSize(const int size[3], int strided[3]) const;
    // Reads every block's dimensions (shared among the processes) and caches the
    // boundaries; raises InvalidFilesException on every process when any block fails.
    void ReadDomainConnectivity();

    // Read-only views for tools and tests.
    const HeaderData &GetHeader() const { return header; }
    const int *GetBOFDimensions() const { return bofDimensions; }

    // The level of detail served (the read option).
    int GetLevel() const { return level; }
    // Levels of detail the dataset offers, level 0 included: exact once the block table
    // exists (the largest level whose coarse grid holds every block at an origin that is
    // a multiple of 2^level, up to the level at which every brick is one zone); before
    // that the bound the header's grid allows.
    int GetLevelsOffered() const;

    // The cycle and time of each time state, as a reader holds them.
    struct TimeLists {
        std::vector<int> cycles;
        std::vector<double> times;
    };

  protected:
    HeaderData header;
    bool timesDetermined;
    // The cycle and time of each time state. A long list read from one time file (or
    // computed from the same series) is one copy shared by every reader of it in the
    // process, so that a client's many readers of one dataset hold it once.
    std::shared_ptr<const TimeLists> timeLists;
    const std::vector<int> &CycleList() const;
    const std::vector<double> &TimeList() const;
    bool domainConnectivityCreated;
    int *bofDimensions;
    // Rows worked out one block at a time by a reader without a block table.
    std::map<int, std::array<int, 6>> blockRows;

  private:
    // The one way to a block file: forms its path, reads what how asks for (into the
    // reader's kept image buffer, or into an array of the file's own for WholeFile),
    // keeps the path, the file's length and errno, parses the container header in ctx
    // (when given) and gives the verdict on brick 0. True when brick 0 is usable.
    bool LoadBlockFile(int domain, int cycle, ZEMLoad how, zem_context *ctx, ZEMBlockFile &file);
    // Reads the rest of what the container needs of a file loaded with ZEMLoad::Prefix
    // into the reader's image buffer; false when nothing more could be read.
    bool ExtendBlockFile(ZEMBlockFile &file);

    // GetDomainFileStatus; with verify, the whole file is read and checked against the
    // integrity index where it has an entry for it.
    bool FileStatusAt(int ts, int domain, avtDomainFileStatus &status, bool verify);

    // The steps of GetVar after the file is loaded.
    std::string BrickSizeProblem(const ZEMBlockFile &file);
    // Block domain's row of the block table at the level served: the table's when this
    // reader made it, else the row PrepareBlockTableRow worked out for that block alone.
    // False when there is none.
    bool BlockTableRow(int domain, int row[6]) const;
    // For a reader without a block table (a client's worker, which never activates):
    // works out block domain's row as the table makes it (from its file of time state 0,
    // or of the first usable later time state) and keeps it, so that its bricks are
    // checked all the same. It reads through the reader's image buffer: call it before
    // the block's own file is loaded.
    void PrepareBlockTableRow(int domain);
    vtkFloatArray *DecodeBrickZero(ZEMBlockFile &file, bool direct, void *directBuffer,
                                   std::string &failure);
    // Every stride-th sample of the decoded brick of size, s (its strided size) per axis.
    void ThinByStride(const float *values, const int size[3], const int s[3], vtkFloatArray *arr);
    // Vouches for the part of brick 0's stream a level read did not inflate: the one
    // place where a level read checks what it does not need. A file read against the
    // integrity index needs nothing more (the index's CRC of the level's head covered
    // it); otherwise the whole stream is read and inflated through a window and its check
    // value compared (zem_verify_stream); false with the codec's message in the file's
    // context when it does not hold. True at once when the read options turned the check
    // off.
    bool VerifyRestOfStream(ZEMBlockFile &file);

    // The steps of ReadDomainConnectivity.
    int ReadOwnBlockRecords(int first, int last, int cycle, std::vector<int> &own);
    // The record of block domain from its file at the first usable time state after 0
    // (at most kFallbackStates of them are tried); the time state, or -1 when none gives
    // one. Quiet: the caller says what it found.
    int ReadRecordFromAnotherTimeState(int domain, int dims[6]);
    static constexpr int kFallbackStates = 64;
    // Why the file of block domain at cycle cannot serve the block table (its path in
    // path); "it cannot be read" when the reason is not known.
    std::string WhyUnusable(int domain, int cycle, std::string &path);
    // Makes layoutFallback, the same on every process (collective).
    void AgreeOnLayoutFallback();
    // This process's share of it, from ReadOwnBlockRecords.
    int ownFallbacks = 0, ownFirstFallback = -1, ownFirstFallbackTs = -1;
    std::string ownFirstFallbackText;
    // Turns the full-resolution block table into that of the chosen level, or raises
    // InvalidFilesException (the same on every process) when the level is not offered.
    void ApplyLevelToBlockTable();
    void CacheBoundaries() const;

    // Why the time states are the fallback list ("" when they are not).
    std::string timesFallback;
    // Why the time states computed from the header are not what it seems to ask for.
    std::string timesWarning;
    // What the block table took from a time state other than 0 ("" when nothing): the
    // first block whose file of time state 0 could not be used, where its place and size
    // came from, and how many blocks did so (the same text on every process).
    std::string layoutFallback;
    // The first of this process's blocks that has no usable file, which stopped the block
    // table (-1 when none did here).
    int layoutFailureBlock = -1;
    // The level of detail served, and the levels offered once the block table exists
    // (0 before).
    int level = 0;
    int levelsOffered = 0;
    // Whether level reads check the rest of the stream (the read option "Verify").
    bool verifyLevels = true;

    // Memory (never data) kept from one call to the next; see avtZEMMemory.h.
    struct KeptMemory;
    std::unique_ptr<KeptMemory> kept;

    // The dataset's integrity index (HEADER.zemidx), opened at its first use; see
    // avtZEMIndex.cpp.
    struct IndexState;
    std::unique_ptr<IndexState> indexState;
    void OpenIndex();
    // The index's entry of the file of block domain at time state ts (cycle): false when
    // there is no usable index or no entry for it.
    bool IndexEntry(int ts, int domain, int cycle, zemindex::Entry &entry);
    // Checks the bytes a read of level (0: the whole file) holds against the entry: ""
    // when they agree (the bytes held are then cut to what the index covers), else why
    // not.
    std::string IndexDisagreement(ZEMBlockFile &file, const zemindex::Entry &entry, int level);
    // "; the file was changed after the index was made: ..." for a file modified at
    // mtimeNs after the index; "" otherwise.
    std::string IndexNewer(long long mtimeNs);
    // The index's words for the format fields: the index used, or why none is.
    void IndexFields(std::vector<avtFileFormatField> &fields);
};

#endif
