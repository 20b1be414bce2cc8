// The directory of a block path pattern's fixed part, case by case: what the writer (which
// removes a dataset's old generation of block files) and the client library (which holds
// that directory while a dataset is open) must both answer. Header only.
#ifndef ZEM_TEST_PATTERN_DIRECTORY_CASES_H
#define ZEM_TEST_PATTERN_DIRECTORY_CASES_H

#include <string>
#include <vector>

namespace zemtest
{

struct PatternDirectoryCase {
    const char *pattern;
    const char *directory;
};

inline const std::vector<PatternDirectoryCase> &PatternDirectoryCases()
{
    static const std::vector<PatternDirectoryCase> cases = {
        {"/data/run/gen3/c%06d_b%06d.zem", "/data/run/gen3"},
        // "%%" is a literal '%' of the directory's name, not a conversion.
        {"/data/100%%/gen1/c%06d_b%06d.zem", "/data/100%/gen1"},
        {"/data/a%%b%%/c%06d.zem", "/data/a%b%"},
        // A '/' after the first conversion is not part of the fixed directory.
        {"/data/run/d%03d/c%06d_b%06d.zem", "/data/run"},
        {"/data/%%%d/x.zem", "/data"},
        {"/c%06d.zem", "/"},
        {"c%06d.zem", ""},
        {"relative/dir/c%06d.zem", "relative/dir"},
        {"/data/50%%", "/data"},
        {"/data/trailing%", "/data"},
    };
    return cases;
}

}  // namespace zemtest

#endif
