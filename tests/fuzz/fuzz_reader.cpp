// The reader end to end: a fixed header of one block whose block file holds the input.
// Activation, both variables and the mesh, on the direct path (no stride) and on the
// strided path. Every refusal must be the host's exception or a null result; an
// accepted block must give arrays and meshes of the sizes its brick states.
#include "fuzz_support.h"

#include <avtZEMFileFormat.h>
#include <avtVariableCache.h>
#include <OrvexException.h>
#include <TimingsManager.h>

#include <vtkDataArray.h>
#include <vtkDataSet.h>
#include <vtkRectilinearGrid.h>

#include <cstdlib>
#include <string>

namespace
{

std::string WriteHeader(const std::string &name, const std::string &extra)
{
    std::string p = zemfuzz::Dir() + "/" + name;
    std::string text = "nx 64\nny 64\nnz 64\ndx 1\ndy 1\ndz 1\ntopdirmod 1\nnumblocks 1\n"
                       "filenamepat " +
                       zemfuzz::Dir() +
                       "/block%d.zem\n"
                       "orvex_times 1 0 1 0.0 1.0\n" +
                       extra;
    zemfuzz::WriteFile(p, reinterpret_cast<const uint8_t *>(text.data()), text.size());
    return p;
}

void Exercise(const std::string &header, bool varFirst)
{
    avtZEMFileFormat reader(header.c_str());
    avtVariableCache cache;
    reader.SetCache(&cache);

    if (varFirst) {
        // Before any activation: no block table, the variable is still served or refused.
        if (vtkDataArray *a = reader.GetVar(0, 0, "var"))
            a->Delete();
        if (reader.GetMesh(0, 0, "mesh") != nullptr)
            std::abort();  // no block table yet
    }

    bool activated = false;
    for (int attempt = 0; attempt < 2 && !activated; ++attempt) {
        try {
            reader.ActivateTimestep(0);
            activated = true;
        } catch (const InvalidFilesException &e) {
            if (e.Message().empty())
                std::abort();
        }
    }
    if (!activated) {
        if (reader.GetBOFDimensions() != nullptr || cache.GetNumEntries() != 0)
            std::abort();
        return;
    }
    const int *row = reader.GetBOFDimensions();
    if (row == nullptr || cache.GetNumEntries() != 1)
        std::abort();
    int strided[3];
    reader.ComputeStridedSize(row, strided);
    const long long expect = static_cast<long long>(strided[0]) * strided[1] * strided[2];

    for (const char *name : {"var", "delogify"}) {
        vtkDataArray *a = reader.GetVar(0, 0, name);
        if (a != nullptr) {
            if (a->GetNumberOfTuples() != expect || a->GetNumberOfComponents() != 1)
                std::abort();
            a->Delete();
        }
    }
    // Outside the list of time states and blocks.
    if (reader.GetVar(1, 0, "var") != nullptr || reader.GetVar(-1, 0, "var") != nullptr)
        std::abort();

    vtkDataSet *mesh = reader.GetMesh(0, 0, "mesh");
    if (mesh == nullptr)
        std::abort();
    int dims[3];
    vtkRectilinearGrid::SafeDownCast(mesh)->GetDimensions(dims);
    if (dims[0] != strided[0] + 1 || dims[1] != strided[1] + 1 || dims[2] != strided[2] + 1)
        std::abort();
    mesh->Delete();
    if (reader.GetMesh(0, 1, "mesh") != nullptr || reader.GetMesh(0, -1, "mesh") != nullptr)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zemfuzz::Init();
    static const std::string direct = WriteHeader("reader_direct.txt", "");
    static const std::string strided = WriteHeader("reader_strided.txt", "orvex_stride 2 1 3\n");
    zemfuzz::WriteFile(zemfuzz::Dir() + "/block0.zem", data, size);

    Exercise(direct, true);
    Exercise(strided, false);
    // The host keeps a record per stopped timer; a long run must not pile them up.
    orvexTimer->ClearRecords();
    zemfuzz::CheckNoScratchLeft();
    return 0;
}
