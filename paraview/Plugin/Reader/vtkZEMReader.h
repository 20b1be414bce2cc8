// vtkZEMReader: reads a ZEM dataset (a header file and its block files) through the ZEM
// database plugin, the way the zem command does, and hands it to a VTK pipeline.
//
// Output (MergeBlocks on, the default): one vtkImageData per process, its share of the
// grid: the grid (or the region of interest, VOI) is cut into one box per piece along
// block faces where it can be, and the piece is read as one box of the global grid, so
// it has no inner faces; with ghost levels (the pipeline's, or GhostLayers) it is grown
// by that many layers of the neighbouring zones, marked DUPLICATECELL in vtkGhostType.
// Zones that no block covers are NaN, and a warning says so. The header's variable is the
// active scalars, so a Volume rendering shows at once.
//
// Output (MergeBlocks off): a vtkMultiBlockDataSet with one vtkImageData per block, named
// "block <n>" (a block that cannot be read stays an empty slot of its own, and every
// block keeps its own ghost layers: GhostLayers of them at least). Each image has its
// extent in the strided global grid (node indices of the grid the block table defines;
// the whole extent is the whole grid), the origin and spacing of that grid in space
// (from the blocks' meshes), the selected variables as cell data, bit for bit what the
// ZEM reader gives, and as field data the time state's CYCLE and TIME and the grid's
// WHOLE_EXTENT, as zem export writes them. Volume, slice, contour, threshold and
// resampling filters take it as they take image data.
//
// Arrays: the header's variable and "delogify"; by default the header's variable, and
// "delogify" too when the header has a delogify line. A change of the selection
// (GetCellDataArraySelection() or SetCellArrayStatus) marks the reader modified.
//
// Time: TIME_STEPS and TIME_RANGE are the dataset's times; a request for time t reads the
// time state whose time is the last at or before t (the first one for t before them all).
// A dataset whose time file cannot be read has the reader's fallback time states; a
// warning says so once.
//
// Pieces: the reader handles piece requests. Piece p of n reads its box of the grid
// (merged) or its share of the blocks (the slots of other pieces' blocks stay empty). The block table is the reader's collective
// one, so under MPI every rank must execute the request (as a parallel ParaView does).
// When the pieces are the ranks, every step the ranks take together carries each rank's
// status: a rank that cannot open the dataset, prepare or read its blocks ends the
// request on every rank with its file and reason, and no rank waits.
//
// Ghost levels: for UPDATE_NUMBER_OF_GHOST_LEVELS g, every grid is grown by up to g layers
// of zones from the neighbouring blocks (clipped to the grid, at any header stride),
// marked DUPLICATECELL in the vtkGhostType cell array, by the client library's ghosted
// read: under MPI the ranks lend each other their blocks' faces instead of decoding
// their neighbours. The values of a time state's blocks share one allocation, which the next
// time state takes over once the pipeline has let go of it.
//
// Cache (merged output): the boxes read are kept, up to CacheSize MB, and after each
// request the same box of the next time state in the direction of play is read in the
// background; a request for it is then served from memory. What is kept belongs to the
// generation of the dataset the header names: a rewritten header drops it (and a request
// for information reopens the dataset). GetCacheCounters: hits, of them prefetched, misses.
//
// Budget: with MemoryBudget (MB, 0: none) the level read is the finest, from Level on,
// at which this process's piece fits; GetLevelRead tells which.
//
// VOI: inclusive zone indices i0 i1 j0 j1 k0 k1 of the full-resolution grid the reader
// serves (at level k the zones holding them); the whole extent is then the VOI's, and
// only the blocks it meets are read. An upper index below the lower one: the whole grid.
//
// Progress and abort: UpdateProgress once per block read; AbortExecute (set, for example,
// by a progress observer) is looked at between blocks and ends the read early, with a
// warning and no blocks in the output.
//
// Errors: a block file that cannot be read is reported with vtkErrorMacro naming the file
// and the reason (for a file that is not there, with the hint that `zem relocate` points
// a moved dataset's header at its files); its zones of a merged piece are NaN, and its
// slot of the per-block output stays empty; neighbours then leave
// out the ghost zones they would have taken from it (their extents are cut back on that
// side). A header the ZEM reader refuses fails the request with its message; a dataset
// whose block table cannot be made names the first block file that cannot be found.
#ifndef vtkZEMReader_h
#define vtkZEMReader_h

#include "ZEMReadersModule.h"

#include <vtkDataObjectAlgorithm.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

class vtkCallbackCommand;
class vtkDataArraySelection;

class ZEMREADERS_EXPORT vtkZEMReader : public vtkDataObjectAlgorithm
{
  public:
    static vtkZEMReader *New();
    vtkTypeMacro(vtkZEMReader, vtkDataObjectAlgorithm);
    void PrintSelf(ostream &os, vtkIndent indent) override;

    // The ZEM header file.
    vtkSetStringMacro(FileName);
    vtkGetStringMacro(FileName);

    // The database plugin (libMZEMDatabase.so) to read with; empty or unset: the one
    // next to this reader ($ZEM_PLUGIN overrides it).
    vtkSetStringMacro(PluginPath);
    vtkGetStringMacro(PluginPath);

    // The level of detail read: 0 is full resolution, level k the grid halved (rounded
    // up) k times along every axis, each block's approximation after k levels of its
    // decomposition. A change reopens the dataset at that level: the whole extent, the
    // spacing (times 2^k) and the blocks' extents are those of the level, and pieces and
    // ghost levels work on its grid.
    vtkSetClampMacro(Level, int, 0, VTK_INT_MAX);
    vtkGetMacro(Level, int);
    // The levels the open dataset offers, 0 to LevelsOffered() - 1. Under MPI with more
    // than one rank it is the bound the header's grid allows until the first request for
    // data has made the block table (a collective step), and exact from then on.
    vtkGetVector2Macro(LevelRange, int);
    // 1 (the default): a level of detail above 0 is served only after the rest of each
    // block's compressed stream is checked; 0 skips that check (faster; a damaged file
    // may then give other values). A change reopens the dataset.
    vtkSetClampMacro(VerifyLevels, int, 0, 1);
    vtkGetMacro(VerifyLevels, int);

    // One image per process (1, the default) or one per block (0); see above.
    vtkSetMacro(MergeBlocks, int);
    vtkGetMacro(MergeBlocks, int);
    vtkBooleanMacro(MergeBlocks, int);
    // Ghost layers given even when the pipeline asks for none (the GUI's own session).
    vtkSetClampMacro(GhostLayers, int, 0, 64);
    vtkGetMacro(GhostLayers, int);
    // The most the cache keeps, in MB (0: nothing kept, nothing read ahead).
    vtkSetClampMacro(CacheSize, int, 0, VTK_INT_MAX);
    vtkGetMacro(CacheSize, int);
    // The memory a piece may take, in MB (0: no budget; Level is read).
    vtkSetClampMacro(MemoryBudget, double, 0.0, VTK_DOUBLE_MAX);
    vtkGetMacro(MemoryBudget, double);
    vtkSetVector6Macro(VOI, int);
    vtkGetVector6Macro(VOI, int);
    // The level the last request for information opened (Level, or the budget's choice).
    vtkGetMacro(LevelRead, int);
    // The cache's counters: hits, hits read ahead, misses.
    vtkGetVector3Macro(CacheCounters, int);

    // 1 when name is the header of a ZEM dataset the ZEM reader accepts; 0 for any other
    // file (other .txt files are left to their own readers).
    int CanReadFile(const char *name);

    // The cell arrays on offer and which of them are read (see above).
    vtkDataArraySelection *GetCellDataArraySelection();
    int GetNumberOfCellArrays();
    const char *GetCellArrayName(int index);
    int GetCellArrayStatus(const char *name);
    void SetCellArrayStatus(const char *name, int status);

    // The time state a request for time t reads (see above); -1 without time states.
    int TimeStateForTime(double t);

  protected:
    vtkZEMReader();
    ~vtkZEMReader() override;

    int FillOutputPortInformation(int port, vtkInformation *info) override;
    int RequestDataObject(vtkInformation *, vtkInformationVector **,
                          vtkInformationVector *) override;
    int RequestInformation(vtkInformation *, vtkInformationVector **,
                           vtkInformationVector *) override;
    int RequestData(vtkInformation *, vtkInformationVector **, vtkInformationVector *) override;

    char *FileName = nullptr;
    char *PluginPath = nullptr;
    int Level = 0;
    int VerifyLevels = 1;
    int LevelRange[2] = {0, 0};
    int MergeBlocks = 1;
    int GhostLayers = 0;
    int CacheSize = 1024;
    double MemoryBudget = 0;
    int VOI[6] = {0, -1, 0, -1, 0, -1};
    int LevelRead = 0;
    int CacheCounters[3] = {0, 0, 0};

  private:
    vtkZEMReader(const vtkZEMReader &) = delete;
    void operator=(const vtkZEMReader &) = delete;

    static void SelectionModified(vtkObject *, unsigned long, void *clientData, void *);
    // Works out once where the strided grid lies in space; false with why when no
    // block has a mesh.
    bool PlaceGrid(const std::vector<std::array<int, 6>> &extents, int ts, std::string &why);

    // The level to open: Level, or with a budget the finest that fits.
    int LevelToOpen(const std::string &plugin);
    // The status of a step agreed on by the ranks (see Agree); false, with the error
    // reported, when a rank failed.
    bool Settle(bool collective, bool ok, const std::string &file, const std::string &reason);
    int RequestBlocks(vtkInformation *outInfo, int ts, int piece, int pieces, int ghosts,
                      bool collective, const std::vector<std::string> &vars);
    int RequestMerged(vtkInformation *outInfo, int ts, int piece, int pieces, int ghosts,
                      bool collective, const std::vector<std::string> &vars);

    vtkCallbackCommand *SelectionObserver = nullptr;
    struct Internals;
    std::unique_ptr<Internals> Impl;
};

#endif
