// Values of one block as floats, and their summary.
#ifndef ZEM_TOOL_VALUES_H
#define ZEM_TOOL_VALUES_H

#include <string>
#include <vector>

class vtkDataArray;

namespace zem
{

// The first component of every tuple, as floats.
std::vector<float> ToFloats(vtkDataArray *array);

struct ValueStats
{
    long   count = 0;
    long   finite = 0;
    long   nan = 0;
    long   inf = 0;
    double min = 0, max = 0, mean = 0;  // over the finite values
};

ValueStats Summarise(const std::vector<float> &values);

// Little-endian float32 bytes, in order.
std::string LittleEndianBytes(const std::vector<float> &values);

}  // namespace zem


namespace zem
{
// "all" (every time state) or a comma-separated list of states and ranges ("0,2,4-6"),
// in the order given, without repeats. A UsageError for a malformed list, a Failure
// (on the header) for a state outside 0..n-1.
std::vector<int> ParseTimeStateList(const std::string &text, int n, const std::string &header);
}  // namespace zem

#endif
