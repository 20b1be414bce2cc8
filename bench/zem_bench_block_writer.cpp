// Timings of the block writer, printed as "name seconds" lines (rank 0):
//
//   zem_bench_block_writer parallel DIR N      one N^3 time state (blocks of 64), each rank
//                                              of the job its share of the blocks, one
//                                              commit: run under mpirun -np 1 and -np 4
//   zem_bench_block_writer append DIR STATES   appending one time state to a dataset of
//                                              STATES against writing a new dataset's first,
//                                              alternately, the median of 7 each
//
// The values are made before the clock starts; the clock covers the open, the writes, the
// commit and the close.
#include "zem_parallel_writer.h"

#include <mpi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Evaluates the formula at global zones, origin plus local index, so neighbouring blocks continue
// one field. x runs fastest, and ts shifts the phase of the sine.
std::vector<float> Values(const zemwriter::BlockExtent &e, int ts)
{
    std::vector<float> v((size_t)e.size[0] * e.size[1] * e.size[2]);
    size_t i = 0;
    for (int z = 0; z < e.size[2]; ++z)
        for (int y = 0; y < e.size[1]; ++y)
            for (int x = 0; x < e.size[0]; ++x)
                v[i++] = std::sin(0.05f * (e.origin[0] + x) + ts) * std::cos(0.03f * (e.origin[1] + y)) +
                         0.001f * (e.origin[2] + z);
    return v;
}

zemwriter::DatasetOptions Options(const std::string &dir, int n, int block)
{
    zemwriter::DatasetOptions o;
    o.directory = dir;
    o.name = "bench";
    o.dims = {{n, n, n}};
    o.block = {{block, block, block}};
    o.errorBound = 1e-3;
    return o;
}

// Every rank builds the same layout and derives its own share from it, so no block list has to be
// exchanged.
int Parallel(const std::string &dir, int n)
{
    int rank = 0, size = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    const zemwriter::DatasetOptions o = Options(dir, n, 64);
    const std::vector<zemwriter::BlockExtent> layout = zemwriter::BlockLayout(o.dims, o.block);
    const long nb = (long)layout.size();
    std::vector<int> mine;
    // Multiplying before dividing gives contiguous shares without gaps or overlaps: 10 blocks on 4
    // ranks split into 0-1, 2-4, 5-6 and 7-9. With more ranks than blocks, some shares are empty.
    for (long b = rank * nb / size; b < (rank + 1) * nb / size; ++b)
        mine.push_back((int)b);
    std::vector<std::vector<float>> values;
    for (int b : mine)
        values.push_back(Values(layout[(size_t)b], 0));
    // Ranks may finish making their values at different times; the barrier keeps that wait out of
    // the timing.
    MPI_Barrier(MPI_COMM_WORLD);
    const Clock::time_point start = Clock::now();
    zemwriter::ParallelWriter w(MPI_COMM_WORLD, o, zemwriter::WriteMode::Create);
    // This mark and the next are cumulative from start, so the printed phases are differences
    // between them.
    const double opened = Seconds(start);
    // values is indexed by position in mine, whereas WriteBlock gets the block number mine[i].
    for (size_t i = 0; i < mine.size(); ++i)
        w.WriteBlock(0, mine[i], zemwriter::SampleView{values[i].data(), {{0, 0, 0}}});
    const double written = Seconds(start);
    w.Commit(0, 0.0);
    w.Close();
    const double t = Seconds(start);
    if (rank == 0)
        std::printf("parallel_write_%d^3_ranks_%d %.3f (open %.3f, rank 0's blocks %.3f, "
                    "commit and close %.3f)\n",
                    n, size, t, opened, written - opened, t - written);
    return 0;
}

// Takes the upper of the middle two for an even count, so {1, 2, 3, 4} gives 3; the 7 rounds of
// Append have a true middle. v must not be empty.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Uses the index in values as the block number, so values must hold the blocks in layout order.
// Both modes run the same steps, which keeps their times comparable.
double WriteOne(const zemwriter::DatasetOptions &o, zemwriter::WriteMode mode, int ts,
                const std::vector<std::vector<float>> &values)
{
    const Clock::time_point start = Clock::now();
    zemwriter::BlockWriter w(o, mode);
    for (size_t b = 0; b < values.size(); ++b)
        w.WriteBlock(ts, (int)b, zemwriter::SampleView{values[b].data(), {{0, 0, 0}}});
    w.Commit(ts, ts);
    w.Close();
    return Seconds(start);
}

int Append(const std::string &dir, int states)
{
    const zemwriter::DatasetOptions grown = Options(dir + "/grown", 128, 32);
    const zemwriter::DatasetOptions fresh = Options(dir + "/fresh", 128, 32);
    const std::vector<zemwriter::BlockExtent> layout = zemwriter::BlockLayout(grown.dims, grown.block);
    // One set of samples, made with ts 0, serves every time state, so the two timed cases write
    // identical data.
    std::vector<std::vector<float>> values;
    for (const auto &e : layout)
        values.push_back(Values(e, 0));
    {
        // The braces end this writer's life before WriteOne opens the same directory again.
        zemwriter::BlockWriter w(grown, zemwriter::WriteMode::Create);
        for (int ts = 0; ts < states; ++ts) {
            for (size_t b = 0; b < values.size(); ++b)
                w.WriteBlock(ts, (int)b, zemwriter::SampleView{values[b].data(), {{0, 0, 0}}});
            w.Commit(ts, ts);
        }
    }
    std::vector<double> first, append;
    // Alternating the two cases spreads any drift in the machine's speed over both.
    for (int round = 0; round < 7; ++round) {
        first.push_back(WriteOne(fresh, zemwriter::WriteMode::Create, 0, values));
        // Each round adds a state, so the number moves on: with STATES 100 the rounds write states
        // 100 to 106. The fresh dataset is instead created again at state 0.
        append.push_back(WriteOne(grown, zemwriter::WriteMode::Append, states + round, values));
    }
    std::printf("first_time_state %.4f\nappend_to_%d %.4f\nratio %.3f\n", Median(first), states,
                Median(append), Median(append) / Median(first));
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // Comes before argc is tested, since MPI_Init may remove launcher arguments from argv.
    MPI_Init(&argc, &argv);
    int rc = 2;
    try {
        if (argc == 4 && std::strcmp(argv[1], "parallel") == 0)
            rc = Parallel(argv[2], std::atoi(argv[3]));
        else if (argc == 4 && std::strcmp(argv[1], "append") == 0)
            rc = Append(argv[2], std::atoi(argv[3]));
        else
            std::fprintf(stderr, "usage: zem_bench_block_writer parallel DIR N | append DIR STATES\n");
    } catch (const std::exception &e) {
        std::fprintf(stderr, "zem_bench_block_writer: %s\n", e.what());
        // Ends the whole job, because the other ranks could otherwise wait forever for this one in
        // a barrier or another collective call.
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
    MPI_Finalize();
    return rc;
}
