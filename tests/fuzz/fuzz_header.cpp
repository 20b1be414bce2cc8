// The header parser: the input is a header file. A header that is refused must raise
// InvalidFilesException; one that is accepted must yield metadata and block file paths
// (formed by the checked pattern expansion) without touching any block file.
#include "fuzz_support.h"

#include <avtZEMFileFormat.h>
#include <avtDatabaseMetaData.h>
#include <OrvexException.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zemfuzz::Init();
    static const std::string path = zemfuzz::Dir() + "/header.txt";
    zemfuzz::WriteFile(path, data, size);

    avtZEMFileFormat *reader = nullptr;
    try {
        reader = new avtZEMFileFormat(path.c_str());
    } catch (const InvalidFilesException &e) {
        if (e.Message().empty())
            std::abort();
        return 0;
    }

    const avtZEMFileFormat::HeaderData &h = reader->GetHeader();
    // What an accepted header promises.
    if (h.nx == 0 || h.ny == 0 || h.nz == 0 || h.dx == 0 || h.dy == 0 || h.dz == 0 ||
        h.numblocks < 1 || h.filenamepat == nullptr || h.topdirmod == 0 || h.stride[0] < 1 ||
        h.stride[1] < 1 || h.stride[2] < 1 || std::strlen(h.varname) > 99)
        std::abort();

    avtDatabaseMetaData md;
    reader->PopulateDatabaseMetaData(&md, 0);

    // Paths for a few blocks and cycles, the extremes included.
    char small[16];
    char path2000[2000];
    const int domains[] = {0, 1, 37, -1, 2147483647, -2147483647 - 1};
    const int cyclesList[] = {0, 499, 500, -700, 2147483647, -2147483647 - 1};
    for (int d : domains)
        for (int c : cyclesList) {
            reader->GetFilenameForDomain(path2000, sizeof path2000, d, c);
            if (std::strlen(path2000) > 1999)
                std::abort();
            reader->GetFilenameForDomain(small, sizeof small, d, c);
            if (std::strlen(small) > 15)
                std::abort();
        }

    std::vector<avtFileFormatField> fields;
    reader->GetFormatFields(fields);
    delete reader;
    return 0;
}
