// Decoding as a host pays for it: a long-running process with the C library's default
// heap settings (no mallopt) reads many different blocks in sequence, time state after
// time state, and either keeps a time state's arrays until the next one (keep) or
// releases each at once (release). Every row reports the time per call, per sample and
// the minor page faults per call. Each row runs in a fresh process of its own (this
// program started again with --row), which loads the block files, passes over the
// sequence several times and reports its later passes: what a host that has been reading
// for a while pays, independent of what the other rows left in the heap. The same rows
// run with warm memory, in processes whose heap keeps freed memory (mallopt), labelled
// "warm"; rounds alternate between all of them so that they see the same machine.
//
// Fields: smooth (very long waves, very compressible), moderate (the test field's waves,
// about 7 bits per sample) and noisy (the waves plus strong noise, about 16); bricks
// of 64^3 (8 blocks) and 128^3 (2 blocks), 4 time states each.
//
// Usage: zem_bench_host [rounds]   (default 5)
#include "bench_data.h"
#include "zem_test_util.h"

#include <ZEMTestDataset.h>
#include <avtZEMFileFormat.h>
#include <zem_codec.h>
#include <zem_internal.h>
#include <zem_writer.h>

#include <DebugStream.h>

#include <vtkDataArray.h>

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef ZEM_BENCH_BACKEND
#define ZEM_BENCH_BACKEND "zlib"
#endif

namespace
{

const int kTimeStates = 4;

struct FieldKind {
    const char *name;
    bool slow;    // a few very long waves instead of the test field's waves
    float noise;  // amplitude of the white noise added
};
// Stream bits per sample (see the table's last line): about 0.2, 7 and 16.
const FieldKind kFields[] = {
    {"smooth", true, 0.0f}, {"moderate", false, 0.0f}, {"noisy", false, 30.0f}};
const int kSides[] = {64, 128};

// One block file of the sequence, loaded, with where its stream lies.
struct Block {
    std::vector<unsigned char> image;
    size_t streamOffset = 0, streamLength = 0;
};

struct Sequence {
    const FieldKind *field = nullptr;
    int side = 0;
    size_t n = 0;    // samples per block
    int blocks = 0;  // per time state
    std::unique_ptr<zemtest::ScratchDir> dir;
    std::string header;
    std::vector<Block> files;        // time state major
    std::vector<std::string> paths;  // the files of the sequence, in order
    double bitsPerSample = 0;
};

void Fail(const std::string &what)
{
    std::fprintf(stderr, "zem_bench_host: %s\n", what.c_str());
    std::exit(2);
}

void LocateStream(Block &b)
{
    if (!zembench::StreamOf(b.image.data(), b.image.size(), &b.streamOffset, &b.streamLength))
        Fail("the writer's brick does not parse");
}

Sequence MakeSequence(const FieldKind &f, int side)
{
    Sequence s;
    s.field = &f;
    s.side = side;
    s.n = static_cast<size_t>(side) * side * side;
    const int nb = side == 64 ? 2 : 1;  // blocks per axis along x and y
    s.dir.reset(new zemtest::ScratchDir("zemhost"));
    zemtest::DatasetSpec plan;
    plan.dir = s.dir->path();
    plan.blocks = zemtest::Tiling(2, nb, nb, side, side, side);
    s.blocks = static_cast<int>(plan.blocks.size());
    for (int t = 0; t < kTimeStates; ++t)
        plan.cycles.push_back(t * 10);
    const float noise = f.noise;
    const bool slow = f.slow;
    plan.field = [noise, slow](int x, int y, int z, int t) {
        if (slow)
            return 100.0f + 10.0f * std::sin(0.005f * (x + 7 * t)) * std::cos(0.004f * y) +
                   5.0f * std::sin(0.003f * z);
        return zembench::SmoothField(x + 7 * t, y, z) + noise * zembench::Noise(x, y, z, t);
    };
    plan.brick.version = 'C';
    zemtest::Dataset ds = zemtest::WriteDataset(plan);
    s.header = ds.headerPath;
    size_t streamBytes = 0;
    for (int t = 0; t < kTimeStates; ++t)
        for (int d = 0; d < s.blocks; ++d) {
            Block b;
            s.paths.push_back(ds.BlockPath(d, plan.cycles[static_cast<size_t>(t)]));
            b.image = zemtest::ReadFileBytes(s.paths.back());
            if (b.image.empty())
                Fail("cannot read a block file back");
            LocateStream(b);
            streamBytes += b.streamLength;
        }
    s.bitsPerSample =
        8.0 * static_cast<double>(streamBytes) / (static_cast<double>(s.n) * s.paths.size());
    return s;
}

long MinorFaults()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_minflt;
}

// Time and faults per call of one pass over a sequence.
struct Pass {
    double msPerCall = 0;
    double faultsPerCall = 0;
};

using Clock = std::chrono::steady_clock;

// Runs body(k) for every file k of the sequence in order, timing the whole pass.
Pass TimePass(const Sequence &s, const std::function<void(size_t)> &body)
{
    const long f0 = MinorFaults();
    const auto t0 = Clock::now();
    for (size_t k = 0; k < s.files.size(); ++k)
        body(k);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    Pass p;
    p.msPerCall = ms / static_cast<double>(s.files.size());
    p.faultsPerCall = static_cast<double>(MinorFaults() - f0) / static_cast<double>(s.files.size());
    return p;
}

// ---- The rows -------------------------------------------------------------------------

// zlib's inflate of the stream alone, into a buffer allocated (and touched) once.
Pass RowInflate(const Sequence &s)
{
    std::vector<unsigned char> out(2 * s.n);
    return TimePass(s, [&](size_t k) {
        const Block &b = s.files[k];
        uLongf len = static_cast<uLongf>(out.size());
        if (uncompress(out.data(), &len, b.image.data() + b.streamOffset,
                       static_cast<uLong>(b.streamLength)) != Z_OK)
            Fail("uncompress failed");
    });
}

// libdeflate's inflate of the stream alone, decompressor and buffer made once.
Pass RowInflateLibdeflate(const Sequence &s)
{
    std::vector<unsigned char> out(2 * s.n);
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    if (d == nullptr)
        Fail("libdeflate_alloc_decompressor failed");
    Pass p = TimePass(s, [&](size_t k) {
        const Block &b = s.files[k];
        if (libdeflate_zlib_decompress(d, b.image.data() + b.streamOffset, b.streamLength,
                                       out.data(), out.size(), nullptr) != LIBDEFLATE_SUCCESS)
            Fail("libdeflate_zlib_decompress failed");
    });
    libdeflate_free_decompressor(d);
    return p;
}

// The dequantisation loop alone, dividing in double (and rounding to float) or in
// float: the same bits, as the codec's tests check over every q; this shows what each
// costs. Built like the codec's kernels (one build per kernel set, see zem_internal.h).
inline void DequantiseDouble_body(const int16_t *__restrict q, float *__restrict out, long n,
                                  float scale, long *escapes)
{
    long e = 0;
    for (long m = 0; m < n; ++m) {
        e += q[m] == -32768;
        out[m] = static_cast<float>(static_cast<double>(q[m]) / static_cast<double>(scale));
    }
    *escapes = e;
}
ZEM_KERNEL_SET(DequantiseDouble,
               (const int16_t *__restrict q, float *__restrict out, long n, float scale,
                long *escapes),
               (q, out, n, scale, escapes))
inline void DequantiseFloat_body(const int16_t *__restrict q, float *__restrict out, long n,
                                 float scale, long *escapes)
{
    long e = 0;
    for (long m = 0; m < n; ++m) {
        e += q[m] == -32768;
        out[m] = static_cast<float>(q[m]) / scale;
    }
    *escapes = e;
}
ZEM_KERNEL_SET(DequantiseFloat,
               (const int16_t *__restrict q, float *__restrict out, long n, float scale,
                long *escapes),
               (q, out, n, scale, escapes))

// The loop over the block's inflated samples (buffers made and touched once).
Pass RowDequantise(const Sequence &s, bool inFloat)
{
    std::vector<int16_t> q(s.n);
    std::vector<float> out(s.n);
    return TimePass(s, [&](size_t k) {
        const Block &b = s.files[k];
        uLongf len = static_cast<uLongf>(2 * s.n);
        if (k == 0 &&
            uncompress(reinterpret_cast<Bytef *>(q.data()), &len, b.image.data() + b.streamOffset,
                       static_cast<uLong>(b.streamLength)) != Z_OK)
            Fail("uncompress failed");
        const long n = static_cast<long>(s.n);
        long e = 0;
        if (inFloat)
            DequantiseFloat(q.data(), out.data(), n, 1234.567f, &e);
        else
            DequantiseDouble(q.data(), out.data(), n, 1234.567f, &e);
        asm volatile("" : : "r"(out.data()), "r"(e) : "memory");
    });
}

// A plain first touch of an output-sized buffer: allocate, write every page, release.
Pass RowFirstTouch(const Sequence &s)
{
    return TimePass(s, [&](size_t) {
        float *p = static_cast<float *>(std::malloc(4 * s.n));
        if (p == nullptr)
            Fail("out of memory");
        std::memset(p, 0, 4 * s.n);
        asm volatile("" : : "r"(p) : "memory");
        std::free(p);
    });
}

// zem2bof with the codec's default allocator; keep: a time state's outputs live until
// the next time state's are made.
Pass RowDecode(const Sequence &s, bool keep)
{
    zem_context *ctx = zem_create_context(nullptr, nullptr, nullptr);
    std::vector<float *> live;
    Pass p = TimePass(s, [&](size_t k) {
        if (keep && k % static_cast<size_t>(s.blocks) == 0) {
            for (float *o : live)
                ctx->free_fn(ctx->user_data, o);
            live.clear();
        }
        float *out = zem2bof(ctx, s.files[k].image.data(), s.files[k].image.size(), 0);
        if (out == nullptr)
            Fail(std::string("zem2bof failed: ") + ctx->errmsg);
        if (keep)
            live.push_back(out);
        else
            ctx->free_fn(ctx->user_data, out);
    });
    for (float *o : live)
        ctx->free_fn(ctx->user_data, o);
    zem_destroy_context(ctx);
    return p;
}

// GetVar through the plugin's reader, one reader for the whole sequence, as a host
// asks for it (time state, block); the host deletes each array at once (release) or a
// time state's arrays when it moves on (keep).
Pass RowGetVar(const Sequence &s, avtZEMFileFormat *reader, bool keep)
{
    std::vector<vtkDataArray *> live;
    Pass p = TimePass(s, [&](size_t k) {
        const int ts = static_cast<int>(k / static_cast<size_t>(s.blocks));
        const int d = static_cast<int>(k % static_cast<size_t>(s.blocks));
        if (keep && d == 0) {
            for (vtkDataArray *a : live)
                a->Delete();
            live.clear();
        }
        vtkDataArray *a = reader->GetVar(ts, d, "var");
        if (a == nullptr)
            Fail("GetVar failed");
        if (keep)
            live.push_back(a);
        else
            a->Delete();
    });
    for (vtkDataArray *a : live)
        a->Delete();
    return p;
}

// ---- One row in a process of its own ---------------------------------------------------

const char *const kRows[] = {
    "inflate",     "first_touch",        "zem2bof_release", "zem2bof_keep", "getvar_release",
    "getvar_keep", "inflate_libdeflate", "dequant_double",  "dequant_float"};
const int kNumRows = 9;
const int kPasses = 4;  // passes over the sequence per process; the first is not reported

// Runs one row (kRows[row]) over the sequence whose files are listed after the header;
// prints "ms faults" of the median pass after the first.
int RunRow(int row, bool warm, int side, int blocks, const std::string &header,
           const std::vector<std::string> &paths)
{
    if (warm) {
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
    }
    Sequence s;
    s.side = side;
    s.n = static_cast<size_t>(side) * side * side;
    s.blocks = blocks;
    s.header = header;
    for (const std::string &path : paths) {
        Block b;
        b.image = zemtest::ReadFileBytes(path);
        if (b.image.empty())
            Fail("cannot read " + path);
        LocateStream(b);
        s.files.push_back(std::move(b));
    }
    std::unique_ptr<avtZEMFileFormat> reader;
    if (row == 4 || row == 5)
        reader.reset(new avtZEMFileFormat(header.c_str()));
    std::vector<Pass> passes;
    for (int k = 0; k < kPasses; ++k) {
        switch (row) {
        case 0:
            passes.push_back(RowInflate(s));
            break;
        case 1:
            passes.push_back(RowFirstTouch(s));
            break;
        case 2:
            passes.push_back(RowDecode(s, false));
            break;
        case 3:
            passes.push_back(RowDecode(s, true));
            break;
        case 4:
            passes.push_back(RowGetVar(s, reader.get(), false));
            break;
        case 5:
            passes.push_back(RowGetVar(s, reader.get(), true));
            break;
        case 6:
            passes.push_back(RowInflateLibdeflate(s));
            break;
        case 7:
            passes.push_back(RowDequantise(s, false));
            break;
        default:
            passes.push_back(RowDequantise(s, true));
            break;
        }
    }
    passes.erase(passes.begin());
    std::sort(passes.begin(), passes.end(),
              [](const Pass &x, const Pass &y) { return x.msPerCall < y.msPerCall; });
    const Pass &m = passes[passes.size() / 2];
    std::printf("%.6f %.3f\n", m.msPerCall, m.faultsPerCall);
    return 0;
}

// The row in a new process: this program with --row, the sequence's files in argv.
Pass SpawnRow(const char *self, const Sequence &s, int row, bool warm)
{
    std::string cmd = std::string("'") + self + "' --row " + std::to_string(row) +
                      (warm ? " warm " : " default ") + std::to_string(s.side) + " " +
                      std::to_string(s.blocks) + " '" + s.header + "'";
    for (const std::string &p : s.paths)
        cmd += " '" + p + "'";
    FILE *fp = popen(cmd.c_str(), "r");
    if (fp == nullptr)
        Fail("cannot start " + cmd);
    Pass p;
    const int got = std::fscanf(fp, "%lf %lf", &p.msPerCall, &p.faultsPerCall);
    if (pclose(fp) != 0 || got != 2)
        Fail("a row failed: " + cmd);
    return p;
}

bool gAllMet = true;

void Verdict(const char *what, double value, double limit)
{
    const bool met = value <= limit;
    gAllMet = gAllMet && met;
    std::printf("  %-72s %7.3f (<= %.3f): %s\n", what, value, limit, met ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char **argv)
{
    DebugStream::SetLevel(0);
    if (argc > 6 && std::strcmp(argv[1], "--row") == 0)
        return RunRow(std::atoi(argv[2]), std::strcmp(argv[3], "warm") == 0, std::atoi(argv[4]),
                      std::atoi(argv[5]), argv[6], std::vector<std::string>(argv + 7, argv + argc));
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    std::vector<Sequence> seqs;
    for (int side : kSides)
        for (const FieldKind &f : kFields)
            seqs.push_back(MakeSequence(f, side));

    // samples[seq][row][round], for defaults (d) and warm (w).
    std::vector<std::vector<std::vector<double>>> dms(seqs.size(),
                                                      std::vector<std::vector<double>>(kNumRows)),
        dfa = dms, wms = dms, wfa = dms;
    for (int r = 0; r < rounds; ++r)
        for (size_t q = 0; q < seqs.size(); ++q)
            for (size_t k = 0; k < kNumRows; ++k)
                for (int warm = 0; warm < 2; ++warm) {
                    const Pass p = SpawnRow(argv[0], seqs[q], static_cast<int>(k), warm != 0);
                    (warm ? wms : dms)[q][k].push_back(p.msPerCall);
                    (warm ? wfa : dfa)[q][k].push_back(p.faultsPerCall);
                }

    std::printf("== Decoding as a host pays (%s inflate, %d rounds, medians; glibc default heap "
                "unless \"warm\") ==\n",
                ZEM_BENCH_BACKEND, rounds);
    std::printf("%-10s %-5s %-16s %-8s %9s %9s %9s %9s %9s\n", "field", "side", "row", "memory",
                "ms/call", "ns/sample", "faults", "x zlib", "x touch");
    std::map<std::string, double> at;  // "field/side/row/memory" -> ms
    std::map<std::string, double> faults;
    for (size_t q = 0; q < seqs.size(); ++q) {
        const Sequence &s = seqs[q];
        const double inflate = zembench::Median(wms[q][0]);
        const double touch = zembench::Median(dms[q][1]);
        for (int k = 0; k < kNumRows; ++k)
            for (int warm = 0; warm < 2; ++warm) {
                const double ms = zembench::Median(warm ? wms[q][static_cast<size_t>(k)]
                                                        : dms[q][static_cast<size_t>(k)]);
                const double fa = zembench::Median(warm ? wfa[q][static_cast<size_t>(k)]
                                                        : dfa[q][static_cast<size_t>(k)]);
                const std::string key = std::string(s.field->name) + "/" + std::to_string(s.side) +
                                        "/" + kRows[k] + "/" + (warm ? "warm" : "default");
                at[key] = ms;
                faults[key] = fa;
                std::printf("%-10s %-5d %-16s %-8s %9.3f %9.3f %9.0f %9.3f %9.3f\n", s.field->name,
                            s.side, kRows[k], warm ? "warm" : "default", ms,
                            ms * 1e6 / static_cast<double>(s.n), fa, ms / inflate, ms / touch);
            }
    }
    std::printf("\nstream bits per sample:");
    for (const Sequence &s : seqs)
        std::printf("  %s/%d %.2f", s.field->name, s.side, s.bitsPerSample);
    std::printf("\n\n== Targets ==\n");
    for (int side : kSides)
        for (const char *pattern : {"getvar_keep", "getvar_release"}) {
            const std::string base =
                std::string("moderate/") + std::to_string(side) + "/" + pattern;
            char what[160];
            std::snprintf(what, sizeof what, "%s, moderate %d^3: default heap / warm", pattern,
                          side);
            Verdict(what, at[base + "/default"] / at[base + "/warm"], 1.10);
            std::snprintf(what, sizeof what,
                          "%s, moderate %d^3: page faults per call / zem2bof's without kept memory",
                          pattern, side);
            // The same sequence decoded with the codec's plain allocator pays what GetVar
            // paid before the reader kept its memory (about 3500 faults per 128^3 call).
            const std::string plain =
                std::string("moderate/") + std::to_string(side) + "/zem2bof_" +
                (std::strcmp(pattern, "getvar_keep") == 0 ? "keep" : "release") + "/default";
            Verdict(what, faults[base + "/default"] / std::max(1.0, faults[plain]), 1.0 / 8.0);
        }
    {
        const std::string m = "moderate/128/";
        Verdict("zem2bof, warm, moderate 128^3: / zlib inflate alone",
                at[m + "zem2bof_release/warm"] / at[m + "inflate/warm"], 1.20);
        // The work after inflation: zem2bof less the inflate of the backend it uses.
        const std::string inflater =
            std::strcmp(ZEM_BENCH_BACKEND, "libdeflate") == 0 ? "inflate_libdeflate" : "inflate";
        const std::string sm = "smooth/128/";
        const double n = 128.0 * 128.0 * 128.0;
        Verdict("zem2bof, warm, smooth 128^3: ns per sample after inflation",
                (at[sm + "zem2bof_release/warm"] - at[sm + inflater + "/warm"]) * 1e6 / n, 1.5);
    }
    std::printf("\n%s\n", gAllMet ? "All targets checked here are met."
                                  : "Some targets checked here are NOT met.");
    return 0;
}
