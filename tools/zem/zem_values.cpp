// Values of one block as floats, and their summary.
#include "zem_values.h"

#include <vtkDataArray.h>
#include <vtkFloatArray.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace zem
{

std::vector<float> ToFloats(vtkDataArray *array)
{
    std::vector<float> out;
    if (array == nullptr)
        return out;
    vtkIdType n = array->GetNumberOfTuples();
    out.resize((size_t)n);
    vtkFloatArray *f = vtkFloatArray::SafeDownCast(array);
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

std::string LittleEndianBytes(const std::vector<float> &values)
{
    std::string out(values.size() * 4, '\0');
    for (size_t i = 0; i < values.size(); ++i) {
        uint32_t u;
        std::memcpy(&u, &values[i], 4);
        out[4 * i + 0] = (char)(u & 0xff);
        out[4 * i + 1] = (char)((u >> 8) & 0xff);
        out[4 * i + 2] = (char)((u >> 16) & 0xff);
        out[4 * i + 3] = (char)((u >> 24) & 0xff);
    }
    return out;
}

}  // namespace zem

#include "zem_core.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace zem
{

namespace
{

bool ParseInt(const std::string &t, long &v)
{
    if (t.empty())
        return false;
    for (char c : t)
        if (!std::isdigit((unsigned char)c))
            return false;
    errno = 0;
    v = std::strtol(t.c_str(), nullptr, 10);
    return errno == 0 && v <= 1000000000L;
}

}  // namespace

std::vector<int> ParseTimeStateList(const std::string &text, int n, const std::string &header)
{
    std::vector<int> out;
    auto add = [&](long ts) {
        if (ts < 0 || ts >= n)
            throw Failure(header, "no time state " + std::to_string(ts) +
                                      " (the dataset has " + std::to_string(n) + ")");
        if (std::find(out.begin(), out.end(), (int)ts) == out.end())
            out.push_back((int)ts);
    };
    if (text == "all") {
        for (int i = 0; i < n; ++i)
            add(i);
        return out;
    }
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos
                                                                       : comma - pos);
        size_t dash = item.find('-');
        long a = 0, b = 0;
        if (dash == std::string::npos) {
            if (!ParseInt(item, a))
                throw UsageError("--ts: \"" + text + "\" is not \"all\" or a list such as 0,2,4-6");
            add(a);
        } else {
            if (!ParseInt(item.substr(0, dash), a) || !ParseInt(item.substr(dash + 1), b) || b < a)
                throw UsageError("--ts: \"" + text + "\" is not \"all\" or a list such as 0,2,4-6");
            for (long t = a; t <= b; ++t)
                add(t);
        }
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return out;
}

}  // namespace zem
