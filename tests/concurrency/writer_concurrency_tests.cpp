// Several dataset writers at once, each on threads of its own: each writes the bytes it
// writes alone, and a cancelled writer stops only itself.
#include "run_together.h"

#include <ZEMTestDataset.h>
#include <zem_dataset_writer.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace
{

struct Plan {
    std::array<int, 3> dims;
    std::array<int, 3> block;
    int threads;
    bool cancelled;  // its cancel flag is set before it starts
};

std::vector<float> Grid(const Plan &p, int ts, int seed)
{
    std::vector<float> g((size_t)p.dims[0] * p.dims[1] * p.dims[2]);
    size_t i = 0;
    for (int z = 0; z < p.dims[2]; ++z)
        for (int y = 0; y < p.dims[1]; ++y)
            for (int x = 0; x < p.dims[0]; ++x)
                g[i++] = (float)(std::sin(0.3 * x + seed) * std::cos(0.2 * y + ts) + 0.01 * z);
    return g;
}

// Writes two time states of plan into dir; the bytes of every block file in block order
// and time order, or the failure's text.
struct Written {
    std::vector<zemtest::Bytes> files;
    std::string failure;
};

// ready, when given, is called once the writer is set up (also when setting it up failed).
Written Write(const Plan &p, int seed, const std::string &dir, const std::atomic<bool> *cancel,
              const std::function<void()> &ready = {})
{
    Written w;
    bool announced = false;
    auto announce = [&] {
        if (ready && !announced)
            ready();
        announced = true;
    };
    try {
        zemwriter::DatasetOptions o;
        o.directory = dir;
        o.dims = p.dims;
        o.block = p.block;
        o.cycles = {0, 10};
        o.threads = p.threads;
        o.cancel = cancel;
        zemwriter::DatasetWriter writer(o);
        const std::vector<float> t0 = Grid(p, 0, seed), t1 = Grid(p, 1, seed);
        announce();
        writer.AddTimeState(t0.data());
        writer.AddTimeState(t1.data());
        writer.Finish();
        for (int cycle : {0, 10})
            for (size_t b = 0; b < writer.Blocks().size(); ++b)
                w.files.push_back(zemtest::ReadFileBytes(writer.BlockPath((int)b, cycle)));
    } catch (const std::exception &e) {
        w.failure = e.what();
    }
    announce();  // no thread waits for ever for one whose set-up failed
    return w;
}

}  // namespace

TEST(ConcurrentWriters, EachWritesItsOwnBytesAndACancelStopsOnlyItsWriter)
{
    const std::vector<Plan> plans = {
        {{{40, 24, 16}}, {{16, 16, 16}}, 2, false}, {{{33, 17, 9}}, {{8, 8, 8}}, 3, false},
        {{{40, 24, 16}}, {{16, 16, 16}}, 2, true},  {{{20, 20, 20}}, {{10, 10, 10}}, 1, false},
        {{{24, 24, 24}}, {{8, 12, 24}}, 2, false},  {{{16, 16, 16}}, {{8, 8, 8}}, 2, true},
    };
    // Alone, one after another.
    std::vector<Written> alone;
    for (size_t i = 0; i < plans.size(); ++i) {
        if (plans[i].cancelled) {
            alone.emplace_back();
            continue;
        }
        zemtest::ScratchDir dir("writers_alone");
        alone.push_back(Write(plans[i], (int)i, dir.path(), nullptr));
        ASSERT_EQ(alone.back().failure, "") << "plan " << i;
    }

    // All at once: every writer's first block starts together.
    std::vector<std::unique_ptr<zemtest::ScratchDir>> dirs;
    for (size_t i = 0; i < plans.size(); ++i)
        dirs.push_back(std::make_unique<zemtest::ScratchDir>("writers_at_once"));
    std::vector<Written> together(plans.size());
    std::vector<std::atomic<bool>> cancel(plans.size());
    for (size_t i = 0; i < plans.size(); ++i)
        cancel[i].store(plans[i].cancelled);
    conctest::RunTogether(plans.size(), [&](size_t i, const std::function<void()> &ready) {
        together[i] = Write(plans[i], (int)i, dirs[i]->path(), &cancel[i], ready);
        return std::string();
    });

    for (size_t i = 0; i < plans.size(); ++i) {
        SCOPED_TRACE("plan " + std::to_string(i));
        if (plans[i].cancelled) {
            EXPECT_NE(together[i].failure.find("interrupted"), std::string::npos)
                << together[i].failure;
            // Nothing of the cancelled write is left under a final name.
            EXPECT_FALSE(zemtest::ReadFile(dirs[i]->path() + "/data.txt").size() > 0);
            continue;
        }
        ASSERT_EQ(together[i].failure, "");
        ASSERT_EQ(together[i].files.size(), alone[i].files.size());
        for (size_t f = 0; f < alone[i].files.size(); ++f) {
            EXPECT_FALSE(alone[i].files[f].empty());
            EXPECT_EQ(together[i].files[f], alone[i].files[f]) << "file " << f;
        }
    }
}
