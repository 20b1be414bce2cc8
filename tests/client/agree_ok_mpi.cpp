// Run under mpiexec with four processes: the zem command's collective status step. A
// fault on any one rank (an exception caught between two collective steps), on two
// ranks, or on none: every rank learns the lowest failing rank's file and reason, and
// the next collective step completes on every rank (no rank is left waiting). Every
// rank checks; rank 0 prints the outcome for all.
#include "zem_mpi.h"
#include "mpi_check.h"

#include <zem_session.h>

#include <mpi.h>

#include <cstdio>
#include <new>
#include <string>
#include <vector>

namespace
{

using mpicheck::Check;

// One step of work that fails on the ranks in `faulty` the way a read fails: an
// exception between two collective calls.
void Step(int rank, const std::vector<int> &faulty, bool &ok, std::string &file,
          std::string &reason)
{
    ok = true;
    try {
        for (int f : faulty)
            if (f == rank)
                throw std::bad_alloc();
    } catch (const std::bad_alloc &) {
        ok = false;
        file = "/data/block" + std::to_string(rank) + ".zem";
        reason = "out of memory on rank " + std::to_string(rank);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    zem::mpi::Init(&argc, &argv);
    const int rank = zem::mpi::Rank(), size = zem::mpi::Size();
    Check(zem::mpi::Active() && size == 4, "four processes", rank);

    struct Case {
        std::vector<int> faulty;
        int named;  // the rank whose file every rank must see, -1 none
    };
    std::vector<Case> cases = {{{}, -1}, {{0}, 0},    {{1}, 1},         {{2}, 2},
                               {{3}, 3}, {{3, 1}, 1}, {{0, 1, 2, 3}, 0}};
    for (const Case &c : cases) {
        bool ok;
        std::string file, reason;
        Step(rank, c.faulty, ok, file, reason);
        std::string seenFile = "(none)", seenReason;
        // Each rank's own code: the failing rank's reaches every rank (an interrupted
        // read is told by it, not by its words).
        const zem::ErrorCode mine =
            rank % 2 == 0 ? zem::ErrorCode::Interrupted : zem::ErrorCode::OutOfMemory;
        zem::ErrorCode seenCode = zem::ErrorCode::Refused;
        try {
            zem::mpi::AgreeOk(ok, file, reason, mine);
        } catch (const zem::Failure &f) {
            seenFile = f.File();
            seenReason = f.Reason();
            seenCode = f.Code();
        }
        if (c.named >= 0)
            Check(seenCode == (c.named % 2 == 0 ? zem::ErrorCode::Interrupted
                                                 : zem::ErrorCode::OutOfMemory),
                  std::string("code ") + zem::ErrorCodeName(seenCode), rank);
        const std::string want =
            c.named < 0 ? "(none)" : "/data/block" + std::to_string(c.named) + ".zem";
        Check(seenFile == want, "case naming rank " + std::to_string(c.named) + ": saw " + seenFile,
              rank);
        if (c.named >= 0)
            Check(seenReason == "out of memory on rank " + std::to_string(c.named),
                  "reason " + seenReason, rank);
        // The next collective step is reached by every rank.
        Check(zem::mpi::SumInt(1) == size, "the sum after the step", rank);
    }

    // The one split of blocks over ranks: consecutive runs, the first n % size ranks one
    // more, every block once.
    struct Split {
        int n, size;
        std::vector<int> firsts;  // and n at the end
    };
    for (const Split &sp : std::vector<Split>{{10, 4, {0, 3, 6, 8, 10}},
                                              {3, 5, {0, 1, 2, 3, 3, 3}},
                                              {8, 1, {0, 8}},
                                              {0, 3, {0, 0, 0, 0}}}) {
        for (int r = 0; r < sp.size; ++r) {
            int first = -1, last = -1;
            zem::mpi::ShareOf(sp.n, r, sp.size, first, last);
            Check(first == sp.firsts[(size_t)r] && last == sp.firsts[(size_t)r + 1],
                  std::to_string(sp.n) + " blocks on " + std::to_string(sp.size) + " ranks: rank " +
                      std::to_string(r) + " has [" + std::to_string(first) + ", " +
                      std::to_string(last) + ")",
                  rank);
        }
    }

    const int status = mpicheck::Summary(rank);
    zem::mpi::Finalize();
    return status;
}
