// zem demo: the dataset it writes, opened in-process.
#include "zem_tool_support.h"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

namespace
{

using namespace zemtool;

// Compares block 5 at time states 0 and 4, value by value; the largest absolute difference counts,
// so one zone that changes by more than 0.05 is enough.
TEST_F(ZemDemo, DemoFieldMovesInTime)
{
    HostDb db(header);
    std::vector<float> a = db.Values(0, 5, "logdensity"), b = db.Values(4, 5, "logdensity");
    ASSERT_EQ(a.size(), b.size());
    double diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff = std::max(diff, (double)std::fabs(a[i] - b[i]));
    EXPECT_GT(diff, 0.05);
    EXPECT_GE(db->GetNTimesteps(), 5);
}

}  // namespace
