// Codec context, message ring and the small file helpers of the legacy path.
#include "zem_codec.h"
#include "zem_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zem_internal
{

// Indexed by the numeric value of Msg, so the order of the strings must follow the enumerators
// exactly. Msg::Count sizes the table and has no entry of its own.
const char *const kMessageText[static_cast<int>(Msg::Count)] = {
    "",
    "bad magic number",
    "image too short",
    "bad brick count",
    "bad brick size",
    "out of memory",
    "*** zem2bof: bad magic number",
    "*** zem2bof: zemi out of range",
    "*** zem2bof: brick runs past the end of the image",
    "*** zem2bof: bad brick size",
    "*** zem2bof: too many bands",
    "*** zem2bof: brick too large",
    "*** zem2bof: negative stream length",
    "gzlib_create failed",
    "gzlib_inflate failed",
    "*** zem2bof: gunzip failed",
    "*** zem2bof: short stream",
    "*** zem2bof: stream holds more samples than the brick",
    "*** zem2bof: corrupted data",
    "inflateInit failed",
    "inflate failed",
    "inflateEnd failed",
    "*** zem2bof: level out of range",
    "*** zem2bof: a brick stored without transform has no coarser level",
    "*** zem2bof: more of the image is needed",
    "*** zem2bof: stream fails its check",
};

}  // namespace zem_internal

// Takes over fd and closes it whatever happens, so the caller must not close it again. The result
// is 0 only when every byte was written and the close succeeded too.
int zem_internal::write_and_close(int fd, const void *data, size_t length)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    size_t done = 0;
    while (done < length) {
        ssize_t w = write(fd, p + done, length - done);
        // A signal that interrupts the call before any byte is written is no failure; the same
        // range is tried again.
        if (w < 0 && errno == EINTR)
            continue;
        // Stopping on 0 as well as on errors keeps a write that makes no progress from looping
        // forever.
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
    // Some file systems report a delayed write error only at close, so its result counts.
    int closed = close(fd);
    return (done == length && closed == 0) ? 0 : -1;
}

extern "C" {

void *zem_default_alloc(void * /*user_data*/, uint32_t size) { return std::malloc(size); }

void zem_default_free(void * /*user_data*/, void *block) { std::free(block); }

zem_context *zem_create_context(zem_alloc_fn alloc_fn, zem_free_fn free_fn, void *user_data)
{
    // One missing function replaces both, so that a block is never allocated by one family and
    // freed by the other.
    if (alloc_fn == nullptr || free_fn == nullptr) {
        alloc_fn = zem_default_alloc;
        free_fn = zem_default_free;
    }
    zem_context *ctx =
        static_cast<zem_context *>(alloc_fn(user_data, static_cast<uint32_t>(sizeof(zem_context))));
    if (ctx == nullptr)
        return nullptr;
    ctx->alloc_fn = alloc_fn;
    ctx->free_fn = free_fn;
    ctx->user_data = user_data;
    ctx->nerrors = 0;
    for (int k = 0; k < ZEM_NERRBUF; ++k) {
        ctx->errbuf[k][0] = '\0';
        ctx->errcode[k] = ZEM_OK;
    }
    // Points into the context's own storage, so a bytewise copy of the context would still refer
    // to the original's buffer.
    ctx->errmsg = ctx->errbuf[0];
    return ctx;
}

void zem_destroy_context(zem_context *ctx)
{
    if (ctx != nullptr)
        ctx->free_fn(ctx->user_data, ctx);
}

// Claims the next ring slot, overwriting the oldest once the ring is full, and points errmsg at it
// for the caller to fill. The old text is not cleared. From nerrors 0 it takes slot 0 and leaves
// nerrors at 1.
zem_context *zem_next_errmsg(zem_context *ctx)
{
    // Unsigned arithmetic: the count may wrap after 2^32 messages without changing the
    // ring position (2^32 is a multiple of the ring size).
    uint32_t count = static_cast<uint32_t>(ctx->nerrors);
    ctx->errmsg = ctx->errbuf[count % ZEM_NERRBUF];
    ctx->errcode[count % ZEM_NERRBUF] = ZEM_CALLER_MESSAGE;
    ctx->nerrors = static_cast<int32_t>(count + 1u);
    return ctx;
}

zem_result zem_last_result(const zem_context *ctx)
{
    if (ctx == nullptr || ctx->nerrors == 0)
        return ZEM_OK;
    // nerrors counts one past the newest slot: 1 gives slot 0. The unsigned subtraction stays
    // correct when the stored count has turned negative.
    const uint32_t last = static_cast<uint32_t>(ctx->nerrors) - 1u;
    return static_cast<zem_result>(ctx->errcode[last % ZEM_NERRBUF]);
}

const char *zem_result_text(int code)
{
    if (code >= 0 && code < ZEM_RESULT_COUNT)
        return zem_internal::kMessageText[code];
    if (code == ZEM_CALLER_MESSAGE)
        return "message of the caller";
    return "unknown result code";
}

// Returns the whole file in a block from the context's allocator, which the caller releases with
// the matching free_fn. On failure the result is null and *length is 0.
void *zem_read_file(zem_context *ctx, const char *path, size_t *length)
{
    if (length != nullptr)
        *length = 0;
    if (ctx == nullptr || path == nullptr)
        return nullptr;
    // Non-blocking open so that a FIFO at path cannot hang the caller; it has no effect
    // on regular files.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    struct stat st;
    // The allocator takes a 32-bit size, hence the upper limit. Sizes of zero or less are refused
    // first, so the cast sees only positive values.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
        close(fd);
        return nullptr;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    unsigned char *buffer =
        static_cast<unsigned char *>(ctx->alloc_fn(ctx->user_data, static_cast<uint32_t>(size)));
    if (buffer == nullptr) {
        close(fd);
        return nullptr;
    }
    size_t got = 0;
    while (got < size) {
        ssize_t r = read(fd, buffer + got, size - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    close(fd);
    // A file that shrank after fstat ends the loop early and is refused rather than returned in
    // part.
    if (got != size) {
        ctx->free_fn(ctx->user_data, buffer);
        return nullptr;
    }
    if (length != nullptr)
        *length = size;
    return buffer;
}

int zem_write_file(const char *path, size_t length, const void *data)
{
    // Null data is accepted with length 0, which creates or empties the file.
    if (path == nullptr || (data == nullptr && length > 0))
        return -1;
    // Truncation comes before the first write, so a failure later leaves a partial file and loses
    // the old content.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    return zem_internal::write_and_close(fd, data, length);
}

int zem_is_directory(const char *path)
{
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0)
        return 0;
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

int zem_tmpdir(char *buffer)
{
    const char *dir = std::getenv("ZEM_TMPDIR");
    if (dir != nullptr) {
        size_t n = std::strlen(dir);
        // The terminator needs a byte as well: the longest accepted path has ZEM_PATHLEN - 1
        // characters, and the buffer must hold ZEM_PATHLEN bytes.
        if (n >= ZEM_PATHLEN) {
            buffer[0] = '\0';
            return -1;
        }
        std::memcpy(buffer, dir, n + 1);
        return 0;
    }
    if (zem_is_directory("/var/tmp"))
        std::strcpy(buffer, "/var/tmp");
    else
        std::strcpy(buffer, ".");
    return 0;
}

}  // extern "C"
