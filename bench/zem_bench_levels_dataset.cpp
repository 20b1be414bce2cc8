// Levels of detail of a whole time state through the client library, as a client reads
// it: a 512^3 dataset of a moderate field (the mean of the smooth and the rough field) in
// 64^3 blocks, the whole grid read at level 0 (full), 1 and 2 (each with the check of the
// rest of every stream, the default, and without it), the reads in alternation in one
// process, on one thread and on all usable cores. Prints per read the grid, the bytes
// inflated for the values (the 16-bit samples of every block's box; the check inflates
// every block's whole stream besides), the median time and its ratio to the full read.
//
//     zem_bench_levels_dataset [--dir DIR] [--rounds N] [--size S] [--block B]
//
// The dataset is written into DIR (default bench-levels-S under the working directory)
// on the first run and reused after.
#include "bench_data.h"

#include <zem_client.h>
#include <zem_writer.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

float Moderate(int x, int y, int z)
{
    return 0.5f * (zembench::SmoothField(x, y, z) + zembench::RoughField(x, y, z));
}

std::string WriteDataset(const std::string &dir, int size, int bs)
{
    const std::string header = dir + "/dataset.txt";
    struct stat st;
    if (stat(header.c_str(), &st) == 0)
        return header;
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/b").c_str(), 0755);
    const int nb = size / bs, n = nb * nb * nb;
    std::atomic<int> next{0};
    auto work = [&] {
        for (int d; (d = next.fetch_add(1)) < n;) {
            char name[1024];
            // The pattern's values: domain % topdirmod, domain, cycle group, cycle, domain.
            std::snprintf(name, sizeof name, "%s/b/d%05d_%d_%d_%d_%d.zem", dir.c_str(), 0, d, 0, 0,
                          d);
            zemwriter::WriteFileAtomic(name, zembench::EncodeFieldBlock(Moderate, d, nb, bs));
        }
    };
    std::vector<std::thread> pool;
    const int threads = std::max(1, std::min(8, zem::UsableCores()));
    for (int t = 0; t < threads; ++t)
        pool.emplace_back(work);
    for (std::thread &t : pool)
        t.join();
    std::ofstream(dir + "/times.txt") << "0 0\n";
    std::ofstream h(header + ".tmp");
    h << "nx " << size << "\nny " << size << "\nnz " << size << "\ndx 1\ndy 1\ndz 1\n"
      << "topdirmin 0\ntopdirmod 1\nnumblocks " << n << "\nfilenamepat " << dir
      << "/b/d%05d_%d_%d_%d_%d.zem\nvarname 0 var\norvex_timefile " << dir << "/times.txt\n";
    h.close();
    std::rename((header + ".tmp").c_str(), header.c_str());
    return header;
}

}  // namespace

int main(int argc, char **argv)
{
    const zembench::DatasetBenchOptions o =
        zembench::ParseDatasetBenchOptions(argc, argv, "bench-levels");
    const int rounds = o.rounds, size = o.size, bs = o.block;
    const std::string dir = o.dir;

    const std::string header = WriteDataset(dir, size, bs);
    const int levels[] = {0, 1, 1, 2, 2};
    const bool checked[] = {true, true, false, true, false};
    const size_t kReads = sizeof levels / sizeof levels[0];
    std::vector<std::unique_ptr<zem::Dataset>> ds;
    for (size_t l = 0; l < kReads; ++l)
        ds.push_back(std::make_unique<zem::Dataset>(header, "", levels[l], checked[l]));

    std::printf("%d^3 moderate field in %d^3 blocks (%s), %d rounds, levels in alternation "
                "(median)\n",
                size, bs, header.c_str(), rounds);
    std::printf("%7s %5s %7s %13s %16s %10s %8s\n", "threads", "level", "checked", "grid",
                "bytes inflated", "time ms", "x full");
    for (int threads : {1, zem::UsableCores()}) {
        std::vector<std::vector<float>> out(kReads);
        std::vector<std::vector<double>> times(kReads);
        for (size_t l = 0; l < kReads; ++l) {
            const std::array<int, 3> d = ds[l]->Dims();
            out[l].resize(size_t(d[0]) * d[1] * d[2]);
            ds[l]->Blocks();  // activation outside the timing
        }
        for (int r = 0; r <= rounds; ++r)
            for (size_t l = 0; l < kReads; ++l) {
                const std::array<int, 3> d = ds[l]->Dims();
                zem::Box whole;
                whole.hi = {{d[0], d[1], d[2]}};
                const auto t0 = Clock::now();
                ds[l]->ReadBoxes(0, "var", {whole}, {{1, 1, 1}}, {out[l].data()}, threads);
                const auto t1 = Clock::now();
                if (r > 0)  // the first round warms the page cache and the pools
                    times[l].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            }
        const double full = zembench::Median(times[0]);
        for (size_t l = 0; l < kReads; ++l) {
            const std::array<int, 3> d = ds[l]->Dims();
            long long inflated = 0;
            for (const zem::BlockInfo &b : ds[l]->Blocks())
                inflated += 2LL * b.size[0] * b.size[1] * b.size[2];
            const double t = zembench::Median(times[l]);
            const std::string grid =
                std::to_string(d[0]) + "x" + std::to_string(d[1]) + "x" + std::to_string(d[2]);
            std::printf("%7d %5d %7s %13s %16lld %10.1f %8.3f\n", threads, levels[l],
                        checked[l] ? "yes" : "no", grid.c_str(), inflated, t, t / full);
        }
    }
    return 0;
}
