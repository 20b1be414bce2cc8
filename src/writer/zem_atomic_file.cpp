// Files that appear whole or not at all; see zem_atomic_file.h.
#include "zem_atomic_file.h"
#include "zem_writer.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace zemwriter
{
namespace
{

// The temporary files of live AtomicFiles, for a signal handler to remove. A slot is
// claimed (1) while its name is copied in and live (2) once it may be removed.
constexpr int kSlots = 256;
constexpr size_t kSlotPath = 4096;

struct Slot {
    std::atomic<int> state{0};
    char path[kSlotPath];
};

Slot g_slots[kSlots];
std::atomic<bool> g_cancelled{false};

int Register(const std::string &path)
{
    if (path.size() >= kSlotPath)
        return -1;
    for (int i = 0; i < kSlots; ++i) {
        int expected = 0;
        if (g_slots[i].state.compare_exchange_strong(expected, 1)) {
            std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
            g_slots[i].state.store(2);
            return i;
        }
    }
    return -1;  // more live files than slots: that one is only removed by its owner
}

void Unregister(int slot)
{
    if (slot >= 0)
        g_slots[slot].state.store(0);
}

// A file-size limit must give the writer EFBIG ("File too large") for the file concerned,
// not end the process with SIGXFSZ.
void IgnoreFileSizeSignal()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction old;
        if (sigaction(SIGXFSZ, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
            struct sigaction ign;
            std::memset(&ign, 0, sizeof ign);
            ign.sa_handler = SIG_IGN;
            sigemptyset(&ign.sa_mask);
            sigaction(SIGXFSZ, &ign, nullptr);
        }
    });
}

std::string DirName(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool StartsWith(const std::string &s, const char *prefix)
{
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// Where a link at path leads (one level, made relative to the link's directory); empty
// when path is not a link.
std::string LinkTarget(const std::string &path)
{
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return "";
    std::string target(buf, static_cast<size_t>(n));
    if (target[0] != '/' && path.find('/') != std::string::npos)
        target = DirName(path) + "/" + target;
    return target;
}

// The descriptor that path names when it is one of this process's open files
// (/dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N), else -1.
int OwnDescriptor(const std::string &path)
{
    if (path == "/dev/stdout")
        return 1;
    if (path == "/dev/stderr")
        return 2;
    for (const char *dir : {"/dev/fd/", "/proc/self/fd/"}) {
        if (!StartsWith(path, dir))
            continue;
        const std::string n = path.substr(std::strlen(dir));
        if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos)
            return -1;
        const int fd = std::stoi(n);
        return ::fcntl(fd, F_GETFD) >= 0 ? fd : -1;
    }
    return -1;
}

}  // namespace

FileWriteError::FileWriteError(const std::string &path, int err)
    : WriterError("cannot write " + path + ": " + std::strerror(err)), path_(path), errno_(err)
{
}

FileWriteError::FileWriteError(const std::string &path, const std::string &reason)
    : WriterError("cannot write " + path + ": " + reason), path_(path)
{
}

std::string TemporaryName(const std::string &path, long pid, int attempt)
{
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.size() > 200)  // leave room for the decoration within a name's 255 bytes
        name.resize(200);
    std::string temp = dir + "." + name + ".tmp-" + std::to_string(pid);
    if (attempt > 1)
        temp += "-" + std::to_string(attempt);
    return temp;
}

AtomicFile::AtomicFile(const std::string &path) : path_(path), finalPath_(path)
{
    IgnoreFileSizeSignal();
    if (path.empty())
        throw FileWriteError(path, ENOENT);
    if (g_cancelled.load())
        throw FileWriteError(path, EINTR);

    // A name of one of this process's open files (/dev/stdout, /dev/fd/N) writes to that
    // file as it is open, at its position; a device, FIFO or terminal, also behind a link,
    // is written in place.
    const int own = OwnDescriptor(path);
    struct stat st;
    const bool exists = own < 0 && ::stat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode))
        throw FileWriteError(path, EISDIR);
    if (own >= 0 || (exists && !S_ISREG(st.st_mode))) {
        fd_ = own >= 0 ? ::fcntl(own, F_DUPFD_CLOEXEC, 0)
                       : ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0)
            throw FileWriteError(path, errno);
        inPlace_ = true;
        writePath_ = path;
        return;
    }

    // A link to a regular file stays a link: its target is what gets replaced.
    struct stat lst;
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved) != nullptr)
            finalPath_ = resolved;
        else if (!(finalPath_ = LinkTarget(path)).empty()) {
        } else
            throw FileWriteError(path, errno);
    }

    for (int attempt = 1; fd_ < 0; ++attempt) {
        writePath_ = TemporaryName(finalPath_, static_cast<long>(::getpid()), attempt);
        fd_ =
            ::open(writePath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0 && (errno != EEXIST || attempt >= 1000))
            throw FileWriteError(path, errno);
    }
    slot_ = Register(writePath_);
    // A signal between the open and the registration found nothing to remove: look again.
    if (g_cancelled.load())
        Fail(EINTR);
    const mode_t mode = exists ? (st.st_mode & 07777) : 0644;
    if (::fchmod(fd_, mode) != 0)
        Fail(errno);
}

AtomicFile::~AtomicFile() { Abandon(); }

void AtomicFile::Write(const void *data, size_t n)
{
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd_, p, n);
        if (w < 0) {
            if (errno == EINTR && !g_cancelled.load())
                continue;
            Fail(errno);
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void AtomicFile::StartFlush() noexcept
{
    if (fd_ >= 0 && !inPlace_)
        (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void SyncDirectory(const std::string &dir) noexcept
{
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
}

void AtomicFile::Commit(bool syncDirectory)
{
    if (done_)
        return;
    if (inPlace_) {
        // Devices and pipes cannot be synced; what matters is that close reports no error.
        if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP)
            Fail(errno);
        const int fd = fd_;
        fd_ = -1;
        done_ = true;
        if (::close(fd) != 0)
            throw FileWriteError(path_, errno);
        return;
    }
    if (::fsync(fd_) != 0)
        Fail(errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0)
        Fail(errno);
    if (g_cancelled.load())
        Fail(EINTR);
    if (::rename(writePath_.c_str(), finalPath_.c_str()) != 0)
        Fail(errno);
    Unregister(slot_);
    slot_ = -1;
    done_ = true;
    // Make the rename itself durable.
    if (syncDirectory)
        SyncDirectory(DirName(finalPath_));
}

void AtomicFile::Abandon() noexcept
{
    if (done_)
        return;
    done_ = true;
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (!inPlace_)
        ::unlink(writePath_.c_str());
    Unregister(slot_);
    slot_ = -1;
}

void AtomicFile::Fail(int err)
{
    Abandon();
    throw FileWriteError(path_, err);
}

void WriteWholeFile(const std::string &path, const void *data, size_t n)
{
    AtomicFile file(path);
    file.Write(data, n);
    file.Commit();
}

void RemoveTemporaryFiles() noexcept
{
    for (Slot &s : g_slots)
        if (s.state.load() == 2)
            ::unlink(s.path);
}

void CancelWrites() noexcept { g_cancelled.store(true); }

bool WritesCancelled() noexcept { return g_cancelled.load(); }

void WriteFileAtomic(const std::string &path, const Bytes &bytes)
{
    WriteWholeFile(path, bytes.data(), bytes.size());
}

}  // namespace zemwriter
