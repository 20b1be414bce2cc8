// Many readers in one process: datasets opened and read from many threads at once give
// the values a lone serial read gives, bit for bit, and one reader's set-up (a
// metadata-only probe, a level, a cancelled write) never changes another's.
//
// The scenario: N threads, each with a dataset of its own (several headers, the same
// header opened several times, at levels 0 and 1), open it, some make a metadata-only
// session of another header, and then all make their FIRST read at the same moment
// (a barrier): whole blocks, boxes of the grid, or blocks grown by ghost layers. Every
// value is compared with the serial read of the same request. A heap fault shows in a
// fraction of processes only, so the scenario is also run in fresh child processes.
#include "run_together.h"

#include <ZEMTestDataset.h>
#include <zem_client.h>
#include <zem_dataset_writer.h>
#include <zem_ghosted_read.h>
#include <zem_session.h>

#include <avtDatabase.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <functional>
#include <vector>

namespace
{

float Wavy(int x, int y, int z, int ts)
{
    return (float)(std::sin(0.37 * x + 0.3 * ts) + 0.5 * std::cos(0.29 * y) + 0.02 * z * z);
}

float Ramp(int x, int y, int z, int ts) { return (float)(x - 2 * y + 3 * z) * 0.125f + ts; }

// The headers of the scenario: different grids, block sizes, fields and a header
// stride, each in a scratch directory of its own.
struct Datasets {
    std::vector<std::unique_ptr<zemtest::ScratchDir>> dirs;
    std::vector<zemtest::Dataset> sets;

    Datasets()
    {
        Add(zemtest::Tiling(3, 2, 2, 8, 8, 8), Wavy, {});
        Add(zemtest::Tiling(2, 3, 1, 10, 6, 4), Ramp, {});
        Add(zemtest::Tiling(2, 2, 2, 6, 6, 4), Wavy, {"orvex_stride 2 2 2"});
    }
    void Add(const std::vector<zemtest::BlockBox> &blocks, zemtest::FieldFn field,
             const std::vector<std::string> &extra)
    {
        dirs.push_back(std::make_unique<zemtest::ScratchDir>("concurrency"));
        zemtest::DatasetSpec plan;
        plan.dir = dirs.back()->path();
        plan.blocks = blocks;
        plan.cycles = {0, 10};
        plan.field = field;
        plan.extraHeaderLines = extra;
        sets.push_back(zemtest::WriteDataset(plan));
    }
    const std::string &Header(size_t i) const { return sets[i % sets.size()].headerPath; }
};

enum class Kind { Blocks, Box, Ghosted };

// What one thread reads: a dataset at a level, one kind of request, on some threads.
struct Job {
    size_t dataset = 0;
    int level = 0;
    Kind kind = Kind::Blocks;
    int ts = 0;
    int threads = 1;
    bool probe = false;  // a metadata-only session of another header before the read
};

std::vector<Job> Jobs(int n, size_t datasets, bool probes)
{
    std::vector<Job> jobs;
    for (int i = 0; i < n; ++i) {
        Job j;
        j.dataset = (size_t)i % datasets;
        j.kind = (Kind)(i % 3);
        // Level 1 only where the header has no stride (a stride thins the coarse grid).
        j.level = (i / 3) % 2 == 1 && j.dataset != 2 ? 1 : 0;
        j.ts = (i / 2) % 2;
        j.threads = 1 + i % 3;
        j.probe = probes && i % 2 == 1;
        jobs.push_back(j);
    }
    return jobs;
}

// Every value the job's request gives, in a fixed order, plus whatever failed (empty
// when nothing did).
struct Result {
    std::vector<float> values;
    std::string failure;
};

bool SameBits(const std::vector<float> &a, const std::vector<float> &b)
{
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// The job's first read on d. Values are appended in block order (Blocks, Ghosted) or
// box order (Box), so that any thread count gives the same list.
void Read(zem::Dataset &d, const Job &job, Result &r)
{
    const std::string var = d.ResolveVariable("");
    if (job.kind == Kind::Blocks) {
        const int n = d.NumBlocks();
        std::vector<std::vector<float>> per((size_t)n);
        std::vector<int> all;
        for (int b = 0; b < n; ++b)
            all.push_back(b);
        d.ForEachBlock(all, job.ts, var, job.threads, [&](int b, const float *v, long count) {
            per[(size_t)b].assign(v, v + count);
        });
        for (const auto &p : per)
            r.values.insert(r.values.end(), p.begin(), p.end());
    } else if (job.kind == Kind::Box) {
        // The whole grid and a box one served zone in from its low corner, both at the
        // header's stride (a box must start on a zone the reader serves).
        const std::array<int, 3> dims = d.Dims();
        const std::array<int, 3> hs = d.Stride();
        zem::Box whole, part;
        for (int a = 0; a < 3; ++a) {
            whole.hi[a] = dims[a];
            part.lo[a] = hs[a];
            part.hi[a] = std::max<long>(part.lo[a] + 1, dims[a] - 1);
        }
        const std::vector<zem::Box> boxes = {whole, part};
        std::vector<std::vector<float>> out(boxes.size());
        std::vector<float *> ptrs;
        for (size_t k = 0; k < boxes.size(); ++k) {
            const std::array<long, 3> s = zem::Dataset::OutSize(boxes[k], hs);
            out[k].assign((size_t)(s[0] * s[1] * s[2]), 0.0f);
            ptrs.push_back(out[k].data());
        }
        d.ReadBoxes(job.ts, var, boxes, hs, ptrs, job.threads);
        for (const auto &o : out)
            r.values.insert(r.values.end(), o.begin(), o.end());
    } else {
        zem::GhostedReader g(d);
        const int n = (int)g.Extents().size();
        const int layers = 1 + (int)(job.dataset % 2);
        std::vector<std::vector<float>> room((size_t)n);
        std::vector<zem::GhostedBlock> blocks((size_t)n);
        for (int b = 0; b < n; ++b) {
            room[(size_t)b].assign((size_t)zem::ExtentZones(g.Grown(b, layers)), 0.0f);
            blocks[(size_t)b].block = b;
            blocks[(size_t)b].values = {room[(size_t)b].data()};
        }
        zem::GhostedReader::Request req;
        req.ts = job.ts;
        req.vars = {var};
        req.layers = layers;
        req.threads = job.threads;
        g.Read(req, blocks);
        for (int b = 0; b < n; ++b) {
            const zem::GhostedBlock &gb = blocks[(size_t)b];
            if (!gb.ok)
                throw zem::Failure(gb.error);
            const long zones = zem::ExtentZones(gb.extent);
            r.values.insert(r.values.end(), room[(size_t)b].begin(),
                            room[(size_t)b].begin() + zones);
            for (unsigned char m : gb.ghost)
                r.values.push_back((float)m);
            for (int e : gb.extent)
                r.values.push_back((float)e);
        }
    }
}

Result Serial(const std::string &header, const Job &job)
{
    Result r;
    Job one = job;
    one.threads = 1;
    try {
        zem::Dataset d(header, ZEM_PLUGIN_PATH, job.level);
        Read(d, one, r);
    } catch (const std::exception &e) {
        r.failure = e.what();
    }
    return r;
}

std::string Describe(size_t i, const Job &j)
{
    std::ostringstream s;
    s << "thread " << i << ": dataset " << j.dataset << ", level " << j.level << ", kind "
      << (int)j.kind << ", ts " << j.ts << ", " << j.threads << " threads"
      << (j.probe ? ", after a probe" : "");
    return s.str();
}

// Runs the scenario once: every job's first read at once, then the same reads serially.
// Returns the problems found (empty: none).
std::vector<std::string> RunScenario(const Datasets &data, int nThreads, bool probes)
{
    const std::vector<Job> jobs = Jobs(nThreads, data.sets.size(), probes);

    std::vector<Result> got(jobs.size());
    conctest::RunTogether(jobs.size(), [&](size_t i, const std::function<void()> &opened) {
        const Job &j = jobs[i];
        std::unique_ptr<zem::Dataset> d;
        std::unique_ptr<zem::Session> probe;
        try {
            d = std::make_unique<zem::Dataset>(data.Header(j.dataset), ZEM_PLUGIN_PATH, j.level);
            if (j.probe) {
                probe = std::make_unique<zem::Session>(ZEM_PLUGIN_PATH, data.Header(j.dataset + 1),
                                                       true);
                probe->Md();
            }
        } catch (const std::exception &e) {
            got[i].failure = std::string("open: ") + e.what();
        }
        opened();
        if (!d)
            return std::string();
        try {
            Read(*d, j, got[i]);
        } catch (const std::exception &e) {
            got[i].failure = e.what();
        }
        return std::string();
    });

    // The serial reads after: in a fresh process the reads at once are its first.
    std::vector<Result> want;
    for (const Job &j : jobs)
        want.push_back(Serial(data.Header(j.dataset), j));

    std::vector<std::string> problems;
    for (size_t i = 0; i < jobs.size(); ++i) {
        const std::string what = Describe(i, jobs[i]);
        if (!want[i].failure.empty())
            problems.push_back(what + ": the serial read failed: " + want[i].failure);
        else if (!got[i].failure.empty())
            problems.push_back(what + ": " + got[i].failure);
        else if (want[i].values.empty())
            problems.push_back(what + ": the serial read gave no values");
        else if (!SameBits(want[i].values, got[i].values))
            problems.push_back(what + ": values differ from the serial read (" +
                               std::to_string(got[i].values.size()) + " against " +
                               std::to_string(want[i].values.size()) + ")");
    }
    return problems;
}

int EnvInt(const char *name, int fallback)
{
    const char *v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

}  // namespace

// A metadata-only session made after a dataset is opened and before its first
// activation (a pipeline's probe does that) leaves that activation as it was: the block
// table is read, and the probe itself serves its metadata without one.
TEST(Concurrency, AMetadataOnlyProbeDoesNotChangeAnotherDatabasesActivation)
{
    const Datasets data;
    for (size_t other : {0, 1}) {
        SCOPED_TRACE(other == 0 ? "probe of the same header" : "probe of another header");
        zem::Dataset d(data.Header(0), ZEM_PLUGIN_PATH);
        zem::Session probe(ZEM_PLUGIN_PATH, data.Header(other), true);
        EXPECT_EQ(probe.Md().GetMesh(0)->numBlocks, data.sets[other].NumBlocks());
        ASSERT_NO_THROW(d.Blocks());
        EXPECT_EQ(d.Blocks().size(), (size_t)data.sets[0].NumBlocks());
        // The probe's own database still serves metadata only: its activation reads no
        // block table.
        probe.Activate(0);
        EXPECT_THROW(probe.BlockTable(), zem::Failure);
        EXPECT_FALSE(avtDatabase::onlyServeUpMetaData);
    }
}

// N threads x 3 headers (each header opened by several threads), all making their first
// read at once, at mixed levels, boxes and ghost layers, with probes in between.
TEST(Concurrency, FirstReadsAtOnceEqualSerialReads)
{
    const Datasets data;
    const int rounds = EnvInt("ZEM_CONCURRENCY_ROUNDS", 2);
    for (int round = 0; round < rounds; ++round)
        for (bool probes : {false, true}) {
            SCOPED_TRACE("round " + std::to_string(round) + (probes ? ", with probes" : ""));
            const std::vector<std::string> problems = RunScenario(data, 12, probes);
            for (const std::string &p : problems)
                ADD_FAILURE() << p;
        }
}

// The same scenario in fresh processes: a heap fault shows in some processes only, and
// only in a process whose readers all start together.
TEST(Concurrency, FirstReadsAtOnceInFreshProcesses)
{
    if (std::getenv("ZEM_CONCURRENCY_CHILD") != nullptr)
        GTEST_SKIP() << "in a child process";
    const int children = EnvInt("ZEM_CONCURRENCY_CHILDREN", 12);
    int failed = 0;
    for (int k = 0; k < children; ++k) {
        const zemtest::ProcessResult r = zemtest::RunProcess(
            "/proc/self/exe", {"--gtest_filter=Concurrency.FirstReadsAtOnceEqualSerialReads"},
            {{"ZEM_CONCURRENCY_CHILD", "1"}, {"ZEM_CONCURRENCY_ROUNDS", "1"}});
        if (r.status != 0) {
            ++failed;
            ADD_FAILURE() << "child " << k << " ended with status " << r.status << ":\n"
                          << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0)
                          << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
        }
    }
    EXPECT_EQ(failed, 0) << "of " << children << " processes";
}
