// Activation, block table, domain boundaries and block meshes of the ZEM reader, in a
// serial process.
#include "connectivity_log.h"

#include <ZEMTestDataset.h>
#include <avtZEMFileFormat.h>

#include <OrvexException.h>
#include <TimingsManager.h>
#include <avtDatabase.h>
#include <avtDomainBoundaries.h>
#include <avtVariableCache.h>

#include <vtkDataArray.h>
#include <vtkRectilinearGrid.h>
#include <vtkSmartPointer.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using zemtest::BlockBox;
using zemtest::HookedLog;

// This text serves three purposes: it starts most connectivity log lines, stands alone as a
// separator line, and is the label of the timer around the whole run.
const std::string kPrefix = "avtZEMFileFormat::ReadDomainConnectivity: ";
const std::string kFailText =
    "The domain connectivity could not be created because some zem files could not be opened.";
const std::string kActivate = "avtZEMFileFormat::ActivateTimeStep: ";
// Part of the cache key, together with the name "any_mesh" and -1 for both time state and domain.
// The lookups in these tests must use the same four values as the reader.
const char *const kBndType = AUXILIARY_DATA_DOMAIN_BOUNDARY_INFORMATION;

// Takes sizes before offsets, the same order as the six integers of a block table record.
BlockBox Box(int xs, int ys, int zs, int x0, int y0, int z0)
{
    BlockBox b;
    b.xs = xs;
    b.ys = ys;
    b.zs = zs;
    b.x0 = x0;
    b.y0 = y0;
    b.z0 = z0;
    return b;
}

// Builds the text of one block line; v holds three sizes, then three offsets. Record("\tDomain ",
// 1, {6, 5, 4, 6, 0, 0}) gives a tab and "Domain 1 size[6, 5, 4] offset[6, 0, 0]". The head must
// bring its own trailing space.
std::string Record(const std::string &head, int d, const int v[6])
{
    std::ostringstream s;
    s << head << d << " size[" << v[0] << ", " << v[1] << ", " << v[2] << "] offset[" << v[3]
      << ", " << v[4] << ", " << v[5] << "]";
    return s.str();
}

// Reads the process-wide timer in recording order. Records from earlier work stay in it until
// ClearRecords, so tests clear it before the activation they measure.
std::vector<std::string> TimerLabels()
{
    std::vector<std::string> labels;
    for (const TimingRecord &r : orvexTimer->GetRecords())
        labels.push_back(r.label);
    return labels;
}

// The lines this part of the reader writes (the other parts' lines filtered out).
std::vector<std::string> ConnectivityLines(const HookedLog &log)
{
    // Keeps the original order, so a comparison also checks the sequence. The 8 below is the
    // length of the tab, "Domain" and the space, and compare tolerates lines shorter than that.
    std::vector<std::string> out;
    for (const std::string &l : log.Lines())
        if (l.compare(0, kPrefix.size(), kPrefix) == 0 || l.compare(0, 8, "\tDomain ") == 0 ||
            l == "Retrying the read since there were errors" ||
            l == "Creating domain connectivity taking stride into account" ||
            l.compare(0, kActivate.size(), kActivate) == 0)
            out.push_back(l);
    return out;
}

// Gives each test its own scratch directory and puts the process-wide state, the metadata-only
// flag and the timer records, back to a known start.
class ConnectivityTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        avtDatabase::onlyServeUpMetaData = false;
        orvexTimer->ClearRecords();
    }
    // Restores the flag even when a failed ASSERT leaves a test early; otherwise later activations
    // in this process would do nothing.
    void TearDown() override { avtDatabase::onlyServeUpMetaData = false; }

    // Writes a dataset into the fixture's directory, by default with two time states at cycles 0
    // and 10. Passing an empty cycle list produces a dataset without time states.
    zemtest::Dataset Write(const std::vector<BlockBox> &blocks,
                           const std::vector<std::string> &extra = {},
                           std::vector<int> cyclesList = {0, 10})
    {
        zemtest::DatasetSpec plan;
        plan.dir = dir.path();
        plan.blocks = blocks;
        plan.cycles = cyclesList;
        plan.extraHeaderLines = extra;
        plan.timeHeader = zemtest::TimeHeader::Computed;
        return zemtest::WriteDataset(plan);
    }

    zemtest::ScratchDir dir{"zemconn"};
};

// ---- the serial run as the host sees it -------------------------------------------------

TEST_F(ConnectivityTest, EightBlocksSerialBuildTableBoundariesLogAndTimers)
{
    // Blocks are numbered with x running fastest, then y, then z, so block 1 lies at offset (6, 0,
    // 0), block 2 at (0, 5, 0) and block 4 at (0, 0, 4).
    const std::vector<BlockBox> blocks = zemtest::Tiling(2, 2, 2, 6, 5, 4);
    zemtest::Dataset ds = Write(blocks);

    // The raw pointer is kept so that the block table can be inspected later; it is used just
    // while db is alive, and the test does not delete it.
    auto *reader = new avtZEMFileFormat(ds.headerPath.c_str());
    avtGenericDatabase db(new avtMTMDFileFormatInterface(reader));
    HookedLog log;
    // Construction is finished by now, so the records compared below come from the activation
    // alone.
    orvexTimer->ClearRecords();
    db.ActivateTimestep(1);

    // The log of the run, in order.
    std::vector<std::string> expected = {
        "avtZEMFileFormat::ActivateTimeStep: ts=1",
        kPrefix + "Procs: 1, Rank: 0",
        kPrefix + "Total domains: 8",
        kPrefix + "Domains per processor: 8",
        kPrefix + "Working on domains [0, 7]",
    };
    // First of three passes over the blocks in the log: one line as each block file is read, then
    // the gathered table, then the strided sizes and starts. With five opening lines and three
    // single lines in between and after, 32 lines are expected.
    for (int d = 0; d < 8; ++d) {
        const BlockBox &b = blocks[d];
        const int v[6] = {b.xs, b.ys, b.zs, b.x0, b.y0, b.z0};
        expected.push_back(Record(kPrefix + "ThisDomain ", d, v));
    }
    expected.push_back(kPrefix);
    for (int d = 0; d < 8; ++d) {
        const BlockBox &b = blocks[d];
        const int v[6] = {b.xs, b.ys, b.zs, b.x0, b.y0, b.z0};
        expected.push_back(Record("\tDomain ", d, v));
    }
    expected.push_back("Creating domain connectivity taking stride into account");
    for (int d = 0; d < 8; ++d) {
        const BlockBox &b = blocks[d];
        const int v[6] = {b.xs, b.ys, b.zs, b.x0, b.y0, b.z0};  // stride 1: start == offset
        expected.push_back(Record("\tDomain ", d, v));
    }
    expected.push_back(kPrefix + "end");
    EXPECT_EQ(ConnectivityLines(log), expected);

    // The timer around the whole run stops last, so its label follows the four stages.
    EXPECT_EQ(TimerLabels(),
              (std::vector<std::string>{"stage1", "stage2", "stage3", "stage4", kPrefix}));

    // Block table: one record per block, as the files state them.
    const int *table = reader->GetBOFDimensions();
    // The pointer is indexed directly below, so a missing table has to end the test here.
    ASSERT_NE(table, nullptr);
    for (int d = 0; d < 8; ++d) {
        const BlockBox &b = blocks[d];
        // Record d begins at 6 * d. For block 7 these are entries 42 to 47, holding 6, 5, 4, 6, 5,
        // 4.
        EXPECT_EQ(std::vector<int>(table + 6 * d, table + 6 * d + 6),
                  (std::vector<int>{b.xs, b.ys, b.zs, b.x0, b.y0, b.z0}))
            << "block " << d;
    }

    // Boundary object where the host fetches it: tiling extents and face neighbours.
    void_ref_ptr ref = db.GetAuxiliaryData("any_mesh", kBndType, -1, -1);
    ASSERT_FALSE(ref.IsNull());
    // An unchecked cast from a void pointer, valid because this auxiliary type holds an
    // avtStructuredDomainBoundaries. The object belongs to ref, which must stay in scope while bnd
    // is used.
    auto *bnd = static_cast<avtStructuredDomainBoundaries *>(*ref);
    ASSERT_EQ(bnd->GetNumDomains(), 8);
    EXPECT_TRUE(bnd->BoundariesCalculated());
    for (int d = 0; d < 8; ++d) {
        const BlockBox &b = blocks[d];
        int e[6];
        ASSERT_TRUE(bnd->GetExtents(d, e));
        // Extents are low and high pairs per axis, and the high value is offset plus size, so
        // neighbours share a number: block 0 spans 0 to 6 in x and block 1 spans 6 to 12.
        EXPECT_EQ(std::vector<int>(e, e + 6),
                  (std::vector<int>{b.x0, b.x0 + b.xs, b.y0, b.y0 + b.ys, b.z0, b.z0 + b.zs}))
            << "block " << d;
    }
    // Block 0 at the corner touches 1 (x), 2 (y) and 4 (z) on its high sides; block 7
    // at the opposite corner touches 6, 5 and 3 on its low sides.
    auto faces = [&](int d) {
        // Flattens each neighbour to {domain, axis, side}, with axis 0, 1, 2 for x, y, z and side
        // 1 for the high face or -1 for the low one.
        std::vector<std::vector<int>> v;
        for (const auto &n : bnd->GetNeighbors(d))
            v.push_back({n.domain, n.axis, n.side});
        return v;
    };
    // The order counts: neighbours come in ascending block number. Blocks that meet along just an
    // edge or a corner, such as 0 and 3, are not listed.
    EXPECT_EQ(faces(0), (std::vector<std::vector<int>>{{1, 0, 1}, {2, 1, 1}, {4, 2, 1}}));
    EXPECT_EQ(faces(7), (std::vector<std::vector<int>>{{3, 2, -1}, {5, 1, -1}, {6, 0, -1}}));
}

// Connectivity work is done once per reader. Two cases skip it: a process that serves only
// metadata, and a reader that already has its table.
TEST_F(ConnectivityTest, LaterActivationsAndMetadataOnlyProcessesDoNothing)
{
    zemtest::Dataset ds = Write(zemtest::Tiling(2, 1, 1, 4, 4, 4));

    {  // Metadata server: one log line, nothing read, built or timed.
        avtZEMFileFormat reader(ds.headerPath.c_str());
        avtVariableCache cache;
        reader.SetCache(&cache);
        avtDatabase::onlyServeUpMetaData = true;
        // The log's full contents are compared here, not the filtered connectivity lines, so a
        // stray line from any part of the reader would show up.
        HookedLog log(5);
        orvexTimer->ClearRecords();
        reader.ActivateTimestep(0);
        EXPECT_EQ(log.Lines(),
                  std::vector<std::string>{"avtZEMFileFormat::ActivateTimeStep: ts=0"});
        EXPECT_EQ(reader.GetBOFDimensions(), nullptr);
        EXPECT_EQ(cache.GetNumEntries(), 0);
        EXPECT_TRUE(orvexTimer->GetRecords().empty());
        avtDatabase::onlyServeUpMetaData = false;
    }

    // Compute engine: the second activation reads nothing (the files are gone by then),
    // logs only the activation and times nothing; the table and the cached object stay.
    avtZEMFileFormat reader(ds.headerPath.c_str());
    avtVariableCache cache;
    // The cache must be attached before the first activation, because that is when the boundary
    // object is stored.
    reader.SetCache(&cache);
    reader.ActivateTimestep(0);
    const int *table = reader.GetBOFDimensions();
    ASSERT_NE(table, nullptr);
    // Holding this reference keeps the first object alive, so the later address comparison cannot
    // be fooled by a new object placed at the same address.
    void_ref_ptr first = cache.GetVoidRef("any_mesh", kBndType, -1, -1);
    ASSERT_FALSE(first.IsNull());

    for (int d = 0; d < 2; ++d)
        std::remove(ds.BlockPath(d, 0).c_str());
    HookedLog log(5);
    orvexTimer->ClearRecords();
    reader.ActivateTimestep(1);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"avtZEMFileFormat::ActivateTimeStep: ts=1"});
    EXPECT_TRUE(orvexTimer->GetRecords().empty());
    // Comparing addresses, not contents, shows that the table was kept and not rebuilt with equal
    // values.
    EXPECT_EQ(reader.GetBOFDimensions(), table);
    EXPECT_EQ(cache.GetVoidRef("any_mesh", kBndType, -1, -1).Get(), first.Get());
    EXPECT_EQ(cache.GetNumEntries(), 1);
}

// A missing cache is not an error: activation completes and the table remains usable for meshes,
// with just the boundary object having nowhere to go.
TEST_F(ConnectivityTest, WithoutACacheTheTableIsBuiltAndTheBoundariesDropped)
{
    zemtest::Dataset ds = Write(zemtest::Tiling(2, 1, 1, 4, 4, 4));
    avtZEMFileFormat reader(ds.headerPath.c_str());
    // Level 1 keeps the ordinary progress lines out of this log; they start with the same prefix
    // and would spoil the count.
    HookedLog log(1);
    reader.ActivateTimestep(0);
    EXPECT_NE(reader.GetBOFDimensions(), nullptr);
    EXPECT_EQ(log.StartingWith(kPrefix).size(), 1u) << "one level-1 line about the cache";
}

// ---- extents --------------------------------------------------------------------------

struct ExtentCase {
    const char *name;
    // The position in this list is the block number, and extents uses the same index.
    std::vector<BlockBox> blocks;
    std::vector<std::string> header;        // e.g. the stride line
    std::vector<std::vector<int>> extents;  // expected six ints per block
};

// Extents are not simply offsets divided by the stride. Along each axis the distinct offsets are
// put in order, and each start is the previous start plus the strided size found there, so gaps
// disappear and blocks stay adjacent after rounding.
TEST_F(ConnectivityTest, ExtentsLayStridedBlocksEndToEnd)
{
    // Strided size is the integer quotient, with a minimum of one. In the stride 3 case 64 / 3
    // gives 21, so the blocks cover 0 to 21 and 21 to 42. In the last case x sizes 2 and 9 with
    // stride 4 give 1 and 2, so block 1 covers 1 to 3, and z size 3 with stride 5 counts as 1.
    const std::vector<ExtentCase> cases = {
        {"gap closed up",
         {Box(50, 4, 4, 0, 0, 0), Box(50, 4, 4, 100, 0, 0)},
         {},
         {{0, 50, 0, 4, 0, 4}, {50, 100, 0, 4, 0, 4}}},
        // Blocks 2 and 5 share x offset 50 with sizes 40 and 50: the larger-numbered one
        // sets the step to the next offset (100 -> start 100), each keeps its own upper.
        {"shared offsets",
         {Box(20, 10, 4, 0, 0, 0), Box(30, 10, 4, 20, 10, 0), Box(40, 10, 4, 50, 20, 0),
          Box(20, 10, 4, 0, 30, 0), Box(30, 10, 4, 20, 40, 0), Box(50, 10, 4, 50, 50, 0),
          Box(10, 10, 4, 100, 60, 0)},
         {},
         {{0, 20, 0, 10, 0, 4},
          {20, 50, 10, 20, 0, 4},
          {50, 90, 20, 30, 0, 4},
          {0, 20, 30, 40, 0, 4},
          {20, 50, 40, 50, 0, 4},
          {50, 100, 50, 60, 0, 4},
          {100, 110, 60, 70, 0, 4}}},
        {"stride 3 on two 64-zone blocks",
         {Box(64, 4, 4, 0, 0, 0), Box(64, 4, 4, 64, 0, 0)},
         {"orvex_stride 3 1 1"},
         {{0, 21, 0, 4, 0, 4}, {21, 42, 0, 4, 0, 4}}},
        {"block smaller than the stride counts as one zone",
         {Box(2, 6, 3, 0, 0, 0), Box(9, 6, 3, 2, 0, 0), Box(2, 6, 3, 0, 6, 0)},
         {"orvex_stride 4 2 5"},
         {{0, 1, 0, 3, 0, 1}, {1, 3, 0, 3, 0, 1}, {0, 1, 3, 6, 0, 1}}},
    };
    for (const ExtentCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A directory per case keeps files of a larger case from being found by a smaller one that
        // follows.
        zemtest::ScratchDir caseDir("zemext");
        zemtest::DatasetSpec plan;
        plan.dir = caseDir.path();
        plan.blocks = c.blocks;
        plan.extraHeaderLines = c.header;
        zemtest::Dataset ds = zemtest::WriteDataset(plan);

        avtZEMFileFormat reader(ds.headerPath.c_str());
        avtVariableCache cache;
        reader.SetCache(&cache);
        HookedLog log;
        reader.ActivateTimestep(0);

        void_ref_ptr ref = cache.GetVoidRef("any_mesh", kBndType, -1, -1);
        ASSERT_FALSE(ref.IsNull());
        auto *bnd = static_cast<avtStructuredDomainBoundaries *>(*ref);
        ASSERT_EQ(bnd->GetNumDomains(), (int)c.blocks.size());

        // The second form of the "\tDomain " lines reports strided sizes and starts.
        std::vector<std::string> domainLines = log.StartingWith("\tDomain ");
        // Each block has two such lines, first all the raw ones and then all the strided ones, so
        // the strided line of block d sits at index blocks.size() + d.
        ASSERT_EQ(domainLines.size(), 2 * c.blocks.size());
        for (size_t d = 0; d < c.blocks.size(); ++d) {
            int e[6];
            ASSERT_TRUE(bnd->GetExtents((int)d, e));
            EXPECT_EQ(std::vector<int>(e, e + 6), c.extents[d]) << "block " << d;
            const std::vector<int> &x = c.extents[d];
            // Turns extents back into sizes and starts. The second block of the stride 3 case
            // becomes 21, 4, 4, 21, 0, 0.
            const int v[6] = {x[1] - x[0], x[3] - x[2], x[5] - x[4], x[0], x[2], x[4]};
            EXPECT_EQ(domainLines[c.blocks.size() + d], Record("\tDomain ", (int)d, v));
        }
    }
}

// ---- failures -------------------------------------------------------------------------

TEST_F(ConnectivityTest, AnUnreadableBlockFailsTheRunAndALaterActivationRetries)
{
    // Each breakage damages the file of block 2 at state 0 in its own way, and the reader has to
    // treat them alike.
    struct Breakage {
        const char *name;
        std::function<void(const zemtest::Dataset &, const std::string &)> breakIt;
    };
    const std::vector<Breakage> breakages = {
        {"missing file",
         [](const zemtest::Dataset &, const std::string &p) { std::remove(p.c_str()); }},
        {"not a container",
         [](const zemtest::Dataset &, const std::string &p) {
             // The file exists and can be opened, but its 600 identical bytes do not form a valid
             // container.
             zemtest::WriteTextFile(p, std::string(600, 'x'));
         }},
        {"negative offset",
         [](const zemtest::Dataset &ds, const std::string &p) {
             // Starts from the correct parameters and changes one offset, so the file is well
             // formed and is refused for its contents alone.
             zemwriter::BrickParams bp = ds.Params(2, 0);
             bp.y0 = -4;
             zemtest::WriteBrickFile(p, ds.Samples(2, 0), bp);
         }},
    };
    for (const Breakage &b : breakages) {
        SCOPED_TRACE(b.name);
        zemtest::ScratchDir caseDir("zemfail");
        zemtest::DatasetSpec plan;
        plan.dir = caseDir.path();
        plan.blocks = zemtest::Tiling(4, 1, 1, 5, 5, 5);
        zemtest::Dataset ds = zemtest::WriteDataset(plan);
        const std::string path = ds.BlockPath(2, 0);
        b.breakIt(ds, path);

        avtZEMFileFormat reader(ds.headerPath.c_str());
        avtVariableCache cache;
        reader.SetCache(&cache);
        HookedLog log;
        orvexTimer->ClearRecords();
        try {
            reader.ActivateTimestep(0);
            // ADD_FAILURE does not leave the function, so the state checks below still run if the
            // exception is missing.
            ADD_FAILURE() << "activation did not raise";
        } catch (const InvalidFilesException &e) {
            EXPECT_EQ(e.Message(), kFailText);
            EXPECT_EQ(e.GetExceptionType(), "InvalidFilesException");
            EXPECT_EQ(e.GetFilename(), "src/databases/ZEM/avtZEMFileFormat");
        }
        // Two retry lines mean three attempts. The "Could not read info" line appears once, after
        // the last attempt, and not per attempt.
        EXPECT_EQ(log.Count("Retrying the read since there were errors"), 2);
        EXPECT_EQ(log.StartingWith(kPrefix + "Could not read info for domain "),
                  std::vector<std::string>{kPrefix + "Could not read info for domain 2"});
        // The blocks up to the unusable one were read; block 3 was not tried (the run
        // fails whatever it holds).
        EXPECT_EQ(log.StartingWith(kPrefix + "ThisDomain ").size(), 3u);
        EXPECT_EQ(log.StartingWith("\tDomain ").size(), 0u);
        // The run stops after stage2, so stage3 and stage4 have no records, yet the timer around
        // the whole run is still closed when the exception leaves.
        EXPECT_EQ(TimerLabels(), (std::vector<std::string>{"stage1", "stage2", kPrefix}));
        // A failed run must leave neither a table nor a cached object. GetMesh then returns null,
        // and the next activation starts over instead of taking the work as done.
        EXPECT_EQ(reader.GetBOFDimensions(), nullptr);
        EXPECT_EQ(cache.GetNumEntries(), 0);
        EXPECT_EQ(reader.GetMesh(0, 0, "mesh"), nullptr);

        // Mended: the next activation runs again from the start and succeeds.
        zemtest::WriteBrickFile(path, ds.Samples(2, 0), ds.Params(2, 0));
        // Drops the lines of the failed run, since the retry count expected below is zero.
        log.Clear();
        reader.ActivateTimestep(1);
        ASSERT_NE(reader.GetBOFDimensions(), nullptr);
        // Index 15 is the x offset of block 2: two records of six are skipped, then its three
        // sizes. Blocks are 5 wide, so the value is 10.
        EXPECT_EQ(reader.GetBOFDimensions()[6 * 2 + 3], 10);
        EXPECT_EQ(cache.GetNumEntries(), 1);
        EXPECT_EQ(log.Count("Retrying the read since there were errors"), 0);
        EXPECT_TRUE(log.Has(kPrefix + "end"));
    }
}

// Covers the limit of the retry loop: success on the third and last attempt has to look like a
// normal run, with no exception and no "Could not read info" line.
TEST_F(ConnectivityTest, ABlockThatFailsTwiceThenReadsGivesTwoRetriesAndNoError)
{
    zemtest::Dataset ds = Write(zemtest::Tiling(3, 1, 1, 4, 4, 4));
    const std::string path = ds.BlockPath(1, 0);
    std::remove(path.c_str());

    avtZEMFileFormat reader(ds.headerPath.c_str());
    avtVariableCache cache;
    reader.SetCache(&cache);
    HookedLog log;
    // The reader logs a retry line after each failed attempt; the file appears right
    // after the second one, so the third attempt finds it.
    int retries = 0;
    // The hook runs while the reader is writing the line, before its next attempt begins. Because
    // of the short-circuit, retries grows just for retry lines, and the file is written once, at
    // the second.
    log.SetHook([&](const std::string &line) {
        if (line == "Retrying the read since there were errors" && ++retries == 2)
            zemtest::WriteBrickFile(path, ds.Samples(1, 0), ds.Params(1, 0));
    });
    EXPECT_NO_THROW(reader.ActivateTimestep(0));
    EXPECT_EQ(retries, 2);
    EXPECT_TRUE(log.StartingWith(kPrefix + "Could not read info").empty());
    ASSERT_NE(reader.GetBOFDimensions(), nullptr);
    // Entry 9 is the x offset of block 1, which is 4 for blocks 4 wide; it shows that the late
    // file was really read.
    EXPECT_EQ(reader.GetBOFDimensions()[6 * 1 + 3], 4);
    EXPECT_EQ(cache.GetNumEntries(), 1);
}

TEST_F(ConnectivityTest, ZeroTimeStatesRefuseTheRunWithoutReading)
{
    zemtest::Dataset ds = Write(zemtest::Tiling(2, 1, 1, 4, 4, 4), {}, {});
    avtZEMFileFormat reader(ds.headerPath.c_str());
    avtVariableCache cache;
    reader.SetCache(&cache);
    // The whole test rests on this: the empty cycle list must yield a dataset with no time states.
    ASSERT_EQ(reader.GetNTimesteps(), 0);
    HookedLog log(5);
    orvexTimer->ClearRecords();
    // The second pass shows that a refusal is not remembered as a finished run: the same exception
    // is raised again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            reader.ActivateTimestep(0);
            ADD_FAILURE() << "activation did not raise";
        } catch (const InvalidFilesException &e) {
            EXPECT_EQ(e.Message(), "The domain connectivity could not be created because the "
                                   "dataset has no time states.");
        }
    }
    // Neither a file name lookup nor a block line may appear, which shows that the refusal comes
    // before any block file is touched.
    for (const std::string &l : log.Lines()) {
        EXPECT_EQ(l.find("GetFilenameForDomain"), std::string::npos) << l;
        EXPECT_EQ(l.find("ThisDomain"), std::string::npos) << l;
    }
    // One whole-run record per attempt and no stage labels, as the run ends before its first stage
    // is timed.
    EXPECT_EQ(TimerLabels(), (std::vector<std::string>{kPrefix, kPrefix}));
    EXPECT_EQ(reader.GetBOFDimensions(), nullptr);
    EXPECT_EQ(cache.GetNumEntries(), 0);
}

// ---- meshes ---------------------------------------------------------------------------

std::vector<float> Coords(vtkDataArray *a)
{
    // Reads component 0 of each tuple and narrows it to float, so that results compare exactly
    // with the float literals in the tests.
    std::vector<float> v;
    for (vtkIdType i = 0; i < a->GetNumberOfTuples(); ++i)
        v.push_back(static_cast<float>(a->GetComponent(i, 0)));
    return v;
}

// TakeReference adopts the reference returned by GetMesh without adding another, so the grid is
// freed with the smart pointer. A null from GetMesh passes through the cast and comes back as
// null.
vtkSmartPointer<vtkRectilinearGrid> Mesh(avtZEMFileFormat &reader, int ts, int d,
                                         const char *name = "mesh")
{
    vtkSmartPointer<vtkRectilinearGrid> g;
    g.TakeReference(vtkRectilinearGrid::SafeDownCast(reader.GetMesh(ts, d, name)));
    return g;
}

// The stride changes the number of nodes but not the span of the block: the nodes are spread
// evenly between its true ends, even when the stride does not divide the size.
TEST_F(ConnectivityTest, MeshCoordinatesSpreadNodesOverTheBlock)
{
    struct MeshCase {
        const char *stride;
        std::vector<float> x;  // nodes along x of a block with xs 10, x0 20, dx 2
        int ny, nz;            // node counts along y (ys 6) and z (zs 5)
    };
    // Along x the block runs from 20 * 2 = 40 to 30 * 2 = 60. Stride 3 leaves 10 / 3 = 3 zones and
    // 4 nodes, 20 / 3 apart. Stride 25 exceeds the 10 zones, which leaves one zone and two nodes.
    const std::vector<MeshCase> cases = {
        {"orvex_stride 1 1 1", {40, 42, 44, 46, 48, 50, 52, 54, 56, 58, 60}, 7, 6},
        {"orvex_stride 3 2 2", {40.0f, 46.666668f, 53.333332f, 60.0f}, 4, 3},
        {"orvex_stride 25 9 1", {40.0f, 60.0f}, 2, 6},  // stride beyond the brick
    };
    for (const MeshCase &c : cases) {
        SCOPED_TRACE(c.stride);
        zemtest::ScratchDir caseDir("zemmesh");
        zemtest::DatasetSpec plan;
        plan.dir = caseDir.path();
        plan.blocks = {Box(10, 6, 5, 20, 3, 0)};
        plan.dx = 2;
        plan.dy = 3;
        plan.dz = 7;
        plan.extraHeaderLines = {c.stride};
        zemtest::Dataset ds = zemtest::WriteDataset(plan);
        avtZEMFileFormat reader(ds.headerPath.c_str());
        // No cache is attached; the block table made here is all that GetMesh needs.
        reader.ActivateTimestep(0);

        vtkSmartPointer<vtkRectilinearGrid> g = Mesh(reader, 0, 0);
        ASSERT_NE(g, nullptr);
        int dims[3];
        g->GetDimensions(dims);
        EXPECT_EQ(dims[0], (int)c.x.size());
        EXPECT_EQ(dims[1], c.ny);
        EXPECT_EQ(dims[2], c.nz);
        EXPECT_EQ(Coords(g->GetXCoordinates()), c.x);
        std::vector<float> y = Coords(g->GetYCoordinates());
        ASSERT_EQ((int)y.size(), c.ny);
        // The y range follows from offset 3, size 6 and dy 3: 3 * 3 = 9 and 9 * 3 = 27. For z,
        // size 5 from offset 0 with dz 7 ends at 35. These ends are the same for the three
        // strides.
        EXPECT_EQ(y.front(), 9.0f);
        EXPECT_EQ(y.back(), 27.0f);
        std::vector<float> z = Coords(g->GetZCoordinates());
        ASSERT_EQ((int)z.size(), c.nz);
        EXPECT_EQ(z.front(), 0.0f);
        EXPECT_EQ(z.back(), 35.0f);
        EXPECT_EQ(g->GetXCoordinates()->GetNumberOfComponents(), 1);
    }
}

// Meshes and boundary extents come out of the same strided sizes and must agree, or the host would
// match zones wrongly across blocks. Here 7x5x4 blocks with stride 2 3 1 become 3x1x4 zones, so
// each mesh has 4x2x5 nodes.
TEST_F(ConnectivityTest, NeighbouringMeshesShareFacesAndMatchTheExtents)
{
    zemtest::Dataset ds = Write(zemtest::Tiling(3, 2, 1, 7, 5, 4), {"orvex_stride 2 3 1"});
    avtZEMFileFormat reader(ds.headerPath.c_str());
    avtVariableCache cache;
    reader.SetCache(&cache);
    reader.ActivateTimestep(0);
    void_ref_ptr ref = cache.GetVoidRef("any_mesh", kBndType, -1, -1);
    ASSERT_FALSE(ref.IsNull());
    auto *bnd = static_cast<avtStructuredDomainBoundaries *>(*ref);

    std::vector<vtkSmartPointer<vtkRectilinearGrid>> meshes;
    for (int d = 0; d < 6; ++d) {
        meshes.push_back(Mesh(reader, 0, d));
        ASSERT_NE(meshes.back(), nullptr);
        int dims[3], e[6];
        meshes.back()->GetDimensions(dims);
        ASSERT_TRUE(bnd->GetExtents(d, e));
        // Extents count zones and dimensions count nodes, hence the added one.
        for (int a = 0; a < 3; ++a)
            EXPECT_EQ(dims[a], e[2 * a + 1] - e[2 * a] + 1) << "block " << d << " axis " << a;
    }
    // Along x: blocks 0|1|2 and 3|4|5; along y: 0-3, 1-4, 2-5.
    for (int d : {0, 1, 3, 4})
        EXPECT_EQ(Coords(meshes[d]->GetXCoordinates()).back(),
                  Coords(meshes[d + 1]->GetXCoordinates()).front());
    // Exact equality is wanted: the last node of one block and the first of the next must be the
    // same float, or a seam would open between them.
    for (int d : {0, 1, 2})
        EXPECT_EQ(Coords(meshes[d]->GetYCoordinates()).back(),
                  Coords(meshes[d + 3]->GetYCoordinates()).front());

    // Neither the time state nor the mesh name changes the grid.
    vtkSmartPointer<vtkRectilinearGrid> other = Mesh(reader, 1, 4, "whatever");
    ASSERT_NE(other, nullptr);
    // Compares block 4 axis by axis with the mesh fetched earlier for state 0 under the usual
    // name.
    for (int a = 0; a < 3; ++a) {
        vtkDataArray *p = a == 0   ? other->GetXCoordinates()
                          : a == 1 ? other->GetYCoordinates()
                                   : other->GetZCoordinates();
        vtkDataArray *q = a == 0   ? meshes[4]->GetXCoordinates()
                          : a == 1 ? meshes[4]->GetYCoordinates()
                                   : meshes[4]->GetZCoordinates();
        EXPECT_EQ(Coords(p), Coords(q));
    }
}

// A refusal is a null result plus one level-1 log line, not an exception. It applies before the
// table exists and for block numbers outside it.
TEST_F(ConnectivityTest, MeshRefusedBeforeActivationAndOutOfRange)
{
    zemtest::Dataset ds = Write(zemtest::Tiling(2, 1, 1, 4, 4, 4));
    avtZEMFileFormat reader(ds.headerPath.c_str());
    const std::string head = "avtZEMFileFormat::GetMesh: ";
    {
        HookedLog log(1);
        EXPECT_EQ(reader.GetMesh(0, 0, "mesh"), nullptr);
        EXPECT_EQ(log.StartingWith(head).size(), 1u);
    }
    reader.ActivateTimestep(0);
    // Two blocks make 0 and 1 valid, so 2 is the first number past the end and -1 the last one
    // before the start.
    for (int d : {-1, 2, 1000}) {
        HookedLog log(1);
        EXPECT_EQ(reader.GetMesh(0, d, "mesh"), nullptr) << d;
        EXPECT_EQ(log.StartingWith(head).size(), 1u) << d;
    }
    // The refusals must not disturb the reader: the last valid block still gives a mesh.
    EXPECT_NE(Mesh(reader, 0, 1), nullptr);
}

}  // namespace
