// Pieces shared by the reader's source files; not part of the plugin's interface.
#ifndef AVT_ZEM_READER_INTERNAL_H
#define AVT_ZEM_READER_INTERNAL_H

#include "avtZEMFileFormat.h"
#include "avtZEMMemory.h"

#include <DebugStream.h>
#include <OrvexException.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Raises a host exception the way the host expects: type name, throw location, a log
// line, then a copy thrown by value. Usage: ZEM_RAISE(InvalidFilesException, (path));
#define ZEM_RAISE(ExceptionClass, args)                                                            \
    do {                                                                                           \
        ExceptionClass zemRaised_ args;                                                            \
        zemRaised_.SetType(#ExceptionClass);                                                       \
        zemRaised_.SetThrowLocation(__LINE__, "src/databases/ZEM/avtZEMFileFormat");               \
        zemRaised_.Log();                                                                          \
        throw zemRaised_;                                                                          \
    } while (0)

// Writes one log line (pieces streamed in order, then end-of-line and flush) when the
// stream's level is enabled. Usage: ZEM_LOG(debug4_real, "prefix" << value);
// The line is composed apart and handed over whole, so readers on many threads may log
// at once (the shared stream object is not written to).
#define ZEM_LOG(stream, pieces)                                                                    \
    do {                                                                                           \
        if (!(stream).fail()) {                                                                    \
            std::ostringstream zemLine_;                                                           \
            zemLine_ << pieces;                                                                    \
            DebugStream::WriteLine((stream), zemLine_.str());                                      \
        }                                                                                          \
    } while (0)

// The log prefix of a reader operation: "avtZEMFileFormat::" and its name, then ": ".
#define ZEM_PREFIX(operation) "avtZEMFileFormat::" operation ": "

struct zem_context;
struct zeminfo;

// Capacity of a block file path, terminating zero included.
const int kZEMPathBuffer = 2000;
// Bytes loaded when only the container header is wanted (the block table's reads).
const size_t kZEMHeaderBytes = 500;

// The rule by which a brick 0 is usable for the block table: no negative size or origin
// and no size of zero.
bool ZEMRecordIsUsable(const int dims[6]);
// Why a dimension record is not usable: "brick 0 has a negative size or origin (size[xs,
// ys, zs] offset[x0, y0, z0])", or "brick 0 has a size of zero zones (...)".
std::string ZEMRecordProblem(const int dims[6]);
// A dimension record as the log lines give it: "size[xs, ys, zs] offset[x0, y0, z0]".
std::string ZEMRecordText(const int dims[6]);

// Destroys a codec context (for std::unique_ptr), on every way out of a call.
struct ZEMContextDeleter {
    void operator()(zem_context *ctx) const;
};

// How much of a block file avtZEMFileFormat::LoadBlockFile reads.
enum class ZEMLoad {
    HeaderBytes,  // the first 500 bytes (what the block table reads)
    Records,      // the container's header and all its brick records
    Needed,       // what the container's header says it needs (the end of its last brick)
    Prefix,       // what a level of detail likely needs of it: the records, brick 0's
                  // tables and the head of its stream (ZEMBlockFile::prefixFraction of it,
                  // with a margin); the rest when asked (avtZEMFileFormat::ExtendBlockFile)
    WholeFile     // every byte of the file
};

// One block file at one cycle as the reader found it: where it is, what was read, the
// parsed container header, and the verdict. Filled by avtZEMFileFormat::LoadBlockFile;
// releases what it holds (the zeminfo through its context, then an image of its own).
struct ZEMBlockFile {
    enum Stage {
        NoPath,     // no path can be formed
        NotOpened,  // the file cannot be opened or read
        NotParsed,  // its container header cannot be parsed or holds no brick
        Unusable,   // brick 0 exists but the block table cannot use it
        Usable      // brick 0 can be used
    };

    int domain = 0;
    int cycle = 0;
    std::string path;                // empty when no path can be formed
    int error = 0;                   // errno of a failed open or read
    long long fileLength = -1;       // bytes on disk; -1 when unknown
    unsigned char *bytes = nullptr;  // the image read (the file's first length bytes)
    size_t length = 0;
    long long recordsEnd = 0;    // where the container's records end (0: unknown)
    zem_context *ctx = nullptr;  // the context info was parsed in; not owned
    zeminfo *info = nullptr;     // parsed container header, or null
    Stage stage = NoPath;
    std::string reason;  // why the stage is not Usable
    int code = 0;        // the codec's zem_result behind reason; 0 when the codec gave none
    // Prefix: the share of brick 0's stream to read; the length Needed would read (the
    // container's need, at most the file), of which `length` bytes are held.
    double prefixFraction = 1.0;
    long long neededLength = 0;
    // Needed and Prefix: read exactly this many bytes (at most the file) when >= 0, the
    // length the integrity index gives for the read. indexed: the bytes held were checked
    // against the index (so nothing past them may be read for this decode).
    long long exactLength = -1;
    bool indexed = false;
    long long mtimeNs = 0;  // the file's modification time

    ZEMBlockFile() = default;
    ~ZEMBlockFile();
    ZEMBlockFile(const ZEMBlockFile &) = delete;
    ZEMBlockFile &operator=(const ZEMBlockFile &) = delete;

    // True when the container header was parsed and holds a brick 0.
    bool HasBrickZero() const { return stage >= Unusable; }
    // Hands the image to the caller (array delete); null when it is the reader's buffer.
    unsigned char *TakeBytes();
    // "cannot read PATH<context>: REASON", or without a path "cannot read the file of
    // block D at cycle C: REASON" (which says all the context would).
    std::string CannotRead(const std::string &context, const std::string &why) const;

    bool ownsBytes = false;
};

// Memory a reader keeps between calls: the file image buffer, the codec's recycled
// scratch blocks and the result arrays' recycled storage. Each pool holds at most a few
// blocks' worth: kBlocksKept times the largest result read since the last Trim, or
// kSmallBlocksBytes when that is more (so that the arrays of a time state of small
// blocks, given back together, all come back warm).
struct avtZEMFileFormat::KeptMemory {
    static constexpr int kBlocksKept = 3;
    static constexpr size_t kSmallBlocksBytes = 16u << 20;

    ZEMImageBuffer image;
    std::unique_ptr<ZEMBlockPool, ZEMBlockPoolDeleter> scratch{new ZEMBlockPool(8, false)};
    std::unique_ptr<ZEMBlockPool, ZEMBlockPoolDeleter> arrays{new ZEMBlockPool(16, true)};

    size_t largest = 0;  // the largest result since the last Trim, in bytes

    // Sizes both pools for results of resultBytes (they only grow until Trim).
    void SizeFor(size_t resultBytes)
    {
        if (resultBytes <= largest)
            return;
        largest = resultBytes;
        const size_t blocks = kBlocksKept * largest;
        // Scratch per decode: the samples (half a result), the transform's work array
        // (one result) and smaller rows.
        scratch->SetByteLimit(std::max(2 * blocks, kSmallBlocksBytes));
        arrays->SetByteLimit(std::max(blocks, kSmallBlocksBytes));
    }
    // Gives back all idle memory; the pools stay usable.
    void Trim()
    {
        image.Release();
        largest = 0;
        scratch->Trim();
        arrays->Trim();
    }
};

// The reader's hold on the dataset's integrity index.
struct avtZEMFileFormat::IndexState {
    bool looked = false;  // OpenIndex ran
    bool usable = false;
    std::string path;
    std::string warning;  // why an index that is there is not used
    FILE *fp = nullptr;
    long long mtimeNs = 0;
    uint32_t levels = 0, numblocks = 0, states = 0;
    ~IndexState()
    {
        if (fp != nullptr)
            std::fclose(fp);
    }
};

// Why a block file's container gives no brick 0 to read: "" when info (the result of
// zem_getzeminfo in ctx) has one; otherwise the reason, with the codec's message when it
// recorded one.
std::string ZEMBrickZeroProblem(const zem_context *ctx, const zeminfo *info);
// The codec's last message as a suffix, " (message)", or "" when it recorded none.
std::string ZEMCodecMessage(const zem_context *ctx);

// The reader's plain allocator pair for the codec: array new of the size rounded up to
// whole 4-byte words (never null: a failure throws std::bad_alloc), and array delete.
void *plain_alloc(void *user, uint32_t size);
void plain_free(void *user, void *block);

// A file's modification time in nanoseconds.
inline long long ZEMModifiedNs(const struct stat &st)
{
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// Opens path for reading like fopen(path, mode), but never blocks: a FIFO or socket is
// refused (as is anything but a regular file when regularOnly), with errno set. A FIFO
// planted at a dataset's path would otherwise hang the open until a writer appears.
// When info is given, it receives what fstat says of the opened file.
inline FILE *ZEMOpenForReading(const char *path, const char *mode, bool regularOnly,
                               struct stat *info = nullptr)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return nullptr;
    }
    bool usable =
        regularOnly ? S_ISREG(st.st_mode) : !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    if (!usable) {
        close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return nullptr;
    }
    FILE *f = fdopen(fd, mode);
    if (f == nullptr) {
        int err = errno;
        close(fd);
        errno = err;
    } else if (info != nullptr) {
        *info = st;
    }
    return f;
}

#endif
