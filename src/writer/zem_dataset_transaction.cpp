// The lock, generations and sweep of a dataset's write; see zem_dataset_transaction.h.
#include "zem_dataset_transaction.h"
#include "zem_atomic_file.h"
#include "zem_dataset_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace zemwriter
{
namespace
{

// Collects the names before the caller acts on them, so that callers can remove entries while they
// loop. A directory that cannot be opened gives an empty list, the same as one with no entries.
std::vector<std::string> Entries(const std::string &dir)
{
    std::vector<std::string> out;
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (const dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            out.push_back(name);
    }
    ::closedir(d);
    return out;
}

// The limit of 9 digits keeps an accepted number at or below 999999999, which fits an int, so the
// atol calls that follow cannot overflow.
bool AllDigits(const std::string &s)
{
    return !s.empty() && s.size() <= 9 && s.find_first_not_of("0123456789") == std::string::npos;
}

bool IsDirectory(const std::string &path)
{
    // With lstat a symbolic link to a directory counts as no directory, so the recursive walks
    // here do not follow it.
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The process id of a temporary name ".X.tmp-PID" or ".X.tmp-PID-N", or -1.
long TemporaryPid(const std::string &name)
{
    // The last ".tmp-" counts, as the file's own name may contain one. For ".run.txt.tmp-4711-2"
    // rest is "4711-2"; the part after the dash must be digits too, and the result is 4711.
    const size_t at = name.rfind(".tmp-");
    if (name.empty() || name[0] != '.' || at == std::string::npos)
        return -1;
    std::string rest = name.substr(at + 5);
    const size_t dash = rest.find('-');
    if (dash != std::string::npos) {
        if (!AllDigits(rest.substr(dash + 1)))
            return -1;
        rest.resize(dash);
    }
    return AllDigits(rest) ? std::atol(rest.c_str()) : -1;
}

void RemoveDeadTemporariesInto(const std::string &dir, bool deep, std::vector<std::string> &removed)
{
    for (const std::string &name : Entries(dir)) {
        const std::string full = dir + "/" + name;
        if (deep && IsDirectory(full)) {
            RemoveDeadTemporariesInto(full, true, removed);
            continue;
        }
        const long pid = TemporaryPid(name);
        // The pid test comes first because -1 marks a name that is no temporary. A temporary whose
        // process still runs is left alone, since that process may be about to rename it.
        if (pid > 0 && !ProcessAlive(pid) && ::unlink(full.c_str()) == 0)
            removed.push_back(full);
    }
}

// Runs remove when no reader holds dir (an exclusive flock can be had at once).
bool RemoveUnheld(const std::string &dir, const std::vector<std::string> &paths,
                  std::vector<std::string> &removed)
{
    // The flock is taken on dir itself, where readers hold their shared one, and is kept until all
    // paths are removed. A dir that cannot be opened removes nothing and returns false.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (free)
        for (const std::string &p : paths)
            if (RemoveTree(p))
                removed.push_back(p);
    ::close(fd);
    return free;
}

}  // namespace

std::vector<std::string> RemoveDeadTemporaries(const std::string &dir, bool deep)
{
    std::vector<std::string> removed;
    RemoveDeadTemporariesInto(dir, deep, removed);
    return removed;
}

// A ".gz" ending is cut off first, then the digits after the last underscore are read:
// "trace_812.gz" gives 812, while "trace_a1" gives -1.
long TrailingPid(const std::string &name)
{
    std::string stem = name;
    if (stem.size() > 3 && stem.compare(stem.size() - 3, 3, ".gz") == 0)
        stem.resize(stem.size() - 3);
    const size_t under = stem.find_last_of('_');
    if (under == std::string::npos || !AllDigits(stem.substr(under + 1)))
        return -1;
    return std::atol(stem.c_str() + under + 1);
}

bool ProcessAlive(long pid)
{
    // kill treats 0 and negative numbers as process groups, so they are turned away before the
    // call. Signal 0 delivers nothing and only tests whether the process exists.
    if (pid <= 0)
        return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

WriteLock::WriteLock(const std::string &dir, const std::string &name)
    : path(dir + (dir == "/" ? "" : "/") + "." + name + ".zem-write.lock")
{
    // The lock file is removed on release; a process that opened it just before then
    // holds a lock on a name that is gone, so it tries again with the file now there.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        const int f = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (f < 0)
            throw DatasetError(dir, "cannot create the write lock " + path + ": " +
                                        std::strerror(errno));
        if (::flock(f, LOCK_EX | LOCK_NB) != 0) {
            // errno is saved here because pread and close below may overwrite it before it is
            // examined.
            const int err = errno;
            char text[32] = {0};
            const ssize_t n = ::pread(f, text, sizeof text - 1, 0);
            ::close(f);
            if (err == EWOULDBLOCK) {
                const long holder = n > 0 ? std::atol(text) : 0;
                throw DatasetError(
                    dir,
                    "another writer" +
                        (holder > 0 ? " (process " + std::to_string(holder) + ")" : std::string()) +
                        " is writing the dataset " + name +
                        " here; run this one when it has finished");
            }
            throw DatasetError(dir, "cannot lock " + path + ": " + std::strerror(err));
        }
        // Compares the locked file with the one that now has the name. When device or inode
        // differ, the previous holder removed the file between open and flock, and this lock would
        // keep nobody out.
        struct stat held, named;
        if (::fstat(f, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            fd = f;
        else
            ::close(f);
    }
    if (fd < 0)
        throw DatasetError(dir, "cannot take the write lock " + path);
    // The holder's process id, for the message of a writer that is refused.
    const std::string pid = std::to_string(static_cast<long>(::getpid())) + "\n";
    // The file is emptied first so that a shorter id does not leave digits of an earlier, longer
    // one behind it.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
        // The lock holds without the id.
    }
}

WriteLock::~WriteLock()
{
    // The name is removed while the lock is still held. Closing first would let another writer
    // lock this same file and then lose its name to the unlink.
    if (fd >= 0) {
        ::unlink(path.c_str());
        ::close(fd);
    }
}

bool RemoveTree(const std::string &path) noexcept
{
    try {
        struct stat st;
        // A path that is already gone counts as removed, so the function can be repeated after a
        // partial removal.
        if (::lstat(path.c_str(), &st) != 0)
            return errno == ENOENT;
        if (!S_ISDIR(st.st_mode))
            return ::unlink(path.c_str()) == 0;
        bool ok = true;
        // The recursive call stands left of "&& ok" so that it runs for the remaining entries even
        // after one has failed.
        for (const std::string &name : Entries(path))
            ok = RemoveTree(path + "/" + name) && ok;
        return ::rmdir(path.c_str()) == 0 && ok;
    } catch (...) {
        return false;
    }
}

HeaderNames ReadHeaderNames(const std::string &header)
{
    HeaderNames out;
    std::ifstream in(header);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The lengths 12 and 15 include the space after the keyword. If a keyword occurs twice the
        // later line wins, and a header that cannot be opened leaves both names empty.
        if (line.compare(0, 12, "filenamepat ") == 0)
            out.generation = PatternDirectory(line.substr(12));
        else if (line.compare(0, 15, "orvex_timefile ") == 0)
            out.timeFile = line.substr(15);
    }
    return out;
}

// The caller must hold the dataset's write lock. keep is compared as text with paths built from
// dir and name, so it has to be spelled the same way; an empty keep protects no generation.
std::vector<std::string> SweepDataset(const std::string &dir, const std::string &name,
                                      const std::string &keep)
{
    std::vector<std::string> removed;
    const std::string base = dir + (dir == "/" ? "" : "/");
    RemoveDeadTemporariesInto(dir, false, removed);
    const std::string blocks = base + name + "_blocks";
    std::vector<std::string> legacy;
    for (const std::string &entry : Entries(blocks)) {
        const std::string full = blocks + "/" + entry;
        if (!IsDirectory(full))
            continue;
        if (entry.compare(0, 3, "gen") == 0 && AllDigits(entry.substr(3))) {
            if (full != keep)
                RemoveUnheld(full, {full}, removed);
        } else if (entry.compare(0, 3, "top") == 0 && AllDigits(entry.substr(3)))
            legacy.push_back(full);
    }
    if (keep == blocks)
        // The layout without generations is the current one: only its dead temporaries.
        RemoveDeadTemporariesInto(blocks, true, removed);
    else if (!legacy.empty()) {
        // Its readers hold NAME_blocks itself; its time file goes with it.
        legacy.push_back(base + name + "_times.txt");
        // The old block directories have no hold of their own, so a single flock on NAME_blocks
        // decides for all of them: they go together with the time file, or stay together.
        RemoveUnheld(blocks, legacy, removed);
    }
    if (!removed.empty())
        SyncDirectory(dir);
    return removed;
}

void TestKillPoint(const std::string &point)
{
    static const char *const wanted = std::getenv("ZEM_TEST_WRITER_KILL");
    if (wanted == nullptr || *wanted == 0)
        return;
    // Blocks are written by several threads, hence the atomic count. The third call with "block"
    // becomes "blocks:3", which is then compared with the variable's value.
    static std::atomic<long> blocksWritten{0};
    std::string here = point;
    if (point == "block")
        here = "blocks:" + std::to_string(++blocksWritten);
    if (here == wanted)
        ::kill(::getpid(), SIGKILL);
}

}  // namespace zemwriter
