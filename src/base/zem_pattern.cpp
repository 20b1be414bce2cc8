// The fixed part of a block path pattern.
#include "zem_pattern.h"

namespace zem
{
namespace base
{

// Copies the pattern unescaped up to its first single '%', a trailing one included, then cuts at
// the last '/', dropping any partial file name.
std::string PatternDirectory(const std::string &pattern)
{
    std::string fixed;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%') {
            if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
                fixed += '%';
                ++i;
                continue;
            }
            break;
        }
        fixed += pattern[i];
    }
    // "/d%%/a%03d" leaves "/d%/a" here, so the result is "/d%".
    const size_t slash = fixed.find_last_of('/');
    if (slash == std::string::npos)
        return "";
    return slash == 0 ? "/" : fixed.substr(0, slash);
}

}  // namespace base
}  // namespace zem
