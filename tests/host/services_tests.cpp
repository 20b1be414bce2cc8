// File status and the parallel services in a plain (serial) program.
#include <OrvexStat.h>
#include <avtParallel.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

// Drives OrvexFstat with a real descriptor, a null result pointer and unusable descriptors, then
// runs the rank, size and sum calls in a program that never starts MPI. The file test goes through
// one descriptor's life in order, so the same number is first valid and later refused. The sum
// test relies on a single process contributing everything, which makes each result equal its
// input.
TEST(FileStatus, SizeOfAnOpenFileAndBadDescriptors)
{
    const std::string path =
        std::string(HOST_TEST_SCRATCH) + "/fstat_" + std::to_string(getpid()) + ".bin";
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // The size expected below is these 13 bytes; fclose flushes them before the file is opened
    // again.
    std::fwrite("0123456789abc", 1, 13, f);
    std::fclose(f);

    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    OrvexStat_t st;
    EXPECT_EQ(OrvexFstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 13);
    EXPECT_EQ(OrvexFstat(fd, nullptr), -1);
    close(fd);
    EXPECT_EQ(OrvexFstat(fd, &st), -1);  // closed
    EXPECT_EQ(OrvexFstat(-1, &st), -1);
    std::remove(path.c_str());
}

TEST(SerialParallel, OneProcessSumsAreIdentity)
{
    EXPECT_EQ(PAR_Rank(), 0);
    EXPECT_EQ(PAR_Size(), 1);

    int value = 41;
    SumIntAcrossAllProcessors(value);
    EXPECT_EQ(value, 41);

    int in[4] = {3, -1, 0, 7};
    // The fifth element is a guard: a sum over 4 entries has to leave its 9 alone.
    int out[5] = {9, 9, 9, 9, 9};
    SumIntArrayAcrossAllProcessors(in, out, 4);
    EXPECT_EQ(std::vector<int>(out, out + 5), (std::vector<int>{3, -1, 0, 7, 9}));

    int untouched[2] = {5, 6};
    SumIntArrayAcrossAllProcessors(in, untouched, 0);
    EXPECT_EQ(untouched[0], 5);
    SumIntArrayAcrossAllProcessors(in, in, 4);  // same array: unchanged
    EXPECT_EQ(in[3], 7);
}
