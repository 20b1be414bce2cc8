/*
 * Answers no for files vtkZEMReader can open and defers to the superclass otherwise.
 */
#include "vtkZEMCSVSeriesReader.h"

#include "vtkZEMReader.h"

#include <vtkNew.h>
#include <vtkObjectFactory.h>

vtkStandardNewMacro(vtkZEMCSVSeriesReader);

int vtkZEMCSVSeriesReader::CanReadFile(const char *filename)
{
    vtkNew<vtkZEMReader> zem;
    // A header whose dataset fails to open gives 0 here, so CSV may still claim it.
    if (zem->CanReadFile(filename))
        return 0;
    return this->Superclass::CanReadFile(filename);
}
