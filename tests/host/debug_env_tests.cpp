// Run with ORVEX_DEBUG=3: the level is in force as soon as the library is loaded, before
// any static constructor of a program that links it.
#include <DebugStream.h>

#include <gtest/gtest.h>

#include <sstream>

namespace
{

struct SeenAtStaticInit {
    int level;
    bool level3Good;
    bool level4Failed;
    SeenAtStaticInit()
        : level(DebugStream::GetLevel()),
          level3Good(!debug3_real.fail()),
          level4Failed(debug4_real.fail())
    {
        // Logging from a static constructor must be safe.
        if (!debug1_real.fail()) {
            std::ostringstream sink;
            DebugStream::SetOutputStream(&sink);
            debug1_real << "static init" << std::endl;
            DebugStream::SetOutputStream(nullptr);
        }
    }
};

const SeenAtStaticInit seen;

}  // namespace

TEST(DebugEnvironment, LevelReadWhenTheLibraryLoads)
{
    EXPECT_EQ(seen.level, 3);
    EXPECT_TRUE(seen.level3Good);
    EXPECT_TRUE(seen.level4Failed);
    EXPECT_EQ(DebugStream::GetLevel(), 3);
}
