// vtkZEMReader: reads a ZEM dataset (a header file and its block files) through the ZEM
// database plugin, the way the zem command does, and hands it to a VTK pipeline.
//
// Output: a vtkMultiBlockDataSet with one vtkRectilinearGrid per block, named
// "block <n>". Each grid carries its extent in the global zone grid (node indices of the
// strided grid the block table defines; the whole extent is the whole grid), the
// coordinates GetMesh gives, and the selected variables (the header's variable and
// "delogify") as cell data.
//
// Time: TIME_STEPS and TIME_RANGE are the dataset's times; a request for time t reads the
// time state whose time is the last at or before t (the first one for t before them all).
//
// Pieces: the reader handles piece requests. Piece p of n reads its share of the blocks;
// the slots of other pieces' blocks stay empty. The block table is the reader's collective
// one, so under MPI every rank must execute the request (as a parallel ParaView does).
//
// Ghost levels: for UPDATE_NUMBER_OF_GHOST_LEVELS g, every grid is grown by up to g layers
// of zones from the neighbouring blocks (clipped to the grid, at any header stride),
// marked DUPLICATECELL in the vtkGhostType cell array, by the client library's ghosted
// read: under MPI the ranks lend each other their blocks' faces instead of decoding
// their neighbours. The values of a time state's blocks share one allocation.
//
// Errors: a block file that cannot be read is reported with vtkErrorMacro naming the file
// and the reason, and its slot stays empty; neighbours then leave out the ghost zones they
// would have taken from it (their extents are cut back on that side). A header the ZEM reader
// refuses fails the request with its message.
#ifndef vtkZEMReader_h
#define vtkZEMReader_h

#include "ZEMReadersModule.h"

#include <vtkMultiBlockDataSetAlgorithm.h>

#include <memory>

class vtkDataArraySelection;

class ZEMREADERS_EXPORT vtkZEMReader : public vtkMultiBlockDataSetAlgorithm
{
  public:
    static vtkZEMReader *New();
    vtkTypeMacro(vtkZEMReader, vtkMultiBlockDataSetAlgorithm);
    void PrintSelf(ostream &os, vtkIndent indent) override;

    // The ZEM header file.
    vtkSetStringMacro(FileName);
    vtkGetStringMacro(FileName);

    // The database plugin (libMZEMDatabase.so) to read with; empty or unset: the one
    // next to this reader ($ZEM_PLUGIN overrides it).
    vtkSetStringMacro(PluginPath);
    vtkGetStringMacro(PluginPath);

    // 1 when name is the header of a ZEM dataset the ZEM reader accepts; 0 for any other
    // file (other .txt files are left to their own readers).
    int CanReadFile(const char *name);

    // The cell arrays on offer and which of them are read (all by default).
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

    int RequestInformation(vtkInformation *, vtkInformationVector **,
                           vtkInformationVector *) override;
    int RequestData(vtkInformation *, vtkInformationVector **, vtkInformationVector *) override;

    char *FileName = nullptr;
    char *PluginPath = nullptr;

  private:
    vtkZEMReader(const vtkZEMReader &) = delete;
    void operator=(const vtkZEMReader &) = delete;

    struct Internals;
    std::unique_ptr<Internals> Impl;
};

#endif
