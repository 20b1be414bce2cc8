// WriteFileAtomic: the file appears whole under its name, no temporary file stays
// behind, and failures name the path and the reason.
#include "zem_writer.h"

#include <zem_test_util.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace zemwriter;

namespace
{

class WriteFileAtomicTest : public testing::Test
{
  protected:
    std::vector<std::string> Entries() const { return zemtest::ListDir(dir); }
    static Bytes Read(const std::string &path) { return zemtest::ReadFileBytes(path); }
    zemtest::ScratchDir scratch{"zem_writer_test"};
    std::string dir = scratch.path();
};

Bytes Pattern(size_t n, unsigned seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>((i * 131 + seed) >> 3);
    return b;
}

}  // namespace

TEST_F(WriteFileAtomicTest, WritesTheWholeFileAndLeavesNoTemporary)
{
    const std::string path = dir + "/brick.zem";
    const Bytes first = Pattern(3 * 1024 * 1024 + 17, 1);  // several write calls' worth
    WriteFileAtomic(path, first);
    EXPECT_EQ(Read(path), first);
    EXPECT_EQ(Entries(), std::vector<std::string>{"brick.zem"});
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Replacing an existing file, with a shorter one and with an empty one.
    const Bytes second = Pattern(100, 2);
    WriteFileAtomic(path, second);
    EXPECT_EQ(Read(path), second);
    WriteFileAtomic(path, Bytes());
    EXPECT_EQ(Read(path), Bytes());
    EXPECT_EQ(Entries(), std::vector<std::string>{"brick.zem"});
}

TEST_F(WriteFileAtomicTest, FailureNamesThePathAndLeavesNothing)
{
    // The directory does not exist: the temporary file cannot even be made.
    const std::string missing = dir + "/no such dir/brick.zem";
    try {
        WriteFileAtomic(missing, Pattern(10, 3));
        ADD_FAILURE() << "no error for a missing directory";
    } catch (const WriterError &e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(missing), std::string::npos) << what;
        EXPECT_NE(what.find("No such file or directory"), std::string::npos) << what;
    }

    // The target is a directory: the rename fails after the data was written, and the
    // temporary file must go again.
    const std::string target = dir + "/occupied";
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    EXPECT_THROW(
        {
            try {
                WriteFileAtomic(target, Pattern(1000, 4));
            } catch (const WriterError &e) {
                EXPECT_NE(std::string(e.what()).find(target), std::string::npos) << e.what();
                throw;
            }
        },
        WriterError);
    EXPECT_EQ(Entries(), std::vector<std::string>{"occupied"});
}
