// zem blocks: the block table, compared with the host's domain boundary object.
#include "zem_tool_support.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using nlohmann::json;

namespace
{

using namespace zemtool;

TEST_F(ZemDemo, BlocksEqualTheBoundaryObject)
{
    RunResult r = Zem({"blocks", header, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    json j = json::parse(r.out);
    HostDb db(header);
    const avtStructuredDomainBoundaries &b = db.Boundaries();
    ASSERT_EQ(j["blocks"].size(), (size_t)b.GetNumDomains());
    ASSERT_EQ(j["blocks"].size(), 16u);
    for (int d = 0; d < b.GetNumDomains(); ++d) {
        const json &row = j["blocks"][d];
        EXPECT_EQ(row["block"], d);
        int e[6];
        ASSERT_TRUE(b.GetExtents(d, e));
        EXPECT_EQ(row["extents"].get<std::vector<int>>(), std::vector<int>(e, e + 6));
        std::vector<int> nb;
        for (const auto &n : b.GetNeighbors(d))
            nb.push_back(n.domain);
        EXPECT_EQ(row["neighbours"].get<std::vector<int>>(), nb);
        avtDomainFileStatus st;
        ASSERT_TRUE(db->GetDomainFileStatus(0, d, st));
        EXPECT_EQ(row["size"].get<std::vector<int>>(), std::vector<int>(st.dims, st.dims + 3));
        EXPECT_EQ(row["offset"].get<std::vector<int>>(),
                  std::vector<int>(st.dims + 3, st.dims + 6));
    }
    // The demo's 4 x 2 x 2 tiling: a corner block touches three others, an inner one four.
    EXPECT_EQ(j["blocks"][0]["neighbours"].size(), 3u);
    EXPECT_EQ(j["blocks"][5]["neighbours"].size(), 4u);
}

}  // namespace
