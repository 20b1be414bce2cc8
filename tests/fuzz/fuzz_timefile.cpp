// The time-file reader: a fixed header names a time file that holds the input. The
// three time operations must agree with each other; the reader falls back to its fixed
// list only when the file holds no usable line, and then says why.
#include "fuzz_support.h"

#include <avtZEMFileFormat.h>
#include <OrvexException.h>
#include <TimingsManager.h>

#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zemfuzz::Init();
    static const std::string timePath = zemfuzz::Dir() + "/times.txt";
    static const std::string headerPath = [] {
        std::string p = zemfuzz::Dir() + "/time_header.txt";
        std::string text = "nx 4\nny 4\nnz 4\ndx 1\ndy 1\ndz 1\ntopdirmod 1\nnumblocks 1\n"
                           "filenamepat " +
                           zemfuzz::Dir() +
                           "/no_such_block_%d\n"
                           "orvex_timefile " +
                           timePath + "\n";
        zemfuzz::WriteFile(p, reinterpret_cast<const uint8_t *>(text.data()), text.size());
        return p;
    }();
    zemfuzz::WriteFile(timePath, data, size);

    avtZEMFileFormat reader(headerPath.c_str());
    std::vector<int> cycles;
    std::vector<double> times;
    reader.GetCycles(cycles);
    int n = reader.GetNTimesteps();
    reader.GetTimes(times);
    if (n < 0 || cycles.size() != static_cast<size_t>(n) || times.size() != cycles.size())
        std::abort();
    std::vector<avtFileFormatField> fields;
    reader.GetFormatFields(fields);
    bool fellBack = false;
    for (const avtFileFormatField &f : fields)
        fellBack = fellBack || f.name == "timesFallback";
    // At most one state per line, and a line needs two characters at least; no state
    // read from the file is the fallback.
    if (!fellBack && (n == 0 || static_cast<size_t>(n) > size / 2 + 1))
        std::abort();
    // A second round answers from the kept lists.
    std::vector<int> again;
    reader.GetCycles(again);
    if (again != cycles || reader.GetNTimesteps() != n)
        std::abort();
    // With no state, activation must refuse without reading past the list.
    if (n == 0) {
        try {
            reader.ActivateTimestep(0);
            std::abort();
        } catch (const InvalidFilesException &) {
        }
        orvexTimer->ClearRecords();
    }
    return 0;
}
