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
bool initialisedHere = false;

}  // namespace

void Init(int *argc, char ***argv)
{
    if (std::getenv("OMPI_COMM_WORLD_SIZE") == nullptr && std::getenv("PMI_SIZE") == nullptr)
        return;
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
    SumIntAcrossAllProcessors(value);
    return value;
}

void Share(int n, int &first, int &last) { ShareOf(n, Rank(), Size(), first, last); }

void ShareOf(int n, int rank, int size, int &first, int &last)
{
    int k = n / size, rem = n % size;
    first = rank * k + std::min(rank, rem);
    last = first + k + (rank < rem ? 1 : 0);
}

void Ready() { AgreeOk(true, "", ""); }

void Conclude(bool ok, const std::string &file, const std::string &reason)
{
    if (!Active() || Size() == 1 || Settled())
        return;
    AgreeOk(ok, file, reason);
}

void TestFault(const char *place)
{
    const char *spec = std::getenv("ZEM_TEST_FAULT");
    if (spec == nullptr || *spec == 0)
        return;
    const std::string text = spec;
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
    if (kind == "other")
        throw 42;
}

void Packer::Int(long long v) { bytes.append(reinterpret_cast<const char *>(&v), sizeof v); }

void Packer::Real(double v) { bytes.append(reinterpret_cast<const char *>(&v), sizeof v); }

void Packer::Text(const std::string &s)
{
    Int(static_cast<long long>(s.size()));
    bytes += s;
}

void Unpacker::Take(void *out, size_t n)
{
    if (n > bytes.size() - pos)
        throw std::runtime_error(std::string(what) + " are cut short");
    std::memcpy(out, bytes.data() + pos, n);
    pos += n;
}

long long Unpacker::Int()
{
    long long v = 0;
    Take(&v, sizeof v);
    return v;
}

double Unpacker::Real()
{
    double v = 0;
    Take(&v, sizeof v);
    return v;
}

std::string Unpacker::Text()
{
    const long long n = Int();
    if (n < 0 || static_cast<size_t>(n) > bytes.size() - pos)
        throw std::runtime_error(std::string(what) + " are cut short");
    std::string s = bytes.substr(pos, static_cast<size_t>(n));
    pos += static_cast<size_t>(n);
    return s;
}

}  // namespace mpi
}  // namespace zem
