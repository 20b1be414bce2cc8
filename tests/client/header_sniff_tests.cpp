// LooksLikeHeader: the cheap test with which the clients claim a file as a ZEM header.
#include <zem_client.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace
{

// Holds all eight keys, each at the start of a line and followed by a value; several cases below
// are this text with one property spoiled.
const std::string kHeader =
    "# a header\nnx 8\nny 8\nnz 8\ndx 4\ndy 4\ndz 4\nnumblocks 8\nfilenamepat b/%d.zem\n";

}  // namespace

TEST(LooksLikeHeader, EveryKeyStartsALineInTheFirstMiBOfARegularTextFile)
{
    const fs::path dir = fs::temp_directory_path() / ("zem-sniff-" + std::to_string(getpid()));
    // A leftover directory from an earlier process with the same id would make mkfifo fail,
    // because the name would already exist.
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string tabs = kHeader;
    for (char &c : tabs)
        if (c == ' ')
            c = '\t';
    // Each false case breaks one condition. For example, no-dz.txt cuts the header just before "dz
    // " and appends the two later keys, so only dz is absent; late-keys.txt puts 3 MiB of x first,
    // so its keys start lines but too far in.
    const struct {
        const char *name;
        std::string text;
        bool want;
    } cases[] = {
        {"header.txt", kHeader, true},
        {"indented-tabs.txt", "  " + tabs, true},
        {"no-dz.txt", kHeader.substr(0, kHeader.find("dz ")) + "numblocks 8\nfilenamepat b\n", false},
        {"key-inside-a-line.txt", "size nx 8\nny 8\nnz 8\ndx 4\ndy 4\ndz 4\nnumblocks 8\nfilenamepat b\n",
         false},
        {"keys-as-words.txt", "nx ny nz dx dy dz numblocks filenamepat\n", false},
        {"prefixes.txt", "nxa 1\nny 8\nnz 8\ndx 4\ndy 4\ndz 4\nnumblocks 8\nfilenamepat b\n", false},
        {"late-keys.txt", std::string(3 << 20, 'x') + "\n" + kHeader, false},
        {"binary.txt", kHeader + std::string(1, '\0'), false},
        {"empty.txt", "", false},
        {"table.txt", "x,y,z\n1,2,3\n", false},
    };
    for (const auto &c : cases) {
        const fs::path p = dir / c.name;
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the check reads it.
        std::ofstream(p, std::ios::binary) << c.text;
        EXPECT_EQ(zem::LooksLikeHeader(p.string()), c.want) << c.name;
    }
    // Neither a directory nor a FIFO (which nobody writes: opening it would wait), nor a
    // file that is not there.
    fs::create_directories(dir / "folder.txt");
    ASSERT_EQ(::mkfifo((dir / "fifo.txt").c_str(), 0600), 0);
    for (const char *name : {"folder.txt", "fifo.txt", "missing.txt"})
        EXPECT_FALSE(zem::LooksLikeHeader((dir / name).string())) << name;
    EXPECT_FALSE(zem::LooksLikeHeader(""));
    // A failed ASSERT_EQ above returns early and leaves the directory behind; failed EXPECTs still
    // get here.
    fs::remove_all(dir);
}
