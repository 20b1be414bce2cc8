// vtkZEMCSVSeriesReader: ParaView's CSV reader (a file series reader around the delimited
// text reader) that declines the files the ZEM reader reads.
//
// ZEM headers are .txt files, and the CSV reader claims every .txt file without looking at
// it, so a ParaView that asks its reader factory which readers take a header would always
// find two and make the user choose (paraview --data=HEADER does). With the plugin loaded
// the CSV reader is this class: it says no to a file that vtkZEMReader can read and asks
// the delimited text reader as before about everything else.
#ifndef vtkZEMCSVSeriesReader_h
#define vtkZEMCSVSeriesReader_h

#include "ZEMReadersModule.h"

#include <vtkFileSeriesReader.h>

class ZEMREADERS_EXPORT vtkZEMCSVSeriesReader : public vtkFileSeriesReader
{
  public:
    static vtkZEMCSVSeriesReader *New();
    vtkTypeMacro(vtkZEMCSVSeriesReader, vtkFileSeriesReader);

    // 0 for a ZEM header the ZEM reader opens; otherwise the CSV reader's own answer.
    int CanReadFile(const char *filename) override;

  protected:
    vtkZEMCSVSeriesReader() = default;
    ~vtkZEMCSVSeriesReader() override = default;

  private:
    vtkZEMCSVSeriesReader(const vtkZEMCSVSeriesReader &) = delete;
    void operator=(const vtkZEMCSVSeriesReader &) = delete;
};

#endif
