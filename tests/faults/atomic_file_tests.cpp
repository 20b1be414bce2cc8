// The atomic file writer in this process: what it does with what it finds at the target
// and at its temporary names, and what a signal handler's sweep leaves.
#include "fault_support.h"

#include <zem_atomic_file.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

using namespace zemfault;

namespace
{

// Runs the atomic writer inside the test process against scratch directories and checks both the
// target and what lies beside it. The table test plants a state, writes 5000 bytes over it,
// compares the target and then lets the row check what had to survive. The other tests cover
// refused paths, a sweep during a live write, and several files held open before their commits.
// Being in the writer's own process matters: the planted temporary names are built from getpid(),
// and the sweep has to find a temporary that is still live here.
struct Planted {
    const char *name;
    // Prepares dir before target (dir + "/out.bin") is written; returns what must
    // still be true afterwards, checked by check.
    std::function<void(const std::string &dir, const std::string &target)> plant;
    std::function<void(const std::string &dir, const std::string &target)> check;
};

// Uses lstat, so a link is reported as a link and not as the file it points to. A missing path
// gives 0, which matches no file type, so the S_ISLNK check fails on it.
mode_t Mode(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(AtomicFile, WhatIsFoundAtTheTargetAndItsTemporaryNamesIsRespected)
{
    const std::string data(5000, 'z');
    const std::vector<Planted> rows = {
        {"a link to a regular file stays a link; its target is replaced",
         [](const std::string &dir, const std::string &target) {
             zemtest::WriteTextFile(dir + "/real.bin", "old");
             // The link text is relative, so it resolves beside the link, to the real.bin just
             // written.
             ASSERT_EQ(symlink("real.bin", target.c_str()), 0);
         },
         [&](const std::string &dir, const std::string &target) {
             EXPECT_TRUE(S_ISLNK(Mode(target)));
             EXPECT_EQ(ReadFile(dir + "/real.bin"), data);
         }},
        {"the mode of the file replaced is kept",
         [](const std::string &, const std::string &target) {
             zemtest::WriteTextFile(target, "old");
             ASSERT_EQ(chmod(target.c_str(), 0600), 0);
         },
         [](const std::string &, const std::string &target) {
             // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
             EXPECT_EQ(Mode(target) & 07777, 0600u);
         }},
        {"a regular file at the first temporary name is left alone",
         [](const std::string &, const std::string &target) {
             zemtest::WriteTextFile(zemwriter::TemporaryName(target, (long)getpid(), 1), "other");
         },
         [](const std::string &, const std::string &target) {
             EXPECT_EQ(ReadFile(zemwriter::TemporaryName(target, (long)getpid(), 1)), "other");
         }},
        {"links at the first two temporary names are not followed",
         [](const std::string &dir, const std::string &target) {
             zemtest::WriteTextFile(dir + "/victim", "precious");
             // Both links lead to the same victim, so opening a temporary name through either one
             // would overwrite "precious".
             for (int n : {1, 2})
                 ASSERT_EQ(symlink((dir + "/victim").c_str(),
                                   zemwriter::TemporaryName(target, (long)getpid(), n).c_str()),
                           0);
         },
         [](const std::string &dir, const std::string &) {
             EXPECT_EQ(ReadFile(dir + "/victim"), "precious");
         }},
    };
    for (const Planted &row : rows) {
        SCOPED_TRACE(row.name);
        zemtest::ScratchDir dir("atomic-planted");
        const std::string target = dir / "out.bin";
        // A failed ASSERT inside a plant lambda returns from that lambda only; the write and the
        // checks below still run.
        row.plant(dir.path(), target);
        zemwriter::WriteWholeFile(target, data.data(), data.size());
        EXPECT_EQ(ReadFile(target), data);
        row.check(dir.path(), target);
    }
}

TEST(AtomicFile, LongNamesAndRefusedTargets)
{
    zemtest::ScratchDir dir("atomic-names");
    // A name near the 255-byte limit still finds a temporary name beside it.
    const std::string longName = dir / std::string(250, 'n');
    // 250 bytes leave room for only 5 more, fewer than a suffix holding a pid and a counter would
    // usually need.
    zemwriter::WriteWholeFile(longName, "abc", 3);
    EXPECT_EQ(ReadFile(longName), "abc");

    struct Row {
        std::string path;
        std::string reason;
    };
    const std::string sub = dir / "sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    for (const Row &row : {Row{sub, "Is a directory"}, Row{dir / "missing/x.bin", "No such file"},
                           Row{"", "No such file"}}) {
        SCOPED_TRACE(row.path);
        try {
            zemwriter::WriteWholeFile(row.path, "abc", 3);
            ADD_FAILURE() << "no error";
        } catch (const zemwriter::FileWriteError &e) {
            // rfind with position 0 can match only at the start, so 0 means that the message
            // begins with this prefix. For the empty path the prefix is "cannot write : ".
            EXPECT_EQ(std::string(e.what()).rfind("cannot write " + row.path + ": ", 0), 0u)
                << e.what();
            EXPECT_TRUE(Contains(e.what(), row.reason)) << e.what();
        }
    }
    EXPECT_EQ(HiddenEntries(dir.path()), std::vector<std::string>{});
}

TEST(AtomicFile, SweepOfASignalHandlerRemovesLiveTemporariesAndNothingIsCommitted)
{
    zemtest::ScratchDir dir("atomic-sweep");
    const std::string target = dir / "out.bin";
    zemwriter::AtomicFile file(target);
    file.Write("abcdef", 6);
    ASSERT_TRUE(Exists(file.WritePath()));
    // Called directly, without raising a signal, while file is still open and uncommitted.
    zemwriter::RemoveTemporaryFiles();
    EXPECT_FALSE(Exists(file.WritePath()));
    EXPECT_THROW(file.Commit(), zemwriter::FileWriteError);
    // Tree lists dotted names too, so an empty list proves that neither the target nor a temporary
    // is left after the failed commit.
    EXPECT_EQ(Tree(dir.path()), std::vector<std::string>{});
}

TEST(AtomicFile, FilesKeptInFlightAppearOnlyWhenCommitted)
{
    // The export's pattern: several files written and flushed in the background, committed
    // later without a directory sync each, then one sync of the directory.
    zemtest::ScratchDir dir("atomic-flight");
    // Held by pointer so that pop_back below can destroy one writer while the others have already
    // been committed.
    std::vector<std::unique_ptr<zemwriter::AtomicFile>> files;
    for (int i = 0; i < 4; ++i) {
        files.push_back(std::make_unique<zemwriter::AtomicFile>(dir / ("f" + std::to_string(i))));
        const std::string text = "block " + std::to_string(i);
        files.back()->Write(text.data(), text.size());
        files.back()->StartFlush();
    }
    // Only the four hidden temporaries so far.
    EXPECT_EQ(zemtest::ListDir(dir.path()).size(), 4u);
    // Four entries in all and four hidden ones together mean that no final name is visible yet.
    EXPECT_EQ(HiddenEntries(dir.path()).size(), 4u);
    for (int i = 0; i < 3; ++i)
        files[(size_t)i]->Commit(false);
    files.pop_back();  // never committed: removed
    zemwriter::SyncDirectory(dir.path());
    zemwriter::SyncDirectory(dir / "missing");  // best effort, no error
    EXPECT_EQ(zemtest::ListDir(dir.path()), (std::vector<std::string>{"f0", "f1", "f2"}));
    EXPECT_EQ(ReadFile(dir / "f1"), "block 1");
    EXPECT_EQ(HiddenEntries(dir.path()), std::vector<std::string>{});

    // A device written in place takes the same calls.
    zemwriter::AtomicFile null("/dev/null");
    null.Write("x", 1);
    null.StartFlush();
    null.Commit(false);
    EXPECT_TRUE(null.InPlace());
}

}  // namespace
