// The integrity index at work on a whole time state, through the client library: a 512^3
// smooth field in 64^3 blocks written by the dataset writer (which writes its index), read
// at level 0 and at level 2 with the index (each read checks the bytes it holds against it)
// and at level 2 through a second header of the same files without an index; then the
// check without --decode (every file's CRC-32 against the index), the same check through
// the header without an index (its work but the CRCs), and the check with --decode. Times in
// alternation in one process, medians and their ratios side by side:
//
//     zem_bench_index [--dir DIR] [--rounds N] [--size S] [--block B] [--threads T]
//
// The dataset is written into DIR (default bench-index-S under the working directory) on
// the first run and reused after.
#include "bench_data.h"

#include <zem_check.h>
#include <zem_client.h>
#include <zem_dataset_writer.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

std::string WriteDataset(const std::string &dir, int size, int bs)
{
    const std::string header = dir + "/data.txt";
    struct stat st;
    if (stat(header.c_str(), &st) == 0 && stat((header + ".zemidx").c_str(), &st) == 0)
        return header;
    zemwriter::DatasetOptions o;
    o.directory = dir;
    o.dims = {{size, size, size}};
    o.block = {{bs, bs, bs}};
    zemwriter::DatasetWriter w(o);
    std::vector<float> g(static_cast<size_t>(size) * size * size);
    size_t i = 0;
    for (int z = 0; z < size; ++z)
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                g[i++] = zembench::SmoothField(x, y, z);
    w.AddTimeState(g.data());
    return w.Finish();
}

// The same files through a header of their own beside which no index lies.
std::string WithoutIndex(const std::string &header)
{
    const std::string other = header.substr(0, header.rfind('/')) + "/no-index.txt";
    std::ifstream in(header, std::ios::binary);
    std::ofstream(other, std::ios::binary)
        << std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return other;
}

double Time(const std::function<void()> &f)
{
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char **argv)
{
    const zembench::DatasetBenchOptions o =
        zembench::ParseDatasetBenchOptions(argc, argv, "bench-index");
    const int rounds = o.rounds, size = o.size, bs = o.block;
    int threads = o.threads;
    const std::string dir = o.dir;
    const std::string header = WriteDataset(dir, size, bs);
    const std::string bare = WithoutIndex(header);
    if (threads <= 0)
        threads = zem::UsableCores();

    zem::Dataset full(header, "", 0), level2(header, "", 2), level2bare(bare, "", 2);
    struct Read {
        const char *name;
        zem::Dataset *ds;
        std::vector<float> out;
        std::vector<double> ms;
    };
    std::vector<Read> reads = {{"full read, index", &full, {}, {}},
                               {"level 2, index", &level2, {}, {}},
                               {"level 2, no index", &level2bare, {}, {}}};
    for (Read &r : reads) {
        const std::array<int, 3> d = r.ds->Dims();
        r.out.resize(static_cast<size_t>(d[0]) * d[1] * d[2]);
        r.ds->Blocks();  // activation outside the timing
    }
    std::vector<double> checkCrc, checkBare, checkDecode;
    long problems = 0;
    auto check = [&](bool decode, const std::string &h) {
        zem::Dataset ds(h);
        zem::CheckOptions o;
        o.decode = decode;
        o.threads = threads;
        zem::Check(ds, o, [&](const zem::Finding &f) {
            if (f.severity == zem::Severity::Problem)
                ++problems;
        });
    };
    for (int round = 0; round <= rounds; ++round) {
        for (Read &r : reads) {
            const std::array<int, 3> d = r.ds->Dims();
            zem::Box whole;
            whole.hi = {{d[0], d[1], d[2]}};
            const double t = Time([&] {
                r.ds->ReadBoxes(0, "var", {whole}, {{1, 1, 1}}, {r.out.data()}, threads);
            });
            if (round > 0)  // the first round warms the page cache and the pools
                r.ms.push_back(t);
        }
        const double crc = Time([&] { check(false, header); });
        const double bareCheck = Time([&] { check(false, bare); });
        const double decode = Time([&] { check(true, header); });
        if (round > 0) {
            checkCrc.push_back(crc);
            checkBare.push_back(bareCheck);
            checkDecode.push_back(decode);
        }
    }
    std::printf("%d^3 smooth field in %d^3 blocks (%s), %d threads, %d rounds in alternation "
                "(median)\n",
                size, bs, header.c_str(), threads, rounds);
    const double base = zembench::Median(reads[0].ms);
    for (const Read &r : reads)
        std::printf("  %-22s %9.1f ms  %6.3f x full read\n", r.name, zembench::Median(r.ms),
                    zembench::Median(r.ms) / base);
    const double d = zembench::Median(checkDecode);
    std::printf("  %-22s %9.1f ms  %6.3f x check --decode\n", "check, index CRCs",
                zembench::Median(checkCrc), zembench::Median(checkCrc) / d);
    std::printf("  %-22s %9.1f ms  %6.3f x check --decode\n", "check, no index",
                zembench::Median(checkBare), zembench::Median(checkBare) / d);
    std::printf("  %-22s %9.1f ms\n", "check --decode", d);
    if (problems > 0)
        std::printf("  (%ld problems found: the dataset is damaged)\n", problems);
    return problems > 0 ? 1 : 0;
}
