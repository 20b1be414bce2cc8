// What zem says when it refuses: words for people, naming the file and the reason, and
// the exit status (2 for usage, 1 for a refused dataset or file).
#include "zem_tool_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <utility>

namespace
{

using namespace zemtool;

// A small dataset of two time states written into dir, and its header's text.
std::pair<zemtest::Dataset, std::string> TwoStates(const zemtest::ScratchDir &dir)
{
    // The spec names only a directory and two cycles; its other fields keep their defaults. The
    // returned text is a separate copy of the header, so a test can edit it and write a variant
    // beside the untouched original at headerPath.
    zemtest::DatasetSpec plan;
    plan.dir = dir.path();
    plan.cycles = {0, 5};
    zemtest::Dataset ds = zemtest::WriteDataset(plan);
    return {ds, zemtest::ReadFile(ds.headerPath)};
}

// Table-driven: each case runs the tool once, then checks the exit status, a piece of text that
// stderr must hold, and several internals that it must not. A new refusal usually needs only a new
// row.
TEST(ZemErrors, MessagesForPeople)
{
    zemtest::ScratchDir dir("zem-errors");
    std::string header = FreshDemo(dir);
    // BlockFile takes the time state before the block, so gone is block 7 of time state 2, the
    // pair the last case asks for. brick stays on disk, to be passed where a header belongs.
    const std::string brick = BlockFile(header, 0, 0), gone = BlockFile(header, 2, 7);
    // The removal has to succeed before the cases run, because the last one expects "no such file"
    // for exactly this path.
    ASSERT_EQ(std::remove(gone.c_str()), 0);
    // The length of 10 is needed because the text holds a zero byte. Built from the literal alone,
    // the string would end after 7 characters, before that byte. The closing blank counts as the
    // tenth.
    zemtest::WriteTextFile(dir / "binary.txt", std::string("nx 4\n\x01\x02\x00\x03 ", 10));
    struct Case {
        std::vector<std::string> args;
        int status;
        // Matched as a substring of stderr, so a row may leave out the start of the message. Where
        // it ends in a newline, nothing may follow on that line: time state 7 must get no hint
        // about a cycle, whereas 300 gets one because cycle 300 is time state 3.
        std::string says;
    };
    // Status 2 goes with arguments that are wrong whatever the dataset holds, such as a misspelt
    // option or a negative number. Status 1 goes with well-formed requests that the dataset or
    // file cannot meet: --ts -1 gives 2, but --ts 7 on six time states gives 1.
    const std::vector<Case> cases = {
        {{"infos", header}, 2, "unknown subcommand 'infos'; did you mean 'info'?"},
        {{"exprot", header}, 2, "unknown subcommand 'exprot'; did you mean 'export'?"},
        {{"extract", header, "--strid", "2", "--out", dir / "x.npy"},
         2,
         "zem: extract: unknown option '--strid'; did you mean '--stride'?"},
        {{"check", header, "--json=1", "--decod"},
         2,
         "zem: check: unknown option '--decod'; did you mean '--decode'?"},
        {{"read", header, "--block", "-3"}, 2, "--block: must be 0 or more (not -3)"},
        {{"read", header, "--block", "1", "--ts", "-1"}, 2, "--ts: must be 0 or more (not -1)"},
        {{"slice", header, "--ts", "-2", "--out", dir / "s.png"},
         2,
         "--ts: must be 0 or more (not -2)"},
        {{"export", header, "--ts", "1,-2", "--out", dir / "e"},
         2,
         "--ts: must be 0 or more (not 1,-2)"},
        {{"read", header, "--block", "1", "--ts", "300"},
         1,
         header + ": no time state 300 (the dataset has 6); cycle 300 is time state 3"},
        {{"export", header, "--ts", "400", "--out", dir / "e"}, 1, "; cycle 400 is time state 4"},
        {{"read", header, "--block", "1", "--ts", "7"},
         1,
         header + ": no time state 7 (the dataset has 6)\n"},
        {{"info", dir.path()}, 1, dir.path() + ": not a ZEM header: a directory"},
        {{"blocks", brick}, 1, brick + ": not a ZEM header: the file holds binary data"},
        {{"info", dir / "binary.txt"}, 1, dir / "binary.txt" + ": not a ZEM header"},
        {{"read", header, "--block", "7", "--ts", "2"},
         1,
         gone + ": block 7, time state 2: no such file\n"},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &a : c.args)
            line += a + " ";
        // The checks below print only stderr, so the trace adds the arguments that tell which row
        // failed.
        SCOPED_TRACE(line);
        RunResult r = Zem(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // No source files or lines, no reader traces, no nested repeats.
        EXPECT_EQ(r.err.find(".cpp"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(", line "), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("avtZEMFileFormat::"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Exception]"), std::string::npos) << r.err;
    }
}

// The versions are spelled out here, so a change of the plugin's or the host's version has to be
// followed in these strings.
TEST(ZemErrors, VersionNamesTheToolThePluginAndTheHost)
{
    RunResult r = Zem({"--version"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Comparing at position 0 makes "zem " the very start of the output. The newlines in the later
    // patterns do the same for lines: the plugin must begin one, and "host 1.10.1" must fill one
    // by itself, so the "built for host" text cannot stand in for it.
    EXPECT_EQ(r.out.compare(0, 4, "zem "), 0) << r.out;
    EXPECT_NE(r.out.find("\nplugin ZEM 1.0 ("), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("built for host 1.10.1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nhost 1.10.1\n"), std::string::npos) << r.out;
}

// Runs info on a header with a wrong time file path and on the good one, each with and without
// --json. The warning must appear in both forms of output for the first and in neither for the
// second.
TEST(ZemErrors, InfoSaysInEveryRunWhenTheTimeStatesAreTheFallback)
{
    zemtest::ScratchDir dir("zem-fallback");
    auto [ds, text] = TwoStates(dir);
    const size_t at = text.find("times.txt");
    // Stops the test here if the header no longer names the file, since replace with npos as its
    // position would throw.
    ASSERT_NE(at, std::string::npos) << text;
    const std::string good = text;
    // Both names are 9 characters long. Only the copy in memory changes, so ds.headerPath still
    // names a good header for the second case.
    text.replace(at, 9, "tiems.txt");  // a typo in the time file's path
    struct Case {
        const char *name;
        std::string header;
        bool warned;
    };
    zemtest::WriteTextFile(dir / "typo.txt", text);
    for (const Case &c : {Case{"typo", dir / "typo.txt", true}, Case{"good", ds.headerPath, false}})
        for (const char *json : {"", "--json"}) {
            SCOPED_TRACE(std::string(c.name) + " " + json);
            std::vector<std::string> args = {"info", c.header};
            // The empty string stands for no option. Pushing it would hand the tool an empty extra
            // argument instead.
            if (*json)
                args.push_back(json);
            RunResult r = Zem(args);
            // An unreadable time file is a warning and not a refusal, so the status is 0 in both
            // cases.
            EXPECT_EQ(r.status, 0) << r.err;
            // Comparing "was found" with warned checks both directions at once: a missing warning
            // fails for the typo, and a needless one fails for the good header.
            EXPECT_EQ(r.err.find("zem: warning: " + c.header + ": the time file ") !=
                          std::string::npos,
                      c.warned)
                << r.err;
            EXPECT_EQ(r.err.find("time states are the reader's fixed fallback series") !=
                          std::string::npos,
                      c.warned)
                << r.err;
        }
}

// A header whose computed time states have a negative count has none, as with a count of
// zero; info and check say so on stderr in every run, and only for the negative count.
TEST(ZemErrors, ANegativeCountOfComputedTimeStatesIsSaid)
{
    zemtest::ScratchDir dir("zem-negative-times");
    const std::string text = TwoStates(dir).second;
    // The whole line of the time file, from this keyword up to its newline, is swapped for a line
    // of computed time states. The newline stays, so the header lines after it are unaffected.
    const size_t at = text.find("orvex_timefile ");
    ASSERT_NE(at, std::string::npos) << text;
    const size_t end = text.find('\n', at);
    struct Case {
        const char *count;
        bool warned;
    };
    // -1 and 0 sit on either side of the limit: -1 must be reported, while 0 passes without a
    // word.
    for (const Case &c : {Case{"-5", true}, Case{"-1", true}, Case{"0", false}, Case{"2", false}}) {
        SCOPED_TRACE(c.count);
        std::string h = text;
        h.replace(at, end - at, std::string("orvex_times ") + c.count + " 0 5 0.0 1.0");
        // The count is part of the name, as in count-5.txt, so each case has its own header and
        // its warning can be matched by path.
        const std::string header = dir / (std::string("count") + c.count + ".txt");
        zemtest::WriteTextFile(header, h);
        // Only the part that both commands share. The prefixes differ: info puts "warning:" before
        // the header's path and check puts it after, so each search below adds its own.
        const std::string said =
            std::string("orvex_times asks for ") + c.count + " time states: a negative count gives none";
        RunResult info = Zem({"info", header});
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_EQ(info.err.find("zem: warning: " + header + ": " + said) != std::string::npos,
                  c.warned)
            << info.err;
        // Only the messages of check are tested, not its exit status. The warning is expected on
        // stderr and again in its report on stdout.
        RunResult check = Zem({"check", header});
        EXPECT_EQ(check.err.find("zem: " + header + ": warning: " + said) != std::string::npos,
                  c.warned)
            << check.err;
        EXPECT_EQ(check.out.find(said) != std::string::npos, c.warned) << check.out;
        // Stricter than the search for the full sentence: with counts 0 and 2, a warning in other
        // words that mentions "negative" would fail here too.
        EXPECT_EQ(info.err.find("negative") != std::string::npos, c.warned) << info.err;
    }
}

TEST(ZemErrors, TimingsSayWhatEachStageDoes)
{
    zemtest::ScratchDir dir("zem-timings");
    std::string header = FreshDemo(dir);
    // The labels below repeat these arguments: time state 1 comes from --ts, and 2 threads from
    // --jobs. The 16 is the number of blocks in the demo dataset. Change them together.
    RunResult r =
        Zem({"export", header, "--out", dir / "out", "--ts", "1", "--timings", "--jobs", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Each label ends in a blank and whatever follows it is not checked, so the measured values
    // may vary from run to run.
    for (const char *label :
         {"zem: timing: stage1 (domain connectivity: read the block files' headers) ",
          "zem: timing: stage3 (domain connectivity: sum the block table) ",
          "zem: timing: zem export: read and decode 16 blocks of time state 1 on 2 threads ",
          "zem: timing: zem export: compress and write their block files of time state 1 "})
        EXPECT_NE(r.err.find(label), std::string::npos) << label << "\n" << r.err;
}

// Exit statuses: 2 for usage, 1 for a refused dataset or file, 0 for --help.

TEST(ZemExit, UsageErrorsGiveTwo)
{
    zemtest::ScratchDir dir("zem-usage");
    // The first row is a call with no arguments at all. Others give a value of the wrong form
    // (1-x), a range that runs backwards (3-1), or too few numbers, as where --dims 1 2 is
    // followed by --in. The encode inputs are never created, so status 2 has to come from the
    // arguments and not from the absent file.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"bogus"},
        {"info"},
        {"info", kSample, "--no-such-option"},
        {"info", kSample, "--debug", "9"},
        {"blocks"},
        {"read", kSample},  // --block missing
        {"read", kSample, "--block", "-1"},
        {"read", kSample, "--block", "x"},
        {"read", kSample, "--block", "0", "--raw", ""},  // no file to write
        {"export", kSample},  // --out missing
        {"export", kSample, "--out", dir / "o", "--ts", "1-x"},
        {"export", kSample, "--out", dir / "o", "--ts", "3-1"},
        {"slice", kSample, "--axis", "w", "--out", dir / "s.png"},
        {"slice", kSample},  // --out missing
        {"check"},
        {"encode", "--dims", "1", "2", "--in", dir / "a", "--out", dir / "b"},
        {"encode", "--dims", "1", "2", "3", "--version", "Q", "--in", dir / "a", "--out",
         dir / "b"},
        {"demo"},
    };
    for (const auto &args : cases) {
        std::string shown;
        for (const auto &a : args)
            shown += a + " ";
        RunResult r = Zem(args);
        EXPECT_EQ(r.status, 2) << shown << "\n" << r.err;
        EXPECT_FALSE(r.err.empty()) << shown;
    }
    // Two rows pair this output directory with a bad --ts. The time states must therefore be
    // checked before the directory is created.
    EXPECT_FALSE(Exists(dir / "o"));
}

// No subcommand gets its required arguments here, so --help has to win over the complaint about
// them: blocks alone gives 2, but blocks --help gives 0. The options checked are those that every
// subcommand shares.
TEST(ZemExit, HelpOnEverySubcommand)
{
    for (const char *sub :
         {"info", "blocks", "read", "export", "slice", "check", "encode", "demo"}) {
        RunResult r = Zem({sub, "--help"});
        EXPECT_EQ(r.status, 0) << sub;
        for (const char *opt : {"--debug", "--debug-file", "--timings", "--plugin"})
            EXPECT_NE(r.out.find(opt), std::string::npos) << sub << " " << opt;
    }
}

TEST(ZemExit, RefusedDatasetsGiveOneWithPathAndReason)
{
    zemtest::ScratchDir dir("zem-refused");
    zemtest::WriteTextFile(dir / "no_nz.txt", "nx 4\nny 4\ndx 1\ndy 1\ndz 1\ntopdirmod 1\n"
                                              "numblocks 1\nfilenamepat x%d\n");
    zemtest::WriteTextFile(dir / "bad_pattern.txt", "nx 4\nny 4\nnz 4\ndx 1\ndy 1\ndz 1\n"
                                                    "topdirmod 1\nnumblocks 1\nfilenamepat x%s\n");
    // The header itself is complete, but no block file is written. The pattern gives none0 for
    // block 0, which is the path the blocks case expects to see named.
    zemtest::WriteTextFile(dir / "no_files.txt", "nx 4\nny 4\nnz 4\ndx 1\ndy 1\ndz 1\n"
                                                 "topdirmod 1\nnumblocks 2\nfilenamepat " +
                                                     dir.path() +
                                                     "/none%d\norvex_times 1 0 1 0 1\n");
    struct Case {
        std::vector<std::string> args;
        std::string path, reason;  // both must appear on stderr
    };
    // Numbers that are well formed but beyond the dataset belong here with status 1, as with block
    // 16. Block -1 or x is a usage error with status 2.
    const std::vector<Case> cases = {
        {{"info", dir / "missing.txt"}, dir / "missing.txt", "No such file"},
        {{"info", dir / "no_nz.txt", "--json"}, dir / "no_nz.txt", "nz"},
        {{"info", dir / "bad_pattern.txt"},
         dir / "bad_pattern.txt",
         "filenamepat \"x%s\" is refused: conversion %s is not an integer conversion"},
        // The block table's failure names its first unusable file and why.
        {{"blocks", dir / "no_files.txt"},
         dir.path() + "/none0",
         "block 0, time state 0: no such file"},
        {{"check", dir / "no_files.txt"}, dir.path() + "/none", "no such file"},
        {{"info", kSample, "--plugin", dir / "nope.so"}, dir / "nope.so", "cannot open"},
        {{"read", kSample, "--block", "16"}, kSample, "no block 16"},
        {{"read", kSample, "--block", "0", "--ts", "5"}, kSample, "no time state 5"},
        {{"read", kSample, "--block", "0", "--var", "pressure"}, kSample, "no variable"},
    };
    for (const Case &c : cases) {
        RunResult r = Zem(c.args);
        // The two streams are joined, so the path and the reason count on whichever one they are
        // printed, and the ban on "Exception" covers both.
        std::string all = r.out + r.err;
        EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.path << "\n" << r.err;
        EXPECT_NE(all.find(c.path), std::string::npos) << all;
        EXPECT_NE(all.find(c.reason), std::string::npos) << all;
        EXPECT_EQ(all.find("Exception"), std::string::npos) << all;
    }
}

}  // namespace
