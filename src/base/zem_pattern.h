// Block path patterns: what the client library and the writer both read of a header's
// filenamepat. Pure functions of their argument, safe from any thread.
#ifndef ZEM_BASE_PATTERN_H
#define ZEM_BASE_PATTERN_H

#include <string>

namespace zem
{
namespace base
{

// The directory of a block path pattern's fixed part: everything up to the last '/'
// before the first conversion ("%%" is a literal '%'), unescaped; "" when that part holds
// no '/', "/" when it is the root.
std::string PatternDirectory(const std::string &pattern);

}  // namespace base
}  // namespace zem

#endif
