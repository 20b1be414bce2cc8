// Bad block files, one row each. For every row: the codec refuses the image with its
// message and leaves nothing allocated; the reader refuses the block (at activation when
// the container header cannot be used, else in GetVar) with a level-1 line naming the
// file and the reason; `zem read` exits with status 1 naming both on stderr and
// `zem check --decode` reports the file; no scratch file survives.
#include "hostile_support.h"

#include <avtZEMFileFormat.h>
#include <avtVariableCache.h>
#include <OrvexException.h>
#include <TimingsManager.h>
#include <counting_allocator.h>
#include <zem_codec.h>

#include <vtkDataArray.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <string>

namespace
{

using namespace hostile;

// Compared whole with the exception's message at activation, so the wording here must match the
// reader's exactly.
const char *const kNoConnectivity =
    "The domain connectivity could not be created because some zem files could not be opened.";

// A valid 4x3x2 brick, version C.
Bytes Valid() { return WriterBrick(4, 3, 2); }

// Takes the image by value, so the patch changes a private copy, which is then returned. The patch
// may also resize it.
Bytes With(Bytes b, const std::function<void(Bytes &)> &patch)
{
    patch(b);
    return b;
}

// n bands of scale 1 for a 1x1x1.. brick: the band count of (xs, ys, zs).
int Bands(int xs, int ys, int zs)
{
    // The sizes themselves are discarded; callers need only the count, to know how many scales
    // precede the stream. -1 means the codec refused the dimensions.
    int sizes[ZEM_MAX_BANDS], n = 0;
    return zem_level_sizes(xs, ys, zs, sizes, &n) == 0 ? n : -1;
}

// The 16-bit samples of a notran 2x2x1 brick: one escape at position 2.
std::vector<int16_t> Escaped() { return {100, 200, -32768, 300}; }

Bytes Gzip(const Bytes &data)
{
    // A gzip member: header, raw deflate, CRC-32 and length.
    z_stream s = {};
    // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own; 15 is the
    // largest window, 32 KiB.
    deflateInit2(&s, 9, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&s, data.size()) + 32);
    s.next_in = const_cast<Bytef *>(data.data());
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    // One call with Z_FINISH is enough because the output buffer was sized from deflateBound for
    // the entire input. total_out then gives the length to keep.
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// One damaged image with the answer expected from each layer. The three parameterized tests below
// all read the same row, so a changed message or result code has to be right for codec, reader and
// command line together.
struct BlockRow {
    const char *name;
    // A function rather than stored bytes, so each test builds a fresh image when it runs and
    // listing the rows stays cheap.
    std::function<Bytes()> make;
    zem_result infoCode;       // zem_getzeminfo's result; ZEM_OK when it accepts the image
    // When the header itself is refused this is ZEM_HEADER_REFUSED, and infoCode is the cause
    // recorded just before it.
    zem_result decodeCode;     // zem2bof's last result for brick 0
    // Matched as a substring, so a row may give just the telling fragment of the line.
    std::string readerReason;  // in the reader's level-1 line (and zem's answer)
    bool atActivation;         // the block table cannot be built from this file
    std::map<std::string, std::string> env;  // "@EMPTY@": an empty directory, "@SCRATCH@"
};

// Lets a failing test print the row's name instead of a dump of the struct's bytes.
std::ostream &operator<<(std::ostream &os, const BlockRow &r) { return os << r.name; }

// Rows run from damage to the container header, through brick sizes and region lengths, to the
// compressed stream and the legacy version B path. Most change one thing in an otherwise valid
// image, so that the intended check is the one that refuses it.
std::vector<BlockRow> Rows()
{
    return {
        {"empty_file",
         [] { return Bytes(); },
         ZEM_IMAGE_TOO_SHORT,
         ZEM_HEADER_REFUSED,
         "the container header cannot be parsed (image too short)",
         true,
         {}},
        {"cut_inside_magic",
         [] {
             Bytes b = Valid();
             b.resize(2);
             return b;
         },
         ZEM_IMAGE_TOO_SHORT,
         ZEM_HEADER_REFUSED,
         "(image too short)",
         true,
         {}},
        {"cut_inside_record",
         [] {
             Bytes b = Valid();
             b.resize(20);
             return b;
         },
         ZEM_IMAGE_TOO_SHORT,
         ZEM_HEADER_REFUSED,
         "(image too short)",
         true,
         {}},
        {"wrong_magic",
         [] { return With(Valid(), [](Bytes &b) { b[0] = 'Z'; }); },
         ZEM_BAD_MAGIC,
         ZEM_HEADER_REFUSED,
         "the container header cannot be parsed (bad magic number)",
         true,
         {}},
        {"text_file",
         [] {
             std::string t = "nx 8\nny 8\n";
             return Bytes(t.begin(), t.end());
         },
         ZEM_BAD_MAGIC,
         ZEM_HEADER_REFUSED,
         "(bad magic number)",
         true,
         {}},
        {"version_D",
         [] { return With(Valid(), [](Bytes &b) { b[kVersion] = 'D'; }); },
         ZEM_BAD_MAGIC,
         ZEM_HEADER_REFUSED,
         "(bad magic number)",
         true,
         {}},
        {"version_127",
         [] { return With(Valid(), [](Bytes &b) { b[kVersion] = 0x7f; }); },
         ZEM_BAD_MAGIC,
         ZEM_HEADER_REFUSED,
         "(bad magic number)",
         true,
         {}},
        {"brick_count_most_negative",
         [] { return With(Valid(), [](Bytes &b) { PutBE32(b, kSize, INT_MIN); }); },
         ZEM_BAD_BRICK_COUNT,
         ZEM_HEADER_REFUSED,
         "(bad brick count)",
         true,
         {}},
        {"brick_count_huge",
         [] { return With(Valid(), [](Bytes &b) { PutBE32(b, kSize, -100000000); }); },
         ZEM_IMAGE_TOO_SHORT,
         ZEM_HEADER_REFUSED,
         "(image too short)",
         true,
         {}},
        {"brick_count_beyond_file",
         [] { return With(Valid(), [](Bytes &b) { PutBE32(b, kSize, -3); }); },
         ZEM_IMAGE_TOO_SHORT,
         ZEM_HEADER_REFUSED,
         "(image too short)",
         true,
         {}},
        {"x_size_negative",
         [] { return With(Valid(), [](Bytes &b) { PutBE16(b, kXs, -2); }); },
         ZEM_OK,
         ZEM_BRICK_SIZE_REFUSED,
         "brick 0 has a negative size or origin",
         true,
         {}},
        {"x_origin_negative",
         [] { return With(Valid(), [](Bytes &b) { PutBE16(b, kX0, -1); }); },
         ZEM_OK,
         ZEM_OK,
         "brick 0 has a negative size or origin",
         true,
         {}},
        {"z_size_zero",
         [] { return With(Valid(), [](Bytes &b) { PutBE16(b, kZs, 0); }); },
         ZEM_OK,
         ZEM_BRICK_SIZE_REFUSED,
         "brick 0 has a size of zero zones (size[4, 3, 0]",
         true,
         {}},
        {"sample_count_overflows_32_bits",
         [] {
             // 2048 cubed is 2^33 samples. Its low 32 bits are all zero, so a product kept in 32
             // bits would wrap to 0 and look harmless; the size has to be judged in wider
             // arithmetic.
             return With(Valid(), [](Bytes &b) {
                 PutBE16(b, kXs, 2048);
                 PutBE16(b, kYs, 2048);
                 PutBE16(b, kZs, 2048);
             });
         },
         ZEM_OK,
         ZEM_BRICK_TOO_LARGE,
         "brick 0 has an unusable size 2048x2048x2048",
         false,
         {}},
        {"float_bytes_overflow_int",
         [] {
             // 1024 x 1024 x 512 is 2^29 samples, which fits an int, but at 4 bytes per float it
             // is 2^31 bytes, one more than INT_MAX. The reader refuses the size, while the
             // codec's answer is about the stream length.
             return With(Valid(), [](Bytes &b) {
                 PutBE16(b, kXs, 1024);
                 PutBE16(b, kYs, 1024);
                 PutBE16(b, kZs, 512);
             });
         },
         ZEM_OK,
         ZEM_NEGATIVE_STREAM,
         "brick 0 has an unusable size 1024x1024x512",
         false,
         {}},
        {"more_than_40_bands",
         [] {
             // These sizes give 2^42 samples, too many as well, yet the band error is the one
             // expected. The codec must therefore count bands before it judges the number of
             // samples.
             return With(Valid(), [](Bytes &b) {
                 PutBE16(b, kXs, 16384);
                 PutBE16(b, kYs, 16384);
                 PutBE16(b, kZs, 16384);
             });
         },
         ZEM_OK,
         ZEM_TOO_MANY_BANDS,
         "brick 0 has an unusable size 16384x16384x16384",
         false,
         {}},
        {"huge_brick_short_stream",
         [] {
             // 800 cubed is 512,000,000 samples, or 2,048,000,000 bytes as floats, just under
             // INT_MAX. The size passes as a number, so the refusal has to come from comparing it
             // with a stream of only 32 samples.
             return HandBrick(800, 800, 800, false, {},
                              std::vector<float>(Bands(800, 800, 800), 1.0f),
                              Zlib(std::vector<int16_t>(32, 0)));
         },
         ZEM_OK,
         ZEM_SHORT_STREAM,
         "samples, more than the file's",
         false,
         {}},
        {"region_past_the_end",
         [] {
             // The file is whole, but its size field claims one byte more than there is. The next
             // row reaches the same result from the other side, by cutting the file and leaving
             // the field alone.
             Bytes b = Valid();
             PutBE32(b, kSize, static_cast<int32_t>(b.size() + 1));
             return b;
         },
         ZEM_OK,
         ZEM_REGION_PAST_END,
         "(*** zem2bof: brick runs past the end of the image)",
         false,
         {}},
        {"region_cut_by_one_byte",
         [] {
             Bytes b = Valid();
             b.pop_back();
             return b;
         },
         ZEM_OK,
         ZEM_REGION_PAST_END,
         "runs past the end of the image",
         false,
         {}},
        {"region_too_small_for_its_record",
         [] { return With(Valid(), [](Bytes &b) { PutBE32(b, kSize, 20); }); },
         ZEM_OK,
         ZEM_NEGATIVE_STREAM,
         "(*** zem2bof: negative stream length)",
         false,
         {}},
        {"outliers_past_the_region",
         [] {
             // The first payload byte is the outlier count. Claiming 255 outliers uses up more
             // than the small region holds, so the length left for the stream comes out negative.
             Bytes b = Valid();
             b[kPayload] = 255;
             return b;
         },
         ZEM_OK,
         ZEM_NEGATIVE_STREAM,
         "(*** zem2bof: negative stream length)",
         false,
         {}},
        {"scales_past_the_region",
         [] {
             Bytes b = Valid();
             b.resize(kPayload + 1 + 4);  // nout and one of the scales
             // The size field is set to the shortened length. Otherwise the region would run past
             // the end of the image and that check would answer first, hiding the missing scales.
             PutBE32(b, kSize, static_cast<int32_t>(b.size()));
             return b;
         },
         ZEM_OK,
         ZEM_NEGATIVE_STREAM,
         "(*** zem2bof: negative stream length)",
         false,
         {}},
        {"corrupt_zlib_stream",
         [] {
             Bytes b = Valid();
             // XOR with a non-zero value is certain to change each of these four bytes. The length
             // stays the same, so the region checks still pass and only the inflate can fail.
             for (size_t k = b.size() - 8; k < b.size() - 4; ++k)
                 b[k] ^= 0x5a;
             return b;
         },
         ZEM_OK,
         ZEM_GZLIB_INFLATE_FAILED,
         "(gzlib_inflate failed)",
         false,
         {}},
        {"zlib_stream_replaced_by_zeros",
         [] {
             Bytes b = Valid();
             // The stream follows the one-byte outlier count and a 4-byte scale for each band.
             // Zeros from there on cannot be a zlib stream, since its first byte must name the
             // deflate method, 8.
             size_t stream = kPayload + 1 + 4 * Bands(4, 3, 2);
             std::fill(b.begin() + static_cast<long>(stream), b.end(), 0);
             return b;
         },
         ZEM_OK,
         ZEM_GZLIB_INFLATE_FAILED,
         "(gzlib_inflate failed)",
         false,
         {}},
        {"stream_inflates_to_more_samples",
         [] {
             // Five samples for a brick of 2 x 2 x 1 = 4. Too many samples count as a failed
             // inflate, whereas too few, as in the next row, inflate properly and are reported as
             // a short stream.
             return HandBrick(2, 2, 1, true, {}, {1.0f}, Zlib({1, 2, 3, 4, 5}));
         },
         ZEM_OK,
         ZEM_GZLIB_INFLATE_FAILED,
         "(gzlib_inflate failed)",
         false,
         {}},
        {"short_inflate",
         [] {
             return HandBrick(2, 2, 1, true, {}, {1.0f}, Zlib({1, 2, 3}));
         },
         ZEM_OK,
         ZEM_SHORT_STREAM,
         "(*** zem2bof: short stream)",
         false,
         {}},
        {"escape_without_outlier",
         [] { return HandBrick(2, 2, 1, true, {}, {1.0f}, Zlib(Escaped())); },
         ZEM_OK,
         ZEM_CORRUPTED_DATA,
         "(*** zem2bof: corrupted data)",
         false,
         {}},
        {"escape_at_another_position",
         [] {
             // The outlier is listed for position 1 but the escape value sits at position 2, so
             // having as many outliers as escapes is not enough: the positions must agree.
             return HandBrick(2, 2, 1, true, {{1, 5.0f}}, {1.0f}, Zlib(Escaped()));
         },
         ZEM_OK,
         ZEM_CORRUPTED_DATA,
         "(*** zem2bof: corrupted data)",
         false,
         {}},
        {"escape_after_outliers_used_up",
         [] {
             // Escapes stand at positions 0 and 2 with a single outlier, for position 0. The first
             // is resolved and the second finds none left.
             return HandBrick(2, 2, 1, true, {{0, 5.0f}}, {1.0f}, Zlib({-32768, 1, -32768, 2}));
         },
         ZEM_OK,
         ZEM_CORRUPTED_DATA,
         "(*** zem2bof: corrupted data)",
         false,
         {}},
        {"legacy_gzip_garbage",
         [] {
             Bytes b = WriterBrick(3, 2, 2, 'B');
             size_t stream = kPayload + 1 + 4 * Bands(3, 2, 2);
             // Neighbouring bytes differ by 37 modulo 256, while a gzip member begins 1f 8b, a
             // step of 108. The filler therefore cannot pass for a gzip header, and it is the same
             // on every run.
             for (size_t k = stream; k < b.size(); ++k)
                 b[k] = static_cast<unsigned char>(k * 37);
             return b;
         },
         ZEM_OK,
         ZEM_GUNZIP_FAILED,
         "(*** zem2bof: gunzip failed)",
         false,
         {}},
        {"legacy_short_gzip",
         [] {
             // Six bytes are three 16-bit samples where the brick needs four. The gzip member
             // itself is valid, so decompression succeeds and only the sample count is wrong.
             Bytes raw = {1, 0, 2, 0, 3, 0};
             return HandBrick(2, 2, 1, true, {}, {1.0f}, Gzip(raw), 'B');
         },
         ZEM_OK,
         ZEM_SHORT_STREAM,
         "(*** zem2bof: short stream)",
         false,
         {}},
        {"legacy_without_gunzip",
         [] { return WriterBrick(3, 2, 2, 'B'); },
         ZEM_OK,
         ZEM_GUNZIP_FAILED,
         "(*** zem2bof: gunzip failed)",
         false,
         {{"PATH", "@EMPTY@"}}},
        {"legacy_tmpdir_missing",
         [] { return WriterBrick(3, 2, 2, 'B'); },
         ZEM_OK,
         ZEM_GUNZIP_FAILED,
         "(*** zem2bof: gunzip failed)",
         false,
         {{"ZEM_TMPDIR", "@SCRATCH@/no/such/dir"}}},
        {"legacy_tmpdir_is_a_file",
         [] { return WriterBrick(3, 2, 2, 'B'); },
         ZEM_OK,
         ZEM_GUNZIP_FAILED,
         "(*** zem2bof: gunzip failed)",
         false,
         {{"ZEM_TMPDIR", "@SCRATCH@/../dataset.txt"}}},
        {"legacy_tmpdir_unwritable",
         [] { return WriterBrick(3, 2, 2, 'B'); },
         ZEM_OK,
         ZEM_GUNZIP_FAILED,
         "(*** zem2bof: gunzip failed)",
         false,
         {{"ZEM_TMPDIR", "/proc"}}},
        {"legacy_tmpdir_too_long",
         [] { return WriterBrick(3, 2, 2, 'B'); },
         ZEM_OK,
         ZEM_GUNZIP_FAILED,
         "(*** zem2bof: gunzip failed)",
         false,
         {{"ZEM_TMPDIR", "@SCRATCH@/" + std::string(1100, 'd')}}},
    };
}

// Gives each test its own directory and the environment for its row. Tests in this process apply
// env through ScopedEnv; the command-line test hands it to the child process instead.
class BadBlock : public ::testing::TestWithParam<BlockRow>
{
  protected:
    zemtest::ScratchDir dir{"hostile_block"};
    std::string scratch;
    std::map<std::string, std::string> env;

    void SetUp() override
    {
        scratch = dir / "scratch";
        mkdir(scratch.c_str(), 0700);
        mkdir((dir / "empty").c_str(), 0700);
        // By default temporary files go to the directory that ExpectNoScratchLeft lists, so a
        // leftover would be seen. A row's own settings are applied afterwards and may replace this
        // one.
        env = {{"ZEM_TMPDIR", scratch}};
        for (auto kv : GetParam().env) {
            std::string v = kv.second;
            // This marker must be the entire value. As PATH it names a directory with no programs
            // in it, so gunzip cannot be found.
            if (v == "@EMPTY@")
                v = dir / "empty";
            // Replaces the marker wherever it occurs, so "@SCRATCH@/no/such/dir" becomes a missing
            // path below the scratch directory. The search restarts from the beginning each time,
            // so the loop ends only because the directory's path does not contain the marker.
            for (size_t at; (at = v.find("@SCRATCH@")) != std::string::npos;)
                v.replace(at, 9, scratch);
            env[kv.first] = v;
        }
    }

    // Nothing may survive in the scratch directory (when it is one).
    void ExpectNoScratchLeft()
    {
        EXPECT_EQ(ListDir(scratch), std::vector<std::string>()) << "in " << scratch;
    }
};

// Parses the header and then decodes brick 0 on one context, checking the result code, message and
// live allocations after each step. The decode is attempted even when the header was refused,
// because it must refuse the image by itself.
TEST_P(BadBlock, CodecRefusesWithItsMessage)
{
    const BlockRow &row = GetParam();
    ScopedEnv scoped(env);
    const Bytes bytes = row.make();

    zemtest::CountingAllocator counter;
    // The context takes its memory from the counting allocator, so whatever the codec holds on to
    // shows up in Live().
    zem_context *ctx = zem_create_context(zemtest::CountingAllocator::alloc,
                                          zemtest::CountingAllocator::release, &counter);
    ASSERT_NE(ctx, nullptr);
    zeminfo *info = zem_getzeminfo(ctx, bytes.data(), bytes.size());
    if (row.infoCode == ZEM_OK) {
        EXPECT_NE(info, nullptr) << ctx->errmsg;
        EXPECT_EQ(ctx->nerrors, 0);
    } else {
        EXPECT_EQ(info, nullptr);
        EXPECT_EQ(zem_last_result(ctx), row.infoCode) << ctx->errmsg;
        EXPECT_STREQ(ctx->errmsg, zem_result_text(row.infoCode));
    }
    // info is null in rows whose header is refused, so this call also requires that freeing null
    // does no harm.
    zem_freezeminfo(ctx, info);
    EXPECT_EQ(counter.Live(), 1);  // the context

    // Errors add up over the life of the context, and the header call may already have recorded
    // some. The decode is judged by the increase.
    const int before = ctx->nerrors;
    float *out = zem2bof(ctx, bytes.data(), bytes.size(), 0);
    if (row.decodeCode == ZEM_OK) {
        // Only the reader refuses this one (the origin is not the codec's concern).
        EXPECT_NE(out, nullptr) << ctx->errmsg;
        EXPECT_EQ(ctx->nerrors, before);
    } else {
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(zem_last_result(ctx), row.decodeCode) << ctx->errmsg;
        EXPECT_STREQ(ctx->errmsg, zem_result_text(row.decodeCode));
    }
    if (row.decodeCode == ZEM_HEADER_REFUSED) {
        // A refused header leaves two errors: the cause, then ZEM_HEADER_REFUSED. The assertion
        // stops the test here because the index below relies on that pair.
        ASSERT_EQ(ctx->nerrors, before + 2);
        // errcode is used as a ring, so the count is reduced modulo its size. With before at 1,
        // nerrors is 3 and the cause is entry 1.
        EXPECT_EQ(ctx->errcode[(ctx->nerrors - 2) % ZEM_NERRBUF], row.infoCode);
    }
    // The decoded brick belongs to the caller and came from the context's allocator, so it goes
    // back through the same context, before the live count is checked.
    if (out != nullptr)
        ctx->free_fn(ctx->user_data, out);
    EXPECT_EQ(counter.Live(), 1) << "the decode left memory behind";
    EXPECT_FALSE(counter.bad_free);
    zem_destroy_context(ctx);
    ExpectNoScratchLeft();
}

TEST_P(BadBlock, ReaderRefusesNamingTheFile)
{
    const BlockRow &row = GetParam();
    ScopedEnv scoped(env);
    const OneBlock ds = WriteOneBlock(dir.path(), row.make());

    avtZEMFileFormat reader(ds.header.c_str());
    avtVariableCache cache;
    reader.SetCache(&cache);
    // Capturing starts before the first activation, so the lines of both attempts are counted.
    zemtest::LogCapture log(1);
    std::string failure;
    // Activating twice shows that a refusal is not remembered as success: the second attempt has
    // to fail, and log, like the first.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            reader.ActivateTimestep(0);
        } catch (const InvalidFilesException &e) {
            failure = e.Message();
        }
    }
    std::vector<std::string> lines;
    // A line counts only if it has both the block's path and the reason; either alone would not
    // tell the user which file is bad and why.
    for (const std::string &l : log.Matching(ds.block))
        if (l.find(row.readerReason) != std::string::npos)
            lines.push_back(l);
    if (row.atActivation) {
        EXPECT_EQ(failure, kNoConnectivity);
        EXPECT_EQ(reader.GetBOFDimensions(), nullptr);
        EXPECT_EQ(cache.GetNumEntries(), 0);
        // Three attempts per activation, each naming the file and the reason, and the
        // second activation retried.
        EXPECT_EQ(lines.size(), 6u) << log.Text();
    } else {
        EXPECT_EQ(failure, "") << log.Text();
        // Drops the activation's log so that the next search sees only GetVar's lines. Matches
        // found before this stay in lines, so the total of 2 also requires that activation did not
        // already give this reason.
        log.Clear();
        // Each variable is refused with its own line, which gives the 2 expected below.
        for (const char *var : {"var", "delogify"}) {
            vtkDataArray *a = reader.GetVar(0, 0, var);
            EXPECT_EQ(a, nullptr) << var;
            // The caller owns a reference to the returned array. EXPECT_EQ lets the test go on, so
            // an unexpected array is released here.
            if (a != nullptr)
                a->Delete();
        }
        for (const std::string &l : log.Matching(ds.block))
            if (l.find(row.readerReason) != std::string::npos)
                lines.push_back(l);
        EXPECT_EQ(lines.size(), 2u) << log.Text();
    }
    // The global manager outlives this test, so its records are dropped rather than piling up from
    // row to row.
    orvexTimer->ClearRecords();
    ExpectNoScratchLeft();
}

TEST_P(BadBlock, ZemExitsWithStatusOneNamingTheFile)
{
    const BlockRow &row = GetParam();
    const OneBlock ds = WriteOneBlock(dir.path(), row.make());

    // The environment goes to the child only, so settings such as an empty PATH do not touch the
    // test process.
    ZemRun rd = RunWith(ZemExe(), {"read", ds.header, "--block", "0"}, env);
    EXPECT_EQ(rd.status, 1) << rd.out << rd.err;
    EXPECT_NE(rd.err.find(ds.block), std::string::npos) << rd.err;
    // A file shorter than its container is told so in every client; other rows give the
    // reader's reason.
    const std::string name = row.name;
    // In these two rows the size field asks for more bytes than the file has, so the message about
    // the file's length takes the place of the codec's reason.
    const bool cut = name == "region_past_the_end" || name == "region_cut_by_one_byte";
    EXPECT_NE(rd.err.find(cut ? std::string("the file is cut short: it is ") : row.readerReason),
              std::string::npos)
        << rd.err;

    // Unlike read, which explains itself on stderr, check puts its findings on stdout, so the path
    // is looked for in ck.out.
    ZemRun ck = RunWith(ZemExe(), {"check", "--decode", ds.header}, env);
    EXPECT_EQ(ck.status, 1) << ck.out << ck.err;
    EXPECT_NE(ck.out.find(ds.block + ": block 0, time state 0"), std::string::npos)
        << ck.out << ck.err;
    ExpectNoScratchLeft();
}

// The row's name becomes part of the test's name, so names must be unique and use only letters,
// digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Rows, BadBlock, ::testing::ValuesIn(Rows()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
