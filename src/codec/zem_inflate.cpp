// Payload inflation: the zlib path (version above 'B') through the gzlib object, and the
// legacy path (version 'B' and below), which hands a gzip image to the external gunzip.
#include "zem_codec.h"
#include "zem_internal.h"

#include <zlib.h>
#if ZEM_WITH_LIBDEFLATE
#include <libdeflate.h>

#include <cstdlib>

#include <elf.h>
#include <link.h>
#include <mutex>
#endif

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using zem_internal::Msg;
using zem_internal::record;

namespace
{

// Marks a step that ended without failure.
const Msg kDone = Msg::Count;

void gz_fail(gzlib *gz, Msg m)
{
    gz->nerrors++;
    zem_internal::copy_message(gz->errmsg, m);
    gz->errcode = static_cast<int32_t>(m);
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

// ---- Running legacy decodes, for zem_legacy_interrupt -------------------------------
//
// Each running legacy decode holds one slot: its private scratch directory, its input
// file and the pid of its gunzip child. The names are written while the slot is
// claimed and published before the child starts; a signal handler reads published slots
// only. Lock-free atomics are async-signal-safe, so the handler may run on any thread at
// any moment.
enum SlotState : int { kFree = 0, kClaimed = 1, kPublished = 2, kCleaning = 3 };

struct LegacySlot {
    std::atomic<int> state{kFree};
    std::atomic<pid_t> pid{0};
    char dir[ZEM_PATHLEN];
    char input[ZEM_PATHLEN];
};

const int kLegacySlots = 64;
LegacySlot g_legacy[kLegacySlots];

// A published slot for this decode, or null when all are taken (the decode then runs
// without one: an interruption cannot end its child, which still ends when it next
// writes to the closed pipe).
LegacySlot *claim_slot(const char *dir, const char *input)
{
    for (LegacySlot &s : g_legacy) {
        int expected = kFree;
        if (s.state.compare_exchange_strong(expected, kClaimed)) {
            std::memcpy(s.dir, dir, std::strlen(dir) + 1);
            std::memcpy(s.input, input, std::strlen(input) + 1);
            s.pid.store(0);
            s.state.store(kPublished);
            return &s;
        }
    }
    return nullptr;
}

void release_slot(LegacySlot *s)
{
    if (s == nullptr)
        return;
    // A handler busy with this slot (on another thread) finishes in a few system calls.
    for (;;) {
        int expected = kPublished;
        if (s->state.compare_exchange_strong(expected, kFree))
            return;
        sched_yield();
    }
}

// What the bounded read of gunzip's output found. Full: the first `need` bytes were
// wanted and read (the rest of the output is not).
enum class Output { Complete, Excess, Failed, Full };

// Runs "gunzip -c <input>" (PATH search, no shell, stdin and stderr on /dev/null) with its
// output on a pipe, and reads at most `need` bytes of it into buffer (*got the count).
// One byte more means the stream holds more samples than the brick: the child is ended
// at once (SIGKILL), so neither memory nor disk ever holds more than the brick's worth.
// Failed when gunzip cannot be started or ends with an error (its exit status 1, or a
// signal; status 2 is gzip's warning, e.g. trailing bytes, and the output stands).
// With prefix, only the first `need` bytes are wanted: once they are read the child is
// ended and the result is Full, whatever the rest of its output would have been.
Output run_gunzip(const char *input, LegacySlot *slot, unsigned char *buffer, size_t need,
                  size_t *got, bool prefix)
{
    *got = 0;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return Output::Failed;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        close(fds[0]);
        close(fds[1]);
        return Output::Failed;
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // Its complaints about a bad image would only reach the host's terminal; the
    // failure is reported through the context's message instead.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The child starts with default signal handling, whatever the host ignores (a
    // closed pipe must end it).
    posix_spawnattr_t attr;
    const bool have_attr = posix_spawnattr_init(&attr) == 0;
    if (have_attr) {
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGHUP);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        // Nor does it inherit signals the host blocks in its threads.
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    char arg0[] = "gunzip";
    char arg1[] = "-c";
    char *argv[] = {arg0, arg1, const_cast<char *>(input), nullptr};
    pid_t pid;
    const int rc =
        posix_spawnp(&pid, "gunzip", &actions, have_attr ? &attr : nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (have_attr)
        posix_spawnattr_destroy(&attr);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return Output::Failed;
    }
    if (slot != nullptr)
        slot->pid.store(pid);

    bool excess = false, read_error = false, full = false;
    for (;;) {
        if (prefix && *got == need) {
            full = true;
            break;
        }
        unsigned char extra;
        unsigned char *dst = *got < need ? buffer + *got : &extra;
        const size_t room = *got < need ? need - *got : 1;
        const ssize_t r = read(fds[0], dst, room);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            read_error = true;
        if (r <= 0)
            break;
        if (dst == &extra) {
            excess = true;
            break;
        }
        *got += static_cast<size_t>(r);
    }
    if (excess || read_error || full)
        kill(pid, SIGKILL);
    close(fds[0]);
    if (slot != nullptr)
        slot->pid.store(0);
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (excess)
        return Output::Excess;
    if (full)
        return Output::Full;
    const bool clean_exit = waited == pid && WIFEXITED(status) &&
                            (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 2);
    return (read_error || !clean_exit) ? Output::Failed : Output::Complete;
}

// The legacy path. The input file carries its customary name but lives in a private
// directory made inside the scratch directory, so that nothing another user put in the
// shared directory is ever opened, followed or removed; gunzip's output never reaches
// the disk. The brick's sample count bounds everything: the buffer is the brick's 16-bit
// samples, and a stream that would give more is refused as soon as it shows. Every exit
// removes the input file and the private directory.
Msg legacy_inflate(zem_context *ctx, const zeminfo *info, int i, const void *stream, size_t length,
                   size_t need, bool first_bytes, void **result)
{
    char tmpdir[ZEM_PATHLEN];
    char privdir[ZEM_PATHLEN];
    char outname[ZEM_PATHLEN];
    char inname[ZEM_PATHLEN];
    if (zem_tmpdir(tmpdir) != 0)
        return Msg::GunzipFailed;
    // A relative directory beginning with '-' would read as an option to gunzip.
    const char *prefix = (tmpdir[0] == '-') ? "./" : "";
    int len = std::snprintf(privdir, sizeof privdir, "%s%s/zemXXXXXX", prefix, tmpdir);
    if (len < 0 || static_cast<size_t>(len) >= sizeof privdir)
        return Msg::GunzipFailed;
    len = std::snprintf(outname, sizeof outname, "%s/bof2zem_tmp%d_%d_%d_%d", privdir,
                        static_cast<int>(info->ti[i]), static_cast<int>(info->bi[i]),
                        static_cast<int>(info->vi[i]), static_cast<int>(getpid()));
    if (len < 0 || static_cast<size_t>(len) >= sizeof outname)
        return Msg::GunzipFailed;
    len = std::snprintf(inname, sizeof inname, "%s.gz", outname);
    if (len < 0 || static_cast<size_t>(len) >= sizeof inname)
        return Msg::GunzipFailed;
    // The names were formed with the template; mkdtemp fills in the same number of
    // characters, so they stay valid once the directory exists.
    char made[ZEM_PATHLEN];
    std::memcpy(made, privdir, static_cast<size_t>(std::strlen(privdir) + 1));
    if (mkdtemp(made) == nullptr)
        return Msg::GunzipFailed;
    const size_t dirlen = std::strlen(made);
    std::memcpy(outname, made, dirlen);
    std::memcpy(inname, made, dirlen);

    unsigned char *buffer =
        static_cast<unsigned char *>(ctx->alloc_fn(ctx->user_data, static_cast<uint32_t>(need)));
    Msg why = buffer == nullptr ? Msg::OutOfMemory : kDone;
    LegacySlot *slot = nullptr;
    size_t got = 0;
    if (why == kDone) {
        slot = claim_slot(made, inname);
        why = Msg::GunzipFailed;
        if (write_new_file(inname, stream, length) == 0) {
            switch (run_gunzip(inname, slot, buffer, need, &got, first_bytes)) {
            case Output::Full:
                why = kDone;
                break;
            case Output::Excess:
                why = Msg::LongStream;
                break;
            case Output::Failed:
                why = Msg::GunzipFailed;
                break;
            case Output::Complete:
                why = got == 0 ? Msg::GunzipFailed : got < need ? Msg::ShortStream : kDone;
                break;
            }
        }
    }
    unlink(inname);
    rmdir(made);
    release_slot(slot);
    if (why != kDone && buffer != nullptr)
        ctx->free_fn(ctx->user_data, buffer);
    *result = why == kDone ? buffer : nullptr;
    return why;
}

#if ZEM_WITH_LIBDEFLATE
// The libdeflate backend. libdeflate takes one allocator pair for the whole process,
// without user data; the codec installs, once, a pair that serves the gzlib whose
// inflation is running on the calling thread through that gzlib's callbacks (and plain
// malloc/free when none is), so the decompressor's memory comes from the caller's
// allocator at the same point of the allocation order as zlib's working memory.
// (libdeflate allows the pair to be changed only while no decompressor exists: it is
// installed before the codec's first one; another user of libdeflate in the same
// process keeps malloc/free through it, also for blocks it allocated before.)
//
// The pair can be installed safely unless some other part of the process installs a
// pair of its own: then one of the two would release the other's blocks. Before its
// first inflation the codec looks through the loaded objects; if any object but the
// codec's own imports libdeflate_set_memory_allocator, the codec leaves libdeflate
// alone and inflates with zlib, which gives the same results.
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
// Atomic: also read when the library is unloaded, on whichever thread lets it go last.
std::atomic<bool> g_ld_usable{false};

const char kHookName[] = "libdeflate_set_memory_allocator";

// An address of the dynamic section: relocated by the loader for ordinary objects, an
// offset from the load address for some (the vDSO).
template <typename T>
const T *dyn_ptr(const dl_phdr_info *info, ElfW(Addr) p)
{
    return reinterpret_cast<const T *>(p < info->dlpi_addr ? info->dlpi_addr + p : p);
}

// The number of dynamic symbols from the GNU hash table.
size_t gnu_hash_symbols(const uint32_t *h)
{
    const uint32_t nbuckets = h[0], symoffset = h[1], bloom_words = h[2];
    const uint32_t *buckets = reinterpret_cast<const uint32_t *>(
        reinterpret_cast<const ElfW(Addr) *>(h + 4) + bloom_words);
    const uint32_t *chain = buckets + nbuckets;
    uint32_t last = 0;
    for (uint32_t b = 0; b < nbuckets; ++b)
        if (buckets[b] > last)
            last = buckets[b];
    if (last < symoffset)
        return symoffset;
    while ((chain[last - symoffset] & 1u) == 0)
        ++last;
    return static_cast<size_t>(last) + 1;
}

// Whether the loaded object imports (uses without defining) the hook.
bool imports_hook(const dl_phdr_info *info)
{
    const ElfW(Dyn) *dyn = nullptr;
    for (int k = 0; k < info->dlpi_phnum; ++k)
        if (info->dlpi_phdr[k].p_type == PT_DYNAMIC)
            dyn = reinterpret_cast<const ElfW(Dyn) *>(info->dlpi_addr + info->dlpi_phdr[k].p_vaddr);
    if (dyn == nullptr)
        return false;
    const ElfW(Sym) *symtab = nullptr;
    const char *strtab = nullptr;
    size_t nsyms = 0;
    for (; dyn->d_tag != DT_NULL; ++dyn) {
        if (dyn->d_tag == DT_SYMTAB)
            symtab = dyn_ptr<ElfW(Sym)>(info, dyn->d_un.d_ptr);
        else if (dyn->d_tag == DT_STRTAB)
            strtab = dyn_ptr<char>(info, dyn->d_un.d_ptr);
        else if (dyn->d_tag == DT_HASH)
            nsyms = dyn_ptr<uint32_t>(info, dyn->d_un.d_ptr)[1];
        else if (dyn->d_tag == DT_GNU_HASH && nsyms == 0)
            nsyms = gnu_hash_symbols(dyn_ptr<uint32_t>(info, dyn->d_un.d_ptr));
    }
    if (symtab == nullptr || strtab == nullptr)
        return false;
    for (size_t k = 1; k < nsyms; ++k)
        if (symtab[k].st_shndx == SHN_UNDEF &&
            std::strcmp(strtab + symtab[k].st_name, kHookName) == 0)
            return true;
    return false;
}

// True when an object other than the one holding this code imports the hook.
bool another_object_sets_the_hook()
{
    struct Scan {
        ElfW(Addr) self;
        bool found;
    } scan = {reinterpret_cast<ElfW(Addr)>(&imports_hook), false};
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            Scan *sc = static_cast<Scan *>(data);
            for (int k = 0; k < info->dlpi_phnum; ++k) {
                const ElfW(Phdr) &ph = info->dlpi_phdr[k];
                const ElfW(Addr) lo = info->dlpi_addr + ph.p_vaddr;
                if (ph.p_type == PT_LOAD && sc->self >= lo && sc->self < lo + ph.p_memsz)
                    return 0;  // the codec's own object
            }
            sc->found = sc->found || imports_hook(info);
            return 0;
        },
        &scan);
    return scan.found;
}

// The pair points into this library. When the library is unloaded (or the process ends),
// libdeflate goes back to malloc and free, so that a later user of libdeflate in the
// process (a tool's own compressor released at thread exit, say) never calls into code
// that is no longer mapped. Blocks the pair gave out outside an inflation came from
// malloc, and those of an inflation are released before it returns, so every block
// stays valid.
struct HookRelease {
    ~HookRelease()
    {
        if (g_ld_usable.load())
            libdeflate_set_memory_allocator(std::malloc, std::free);
    }
} g_hook_release;

// Decides once whether libdeflate is used, and installs the pair if so.
bool libdeflate_usable()
{
    std::call_once(g_ld_once, [] {
        g_ld_usable.store(!another_object_sets_the_hook());
        if (g_ld_usable.load())
            libdeflate_set_memory_allocator(ld_alloc, ld_free);
    });
    return g_ld_usable.load();
}

// zlib honours the window size a stream declares (CINFO below 7 narrows it and a
// distance beyond it is an error); libdeflate always allows 32 KiB. Streams declaring a
// smaller window, and anything too short to have a header, go to zlib so that both
// backends accept exactly the same streams.
bool use_libdeflate(const void *in, uint32_t in_length)
{
    if (in == nullptr || in_length < 2)
        return false;
    return (static_cast<const unsigned char *>(in)[0] >> 4) == 7 && libdeflate_usable();
}

// libdeflate_zlib_decompress into the caller's exact-size buffer of n bytes; the same
// results as the zlib path (InflateInitFailed when the decompressor cannot be made,
// InflateFailed for a bad stream or one that produces more than n bytes).
Msg libdeflate_inflate(gzlib *gz, const void *in, uint32_t in_length, void *buf, uint32_t n,
                       uint32_t *produced)
{
    gzlib *const outer = t_inflating;
    t_inflating = gz;
    Msg why = Msg::InflateInitFailed;
    if (libdeflate_decompressor *d = libdeflate_alloc_decompressor()) {
        size_t got = 0;
        why = libdeflate_zlib_decompress(d, in, in_length, buf, n, &got) == LIBDEFLATE_SUCCESS
                  ? kDone
                  : Msg::InflateFailed;
        libdeflate_free_decompressor(d);
        *produced = static_cast<uint32_t>(got);
    }
    t_inflating = outer;
    return why;
}
#endif

// One zlib stream into buf of n bytes with a single inflate call.
Msg zlib_inflate(gzlib *gz, const void *in, uint32_t in_length, void *buf, uint32_t n,
                 uint32_t *produced)
{
    z_stream s;
    std::memset(&s, 0, sizeof s);
    s.next_in = static_cast<Bytef *>(const_cast<void *>(in));
    s.avail_in = in_length;
    s.next_out = static_cast<Bytef *>(buf);
    s.avail_out = n;
    s.zalloc = gzlib_zalloc;
    s.zfree = gzlib_zfree;
    s.opaque = gz;
    if (inflateInit(&s) != Z_OK)
        return Msg::InflateInitFailed;
    if (inflate(&s, Z_FINISH) != Z_STREAM_END) {
        inflateEnd(&s);
        return Msg::InflateFailed;
    }
    *produced = n - s.avail_out;
    return inflateEnd(&s) == Z_OK ? kDone : Msg::InflateEndFailed;
}

// The first n bytes of one zlib stream into buf: zlib's streaming inflate stops when the
// output is full, so the rest of the stream is neither inflated nor checked. *produced
// is less than n when the stream ends first. The two header bytes are checked here as
// zlib checks them (a multiple of 31, deflate, a window of at most 32 KiB, no preset
// dictionary) and the deflate data inflated raw with the window they declare: the
// trailer's checksum, which a prefix never reaches, is then not computed either.
// *exhausted tells a failure that only ran out of input.
Msg zlib_inflate_prefix(gzlib *gz, const void *in, uint32_t in_length, void *buf, uint32_t n,
                        uint32_t *produced, bool *exhausted)
{
    const unsigned char *h = static_cast<const unsigned char *>(in);
    if (in == nullptr || in_length < 2) {
        if (exhausted != nullptr)
            *exhausted = true;
        return Msg::InflateFailed;
    }
    if (((h[0] << 8) | h[1]) % 31 != 0 || (h[0] & 0x0f) != 8 || (h[0] >> 4) > 7 ||
        (h[1] & 0x20) != 0)
        return Msg::InflateFailed;
    const int window = (h[0] >> 4) + 8;
    z_stream s;
    std::memset(&s, 0, sizeof s);
    s.next_in = const_cast<Bytef *>(h + 2);
    s.avail_in = in_length - 2;
    s.next_out = static_cast<Bytef *>(buf);
    s.avail_out = n;
    s.zalloc = gzlib_zalloc;
    s.zfree = gzlib_zfree;
    s.opaque = gz;
    if (inflateInit2(&s, -window) != Z_OK)
        return Msg::InflateInitFailed;
    int rc = Z_OK;
    while (rc == Z_OK && s.avail_out > 0)
        rc = inflate(&s, Z_NO_FLUSH);
    // Z_OK here means the output is full; anything else but the stream's end (a bad or
    // cut stream, zlib's memory refused) fails, even when it came with the last bytes.
    if (rc != Z_OK && rc != Z_STREAM_END) {
        if (exhausted != nullptr)
            *exhausted = rc == Z_BUF_ERROR && s.avail_in == 0;
        inflateEnd(&s);
        return Msg::InflateFailed;
    }
    *produced = n - s.avail_out;
    return inflateEnd(&s) == Z_OK ? kDone : Msg::InflateEndFailed;
}

}  // namespace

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
    gz->errcode = ZEM_OK;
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

namespace
{

// The end of an inflate through the gzlib: on success the buffer and the bytes produced
// are handed out; on failure the buffer is released (also a caller's), nothing is handed
// out and the gzlib records why.
int gzlib_finish(gzlib *gz, Msg why, void *buf, uint32_t produced, void **out, uint32_t *out_size)
{
    if (why != kDone) {
        if (buf != nullptr)
            gz->free_fn(gz->user_data, buf);
        *out = nullptr;
        gz_fail(gz, why);
        return -1;
    }
    *out = buf;
    *out_size = produced;
    return 0;
}

}  // namespace

int gzlib_inflate(gzlib *gz, const void *in, uint32_t in_length, void **out, uint32_t *out_size)
{
    const uint32_t n = *out_size;
    void *buf = *out != nullptr ? *out : gz->alloc_fn(gz->user_data, n);
    uint32_t produced = 0;
    Msg why = Msg::OutOfMemory;
    if (buf != nullptr) {
#if ZEM_WITH_LIBDEFLATE
        if (use_libdeflate(in, in_length))
            why = libdeflate_inflate(gz, in, in_length, buf, n, &produced);
        else
#endif
            why = zlib_inflate(gz, in, in_length, buf, n, &produced);
    }
    return gzlib_finish(gz, why, buf, produced, out, out_size);
}

namespace
{

// The first `need` bytes of a zlib stream through the gzlib (the output buffer, then
// zlib's memory, both through its callbacks); the gzlib records its reason on failure.
int gzlib_inflate_prefix(gzlib *gz, const void *in, uint32_t in_length, void **out,
                         uint32_t *out_size, bool *exhausted)
{
    const uint32_t n = *out_size;
    void *buf = gz->alloc_fn(gz->user_data, n);
    uint32_t produced = 0;
    const Msg why = buf != nullptr
                        ? zlib_inflate_prefix(gz, in, in_length, buf, n, &produced, exhausted)
                        : Msg::OutOfMemory;
    return gzlib_finish(gz, why, buf, produced, out, out_size);
}

// The zlib path of zem_inflate_brick: the gzlib object, then the samples through it
// (with prefix, only the first `need` bytes of them).
Msg zlib_brick(zem_context *ctx, const void *stream, size_t length, uint32_t need, bool prefix,
               bool cut, void **result)
{
    gzlib *gz = gzlib_create(ctx->alloc_fn, ctx->free_fn, ctx->user_data);
    if (gz == nullptr)
        return Msg::GzlibCreateFailed;
    void *output = nullptr;
    uint32_t produced = need;
    Msg why = kDone;
    bool exhausted = false;
    if (length > UINT32_MAX ||
        (prefix
             ? gzlib_inflate_prefix(gz, stream, static_cast<uint32_t>(length), &output, &produced,
                                    &exhausted)
             : gzlib_inflate(gz, stream, static_cast<uint32_t>(length), &output, &produced)) != 0)
        why = cut && exhausted ? Msg::MoreImageNeeded : Msg::GzlibInflateFailed;
    gzlib_destroy(gz);
    if (why == kDone && produced < need) {
        ctx->free_fn(ctx->user_data, output);
        why = Msg::ShortStream;
    }
    *result = why == kDone ? output : nullptr;
    return why;
}

}  // namespace

}  // extern "C"

int16_t *zem_internal::inflate_samples(zem_context *ctx, const zeminfo *info, int i,
                                       const void *stream, size_t length, uint64_t count,
                                       size_t held)
{
    void *samples = nullptr;
    Msg why = kDone;
    uint64_t need = 0;
    bool prefix = false;
    if (info == nullptr || i < 0 || i >= info->numzem || info->xs[i] <= 0 || info->ys[i] <= 0 ||
        info->zs[i] <= 0)
        why = Msg::BrickSizeRefused;
    else {
        need = 2u * static_cast<uint64_t>(info->xs[i]) * static_cast<uint64_t>(info->ys[i]) *
               static_cast<uint64_t>(info->zs[i]);
        if (count < need / 2) {
            prefix = true;
            need = 2u * count;
        }
    }
    if (why == kDone && need > UINT32_MAX)
        why = Msg::BrickTooLarge;
    if (stream == nullptr)
        length = held = 0;
    if (held > length)
        held = length;
    const bool cut = held < length;
    // The legacy path hands gunzip the whole stream, and all samples need all of it.
    if (why == kDone && cut && (info->version <= 'B' || !prefix))
        why = Msg::MoreImageNeeded;
    else if (why == kDone && info->version <= 'B')
        why = legacy_inflate(ctx, info, i, stream, length, static_cast<size_t>(need), prefix,
                             &samples);
    // Deflate expands at most 1032 to 1: a stream too short to hold the samples is
    // refused before its output buffer (up to 4 GiB) is allocated.
    else if (why == kDone && need > 1032u * static_cast<uint64_t>(length) + 1032u)
        why = Msg::ShortStream;
    else if (why == kDone)
        why = zlib_brick(ctx, stream, prefix ? held : length, static_cast<uint32_t>(need), prefix,
                         cut, &samples);
    if (why != kDone)
        record(ctx, why);
    return static_cast<int16_t *>(samples);
}

extern "C" {

int16_t *zem_inflate_brick(zem_context *ctx, const zeminfo *info, int i, const void *stream,
                           size_t length)
{
    return zem_internal::inflate_samples(ctx, info, i, stream, length, UINT64_MAX, length);
}

}  // extern "C"

const char *zem_internal::inflate_backend()
{
#if ZEM_WITH_LIBDEFLATE
    return libdeflate_usable() ? "libdeflate" : "zlib";
#else
    return "zlib";
#endif
}

extern "C" {

int zem_legacy_interrupt(void)
{
    int found = 0;
    for (LegacySlot &s : g_legacy) {
        int expected = kPublished;
        if (!s.state.compare_exchange_strong(expected, kCleaning))
            continue;
        ++found;
        const pid_t pid = s.pid.load();
        if (pid > 0)
            kill(pid, SIGKILL);
        unlink(s.input);
        rmdir(s.dir);
        s.state.store(kPublished);
    }
    return found;
}

}  // extern "C"

bool zem_internal::verify_samples(zem_context *ctx, const zeminfo *info, const void *stream,
                                  size_t length, uint64_t need)
{
    gzlib *gz = gzlib_create(ctx->alloc_fn, ctx->free_fn, ctx->user_data);
    void *window = gz != nullptr ? ctx->alloc_fn(ctx->user_data, ZEM_VERIFY_WINDOW) : nullptr;
    if (window == nullptr) {
        gzlib_destroy(gz);
        record(ctx, gz == nullptr ? Msg::GzlibCreateFailed : Msg::OutOfMemory);
        return false;
    }
    z_stream s;
    std::memset(&s, 0, sizeof s);
    s.zalloc = gzlib_zalloc;
    s.zfree = gzlib_zfree;
    s.opaque = gz;
    // A zlib wrapper (Adler-32) above 'B'; a gzip member (CRC-32 and length) for the
    // legacy stream, whose whole image gunzip would take.
    // A zlib stream is held to the window its header declares, as the full read holds it.
    const bool legacy = info->version <= 'B';
    const unsigned char *h = static_cast<const unsigned char *>(stream);
    int bits = MAX_WBITS;
    if (!legacy && h != nullptr && length >= 1 && (h[0] >> 4) <= 7)
        bits = (h[0] >> 4) + 8;
    Msg why = kDone;
    if (inflateInit2(&s, legacy ? 16 + MAX_WBITS : bits) != Z_OK) {
        why = Msg::OutOfMemory;
    } else {
        const unsigned char *in = static_cast<const unsigned char *>(stream);
        size_t left = stream != nullptr ? length : 0;
        uint64_t produced = 0;
        auto refill = [&] {
            if (s.avail_in == 0 && left > 0) {
                const uInt take = static_cast<uInt>(left < (1u << 30) ? left : (1u << 30));
                s.next_in = const_cast<Bytef *>(in);
                s.avail_in = take;
                in += take;
                left -= take;
            }
        };
        int rc = Z_OK;
        while (rc == Z_OK) {
            refill();
            s.next_out = static_cast<Bytef *>(window);
            s.avail_out = ZEM_VERIFY_WINDOW;
            rc = inflate(&s, Z_NO_FLUSH);
            produced += ZEM_VERIFY_WINDOW - s.avail_out;
            if (produced > need)
                break;
            // gunzip reads members one after the other as one output (and ignores bytes
            // after the last that begin no member): so does the check.
            if (rc == Z_STREAM_END && legacy) {
                refill();
                if (s.avail_in >= 2 && s.next_in[0] == 0x1f && s.next_in[1] == 0x8b &&
                    inflateReset(&s) == Z_OK)
                    rc = Z_OK;
            }
        }
        if (produced > need)
            why = Msg::LongStream;
        else if (rc == Z_MEM_ERROR)
            why = Msg::OutOfMemory;
        else if (rc != Z_STREAM_END)
            why = Msg::StreamCheckFailed;
        else if (produced < need)
            why = Msg::ShortStream;
        inflateEnd(&s);
    }
    ctx->free_fn(ctx->user_data, window);
    gzlib_destroy(gz);
    if (why != kDone)
        record(ctx, why);
    return why == kDone;
}
