// Values of one block as floats, and their summary.
#ifndef ZEM_TOOL_VALUES_H
#define ZEM_TOOL_VALUES_H

#include <zem_npy.h>

#include <string>
#include <vector>

class vtkDataArray;

namespace zem
{

// The first component of every tuple, as floats.
std::vector<float> ToFloats(vtkDataArray *array);

struct ValueStats {
    long count = 0;
    long finite = 0;
    long nan = 0;
    long inf = 0;
    double min = 0, max = 0, mean = 0;  // over the finite values
};

ValueStats Summarise(const std::vector<float> &values);

}  // namespace zem

#endif
