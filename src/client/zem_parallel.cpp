// Rank, size and gathering: the host's parallel services, and MPI for the gather.
#include "zem_parallel.h"

#include <avtParallel.h>

#include <mpi.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zem
{
namespace mpi
{

bool Active() { return PAR_UsingMPI(); }

int Rank() { return PAR_Rank(); }

int Size() { return PAR_Size(); }

std::vector<std::string> GatherToRoot(const std::string &mine)
{
    if (!Active())
        return {mine};
    int size = Size(), rank = Rank();
    int len = (int)mine.size();
    std::vector<int> lens(rank == 0 ? size : 0);
    MPI_Gather(&len, 1, MPI_INT, lens.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
    std::vector<int> displs(lens.size());
    int total = 0;
    for (size_t i = 0; i < lens.size(); ++i) {
        displs[i] = total;
        total += lens[i];
    }
    std::vector<char> all(rank == 0 ? std::max(total, 1) : 1);
    MPI_Gatherv(mine.data(), len, MPI_CHAR, all.data(), lens.data(), displs.data(), MPI_CHAR, 0,
                MPI_COMM_WORLD);
    std::vector<std::string> out;
    if (rank == 0)
        for (int i = 0; i < size; ++i)
            out.emplace_back(all.data() + displs[i], (size_t)lens[i]);
    return out;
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
