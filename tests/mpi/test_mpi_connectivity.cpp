// The reader's domain connectivity and data path under mpirun. Every rank runs the same
// tests on one dataset that rank 0 writes into a shared scratch directory; each rank
// captures its own debug log. Only rank 0 prints GoogleTest's report; the exit code is
// non-zero when any test failed on any rank.
//
// Command line: --blocks=N chooses the number of blocks of the split test (default 8).
#include "connectivity_log.h"

#include <ZEMTestDataset.h>
#include <avtZEMFileFormat.h>
#include <avtZEMReaderInternal.h>
#include <zem_codec.h>

#include <OrvexException.h>
#include <avtDatabase.h>
#include <avtDomainBoundaries.h>
#include <avtParallel.h>
#include <avtVariableCache.h>

#include <vtkDataArray.h>
#include <vtkRectilinearGrid.h>
#include <vtkSmartPointer.h>

#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <atomic>
#include <new>

// Fault injection: the next allocations of one exact size are counted down on the rank
// that armed them, and the one that reaches zero fails with std::bad_alloc. Disarmed,
// every allocation is a plain malloc.
namespace
{
std::atomic<size_t> gFailSize{0};
std::atomic<int> gFailCountdown{0};
std::atomic<bool> gFailFired{false};
}  // namespace

void *operator new(size_t size)
{
    if (size != 0 && gFailSize.load(std::memory_order_relaxed) == size &&
        gFailCountdown.fetch_sub(1) == 1) {
        gFailSize = 0;
        gFailFired = true;
        throw std::bad_alloc();
    }
    void *p = std::malloc(size != 0 ? size : 1);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
// The array forms too: a sanitizer's runtime would otherwise serve them itself.
void *operator new[](size_t size) { return ::operator new(size); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }

namespace
{

using zemtest::HookedLog;

const std::string kPrefix = "avtZEMFileFormat::ReadDomainConnectivity: ";
const std::string kRetry = "Retrying the read since there were errors";
const std::string kFailText =
    "The domain connectivity could not be created because some zem files could not be opened.";
const char *const kBndType = AUXILIARY_DATA_DOMAIN_BOUNDARY_INFORMATION;

int gBlocks = 8;

int Rank() { return PAR_Rank(); }
int Size() { return PAR_Size(); }

// Rank 0's string, on every rank.
std::string Broadcast(const std::string &text)
{
    int n = static_cast<int>(text.size());
    MPI_Bcast(&n, 1, MPI_INT, 0, MPI_COMM_WORLD);
    std::vector<char> buf(text.begin(), text.end());
    buf.resize(static_cast<size_t>(n));
    MPI_Bcast(buf.data(), n, MPI_CHAR, 0, MPI_COMM_WORLD);
    return std::string(buf.begin(), buf.end());
}

// True on every rank when cond holds on every rank.
bool AllRanks(bool cond)
{
    int v = cond ? 1 : 0, all = 0;
    MPI_Allreduce(&v, &all, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    return all == 1;
}

// A dataset shared by all ranks: rank 0 makes the directory and writes the files, the
// others learn the directory and rebuild the same description; everyone waits for the
// files. The directory is removed once every rank is done with it.
class SharedDataset
{
  public:
    SharedDataset(zemtest::DatasetSpec plan, const char *tag)
    {
        if (Rank() == 0)
            dir.reset(new zemtest::ScratchDir(tag));
        const std::string path = Broadcast(Rank() == 0 ? dir->path() : std::string());
        plan.dir = path;
        plan.pattern = path + "/t%d/blk%04d/g%d/c%06d/d%d.zem";
        if (!plan.field)
            plan.field = [](int x, int y, int z, int ts) {
                return static_cast<float>(std::sin(0.3 * x) + 0.01 * y * z + 0.25 * ts);
            };
        int ok = 1;
        if (Rank() == 0) {
            try {
                ds = zemtest::WriteDataset(plan);
            } catch (const std::exception &e) {
                std::fprintf(stderr, "cannot write the dataset: %s\n", e.what());
                ok = 0;
            }
        }
        MPI_Bcast(&ok, 1, MPI_INT, 0, MPI_COMM_WORLD);
        if (!ok)
            std::abort();
        if (Rank() != 0) {
            ds.plan = plan;
            ds.headerPath = Broadcast(std::string());
        } else
            Broadcast(ds.headerPath);
        MPI_Barrier(MPI_COMM_WORLD);
    }
    ~SharedDataset()
    {
        MPI_Barrier(MPI_COMM_WORLD);
        dir.reset();
    }

    // Rank 0 changes the files while all others wait on both sides.
    template <class Fn>
    void OnRankZero(Fn fn)
    {
        MPI_Barrier(MPI_COMM_WORLD);
        if (Rank() == 0)
            fn();
        MPI_Barrier(MPI_COMM_WORLD);
    }
    void Restore(int d, int ts = 0)
    {
        zemtest::WriteBrickFile(ds.BlockPath(d, ds.plan.cycles[ts]), ds.Samples(d, ts),
                                ds.Params(d, ts));
    }

    zemtest::Dataset ds;

  private:
    std::unique_ptr<zemtest::ScratchDir> dir;
};

zemtest::DatasetSpec Plan(std::vector<zemtest::BlockBox> blocks,
                          std::vector<std::string> extra = {})
{
    zemtest::DatasetSpec plan;
    plan.blocks = std::move(blocks);
    plan.extraHeaderLines = std::move(extra);
    plan.cycles = {0, 10};
    plan.timeHeader = zemtest::TimeHeader::Computed;
    return plan;
}

// Blocks laid along x so that any count works.
std::vector<zemtest::BlockBox> Row(int n) { return zemtest::Tiling(n, 1, 1, 4, 3, 2); }

std::vector<int> Table(const avtZEMFileFormat &reader, int n)
{
    const int *t = reader.GetBOFDimensions();
    return t ? std::vector<int>(t, t + 6 * n) : std::vector<int>();
}

std::vector<int> ExpectedTable(const zemtest::Dataset &ds)
{
    std::vector<int> v;
    for (const zemtest::BlockBox &b : ds.plan.blocks)
        v.insert(v.end(), {b.xs, b.ys, b.zs, b.x0, b.y0, b.z0});
    return v;
}

std::string RangeLine(int first, int last)
{
    return kPrefix + "Working on domains [" + std::to_string(first) + ", " + std::to_string(last) +
           "]";
}

// The blocks this rank reported reading ("ThisDomain d ...").
std::vector<int> DomainsRead(const HookedLog &log)
{
    std::vector<int> d;
    for (const std::string &l : log.StartingWith(kPrefix + "ThisDomain "))
        d.push_back(std::atoi(l.c_str() + kPrefix.size() + 11));
    return d;
}

class MpiConnectivity : public ::testing::Test
{
  protected:
    void SetUp() override { avtDatabase::onlyServeUpMetaData = false; }
};

// ---- the split ------------------------------------------------------------------------

TEST_F(MpiConnectivity, BlocksAreSplitAmongRanksAndEveryRankEndsWithTheSameTable)
{
    // (blocks, ranks) -> each rank's range; a rank without blocks logs [1, 0].
    const std::map<std::pair<int, int>, std::vector<std::pair<int, int>>> ranges = {
        {{8, 1}, {{0, 7}}},
        {{10, 4}, {{0, 1}, {2, 3}, {4, 5}, {6, 9}}},
        {{3, 5}, {{0, 0}, {1, 1}, {2, 2}, {1, 0}, {1, 0}}},
        {{6, 4}, {{0, 0}, {1, 1}, {2, 2}, {3, 5}}},
        {{6, 5}, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 5}}},
    };
    auto it = ranges.find({gBlocks, Size()});
    ASSERT_NE(it, ranges.end()) << "no expectation for " << gBlocks << " blocks on " << Size()
                                << " ranks";
    const std::pair<int, int> mine = it->second[static_cast<size_t>(Rank())];

    SharedDataset shared(Plan(Row(gBlocks)), "zemmpisplit");
    avtZEMFileFormat reader(shared.ds.headerPath.c_str());
    avtVariableCache cache;
    reader.SetCache(&cache);
    HookedLog log;
    EXPECT_NO_THROW(reader.ActivateTimestep(0));
    // The same table on every rank: compare each rank's to rank 0's (collective, so
    // before any assertion that could leave the test early on one rank only).
    std::vector<int> table = Table(reader, gBlocks);
    table.resize(6 * static_cast<size_t>(gBlocks), -1);
    std::vector<int> root = table;
    MPI_Bcast(root.data(), static_cast<int>(root.size()), MPI_INT, 0, MPI_COMM_WORLD);
    EXPECT_EQ(table, root);

    EXPECT_TRUE(log.Has(kPrefix + "Procs: " + std::to_string(Size()) +
                        ", Rank: " + std::to_string(Rank())));
    EXPECT_TRUE(log.Has(kPrefix + "Domains per processor: " + std::to_string(gBlocks / Size())));
    EXPECT_EQ(log.StartingWith(kPrefix + "Working on domains ["),
              std::vector<std::string>{RangeLine(mine.first, mine.second)});
    std::vector<int> expectedRead;
    for (int d = mine.first; d <= mine.second; ++d)
        expectedRead.push_back(d);
    EXPECT_EQ(DomainsRead(log), expectedRead);

    EXPECT_EQ(Table(reader, gBlocks), ExpectedTable(shared.ds));
    void_ref_ptr ref = cache.GetVoidRef("any_mesh", kBndType, -1, -1);
    ASSERT_FALSE(ref.IsNull());
    auto *bnd = static_cast<avtStructuredDomainBoundaries *>(*ref);
    ASSERT_EQ(bnd->GetNumDomains(), gBlocks);
    for (int d = 0; d < gBlocks; ++d) {
        int e[6];
        ASSERT_TRUE(bnd->GetExtents(d, e));
        EXPECT_EQ(std::vector<int>(e, e + 6), (std::vector<int>{4 * d, 4 * d + 4, 0, 3, 0, 2}));
    }
}

// ---- failures -------------------------------------------------------------------------

TEST_F(MpiConnectivity, AMissingBlockFailsEveryRankAndALaterActivationSucceeds)
{
    const int n = 10;
    SharedDataset shared(Plan(Row(n)), "zemmpifail");
    const int victim = n - 1;  // read by the last rank
    // Gone at every time state: no other file gives its place either.
    shared.OnRankZero([&] {
        for (int cycle : shared.ds.plan.cycles)
            std::remove(shared.ds.BlockPath(victim, cycle).c_str());
    });

    avtZEMFileFormat reader(shared.ds.headerPath.c_str());
    avtVariableCache cache;
    reader.SetCache(&cache);
    HookedLog log;
    std::string message = "(no exception)";
    try {
        reader.ActivateTimestep(0);
    } catch (const InvalidFilesException &e) {
        message = e.Message();
    }
    EXPECT_EQ(message, kFailText);
    const bool owner = Rank() == Size() - 1;
    EXPECT_EQ(log.StartingWith(kPrefix + "Could not read info for domain ").size(),
              owner ? 1u : 0u);
    EXPECT_EQ(log.Count(kRetry), owner ? 2 : 0);
    EXPECT_EQ(reader.GetBOFDimensions(), nullptr);
    EXPECT_EQ(cache.GetNumEntries(), 0);
    ASSERT_TRUE(AllRanks(message == kFailText));

    shared.OnRankZero([&] {
        shared.Restore(victim, 0);
        shared.Restore(victim, 1);
    });
    log.Clear();
    EXPECT_NO_THROW(reader.ActivateTimestep(1));
    EXPECT_EQ(Table(reader, n), ExpectedTable(shared.ds));
    EXPECT_EQ(cache.GetNumEntries(), 1);
    EXPECT_EQ(log.Count(kRetry), 0);
}

TEST_F(MpiConnectivity, AMissingFileOfTimeStateZeroGivesTheBlockItsPlaceFromTheNextOnEveryRank)
{
    const int n = 10;
    SharedDataset shared(Plan(Row(n)), "zemmpifallback");
    const int victim = n - 1;  // read by the last rank
    shared.OnRankZero([&] { std::remove(shared.ds.BlockPath(victim, 0).c_str()); });

    avtZEMFileFormat reader(shared.ds.headerPath.c_str());
    avtVariableCache cache;
    reader.SetCache(&cache);
    EXPECT_NO_THROW(reader.ActivateTimestep(0));
    EXPECT_EQ(Table(reader, n), ExpectedTable(shared.ds));
    // Every rank says the same once: the file of time state 0, the one of time state 1.
    std::string said;
    std::vector<avtFileFormatField> fields;
    reader.GetFormatFields(fields);
    for (const avtFileFormatField &f : fields)
        if (f.name == "layoutFallback")
            said = f.text;
    EXPECT_EQ(said.find(shared.ds.BlockPath(victim, 0) + ": block 9, time state 0: "), 0u)
        << said;
    EXPECT_NE(said.find(shared.ds.BlockPath(victim, shared.ds.plan.cycles[1])), std::string::npos)
        << said;
    EXPECT_TRUE(AllRanks(said.find("time state 1 (") != std::string::npos));
    shared.OnRankZero([&] { shared.Restore(victim); });
}

TEST_F(MpiConnectivity, ABlockThatFailsTwiceThenReadsCostsTwoRetriesOnItsRankOnly)
{
    const int n = 2 * Size() + 1;
    SharedDataset shared(Plan(Row(n)), "zemmpiretry");
    const int victim = n / 2;
    const int k = n / Size();
    const int owner = std::min(victim / k, Size() - 1);
    shared.OnRankZero([&] { std::remove(shared.ds.BlockPath(victim, 0).c_str()); });

    avtZEMFileFormat reader(shared.ds.headerPath.c_str());
    HookedLog log;
    int retries = 0;
    // The owner's log shows each failed attempt; after the second the file comes back,
    // so the third attempt reads it.
    log.SetHook([&](const std::string &line) {
        if (line == kRetry && ++retries == 2)
            shared.Restore(victim);
    });
    EXPECT_NO_THROW(reader.ActivateTimestep(0));
    EXPECT_EQ(retries, Rank() == owner ? 2 : 0);
    EXPECT_TRUE(log.StartingWith(kPrefix + "Could not read info").empty());
    EXPECT_EQ(Table(reader, n), ExpectedTable(shared.ds));
}

// A process that fails (here: runs out of memory) before the collective sums still
// takes part in both: every process raises the same exception, none waits forever, and
// the next activation builds the table. The fault is injected on each rank in turn.
TEST_F(MpiConnectivity, ARankThatFailsBeforeTheSumsFailsEveryRankAlike)
{
    const int n = 4 * 10 + 3;  // the tables' 24 n bytes: a size nothing else asks for
    SharedDataset shared(Plan(Row(n)), "zemmpifault");
    const size_t tableBytes = 6 * sizeof(int) * static_cast<size_t>(n);

    struct Fault {
        const char *name;
        size_t size;
        int nth;             // the nth allocation of that size fails
        const char *logged;  // the failing rank's level-1 line holds this
    };
    const Fault faults[] = {
        {"scratch table", tableBytes, 1,
         "the block table of 43 blocks (numblocks) cannot be allocated"},
        {"receiving table", tableBytes, 2,
         "the block table of 43 blocks (numblocks) cannot be allocated"},
        {"codec context of the first block", sizeof(zem_context), 1, "std::bad_alloc"},
        {"codec context of the third block", sizeof(zem_context), 3, "std::bad_alloc"},
    };
    for (const Fault &f : faults)
        for (int victim = 0; victim < Size(); ++victim) {
            SCOPED_TRACE(std::string(f.name) + " on rank " + std::to_string(victim));
            avtZEMFileFormat reader(shared.ds.headerPath.c_str());
            avtVariableCache cache;
            reader.SetCache(&cache);
            HookedLog log(1);
            std::string message = "(no exception)";
            gFailFired = false;
            if (Rank() == victim) {
                gFailCountdown = f.nth;
                gFailSize = f.size;
            }
            try {
                reader.ActivateTimestep(0);
            } catch (const InvalidFilesException &e) {
                message = e.Message();
            }
            gFailSize = 0;
            const bool fired = gFailFired;

            // Collective checks first, so that no rank leaves early.
            EXPECT_TRUE(AllRanks(message == Broadcast(message))) << message;
            EXPECT_TRUE(AllRanks(Rank() != victim || fired)) << "the fault was not reached";
            EXPECT_NE(message.find(shared.ds.headerPath), std::string::npos) << message;
            EXPECT_NE(message.find("(" + std::to_string(n) + " blocks)"), std::string::npos)
                << message;
            EXPECT_EQ(reader.GetBOFDimensions(), nullptr);
            EXPECT_EQ(cache.GetNumEntries(), 0);
            const std::vector<std::string> failed =
                log.StartingWith(kPrefix + "this process failed while reading its blocks of " +
                                 shared.ds.headerPath);
            EXPECT_EQ(failed.size(), Rank() == victim ? 1u : 0u);
            EXPECT_EQ(log.CountContaining(f.logged) > 0, Rank() == victim);

            // Nothing was kept from the failed run: the next activation succeeds.
            EXPECT_NO_THROW(reader.ActivateTimestep(1));
            EXPECT_EQ(Table(reader, n), ExpectedTable(shared.ds));
        }
}

// ---- the data path --------------------------------------------------------------------

void *TestAlloc(void *, uint32_t size) { return std::malloc(size ? size : 1); }
void TestFree(void *, void *p) { std::free(p); }

// Brick 0 of the file, decoded by the codec.
std::vector<float> Decode(const std::string &path, int dims[3])
{
    std::vector<unsigned char> bytes;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        unsigned char buf[4096];
        size_t got;
        while ((got = std::fread(buf, 1, sizeof buf, f)) > 0)
            bytes.insert(bytes.end(), buf, buf + got);
        std::fclose(f);
    }
    std::vector<float> out;
    zem_context *ctx = zem_create_context(TestAlloc, TestFree, nullptr);
    zeminfo *info = zem_getzeminfo(ctx, bytes.data(), bytes.size());
    float *v = info ? zem2bof(ctx, bytes.data(), bytes.size(), 0) : nullptr;
    if (v) {
        dims[0] = info->xs[0];
        dims[1] = info->ys[0];
        dims[2] = info->zs[0];
        out.assign(v, v + static_cast<size_t>(dims[0]) * dims[1] * dims[2]);
        ctx->free_fn(ctx->user_data, v);
    }
    zem_freezeminfo(ctx, info);
    zem_destroy_context(ctx);
    return out;
}

struct DataCase {
    const char *stride;
    int t[3];
};

class MpiData : public MpiConnectivity, public ::testing::WithParamInterface<DataCase>
{
};

TEST_P(MpiData, EveryRankServesEveryBlockAsTheCodecDecodesIt)
{
    const DataCase c = GetParam();
    const std::vector<zemtest::BlockBox> blocks = zemtest::Tiling(3, 2, 1, 9, 7, 5);
    const int n = static_cast<int>(blocks.size());
    SharedDataset shared(Plan(blocks, {c.stride}), "zemmpidata");
    const zemtest::Dataset &ds = shared.ds;

    avtZEMFileFormat reader(ds.headerPath.c_str());
    avtVariableCache cache;
    reader.SetCache(&cache);
    ASSERT_NO_THROW(reader.ActivateTimestep(0));
    ASSERT_EQ(Table(reader, n), ExpectedTable(ds));

    for (int ts = 0; ts < 2; ++ts)
        for (int d = 0; d < n; ++d) {
            SCOPED_TRACE("ts " + std::to_string(ts) + " block " + std::to_string(d));
            int dims[3] = {0, 0, 0};
            const std::vector<float> full = Decode(ds.BlockPath(d, ds.plan.cycles[ts]), dims);
            ASSERT_FALSE(full.empty());
            const std::vector<float> input = ds.Samples(d, ts);
            const double bound = ds.ErrorBound(d, ts);

            vtkSmartPointer<vtkDataArray> var;
            var.TakeReference(reader.GetVar(ts, d, "var"));
            ASSERT_NE(var, nullptr);
            vtkSmartPointer<vtkRectilinearGrid> mesh;
            mesh.TakeReference(vtkRectilinearGrid::SafeDownCast(reader.GetMesh(ts, d, "mesh")));
            ASSERT_NE(mesh, nullptr);

            int s[3], nodes[3];
            mesh->GetDimensions(nodes);
            for (int a = 0; a < 3; ++a) {
                s[a] = std::max(1, dims[a] / c.t[a]);
                EXPECT_EQ(nodes[a], s[a] + 1) << "axis " << a;
            }
            ASSERT_EQ(var->GetNumberOfTuples(), static_cast<vtkIdType>(s[0]) * s[1] * s[2]);
            vtkIdType at = 0;
            for (int k = 0; k < s[2]; ++k)
                for (int j = 0; j < s[1]; ++j)
                    for (int i = 0; i < s[0]; ++i, ++at) {
                        const size_t src = (static_cast<size_t>(k) * c.t[2] * dims[1] +
                                            static_cast<size_t>(j) * c.t[1]) *
                                               dims[0] +
                                           static_cast<size_t>(i) * c.t[0];
                        const float got = static_cast<float>(var->GetComponent(at, 0));
                        ASSERT_EQ(got, full[src]) << "value " << at;
                        ASSERT_LE(std::fabs(got - input[src]), bound) << "value " << at;
                    }
        }
}

INSTANTIATE_TEST_SUITE_P(Strides, MpiData,
                         ::testing::Values(DataCase{"orvex_stride 1 1 1", {1, 1, 1}},
                                           DataCase{"orvex_stride 2 3 2", {2, 3, 2}}),
                         [](const ::testing::TestParamInfo<DataCase> &info) {
                             return info.param.t[0] == 1 ? std::string("NoStride")
                                                         : std::string("Stride232");
                         });

}  // namespace

int main(int argc, char **argv)
{
    MPI_Init(&argc, &argv);
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--blocks=", 9) == 0)
            gBlocks = std::atoi(argv[i] + 9);

    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    if (rank != 0) {
        ::testing::TestEventListeners &listeners = ::testing::UnitTest::GetInstance()->listeners();
        delete listeners.Release(listeners.default_result_printer());
    }
    int failed = RUN_ALL_TESTS() != 0 ? 1 : 0;
    if (failed)
        std::fprintf(stderr, "rank %d: some tests failed\n", rank);
    int anyFailed = 0;
    MPI_Allreduce(&failed, &anyFailed, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    MPI_Finalize();
    return anyFailed;
}
