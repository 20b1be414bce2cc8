// Rank, size and gathering: the host's parallel services, and MPI for the gathers and
// the status step.
#include "zem_parallel.h"

#include "zem_session.h"

#include <avtParallel.h>

#include <mpi.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace zem
{
namespace mpi
{

namespace
{

// Set once an AgreeOk step has failed on this rank (read by zem to leave out its own
// closing step); atomic, though the collective steps run on one thread of each rank.
std::atomic<bool> settled{false};

// rank 'from''s text on every rank (collective).
std::string BroadcastFrom(int from, const std::string &text)
{
    // The length travels first because only rank from knows it; on the other ranks the broadcast
    // overwrites len.
    int len = (int)text.size();
    MPI_Bcast(&len, 1, MPI_INT, from, MPI_COMM_WORLD);
    // At least one byte, so that data() points at storage even when the text is empty.
    std::vector<char> buf((size_t)std::max(len, 1));
    if (Rank() == from)
        std::copy(text.begin(), text.end(), buf.begin());
    MPI_Bcast(buf.data(), len, MPI_CHAR, from, MPI_COMM_WORLD);
    return std::string(buf.data(), (size_t)len);
}

std::vector<std::string> Gather(const std::string &mine, bool all)
{
    // Without MPI the caller's own text is the whole result, for both kinds of gather.
    if (!Active())
        return {mine};
    int size = Size(), rank = Rank();
    int len = (int)mine.size();
    const bool receives = all || rank == 0;
    // In a gather to rank 0 the other ranks leave this empty, as MPI ignores their receive
    // arguments.
    std::vector<int> lens(receives ? size : 0);
    if (all)
        MPI_Allgather(&len, 1, MPI_INT, lens.data(), 1, MPI_INT, MPI_COMM_WORLD);
    else
        MPI_Gather(&len, 1, MPI_INT, lens.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
    // Each text starts where the one before it ends: lengths 3, 0 and 5 give offsets 0, 3 and 3
    // and a total of 8.
    std::vector<int> displs(lens.size());
    int total = 0;
    for (size_t i = 0; i < lens.size(); ++i) {
        displs[i] = total;
        total += lens[i];
    }
    std::vector<char> buf(receives ? std::max(total, 1) : 1);
    if (all)
        MPI_Allgatherv(mine.data(), len, MPI_CHAR, buf.data(), lens.data(), displs.data(), MPI_CHAR,
                       MPI_COMM_WORLD);
    else
        MPI_Gatherv(mine.data(), len, MPI_CHAR, buf.data(), lens.data(), displs.data(), MPI_CHAR, 0,
                    MPI_COMM_WORLD);
    // Cutting by length rather than at a terminator keeps empty texts and zero bytes intact.
    std::vector<std::string> out;
    if (receives)
        for (int i = 0; i < size; ++i)
            out.emplace_back(buf.data() + displs[i], (size_t)lens[i]);
    return out;
}

}  // namespace

bool Active() { return PAR_UsingMPI(); }

int Rank() { return PAR_Rank(); }

int Size() { return PAR_Size(); }

std::vector<std::string> GatherToRoot(const std::string &mine) { return Gather(mine, false); }

std::vector<std::string> GatherToAll(const std::string &mine) { return Gather(mine, true); }

void AgreeOk(bool ok, const std::string &file, const std::string &reason, ErrorCode code)
{
    if (!Active() || Size() == 1) {
        if (!ok)
            throw Failure(file, reason, code);
        return;
    }
    // A rank that succeeded offers INT_MAX, so the minimum is the lowest failing rank: failures on
    // ranks 2 and 5 give 2, and INT_MAX is left only when no rank failed.
    int mine = ok ? INT_MAX : Rank();
    int first = INT_MAX;
    MPI_Allreduce(&mine, &first, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    if (first == INT_MAX)
        return;
    // Every rank must make these three broadcasts in this order, since they are collective; the
    // code goes as decimal text to reuse the same helper.
    const std::string f = BroadcastFrom(first, file);
    const std::string r = BroadcastFrom(first, reason);
    const ErrorCode c =
        (ErrorCode)std::stoi(BroadcastFrom(first, std::to_string((int)code)));
    // The failing rank's reason stands alone: this rank's own log lines tell of other
    // blocks.
    if (Rank() != first)
        LogCapture::Get().Clear();
    // Reached only after a failure shared by several ranks; the single-process throw above leaves
    // the flag unset.
    settled = true;
    throw Failure(f, r, c);
}

bool Settled() { return settled; }

void ShareOf(int n, int rank, int size, int &first, int &last)
{
    if (size < 1 || rank < 0 || rank >= size || n <= 0) {
        first = last = 0;
        return;
    }
    // The first rem ranks take one block more, so a rank's start shifts by the number of longer
    // runs before it. With n = 7 and size = 3, k is 2 and rem is 1: [0,3), [3,5), [5,7).
    const int k = n / size, rem = n % size;
    first = rank * k + std::min(rank, rem);
    last = first + k + (rank < rem ? 1 : 0);
}

// The value's bytes go in as they lie in memory, so the reading process must use the same byte
// order and sizes.
void Packer::Int(long long v) { bytes.append(reinterpret_cast<const char *>(&v), sizeof v); }

void Packer::Real(double v) { bytes.append(reinterpret_cast<const char *>(&v), sizeof v); }

void Packer::Text(const std::string &s)
{
    Int(static_cast<long long>(s.size()));
    bytes += s;
}

void Unpacker::Take(void *out, size_t n)
{
    // Compared with the bytes left instead of testing pos + n, which could overflow; pos moves
    // only after such a check.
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
    // The sign is tested before the cast, which would turn a negative length into a huge one.
    if (n < 0 || static_cast<size_t>(n) > bytes.size() - pos)
        throw std::runtime_error(std::string(what) + " are cut short");
    std::string s = bytes.substr(pos, static_cast<size_t>(n));
    pos += static_cast<size_t>(n);
    return s;
}

}  // namespace mpi
}  // namespace zem
