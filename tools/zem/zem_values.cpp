// Values of one block as floats, and their summary.
#include "zem_values.h"

#include <vtkDataArray.h>
#include <vtkFloatArray.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace zem
{

// Reduces a VTK array to one float per tuple, which Summarise then turns into counts, a range and
// a mean in a single pass.
std::vector<float> ToFloats(vtkDataArray *array)
{
    std::vector<float> out;
    // A null array gives an empty vector.
    if (array == nullptr)
        return out;
    vtkIdType n = array->GetNumberOfTuples();
    out.resize((size_t)n);
    vtkFloatArray *f = vtkFloatArray::SafeDownCast(array);
    // Only a one-component float array has its values contiguous and in the right type; others are
    // converted tuple by tuple.
    if (f != nullptr && f->GetNumberOfComponents() == 1) {
        if (n > 0)
            std::memcpy(out.data(), f->GetPointer(0), sizeof(float) * (size_t)n);
    } else {
        for (vtkIdType i = 0; i < n; ++i)
            out[(size_t)i] = (float)array->GetComponent(i, 0);
    }
    return out;
}

ValueStats Summarise(const std::vector<float> &values)
{
    ValueStats s;
    double sum = 0;
    for (float v : values) {
        ++s.count;
        if (std::isnan(v)) {
            ++s.nan;
        } else if (std::isinf(v)) {
            ++s.inf;
        } else {
            // The first finite value replaces the initial zeros, otherwise all-positive data would
            // report a minimum of 0.
            if (s.finite == 0 || v < s.min)
                s.min = v;
            if (s.finite == 0 || v > s.max)
                s.max = v;
            sum += v;
            ++s.finite;
        }
    }
    s.mean = s.finite ? sum / (double)s.finite : 0.0;
    return s;
}

}  // namespace zem
