// The client library's reads of a whole time state, side by side in one run: a
// 512x256x256 dataset in 64^3 blocks of the rough field, read
//   - block by block with the host's GetVar on one thread (the reference),
//   - as one box of the whole grid with Dataset::ReadBoxes on 1 and on 8 threads,
//   - block by block with Dataset::ForEachBlock on 1 and on 8 threads,
// each measured once per round, in rotating order, and reported as the median over the
// rounds. ReadBoxes writes into an output that is allocated and touched once (as a
// caller's reused array), and also into a fresh one per read (rows "fresh output").
//
//     zem_bench_client [rounds] [threads]      (defaults: 7, 8)
#include "bench_data.h"

#include <ZEMTestDataset.h>
#include <zem_client.h>

#include <avtDatabase.h>

#include <vtkDataArray.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace
{

double Seconds(const std::function<void()> &fn)
{
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;

    zemtest::ScratchDir dir("bench-client");
    zemtest::DatasetSpec plan;
    plan.dir = dir.path();
    plan.blocks = zemtest::Tiling(8, 4, 4, 64, 64, 64);
    plan.cycles = {0};
    plan.field = [](int x, int y, int z, int) { return zembench::RoughField(x, y, z); };
    std::fprintf(stderr, "writing a 512x256x256 dataset in 128 blocks of 64^3 into %s\n",
                 dir.path().c_str());
    const zemtest::Dataset written = zemtest::WriteDataset(plan);

    zem::Dataset d(written.headerPath);
    const std::vector<zem::BlockInfo> &blocks = d.Blocks();
    std::vector<int> all;
    for (const zem::BlockInfo &b : blocks)
        all.push_back(b.index);
    zem::Session host(d.PluginPath(), written.headerPath, false);
    host.Activate(0);

    const zem::Box whole{{{0, 0, 0}}, {{512, 256, 256}}};
    const size_t zones = (size_t)512 * 256 * 256;
    std::vector<float> reused(zones, 0.0f);
    const std::string var = "var";

    struct Row {
        const char *name;
        std::function<void()> run;
        std::vector<double> times;
    };
    std::vector<Row> rows = {
        {"GetVar per block, 1 thread (reference)",
         [&] {
             for (int b : all) {
                 vtkDataArray *a = host.Db().GetVar(0, b, var.c_str());
                 if (a == nullptr) {
                     std::fprintf(stderr, "GetVar gave nothing for block %d\n", b);
                     std::exit(1);
                 }
                 a->Delete();
             }
         },
         {}},
        {"ReadBoxes whole grid, 1 thread",
         [&] {
             d.ReadBoxes(0, var, {whole}, {{1, 1, 1}}, {reused.data()}, 1);
         },
         {}},
        {"ReadBoxes whole grid, N threads",
         [&] {
             d.ReadBoxes(0, var, {whole}, {{1, 1, 1}}, {reused.data()}, threads);
         },
         {}},
        {"ReadBoxes whole grid, 1 thread, fresh output",
         [&] {
             std::unique_ptr<float[]> out(new float[zones]);
             d.ReadBoxes(0, var, {whole}, {{1, 1, 1}}, {out.get()}, 1);
         },
         {}},
        {"ReadBoxes whole grid, N threads, fresh output",
         [&] {
             std::unique_ptr<float[]> out(new float[zones]);
             d.ReadBoxes(0, var, {whole}, {{1, 1, 1}}, {out.get()}, threads);
         },
         {}},
        {"ForEachBlock, 1 thread",
         [&] { d.ForEachBlock(all, 0, var, 1, [](int, const float *, long) {}); },
         {}},
        {"ForEachBlock, N threads",
         [&] { d.ForEachBlock(all, 0, var, threads, [](int, const float *, long) {}); },
         {}},
    };
    // One warm-up pass opens every worker session and warms the file cache.
    for (Row &r : rows)
        r.run();
    for (int round = 0; round < rounds; ++round)
        for (size_t k = 0; k < rows.size(); ++k) {
            Row &r = rows[(k + (size_t)round) % rows.size()];
            r.times.push_back(Seconds(r.run));
        }

    std::printf("client reads of one time state, 512x256x256 in 64^3 blocks, N = %d, "
                "%d rounds, usable cores %d\n",
                threads, rounds, zem::UsableCores());
    std::vector<double> med;
    for (const Row &r : rows) {
        med.push_back(zembench::Median(r.times));
        std::printf("  %-48s %8.1f ms\n", r.name, 1e3 * med.back());
    }
    std::printf("  ReadBoxes 1 thread / GetVar sum:                 %.3f  (target <= 1.10)\n",
                med[1] / med[0]);
    std::printf("  ReadBoxes 1 thread / N threads:                  %.2f  (target >= 5 at N = 8)\n",
                med[1] / med[2]);
    std::printf("  fresh output, 1 thread / GetVar sum:             %.3f\n", med[3] / med[0]);
    std::printf("  fresh output, 1 thread / N threads:              %.2f\n", med[3] / med[4]);
    std::printf("  ForEachBlock 1 thread / GetVar sum:              %.3f\n", med[5] / med[0]);
    std::printf("  ForEachBlock 1 thread / N threads:               %.2f\n", med[5] / med[6]);
    return 0;
}
