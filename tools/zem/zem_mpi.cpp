// MPI start and end, sums and shares of the zem command.
#include "zem_mpi.h"

#include <avtParallel.h>

#include <mpi.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace zem
{
namespace mpi
{

namespace
{
// True only when Init made the MPI_Init call itself, so Finalize never ends an MPI that was
// already running when Init was called.
bool initialisedHere = false;

}  // namespace

void Init(int *argc, char ***argv)
{
    if (std::getenv("OMPI_COMM_WORLD_SIZE") == nullptr && std::getenv("PMI_SIZE") == nullptr)
        return;
    // MPI may be initialised only once per process, so an earlier start is detected and left to
    // its owner.
    int already = 0;
    MPI_Initialized(&already);
    if (!already) {
        MPI_Init(argc, argv);
        initialisedHere = true;
    }
}

void Finalize()
{
    if (initialisedHere) {
        int done = 0;
        MPI_Finalized(&done);
        if (!done)
            MPI_Finalize();
        initialisedHere = false;
    }
}

int SumInt(int value)
{
    // The call works in place: this rank's copy of value goes in and the total comes back in it.
    SumIntAcrossAllProcessors(value);
    return value;
}

void Share(int n, int &first, int &last) { ShareOf(n, Rank(), Size(), first, last); }

void Ready() { AgreeOk(true, "", ""); }

void Conclude(bool ok, const std::string &file, const std::string &reason)
{
    if (!Active() || Size() == 1 || Settled())
        return;
    AgreeOk(ok, file, reason);
}

void TestFault(const char *place)
{
    const char *hook = std::getenv("ZEM_TEST_FAULT");
    if (hook == nullptr || *hook == 0)
        return;
    const std::string text = hook;
    // For "1:bad_alloc:blocks" a is 1 and b is 11, so the rank is "1", the kind is the nine
    // characters between the colons and the place is "blocks". Text with fewer than two colons
    // does nothing.
    const size_t a = text.find(':'), b = a == std::string::npos ? a : text.find(':', a + 1);
    if (b == std::string::npos || std::atoi(text.substr(0, a).c_str()) != Rank() ||
        text.substr(b + 1) != place)
        return;
    const std::string kind = text.substr(a + 1, b - a - 1);
    const std::string what =
        std::string("injected at ") + place + " on rank " + std::to_string(Rank());
    if (kind == "bad_alloc")
        throw std::bad_alloc();
    if (kind == "system_error")
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                what);
    if (kind == "exception")
        throw std::runtime_error(what);
    // A kind that matches none of the four names falls through, and the call returns without
    // throwing.
    if (kind == "other")
        throw 42;
}

}  // namespace mpi
}  // namespace zem
