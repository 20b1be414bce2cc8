// Decode benchmarks, side by side in one run on the same bricks: zem2bof, the inflate of
// its stream alone (zlib and libdeflate), a copy of its output, GetVar with stride 1 and
// 2 through a reader on a one-block dataset, and the peers a user would pick instead
// (zfp at the brick's error bound, float32 deflated with zlib). After the timings it
// prints a table of medians and ratios, then the memory and connectivity checks.
//
// The codec linked in is the one named by ZEM_BENCH_BACKEND (zlib or libdeflate).
#include "bench_data.h"
#include "zem_test_util.h"

#include <ZEMTestDataset.h>
#include <avtZEMFileFormat.h>
#include <zem_codec.h>
#include <zem_writer.h>

#include <DebugStream.h>
#include <TimingsManager.h>
#include <avtVariableCache.h>

#include <vtkDataArray.h>

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zfp.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>

#ifndef ZEM_BENCH_BACKEND
// This string only labels the report and picks the inflate row that PrintTable uses for the
// backend's own ratio. It does not switch the codec, so the build has to define it to match the
// library it links.
#define ZEM_BENCH_BACKEND "zlib"
#endif

// ---- Counting allocator: every operator new of the program, with a size header -------

namespace
{
// Bytes requested through operator new and not yet freed, without the headers. MemoryChecks reads
// this before and after a GetVar call.
std::atomic<long long> gLive{0};
// High-water mark of gLive. MemoryChecks lowers it to the current gLive before a call, so that the
// peak it reads belongs to that call.
std::atomic<long long> gPeak{0};
// Wider than the size_t stored in it: malloc's result is aligned for any ordinary type, and a step
// of 16 bytes keeps a 16-byte alignment for the pointer handed out.
const size_t kHeader = 16;

__attribute__((noinline)) void *CountedAlloc(size_t n)
{
    void *p = std::malloc(n + kHeader);
    if (p == nullptr)
        return nullptr;
    *static_cast<size_t *>(p) = n;
    // fetch_add returns the value before the addition, so n is added again to get the live count
    // that includes this block.
    long long live = gLive.fetch_add(static_cast<long long>(n), std::memory_order_relaxed) +
                     static_cast<long long>(n);
    long long peak = gPeak.load(std::memory_order_relaxed);
    // A failed exchange reloads peak with the current value of gPeak. The loop therefore ends
    // either when this thread has stored its count or when another thread has already stored one
    // at least as high.
    while (live > peak && !gPeak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
    return static_cast<char *>(p) + kHeader;
}

__attribute__((noinline)) void CountedFree(void *q)
{
    if (q == nullptr)
        return;
    // Steps back to the start of the malloc block, where CountedAlloc left the size. A pointer
    // from plain malloc must not come here, because the bytes before it are not such a header.
    void *p = static_cast<char *>(q) - kHeader;
    gLive.fetch_sub(static_cast<long long>(*static_cast<size_t *>(p)), std::memory_order_relaxed);
    std::free(p);
}
}  // namespace

// The replacements below belong together. Each delete form expects the header that CountedAlloc
// writes, so replacing only some of them would hand unmatched pointers to free.
void *operator new(size_t n)
{
    void *p = CountedAlloc(n);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
void *operator new[](size_t n) { return operator new(n); }
void *operator new(size_t n, const std::nothrow_t &) noexcept { return CountedAlloc(n); }
void *operator new[](size_t n, const std::nothrow_t &) noexcept { return CountedAlloc(n); }
void operator delete(void *p) noexcept { CountedFree(p); }
void operator delete[](void *p) noexcept { CountedFree(p); }
// The sized forms ignore the size they are given and use the one in the header, so that the amount
// subtracted equals the amount added.
void operator delete(void *p, size_t) noexcept { CountedFree(p); }
void operator delete[](void *p, size_t) noexcept { CountedFree(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { CountedFree(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { CountedFree(p); }

namespace
{

// ---- Cases ----------------------------------------------------------------------------

struct Shape {
    int xs, ys, zs;
    const char *name;
};
// Benchmarks refer to a shape by its index here. Index 1 has to stay the 128^3 brick: PrintTable
// and main use that number for the cases with targets, and the loops over shapes run to a literal
// 3.
const Shape kShapes[] = {
    {64, 64, 64, "64^3"}, {128, 128, 128, "128^3"}, {256, 256, 64, "256x256x64"}};
// The index is the field argument of the benchmarks. GetCase takes 1 as rough, so the order of the
// names matters.
const char *const kFields[] = {"smooth", "rough"};

// One field on one brick shape, with everything the benchmarks of that case share.
struct Case {
    bool rough = false;
    Shape shape{};
    size_t n = 0;
    std::vector<float> samples;
    double errorBound = 0;
    // Holds the two datasets, so the headers and the block file named below lie under it. It is
    // declared before the readers and is therefore destroyed after them.
    std::unique_ptr<zemtest::ScratchDir> dir;
    std::string header1, header2;      // stride 1 and stride (2, 2, 2)
    std::string blockPath;             // the block file
    std::vector<unsigned char> image;  // its bytes
    // Points into image rather than owning a copy, so image must not be resized or reassigned once
    // LocateStream has run.
    const unsigned char *stream = nullptr;
    size_t streamLength = 0;
    std::vector<float> decoded;  // zem2bof's result
    // Peers.
    std::vector<unsigned char> zfpBytes;
    // Length actually compressed. zfpBytes itself keeps its worst-case capacity, so its size()
    // must not be reported as the compressed size.
    size_t zfpSize = 0;
    double zfpMaxError = 0;
    std::vector<unsigned char> deflated;  // float32 through zlib
    std::unique_ptr<avtZEMFileFormat> reader1, reader2;
};

// Does not return, and callers rely on that: they use a pointer straight after the null check that
// calls Fail. Status 2 sets these failures apart from a finished run.
void Fail(const std::string &what)
{
    std::fprintf(stderr, "zem_bench: %s\n", what.c_str());
    std::exit(2);
}

// The brick's compressed stream inside its single-brick image.
void LocateStream(Case &c)
{
    size_t offset = 0;
    if (!zembench::StreamOf(c.image.data(), c.image.size(), &offset, &c.streamLength))
        Fail("the writer's brick does not parse");
    c.stream = c.image.data() + offset;
}

void MakeZfp(Case &c)
{
    zfp_field *field =
        zfp_field_3d(c.samples.data(), zfp_type_float, c.shape.xs, c.shape.ys, c.shape.zs);
    zfp_stream *zs = zfp_stream_open(nullptr);
    // Uses the error bound of the zem brick as the tolerance, so that both formats are compared at
    // the same permitted error.
    zfp_stream_set_accuracy(zs, c.errorBound);
    // The buffer is sized for the worst case before compression, because the real length is known
    // only from the result of zfp_compress.
    const size_t cap = zfp_stream_maximum_size(zs, field);
    c.zfpBytes.resize(cap);
    bitstream *bs = stream_open(c.zfpBytes.data(), cap);
    zfp_stream_set_bit_stream(zs, bs);
    zfp_stream_rewind(zs);
    c.zfpSize = zfp_compress(zs, field);
    if (c.zfpSize == 0)
        Fail("zfp compression failed");
    std::vector<float> back(c.n);
    zfp_field *out = zfp_field_3d(back.data(), zfp_type_float, c.shape.xs, c.shape.ys, c.shape.zs);
    // Compression leaves the bit stream at its end, so it has to be rewound before the same stream
    // can be read back.
    zfp_stream_rewind(zs);
    if (zfp_decompress(zs, out) == 0)
        Fail("zfp decompression failed");
    // The error reached is measured rather than assumed to equal the tolerance. The subtraction is
    // done in double so that it adds no float rounding of its own.
    for (size_t k = 0; k < c.n; ++k)
        c.zfpMaxError = std::max(c.zfpMaxError, std::fabs(double(back[k]) - double(c.samples[k])));
    zfp_field_free(out);
    stream_close(bs);
    zfp_stream_close(zs);
    zfp_field_free(field);
}

// Builds a case on first use and returns the same object afterwards. The benchmarks call it before
// their timed loops, so the cost of sampling, writing and compressing stays out of the
// measurements.
Case &GetCase(int field, int shape)
{
    static std::map<int, std::unique_ptr<Case>> cases;
    // The key is unique while there are fewer than ten shapes; rough 128^3 is 11. The map holds
    // pointers, so a returned reference stays valid when later cases are inserted.
    std::unique_ptr<Case> &slot = cases[field * 10 + shape];
    if (slot)
        return *slot;
    slot.reset(new Case);
    Case &c = *slot;
    c.rough = field == 1;
    c.shape = kShapes[shape];
    c.n = static_cast<size_t>(c.shape.xs) * c.shape.ys * c.shape.zs;
    c.samples = zembench::FieldSamples(c.rough, c.shape.xs, c.shape.ys, c.shape.zs);
    c.dir.reset(new zemtest::ScratchDir("zembench"));

    zemtest::DatasetSpec plan;
    plan.blocks = zemtest::Tiling(1, 1, 1, c.shape.xs, c.shape.ys, c.shape.zs);
    // Capturing c by reference is sound because the Case lives on the heap and is owned by the
    // static map, so it outlives the plan.
    plan.field = [&c](int x, int y, int z, int) {
        return c.rough ? zembench::RoughField(x, y, z) : zembench::SmoothField(x, y, z);
    };
    plan.brick.version = 'C';
    plan.dir = c.dir->path() + "/s1";
    mkdir(plan.dir.c_str(), 0755);
    zemtest::Dataset ds1 = zemtest::WriteDataset(plan);
    plan.dir = c.dir->path() + "/s2";
    mkdir(plan.dir.c_str(), 0755);
    // The second dataset has the same brick and field as the first and differs in this header
    // line, so the stride alone separates the two GetVar rows.
    plan.extraHeaderLines = {"orvex_stride 2 2 2"};
    zemtest::Dataset ds2 = zemtest::WriteDataset(plan);
    c.header1 = ds1.headerPath;
    c.header2 = ds2.headerPath;
    c.errorBound = ds1.ErrorBound(0, 0);
    c.blockPath = ds1.BlockPath(0, 0);
    c.image = zemtest::ReadFileBytes(c.blockPath);
    if (c.image.empty())
        Fail("cannot read the brick file back");
    LocateStream(c);

    zem_context *ctx = zem_create_context(nullptr, nullptr, nullptr);
    // This decode is the reference that MemoryChecks later compares against bit by bit, and the
    // source buffer of the memcpy row.
    float *out = zem2bof(ctx, c.image.data(), c.image.size(), 0);
    if (out == nullptr)
        Fail(std::string("zem2bof failed: ") + ctx->errmsg);
    c.decoded.assign(out, out + c.n);
    // The array came from the context's allocator, so it goes back through free_fn, and that must
    // happen before the context is destroyed.
    ctx->free_fn(ctx->user_data, out);
    zem_destroy_context(ctx);

    MakeZfp(c);
    // cap goes in as the room available and comes out as the length written. The second resize
    // then trims the buffer, so that its size is the compressed length.
    uLongf cap = compressBound(static_cast<uLong>(c.n * 4));
    c.deflated.resize(cap);
    if (compress2(c.deflated.data(), &cap, reinterpret_cast<const Bytef *>(c.samples.data()),
                  static_cast<uLong>(c.n * 4), Z_DEFAULT_COMPRESSION) != Z_OK)
        Fail("compress2 failed");
    c.deflated.resize(cap);

    // Both readers are kept with the case, so the GetVar rows do not time opening a dataset.
    c.reader1.reset(new avtZEMFileFormat(c.header1.c_str()));
    c.reader2.reset(new avtZEMFileFormat(c.header2.c_str()));
    return c;
}

// ---- Benchmarks -----------------------------------------------------------------------

void SetCounters(benchmark::State &st, const Case &c)
{
    // Counts the output as four bytes per sample for every row, even for the inflate rows, which
    // fill two bytes per sample. Throughputs can then be compared directly between rows.
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(c.n * 4));
}

// Minor page faults of the process so far (first touches of fresh pages).
long MinorFaults()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_minflt;
}

// Page faults per iteration of the timed loop, shown next to the times so that every
// row can be seen to pay (or not pay) for fresh memory alike.
void SetFaults(benchmark::State &st, long before)
{
    st.counters["faults"] = benchmark::Counter(static_cast<double>(MinorFaults() - before) /
                                               static_cast<double>(st.iterations()));
}

void BM_zem2bof(benchmark::State &st, int f, int s)
{
    Case &c = GetCase(f, s);
    zem_context *ctx = zem_create_context(nullptr, nullptr, nullptr);
    // Taken after the case and the context exist, so that faults from setting them up are not
    // charged to the loop.
    const long faults0 = MinorFaults();
    for (auto _ : st) {
        float *out = zem2bof(ctx, c.image.data(), c.image.size(), 0);
        benchmark::DoNotOptimize(out);
        // Freeing inside the loop lets the next iteration reuse the block, and makes the row
        // include the release as well as the decode.
        ctx->free_fn(ctx->user_data, out);
    }
    zem_destroy_context(ctx);
    SetFaults(st, faults0);
    SetCounters(st, c);
}

// The block file into a new array, as the reader loads it for GetVar (open, length by
// seeking, one fread, close); returns the bytes or null, with the length in *n.
unsigned char *LoadLikeTheReader(const std::string &path, size_t *n)
{
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (fp == nullptr)
        return nullptr;
    struct stat sb;
    long end = -1;
    // Each step runs only if the one before it succeeded, and end is set on the way. The contents
    // of sb are not used: the length comes from ftell.
    if (fstat(fileno(fp), &sb) != 0 || std::fseek(fp, 0, SEEK_END) != 0 ||
        (end = std::ftell(fp)) < 0 || std::fseek(fp, 0, SEEK_SET) != 0) {
        std::fclose(fp);
        return nullptr;
    }
    // The caller owns the array and must release it with delete[]. It passes through the counting
    // operator new above.
    unsigned char *bytes = new unsigned char[static_cast<size_t>(end)];
    *n = std::fread(bytes, 1, static_cast<size_t>(end), fp);
    std::fclose(fp);
    return bytes;
}

// The file load alone, and the load followed by zem2bof: what GetVar does at the least.
void BM_read_file(benchmark::State &st, int f, int s)
{
    Case &c = GetCase(f, s);
    const long faults0 = MinorFaults();
    for (auto _ : st) {
        size_t n = 0;
        unsigned char *bytes = LoadLikeTheReader(c.blockPath, &n);
        // A short read would make the load look faster than it is, so the length is compared with
        // the image that GetCase read.
        if (bytes == nullptr || n != c.image.size())
            st.SkipWithError("cannot read the block file");
        benchmark::DoNotOptimize(bytes);
        delete[] bytes;
    }
    SetFaults(st, faults0);
    SetCounters(st, c);
}

void BM_read_zem2bof(benchmark::State &st, int f, int s)
{
    Case &c = GetCase(f, s);
    zem_context *ctx = zem_create_context(nullptr, nullptr, nullptr);
    const long faults0 = MinorFaults();
    for (auto _ : st) {
        size_t n = 0;
        unsigned char *bytes = LoadLikeTheReader(c.blockPath, &n);
        // The decoder gets the length really read, and the file image has to stay alive until the
        // decode is done.
        float *out = bytes != nullptr ? zem2bof(ctx, bytes, n, 0) : nullptr;
        if (out == nullptr)
            st.SkipWithError("read or decode failed");
        benchmark::DoNotOptimize(out);
        ctx->free_fn(ctx->user_data, out);
        delete[] bytes;
    }
    SetFaults(st, faults0);
    zem_destroy_context(ctx);
    SetCounters(st, c);
}

void BM_inflate_zlib(benchmark::State &st, int f, int s)
{
    Case &c = GetCase(f, s);
    // The stream expands to two bytes per sample, which the libdeflate row checks exactly: 64^3 is
    // 262144 samples and so 524288 bytes.
    std::vector<unsigned char> out(2 * c.n);
    const long faults0 = MinorFaults();
    for (auto _ : st) {
        z_stream zs;
        // inflateInit reads the allocator fields, and zero there selects zlib's default allocator.
        std::memset(&zs, 0, sizeof zs);
        zs.next_in = const_cast<Bytef *>(c.stream);
        zs.avail_in = static_cast<uInt>(c.streamLength);
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        // Z_FINISH asks for the whole stream in one call, which works because the output buffer
        // has room for all of it. Any result but Z_STREAM_END means the stream is cut short,
        // damaged or larger than expected. Set-up and teardown are inside the loop and so are part
        // of the time.
        if (inflateInit(&zs) != Z_OK || inflate(&zs, Z_FINISH) != Z_STREAM_END)
            st.SkipWithError("inflate failed");
        inflateEnd(&zs);
        benchmark::ClobberMemory();
    }
    SetFaults(st, faults0);
    SetCounters(st, c);
}

void BM_inflate_libdeflate(benchmark::State &st, int f, int s)
{
    Case &c = GetCase(f, s);
    std::vector<unsigned char> out(2 * c.n);
    const long faults0 = MinorFaults();
    for (auto _ : st) {
        // Allocated anew in each iteration, so that this row pays for its decoder state as the
        // zlib row does with inflateInit and inflateEnd.
        libdeflate_decompressor *d = libdeflate_alloc_decompressor();
        size_t got = 0;
        if (libdeflate_zlib_decompress(d, c.stream, c.streamLength, out.data(), out.size(), &got) !=
                LIBDEFLATE_SUCCESS ||
            got != out.size())
            st.SkipWithError("libdeflate failed");
        libdeflate_free_decompressor(d);
        benchmark::ClobberMemory();
    }
    SetFaults(st, faults0);
    SetCounters(st, c);
}

void BM_memcpy(benchmark::State &st, int f, int s)
{
    Case &c = GetCase(f, s);
    // The destination is allocated before the loop, so the row measures only the copy of four
    // bytes per sample.
    std::vector<float> out(c.n);
    const long faults0 = MinorFaults();
    for (auto _ : st) {
        std::memcpy(out.data(), c.decoded.data(), 4 * c.n);
        // Makes the compiler assume that memory is observed here, so it cannot drop the copies
        // whose result nobody reads.
        benchmark::ClobberMemory();
    }
    SetFaults(st, faults0);
    SetCounters(st, c);
}

void BM_getvar(benchmark::State &st, int f, int s, int stride)
{
    Case &c = GetCase(f, s);
    // The stride only selects the reader; the GetVar call is the same for both, since the stride
    // comes from the dataset's header.
    avtZEMFileFormat *r = stride == 1 ? c.reader1.get() : c.reader2.get();
    const long faults0 = MinorFaults();
    for (auto _ : st) {
        vtkDataArray *a = r->GetVar(0, 0, "var");
        if (a == nullptr) {
            st.SkipWithError("GetVar failed");
            break;
        }
        // Gives up the returned reference inside the loop, so that arrays do not pile up over the
        // iterations.
        a->Delete();
    }
    SetFaults(st, faults0);
    // c.n is the full brick for stride 2 as well, so the throughput of that row relates to the
    // zones stored and not to the samples returned.
    SetCounters(st, c);
}

void BM_zfp(benchmark::State &st, int f, int s)
{
    Case &c = GetCase(f, s);
    std::vector<float> out(c.n);
    zfp_field *field = zfp_field_3d(out.data(), zfp_type_float, c.shape.xs, c.shape.ys, c.shape.zs);
    zfp_stream *zs = zfp_stream_open(nullptr);
    // zfp_compress writes no header, so the decoder has to be given the same accuracy that MakeZfp
    // used or it would misread the bits.
    zfp_stream_set_accuracy(zs, c.errorBound);
    bitstream *bs = stream_open(c.zfpBytes.data(), c.zfpSize);
    zfp_stream_set_bit_stream(zs, bs);
    const long faults0 = MinorFaults();
    for (auto _ : st) {
        // Decompression advances the bit stream, so each iteration must start again from its
        // beginning.
        zfp_stream_rewind(zs);
        if (zfp_decompress(zs, field) == 0)
            st.SkipWithError("zfp failed");
        benchmark::ClobberMemory();
    }
    stream_close(bs);
    zfp_stream_close(zs);
    zfp_field_free(field);
    SetFaults(st, faults0);
    SetCounters(st, c);
}

void BM_float_deflate(benchmark::State &st, int f, int s)
{
    Case &c = GetCase(f, s);
    std::vector<float> out(c.n);
    const long faults0 = MinorFaults();
    for (auto _ : st) {
        // uncompress overwrites len with the length produced, so the capacity is set again for
        // each call.
        uLongf len = static_cast<uLongf>(4 * c.n);
        if (uncompress(reinterpret_cast<Bytef *>(out.data()), &len, c.deflated.data(),
                       static_cast<uLong>(c.deflated.size())) != Z_OK)
            st.SkipWithError("uncompress failed");
        benchmark::ClobberMemory();
    }
    SetFaults(st, faults0);
    SetCounters(st, c);
}

// ReadDomainConnectivity over many block files (header-only reads), serial.
struct ManyBlocks {
    std::unique_ptr<zemtest::ScratchDir> dir;
    std::string header;
    int blocks = 0;
};
// The benchmark name registered in main and the lookup in PrintTable spell out 4096 blocks, so a
// change of kNb has to be carried over to both.
const int kNb = 16, kBs = 16;  // 16^3 = 4096 blocks of 16^3 zones

// The dataset is written once and shared by BM_connectivity and ConnectivityReadCheck; whichever
// runs first pays for it.
ManyBlocks &GetManyBlocks()
{
    static ManyBlocks mb;
    if (!mb.dir) {
        mb.dir.reset(new zemtest::ScratchDir("zembench_conn"));
        mb.header = zembench::WriteManyBlockDataset(mb.dir->path(), kNb, kBs);
        mb.blocks = kNb * kNb * kNb;
    }
    return mb;
}

// Returns the first record with this label, or -1 if there is none. The caller clears the records
// just before the timed call, so the first match belongs to that call.
double Stage1Seconds()
{
    for (const TimingRecord &r : orvexTimer->GetRecords())
        if (r.label == "stage1")
            return r.seconds;
    return -1;
}

void BM_connectivity(benchmark::State &st)
{
    ManyBlocks &mb = GetManyBlocks();
    double stage1 = 0;
    for (auto _ : st) {
        // Creating the reader and reading its times are kept out of the measurement. Each
        // iteration gets a new reader and an empty cache, so nothing kept in them by an earlier
        // iteration can shorten this one.
        st.PauseTiming();
        avtVariableCache cache;
        auto reader = std::make_unique<avtZEMFileFormat>(mb.header.c_str());
        reader->SetCache(&cache);
        reader->DetermineCyclesAndTimes();
        orvexTimer->ClearRecords();
        st.ResumeTiming();
        reader->ReadDomainConnectivity();
        st.PauseTiming();
        stage1 += Stage1Seconds();
        // Destroys the reader while timing is still paused and while the cache it was given still
        // exists.
        reader.reset();
        st.ResumeTiming();
    }
    // Mean over the iterations, converted from seconds to milliseconds.
    st.counters["stage1_ms"] =
        benchmark::Counter(1e3 * stage1 / static_cast<double>(st.iterations()));
    st.counters["blocks"] = mb.blocks;
}

// ---- Report ---------------------------------------------------------------------------

// Keeps the median real time (ns) of every benchmark besides printing as usual.
class MedianReporter : public benchmark::ConsoleReporter
{
  public:
    // Keyed by function_name alone, which leaves out the suffix the library appends for real time.
    // The keys therefore equal the strings built by Name.
    std::map<std::string, double> median;
    std::map<std::string, double> stage1;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        // With repetitions only the median aggregate is kept, and the single repetitions are
        // passed over. Without them no aggregate exists, so the one iteration run stands in for
        // the median.
        for (const Run &r : runs)
            if ((r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") ||
                (r.run_type == Run::RT_Iteration && r.repetitions <= 1)) {
                // The adjusted time is in the benchmark's own unit, and the multiplier is the
                // number of those units in a second. A time of 2.5 ms gives 2.5 / 1000 * 1e9 =
                // 2.5e6 ns.
                median[r.run_name.function_name] =
                    r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e9;
                auto it = r.counters.find("stage1_ms");
                if (it != r.counters.end())
                    stage1[r.run_name.function_name] = it->second.value;
            }
        ConsoleReporter::ReportRuns(runs);
    }
};

// Registration and lookup both go through this function, so their keys cannot drift apart.
// Name("zfp", 1, 0) is "zfp/rough/64^3".
std::string Name(const char *what, int f, int s)
{
    return std::string(what) + "/" + kFields[f] + "/" + kShapes[s].name;
}

// Once cleared by Verdict it stays false. It decides only the closing message; main returns 0
// either way, so a script has to read the text.
bool gAllTargetsMet = true;

void Verdict(const char *what, bool ok)
{
    std::printf("  %-66s %s\n", what, ok ? "met" : "NOT MET");
    if (!ok)
        gAllTargetsMet = false;
}

void PrintTable(const MedianReporter &rep)
{
    // Gives -1 for a benchmark that did not run, for example because a filter left it out. The
    // callers test for a negative value before they divide.
    auto get = [&](const std::string &k) {
        auto it = rep.median.find(k);
        return it == rep.median.end() ? -1.0 : it->second;
    };
    std::printf("\n== Medians (codec backend: %s) ==\n", ZEM_BENCH_BACKEND);
    // These strings must match the names registered in main, because a row that is not found is
    // left out without a message.
    const char *rows[] = {"zem2bof",   "inflate_zlib", "inflate_libdeflate", "memcpy",
                          "read_file", "read_zem2bof", "getvar_s1",          "getvar_s2",
                          "zfp",       "float_deflate"};
    for (int f = 0; f < 2; ++f)
        for (int s = 0; s < 3; ++s) {
            // Leaves before GetCase, so that a case excluded by the filter is not built just for
            // the table.
            if (get(Name("zem2bof", f, s)) < 0)
                continue;
            Case &c = GetCase(f, s);
            std::printf(
                "\n%s %s: %zu samples; zem file %zu B (%.2f bits/sample, max error bound %.4g); "
                "zfp %zu B (max error %.4g); float32+deflate %zu B\n",
                kFields[f], kShapes[s].name, c.n, c.image.size(), 8.0 * c.image.size() / c.n,
                c.errorBound, c.zfpSize, c.zfpMaxError, c.deflated.size());
            std::printf("  %-20s %12s %10s %12s\n", "method", "median ms", "ns/sample",
                        "MB/s floats");
            for (const char *row : rows) {
                double ns = get(Name(row, f, s));
                if (ns < 0)
                    continue;
                // For 128^3, or 2097152 samples, a median of 10 ms gives 4.768 ns per sample and
                // 838.9 MB/s of floats.
                std::printf("  %-20s %12.3f %10.3f %12.1f\n", row, ns / 1e6, ns / c.n,
                            4.0 * c.n / (ns / 1e9) / 1e6);
            }
            auto ratio = [&](const char *a, const char *b) {
                const double x = get(Name(a, f, s)), y = get(Name(b, f, s));
                char buf[32];
                if (x < 0 || y <= 0)
                    std::snprintf(buf, sizeof buf, "n/a");
                else
                    std::snprintf(buf, sizeof buf, "%.3f", x / y);
                return std::string(buf);
            };
            std::printf("  ratios: decode/inflate(zlib) %s  decode/inflate(libdeflate) %s  "
                        "GetVar/zem2bof %s  GetVar/(read+zem2bof) %s  GetVar(s2)/zem2bof %s  "
                        "zfp/decode %s  "
                        "float32-deflate/decode %s\n",
                        ratio("zem2bof", "inflate_zlib").c_str(),
                        ratio("zem2bof", "inflate_libdeflate").c_str(),
                        ratio("getvar_s1", "zem2bof").c_str(),
                        ratio("getvar_s1", "read_zem2bof").c_str(),
                        ratio("getvar_s2", "zem2bof").c_str(), ratio("zfp", "zem2bof").c_str(),
                        ratio("float_deflate", "zem2bof").c_str());
        }
    std::printf("\n== Targets (medians of this run) ==\n");
    for (int f = 0; f < 2; ++f) {
        const int s = 1;  // 128^3
        const double dec = get(Name("zem2bof", f, s));
        if (dec < 0)
            continue;
        // The target is set against zlib's inflate of the brick's stream, whichever
        // backend the codec uses; the ratio to the backend's own inflate is shown too.
        const double inf = get(Name("inflate_zlib", f, s));
        // Picks the inflate row of the library the codec uses. With the zlib backend both ratios
        // are the same number.
        const double own = std::string(ZEM_BENCH_BACKEND) == "libdeflate"
                               ? get(Name("inflate_libdeflate", f, s))
                               : inf;
        if (inf < 0 || own < 0)
            continue;
        char line[200];
        std::snprintf(line, sizeof line, "%s 128^3: zem2bof / zlib inflate alone = %.3f (<= 1.2)",
                      kFields[f], dec / inf);
        Verdict(line, dec / inf <= 1.2);
        std::printf("  %s 128^3: zem2bof / %s inflate alone = %.3f (info)\n", kFields[f],
                    ZEM_BENCH_BACKEND, dec / own);
        const double gv = get(Name("getvar_s1", f, s));
        if (gv < 0)
            continue;
        std::snprintf(line, sizeof line, "%s 128^3: GetVar stride 1 / zem2bof = %.3f (<= 1.05)",
                      kFields[f], gv / dec);
        Verdict(line, gv / dec <= 1.05);
        // The substr calls cut the six-decimal text to five characters without rounding, so
        // 1.234567 prints as 1.234.
        const double rd = get(Name("read_zem2bof", f, s)), fr = get(Name("read_file", f, s));
        if (rd > 0 && fr > 0)
            std::printf("  %-66s (info)\n",
                        (std::string(kFields[f]) + " 128^3: file load " +
                         std::to_string(fr / 1e6).substr(0, 5) +
                         " ms; GetVar / (load + zem2bof) = " + std::to_string(gv / rd).substr(0, 5))
                            .c_str());
    }
    // Present only if the connectivity benchmark ran, so the line disappears with
    // --no-connectivity or a filter.
    auto c1 = rep.stage1.find("connectivity/4096_blocks/1_rank");
    if (c1 != rep.stage1.end())
        std::printf("  connectivity, 4096 blocks, 1 rank in process: stage1 %.3f ms (the 4-rank "
                    "comparison is made by zem_bench_connectivity under mpiexec)\n",
                    c1->second);
}

// Peak memory of one GetVar with stride 1, and what the codec itself asks for.
struct CountingUser {
    long long live = 0, peak = 0;
};
// Uses the same header scheme as CountedAlloc but calls malloc directly, so the codec's requests
// are counted in the CountingUser alone and do not enter gLive.
void *CountingCodecAlloc(void *u, uint32_t size)
{
    auto *cu = static_cast<CountingUser *>(u);
    void *p = std::malloc(size + kHeader);
    if (p == nullptr)
        return nullptr;
    *static_cast<size_t *>(p) = size;
    cu->live += size;
    cu->peak = std::max(cu->peak, cu->live);
    return static_cast<char *>(p) + kHeader;
}
void CountingCodecFree(void *u, void *q)
{
    if (q == nullptr)
        return;
    auto *cu = static_cast<CountingUser *>(u);
    void *p = static_cast<char *>(q) - kHeader;
    // The free callback receives no size, so the amount to subtract is read from the header.
    cu->live -= static_cast<long long>(*static_cast<size_t *>(p));
    std::free(p);
}

// Paired timings: in each round the zlib inflate of the stream, zem2bof and GetVar
// (stride 1) run one after the other (in an order that rotates), and the ratios of the
// round are formed; the median over the rounds is reported with its quartiles. Load that
// varies between rows of the main table cancels out of a ratio taken within a round.
double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

struct Quartiles {
    double q1, median, q3;
};
Quartiles QuartilesOf(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    auto at = [&](double p) {
        // Picks the nearest element instead of interpolating. For 41 values the indices are 10, 20
        // and 30. The set must not be empty, because size() - 1 would wrap around.
        return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
    };
    return {at(0.25), at(0.5), at(0.75)};
}

void PairedChecks(const std::vector<std::pair<int, int>> &which, int rounds)
{
    std::printf("\n== Paired rounds (%d per case; median ratio, quartiles in brackets) ==\n",
                rounds);
    for (auto fs : which) {
        Case &c = GetCase(fs.first, fs.second);
        std::vector<unsigned char> buf(2 * c.n);
        zem_context *ctx = zem_create_context(nullptr, nullptr, nullptr);
        // The three closures do the same work as the matching rows of the main table, but end the
        // program on failure, since a ratio from a failed step would mean nothing.
        auto inflateOnce = [&] {
            z_stream zs;
            std::memset(&zs, 0, sizeof zs);
            zs.next_in = const_cast<Bytef *>(c.stream);
            zs.avail_in = static_cast<uInt>(c.streamLength);
            zs.next_out = buf.data();
            zs.avail_out = static_cast<uInt>(buf.size());
            if (inflateInit(&zs) != Z_OK || inflate(&zs, Z_FINISH) != Z_STREAM_END)
                Fail("inflate failed");
            inflateEnd(&zs);
        };
        auto decodeOnce = [&] {
            float *out = zem2bof(ctx, c.image.data(), c.image.size(), 0);
            if (out == nullptr)
                Fail("zem2bof failed");
            ctx->free_fn(ctx->user_data, out);
        };
        auto getvarOnce = [&] {
            vtkDataArray *a = c.reader1->GetVar(0, 0, "var");
            if (a == nullptr)
                Fail("GetVar failed");
            a->Delete();
        };
        // Untimed passes first, so that the first round does not carry the cost of cold caches and
        // fresh memory.
        for (int k = 0; k < 3; ++k)  // warm up
        {
            inflateOnce();
            decodeOnce();
            getvarOnce();
        }
        std::vector<double> decInf, gvDec;
        for (int r = 0; r < rounds; ++r) {
            // Indexed by task and not by position: 0 is the inflate, 1 the decode, 2 GetVar. The
            // ratios below then hold whatever the order was.
            double t[3] = {0, 0, 0};
            for (int k = 0; k < 3; ++k) {
                // Round 0 runs 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs 2, 0, 1, so over
                // three rounds each task takes each position once.
                const int which3 = (r + k) % 3;
                const auto a = std::chrono::steady_clock::now();
                if (which3 == 0)
                    inflateOnce();
                else if (which3 == 1)
                    decodeOnce();
                else
                    getvarOnce();
                t[which3] = Seconds(a, std::chrono::steady_clock::now());
            }
            decInf.push_back(t[1] / t[0]);
            gvDec.push_back(t[2] / t[1]);
        }
        zem_destroy_context(ctx);
        const Quartiles d = QuartilesOf(decInf), g = QuartilesOf(gvDec);
        char line[200];
        std::snprintf(line, sizeof line,
                      "%s %s, paired: zem2bof / zlib inflate = %.3f [%.3f %.3f] (<= 1.2)",
                      kFields[fs.first], kShapes[fs.second].name, d.median, d.q1, d.q3);
        // Only the median is judged; the quartiles in the line show how far the rounds spread.
        Verdict(line, d.median <= 1.2);
        std::snprintf(line, sizeof line,
                      "%s %s, paired: GetVar stride 1 / zem2bof = %.3f [%.3f %.3f] (<= 1.05)",
                      kFields[fs.first], kShapes[fs.second].name, g.median, g.q1, g.q3);
        Verdict(line, g.median <= 1.05);
    }
}

void MemoryChecks(const std::vector<std::pair<int, int>> &which)
{
    std::printf(
        "\n== Peak memory of one GetVar, stride 1 (bound: file image + 8 B/sample + 1 MiB) ==\n");
    for (auto fs : which) {
        Case &c = GetCase(fs.first, fs.second);
        // Codec alone, through a counting callback pair.
        CountingUser cu;
        zem_context *ctx = zem_create_context(CountingCodecAlloc, CountingCodecFree, &cu);
        // What the context takes for itself at creation. It is subtracted below, so that the bytes
        // per sample describe the decode alone.
        const long long ctxBytes = cu.live;
        float *out = zem2bof(ctx, c.image.data(), c.image.size(), 0);
        // A bitwise comparison, so even a difference in the last bit or in the sign of a zero
        // counts as a mismatch.
        const bool same = out != nullptr && std::memcmp(out, c.decoded.data(), 4 * c.n) == 0;
        ctx->free_fn(ctx->user_data, out);
        zem_destroy_context(ctx);
        // GetVar through the reader: operator new traffic, plus the array's storage,
        // which VTK takes with malloc.
        const long long before = gLive.load();
        // Restarts the high-water mark from the present level, because the earlier benchmarks have
        // left a higher one behind.
        gPeak.store(before);
        vtkDataArray *a = c.reader1->GetVar(0, 0, "var");
        const long long peakNew = gPeak.load() - before;
        // Read while the returned array is still alive, so that its storage is part of the growth
        // if it came through operator new.
        const long long heldNew = gLive.load() - before;
        const long long arrayBytes = static_cast<long long>(c.n) * 4;
        const bool arrayCounted = heldNew >= arrayBytes;  // storage came through operator new
        // When the storage was not counted, its full size is added to the peak, as if both existed
        // at the same moment. The sum can therefore overstate the real peak but does not leave the
        // array out.
        const long long peak = peakNew + (arrayCounted ? 0 : arrayBytes);
        const bool getvarSame = a != nullptr &&
                                a->GetNumberOfTuples() == static_cast<vtkIdType>(c.n) &&
                                std::memcmp(a->GetVoidPointer(0), c.decoded.data(), 4 * c.n) == 0;
        if (a != nullptr)
            a->Delete();
        // For 64^3 the part beside the image is 8 * 262144 + 1048576 = 3145728 bytes.
        const long long bound = static_cast<long long>(c.image.size()) +
                                8LL * static_cast<long long>(c.n) + (1LL << 20);
        std::printf(
            "%s %s: GetVar peak %lld B (image %zu + %lld), bound %lld B; codec callbacks peak "
            "%lld B (%.3f B/sample beyond the context); output identical: zem2bof %s, GetVar %s\n",
            kFields[fs.first], kShapes[fs.second].name, peak, c.image.size(),
            peak - static_cast<long long>(c.image.size()), bound, cu.peak,
            double(cu.peak - ctxBytes) / c.n, same ? "yes" : "NO", getvarSame ? "yes" : "NO");
        char line[160];
        std::snprintf(line, sizeof line, "%s %s: GetVar peak <= bound", kFields[fs.first],
                      kShapes[fs.second].name);
        // Low memory use is not enough: the line also fails if either output differs from the
        // reference decode.
        Verdict(line, peak <= bound && same && getvarSame);
    }
}

// Bytes read per block by ReadDomainConnectivity, from the reader's own level-4 lines.
void ConnectivityReadCheck()
{
    ManyBlocks &mb = GetManyBlocks();
    std::ostringstream log;
    // Sends the reader's debug text into log, where the counts below are taken from. The inner
    // scope destroys the reader while the redirection is still in force.
    DebugStream::SetOutputStream(&log);
    DebugStream::SetLevel(4);
    {
        avtVariableCache cache;
        avtZEMFileFormat reader(mb.header.c_str());
        reader.SetCache(&cache);
        reader.ReadDomainConnectivity();
    }
    // The level and the stream are put back before log goes out of scope, so that no later message
    // is written to a dead stream.
    DebugStream::SetLevel(0);
    DebugStream::SetOutputStream(nullptr);
    std::istringstream in(log.str());
    std::string line;
    long long allocs500 = 0, otherAllocs = 0, wholeFile = 0;
    const std::string tag = "GetZEMBytesForDomainAtTime: ";
    while (std::getline(in, line)) {
        // The full phrase with its end is tested first, so any other size, such as 5000, falls
        // through to the second branch.
        if (line.find(tag + "Allocating 500 bytes.") != std::string::npos)
            ++allocs500;
        else if (line.find(tag + "Allocating ") != std::string::npos)
            ++otherAllocs;
        // Tested on its own and not as a further branch, so whole-file loads are counted
        // independently of the allocation lines.
        if (line.find(tag + "Determined the file is") != std::string::npos)
            ++wholeFile;
    }
    std::printf("\n== ReadDomainConnectivity reads, %d block files ==\n", mb.blocks);
    std::printf(
        "\"Allocating 500 bytes.\" lines: %lld; other loads: %lld; whole-file loads: %lld\n",
        allocs500, otherAllocs, wholeFile);
    // The count must equal the number of blocks, so a block that was skipped fails the check as
    // surely as one read twice.
    Verdict("500 bytes per block file and nothing else",
            allocs500 == mb.blocks && otherAllocs == 0 && wholeFile == 0);
}

}  // namespace

int main(int argc, char **argv)
{
    // Every buffer of up to 32 MiB comes from the heap and freed memory stays with the
    // process, so no row pays first-touch page faults in its loop: zem2bof's output, the
    // reader's file image and the result array's storage reuse the pages of the previous
    // iteration, as the preallocated buffers of the inflate and peer rows do. (With
    // glibc's defaults the outcome depends on the heap's history: a loop may or may not
    // get fresh pages from the kernel every iteration, about 4 ms per 8 MiB here.) The
    // "faults" column shows the page faults per iteration of every row.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    // Up to 1 GiB of free heap stays with the process. The largest float array of a case is 256 *
    // 256 * 64 * 4 bytes, or 16 MiB, and so lies below the mmap threshold set above.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    DebugStream::SetLevel(0);
    // Takes the library's own flags out of argv and leaves the rest, so the loop below still finds
    // --no-connectivity.
    benchmark::Initialize(&argc, argv);
    bool withConnectivity = true;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--no-connectivity") == 0)
            withConnectivity = false;

    using BenchFn = void (*)(benchmark::State &, int, int);
    const std::pair<const char *, BenchFn> plain[] = {{"zem2bof", BM_zem2bof},
                                                      {"inflate_zlib", BM_inflate_zlib},
                                                      {"inflate_libdeflate", BM_inflate_libdeflate},
                                                      {"memcpy", BM_memcpy},
                                                      {"zfp", BM_zfp},
                                                      {"float_deflate", BM_float_deflate},
                                                      {"read_file", BM_read_file},
                                                      {"read_zem2bof", BM_read_zem2bof}};
    // Registration builds no data: a case is made when the first benchmark that needs it runs, so
    // a filter also saves the set-up.
    for (int f = 0; f < 2; ++f)
        for (int s = 0; s < 3; ++s) {
            for (const auto &b : plain)
                benchmark::RegisterBenchmark(Name(b.first, f, s).c_str(), b.second, f, s)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            // BM_getvar takes the stride as a further argument and so does not fit the BenchFn
            // type of the table above.
            for (int stride : {1, 2})
                benchmark::RegisterBenchmark(
                    Name(stride == 1 ? "getvar_s1" : "getvar_s2", f, s).c_str(), BM_getvar, f, s,
                    stride)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
        }
    if (withConnectivity)
        benchmark::RegisterBenchmark("connectivity/4096_blocks/1_rank", BM_connectivity)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();

    MedianReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    PrintTable(rep);
    // Restricts the memory checks to cases whose zem2bof row really ran, so that they follow the
    // filter given on the command line.
    std::vector<std::pair<int, int>> mem;
    for (int f = 0; f < 2; ++f)
        for (int s = 0; s < 3; ++s)
            if (rep.median.count(Name("zem2bof", f, s)))
                mem.push_back({f, s});
    std::vector<std::pair<int, int>> paired;
    for (int f = 0; f < 2; ++f)
        if (rep.median.count(Name("zem2bof", f, 1)))
            paired.push_back({f, 1});  // 128^3, where the targets are set
    // An odd number of rounds makes the median a ratio that was actually measured. With an empty
    // list only the heading is printed.
    PairedChecks(paired, 41);
    MemoryChecks(mem);
    if (withConnectivity)
        ConnectivityReadCheck();
    std::printf("\n%s\n", gAllTargetsMet ? "All targets checked here are met."
                                         : "Some targets checked here are NOT met.");
    benchmark::Shutdown();
    return 0;
}
