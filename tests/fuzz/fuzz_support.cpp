/*
 * Gives the fuzz targets a private scratch tree, whole-file writes and an input buffer that ends
 * right at an inaccessible page. Init must run first, because it fills the directory names that
 * Dir, CheckNoScratchLeft and the exit handler read. Checked system calls that fail end in Die,
 * which aborts, so callers get no error code. The names and the one mapping are plain globals
 * without locks, so calls must not overlap between threads.
 */
#include "fuzz_support.h"

#include <DebugStream.h>

#include <dirent.h>
#include <ftw.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zemfuzz
{

namespace
{

std::string g_dir;
std::string g_tmpdir;

[[noreturn]] void Die(const char *what, const std::string &path)
{
    std::fprintf(stderr, "fuzz support: %s %s\n", what, path.c_str());
    std::abort();
}

// One readable region followed by one PROT_NONE page.
struct Mapping {
    unsigned char *base = nullptr;
    size_t readable = 0;  // bytes before the guard page
};
Mapping g_map;

size_t PageSize()
{
    static size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// Returning 0 even when remove fails keeps nftw walking, so one stubborn entry does not stop the
// rest of the clean-up.
int RemoveEntry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

// The scratch directory goes when the process ends normally.
void RemoveDir()
{
    // FTW_DEPTH visits a directory after its contents, when remove can succeed on it; FTW_PHYS
    // keeps the walk from following symbolic links out of the tree.
    if (!g_dir.empty())
        nftw(g_dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

void Init()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    DebugStream::SetLevel(0);

    struct stat st;
    std::string root =
        (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0)
            ? "/dev/shm"
            : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    std::string templ = root + "/zemfuzz.XXXXXX";
    // mkdtemp overwrites the X characters in place, so it gets its own copy and templ stays intact
    // for the error message.
    std::string buf(templ);
    if (mkdtemp(&buf[0]) == nullptr)
        Die("cannot make", templ);
    g_dir = buf;
    std::atexit(RemoveDir);
    g_tmpdir = g_dir + "/scratch";
    if (mkdir(g_tmpdir.c_str(), 0700) != 0)
        Die("cannot make", g_tmpdir);
    setenv("ZEM_TMPDIR", g_tmpdir.c_str(), 1);

    const char *gz = std::getenv("ZEM_FUZZ_GUNZIP");
    if (gz == nullptr || std::strcmp(gz, "1") != 0) {
        std::string empty = g_dir + "/nobin";
        if (mkdir(empty.c_str(), 0700) != 0)
            Die("cannot make", empty);
        setenv("PATH", empty.c_str(), 1);
    }
}

const std::string &Dir() { return g_dir; }

void WriteFile(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        Die("cannot write", path);
    if (size > 0 && std::fwrite(data, 1, size, f) != size)
        Die("short write to", path);
    // Buffered bytes may reach the file only here, so a full disk can show up first as a failed
    // close.
    if (std::fclose(f) != 0)
        Die("cannot close", path);
}

void CheckNoScratchLeft()
{
    DIR *d = opendir(g_tmpdir.c_str());
    if (d == nullptr)
        Die("cannot list", g_tmpdir);
    while (struct dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            Die("a scratch entry survived:", g_tmpdir + "/" + e->d_name);
    }
    closedir(d);
}

GuardedCopy::GuardedCopy(const uint8_t *data, size_t size)
{
    const size_t page = PageSize();
    if (g_map.base == nullptr || g_map.readable < size) {
        if (g_map.base != nullptr)
            munmap(g_map.base, g_map.readable + page);
        // Rounds up to whole pages: with 4096-byte pages, 5000 bytes need 8192. Size 0 rounds to 0
        // and is raised to one page below.
        size_t readable = ((size + page - 1) / page) * page;
        if (readable == 0)
            readable = page;
        void *m = mmap(nullptr, readable + page, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            Die("cannot map", "guard buffer");
        g_map.base = static_cast<unsigned char *>(m);
        g_map.readable = readable;
        if (mprotect(g_map.base + readable, page, PROT_NONE) != 0)
            Die("cannot protect", "guard page");
    }
    // The copy is aligned to the end, not the start: 5000 bytes in 8192 begin at offset 3192. A
    // later GuardedCopy overwrites or unmaps these bytes, so only the newest one may be used.
    unsigned char *start = g_map.base + g_map.readable - size;
    if (size > 0)
        std::memcpy(start, data, size);
    ptr = start;
    len = size;
}

}  // namespace zemfuzz
