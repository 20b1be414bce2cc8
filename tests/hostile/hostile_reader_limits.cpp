// The reader under a memory limit: a header whose block count cannot be had (a typo
// such as numblocks 300000000) is refused at activation with an exception that names
// the header and the count, not a bare std::bad_alloc. Run in a child process with an
// address-space limit, so that the allocation fails without touching real memory.
#include "hostile_support.h"

#include <avtZEMFileFormat.h>
#include <avtVariableCache.h>
#include <OrvexException.h>
#include <TimingsManager.h>

#include <gtest/gtest.h>

#include <vtkDataArray.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define ZEM_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEM_UNDER_ASAN 1
#endif
#endif

namespace
{

using namespace hostile;

// The address space this process uses now, in bytes.
long long AddressSpace()
{
    long long pages = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lld", &pages) != 1)
            pages = 0;
        std::fclose(f);
    }
    return pages * sysconf(_SC_PAGESIZE);
}

// What fn (given a reader of the dataset at header, made before the limit) said, in a
// child limited to extra bytes more address space than it has then: its text, the
// exception's type and message, or what went wrong.
std::string UnderLimit(const std::string &header, long long extra,
                       const std::function<std::string(avtZEMFileFormat &)> &fn)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "(no pipe)";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string said;
        try {
            avtZEMFileFormat reader(header.c_str());
            avtVariableCache cache;
            reader.SetCache(&cache);
            reader.GetNTimesteps();
            struct rlimit lim;
            lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(AddressSpace() + extra);
            setrlimit(RLIMIT_AS, &lim);
            said = fn(reader);
        } catch (const InvalidFilesException &e) {
            said = "InvalidFilesException: " + e.Message();
        } catch (const std::bad_alloc &) {
            said = "std::bad_alloc";
        } catch (...) {
            said = "(another exception)";
        }
        ssize_t w = write(fds[1], said.data(), said.size());
        (void)w;
        _exit(0);
    }
    close(fds[1]);
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        got += " (the child ended with status " + std::to_string(status) + ")";
    return got;
}

std::string ActivateUnderLimit(const std::string &header)
{
    return UnderLimit(header, 512LL << 20, [](avtZEMFileFormat &reader) {
        reader.ActivateTimestep(0);
        return std::string("(no exception)");
    });
}

TEST(ReaderUnderMemoryLimit, BlockCountThatCannotBeHadNamesTheHeaderAndTheCount)
{
#ifdef ZEM_UNDER_ASAN
    GTEST_SKIP() << "the sanitizer's shadow memory needs an unlimited address space";
#endif
    zemtest::ScratchDir dir("hostile_numblocks");
    struct Row {
        const char *grid;  // nx ny nz lines
        const char *numblocks;
        bool refused;  // by the header: more blocks than zones
    };
    // A count beyond the grid's zones is refused with the header; one the grid can hold
    // but the files cannot stops at the first missing file, before any table of that
    // many blocks is made (3 * 10^8 blocks would need 7 GB, far beyond the limit).
    const Row rows[] = {{"nx 8\nny 8\nnz 8\n", "300000000", true},
                        {"nx 8\nny 8\nnz 8\n", "200000000", true},
                        {"nx 1024\nny 1024\nnz 512\n", "300000000", false},
                        {"nx 8\nny 8\nnz 8\n", "3", false}};
    for (const Row &row : rows) {
        const std::string header = dir / (std::string("h") + row.numblocks + ".txt");
        zemtest::WriteTextFile(header, std::string(row.grid) +
                                           "dx 1\ndy 1\ndz 1\n"
                                           "topdirmod 1\nnumblocks " +
                                           row.numblocks + "\nfilenamepat " + dir.path() +
                                           "/missing%d_%d_%d_%d_%d\norvex_times 1 0 1 0 1\n");
        const std::string said = ActivateUnderLimit(header);
        EXPECT_EQ(said.rfind("InvalidFilesException: ", 0), 0u) << said;
        if (row.refused) {
            EXPECT_NE(said.find(header), std::string::npos) << said;
            EXPECT_NE(said.find(std::string("numblocks is ") + row.numblocks +
                                ", more blocks than the 512 zones"),
                      std::string::npos)
                << said;
        } else {
            EXPECT_NE(said.find("some zem files could not be opened"), std::string::npos) << said;
        }
    }
}

}  // namespace

namespace
{

// A brick whose decode needs more memory than the process may have: GetVar gives no
// array and a level-1 line that names the file and the reason, instead of letting
// std::bad_alloc end the caller; a smaller block of the same dataset still reads.
TEST(ReaderUnderMemoryLimit, DecodeThatCannotBeHadNamesTheFile)
{
#ifdef ZEM_UNDER_ASAN
    GTEST_SKIP() << "the sanitizer's shadow memory needs an unlimited address space";
#endif
    zemtest::ScratchDir dir("hostile_decode_limit");
    zemtest::DatasetSpec plan;
    plan.dir = dir.path();
    // Block 0: 256 x 256 x 128 zones, whose decode needs about 80 MiB; block 1: 8^3.
    plan.blocks = {zemtest::BlockBox{256, 256, 128, 0, 0, 0},
                   zemtest::BlockBox{8, 8, 8, 256, 0, 0}};
    plan.nx = 264;
    plan.cycles = {0};
    plan.timeHeader = zemtest::TimeHeader::Computed;
    plan.field = [](int x, int, int, int) { return static_cast<float>(x % 7); };
    const zemtest::Dataset ds = zemtest::WriteDataset(plan);
    const std::string big = ds.BlockPath(0, 0);

    const std::string said = UnderLimit(ds.headerPath, 48LL << 20, [](avtZEMFileFormat &reader) {
        zemtest::LogCapture log(1);
        vtkDataArray *a = reader.GetVar(0, 0, "var");
        std::string out = a == nullptr ? "null" : "an array";
        if (a != nullptr)
            a->Delete();
        vtkDataArray *b = reader.GetVar(0, 1, "var");
        out += b != nullptr ? " then an array" : " then null";
        if (b != nullptr)
            b->Delete();
        return out + "\n" + log.Text();
    });
    EXPECT_EQ(said.rfind("null then an array\n", 0), 0u) << said;
    EXPECT_NE(said.find("cannot read " + big +
                        " (block 0, time state 0): out of memory decoding "
                        "brick 0 (256x256x128 samples)"),
              std::string::npos)
        << said;
}

}  // namespace
