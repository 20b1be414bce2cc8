// Payload inflation: the zlib path (version above 'B') through the gzlib object, and the
// legacy path (version 'B' and below), which hands a gzip image to the external gunzip.
#include "zem_codec.h"
#include "zem_internal.h"

#include <zlib.h>
#if ZEM_WITH_LIBDEFLATE
#include <libdeflate.h>

#include <cstdlib>
#include <mutex>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using zem_internal::record;

namespace {

void gz_fail(gzlib *gz, const char *message)
{
    gz->nerrors++;
    std::strncpy(gz->errmsg, message, ZEM_ERRLEN - 1);
    gz->errmsg[ZEM_ERRLEN - 1] = '\0';
}

// Creates path exclusively (never following or reusing an existing entry) and writes
// the bytes. 0 on success, -1 on failure (a created file may remain; the caller removes
// it).
int write_new_file(const char *path, const void *data, size_t length)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    return zem_internal::write_and_close(fd, data, length);
}

// Runs "gunzip <path>" directly (PATH search, no shell, stdin and stderr on /dev/null)
// and waits for it. The exit status is not used: the caller judges by what it can read back.
void run_gunzip(const char *path)
{
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Its complaints about a bad image would only reach the host's terminal; the
    // failure is reported through the context's message instead.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char arg0[] = "gunzip";
    char *argv[] = {arg0, const_cast<char *>(path), nullptr};
    pid_t pid;
    int rc = posix_spawnp(&pid, "gunzip", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return;
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The legacy path. The two scratch files carry their customary names but live in a
// private directory made inside the scratch directory, so that nothing another user put
// in the shared directory is ever opened, followed or removed.
int16_t *legacy_inflate(zem_context *ctx, const zeminfo *info, int i, const void *stream,
                        size_t length, size_t need)
{
    static const char kFailed[] = "*** zem2bof: gunzip failed";
    char tmpdir[ZEM_PATHLEN];
    char privdir[ZEM_PATHLEN];
    char outname[ZEM_PATHLEN];
    char inname[ZEM_PATHLEN];
    if (zem_tmpdir(tmpdir) != 0) {
        record(ctx, kFailed);
        return nullptr;
    }
    // A relative directory beginning with '-' would read as an option to gunzip.
    const char *prefix = (tmpdir[0] == '-') ? "./" : "";
    int len = std::snprintf(privdir, sizeof privdir, "%s%s/zemXXXXXX", prefix, tmpdir);
    if (len < 0 || static_cast<size_t>(len) >= sizeof privdir || mkdtemp(privdir) == nullptr) {
        record(ctx, kFailed);
        return nullptr;
    }
    len = std::snprintf(outname, sizeof outname, "%s/bof2zem_tmp%d_%d_%d_%d", privdir,
                        static_cast<int>(info->ti[i]), static_cast<int>(info->bi[i]),
                        static_cast<int>(info->vi[i]), static_cast<int>(getpid()));
    bool names_ok = len >= 0 && static_cast<size_t>(len) < sizeof outname;
    if (names_ok) {
        len = std::snprintf(inname, sizeof inname, "%s.gz", outname);
        names_ok = len >= 0 && static_cast<size_t>(len) < sizeof inname;
    }
    void *buffer = nullptr;
    size_t got = 0;
    if (names_ok) {
        if (write_new_file(inname, stream, length) == 0)
            run_gunzip(inname);
        unlink(inname);
        buffer = zem_read_file(ctx, outname, &got);
        unlink(outname);
    }
    rmdir(privdir);
    if (buffer == nullptr) {
        record(ctx, kFailed);
        return nullptr;
    }
    if (got < need) {
        ctx->free_fn(ctx->user_data, buffer);
        record(ctx, "*** zem2bof: short stream");
        return nullptr;
    }
    return static_cast<int16_t *>(buffer);
}

#if ZEM_WITH_LIBDEFLATE
// The libdeflate backend. libdeflate takes one allocator pair for the whole process,
// without user data; the codec installs, once, a pair that serves the gzlib whose
// inflation is running on the calling thread through that gzlib's callbacks (and plain
// malloc/free when none is), so the decompressor's memory comes from the caller's
// allocator at the same point of the allocation order as zlib's working memory.
// (libdeflate allows the pair to be changed only while no decompressor exists: it is
// installed before the codec's first one; another user of libdeflate in the same
// process keeps malloc/free through it.)
thread_local gzlib *t_inflating = nullptr;

void *ld_alloc(size_t size)
{
    gzlib *gz = t_inflating;
    if (gz == nullptr)
        return std::malloc(size);
    if (size > UINT32_MAX)
        return nullptr;
    return gz->alloc_fn(gz->user_data, static_cast<uint32_t>(size));
}

void ld_free(void *block)
{
    gzlib *gz = t_inflating;
    if (gz == nullptr)
        std::free(block);
    else
        gz->free_fn(gz->user_data, block);
}

std::once_flag g_ld_once;

// zlib honours the window size a stream declares (CINFO below 7 narrows it and a
// distance beyond it is an error); libdeflate always allows 32 KiB. Streams declaring a
// smaller window, and anything too short to have a header, go to zlib so that both
// backends accept exactly the same streams.
bool use_libdeflate(const void *in, uint32_t in_length)
{
    if (in == nullptr || in_length < 2)
        return false;
    return (static_cast<const unsigned char *>(in)[0] >> 4) == 7;
}

// libdeflate_zlib_decompress into the caller's exact-size buffer; the same results and
// messages as the zlib path ("inflateInit failed" when the decompressor cannot be
// made, "inflate failed" for a bad stream or one that produces more than n bytes).
int libdeflate_inflate(gzlib *gz, const void *in, uint32_t in_length, void *buf, void **out,
                       uint32_t *out_size)
{
    std::call_once(g_ld_once, [] { libdeflate_set_memory_allocator(ld_alloc, ld_free); });
    gzlib *const outer = t_inflating;
    t_inflating = gz;
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    if (d == nullptr) {
        t_inflating = outer;
        gz->free_fn(gz->user_data, buf);
        *out = nullptr;
        gz_fail(gz, "inflateInit failed");
        return -1;
    }
    size_t produced = 0;
    const libdeflate_result r = libdeflate_zlib_decompress(d, in, in_length, buf, *out_size, &produced);
    libdeflate_free_decompressor(d);
    t_inflating = outer;
    if (r != LIBDEFLATE_SUCCESS) {
        gz->free_fn(gz->user_data, buf);
        *out = nullptr;
        gz_fail(gz, "inflate failed");
        return -1;
    }
    *out = buf;
    *out_size = static_cast<uint32_t>(produced);
    return 0;
}
#endif

} // namespace

extern "C" {

gzlib *gzlib_create(zem_alloc_fn alloc_fn, zem_free_fn free_fn, void *user_data)
{
    if (alloc_fn == nullptr || free_fn == nullptr) {
        alloc_fn = zem_default_alloc;
        free_fn = zem_default_free;
    }
    gzlib *gz = static_cast<gzlib *>(alloc_fn(user_data, static_cast<uint32_t>(sizeof(gzlib))));
    if (gz == nullptr)
        return nullptr;
    gz->alloc_fn = alloc_fn;
    gz->free_fn = free_fn;
    gz->user_data = user_data;
    gz->nerrors = 0;
    gz->errmsg[0] = '\0';
    return gz;
}

void gzlib_destroy(gzlib *gz)
{
    if (gz != nullptr)
        gz->free_fn(gz->user_data, gz);
}

void *gzlib_zalloc(void *opaque, unsigned items, unsigned size)
{
    gzlib *gz = static_cast<gzlib *>(opaque);
    const uint64_t bytes = static_cast<uint64_t>(items) * size;
    if (bytes > UINT32_MAX)
        return Z_NULL;
    return gz->alloc_fn(gz->user_data, static_cast<uint32_t>(bytes));
}

void gzlib_zfree(void *opaque, void *address)
{
    gzlib *gz = static_cast<gzlib *>(opaque);
    gz->free_fn(gz->user_data, address);
}

int gzlib_inflate(gzlib *gz, const void *in, uint32_t in_length, void **out, uint32_t *out_size)
{
    const uint32_t n = *out_size;
    void *buf = *out;
    if (buf == nullptr) {
        buf = gz->alloc_fn(gz->user_data, n);
        if (buf == nullptr) {
            gz_fail(gz, "out of memory");
            return -1;
        }
    }
#if ZEM_WITH_LIBDEFLATE
    if (use_libdeflate(in, in_length))
        return libdeflate_inflate(gz, in, in_length, buf, out, out_size);
#endif
    z_stream s;
    std::memset(&s, 0, sizeof s);
    s.next_in = static_cast<Bytef *>(const_cast<void *>(in));
    s.avail_in = in_length;
    s.next_out = static_cast<Bytef *>(buf);
    s.avail_out = n;
    s.zalloc = gzlib_zalloc;
    s.zfree = gzlib_zfree;
    s.opaque = gz;
    if (inflateInit(&s) != Z_OK) {
        gz->free_fn(gz->user_data, buf);
        *out = nullptr;
        gz_fail(gz, "inflateInit failed");
        return -1;
    }
    if (inflate(&s, Z_FINISH) != Z_STREAM_END) {
        inflateEnd(&s);
        gz->free_fn(gz->user_data, buf);
        *out = nullptr;
        gz_fail(gz, "inflate failed");
        return -1;
    }
    const uint32_t produced = n - s.avail_out;
    if (inflateEnd(&s) != Z_OK) {
        gz->free_fn(gz->user_data, buf);
        *out = nullptr;
        gz_fail(gz, "inflateEnd failed");
        return -1;
    }
    *out = buf;
    *out_size = produced;
    return 0;
}

int16_t *zem_inflate_brick(zem_context *ctx, const zeminfo *info, int i, const void *stream,
                           size_t length)
{
    if (info == nullptr || i < 0 || i >= info->numzem || info->xs[i] <= 0 || info->ys[i] <= 0 ||
        info->zs[i] <= 0) {
        record(ctx, "*** zem2bof: bad brick size");
        return nullptr;
    }
    const uint64_t need = 2u * static_cast<uint64_t>(info->xs[i]) *
                          static_cast<uint64_t>(info->ys[i]) * static_cast<uint64_t>(info->zs[i]);
    if (need > UINT32_MAX) {
        record(ctx, "*** zem2bof: brick too large");
        return nullptr;
    }
    if (stream == nullptr)
        length = 0;

    if (info->version <= 'B')
        return legacy_inflate(ctx, info, i, stream, length, static_cast<size_t>(need));

    // Deflate expands at most 1032 to 1: a stream too short to hold the samples is
    // refused before its output buffer (up to 4 GiB) is allocated.
    if (need > 1032u * static_cast<uint64_t>(length) + 1032u) {
        record(ctx, "*** zem2bof: short stream");
        return nullptr;
    }

    gzlib *gz = gzlib_create(ctx->alloc_fn, ctx->free_fn, ctx->user_data);
    if (gz == nullptr) {
        record(ctx, "gzlib_create failed");
        return nullptr;
    }
    void *output = nullptr;
    uint32_t produced = static_cast<uint32_t>(need);
    if (length > UINT32_MAX ||
        gzlib_inflate(gz, stream, static_cast<uint32_t>(length), &output, &produced) != 0) {
        gzlib_destroy(gz);
        record(ctx, "gzlib_inflate failed");
        return nullptr;
    }
    gzlib_destroy(gz);
    if (produced < need) {
        ctx->free_fn(ctx->user_data, output);
        record(ctx, "*** zem2bof: short stream");
        return nullptr;
    }
    return static_cast<int16_t *>(output);
}

} // extern "C"
