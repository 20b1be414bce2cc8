"""zem.Writer on an mpi4py communicator, under mpirun: each rank writes its own blocks of
every time state, over two writers (the second appends), and the files equal zem.write's
of the same values; a failure on one rank fails the commit on every rank and leaves the
dataset as it was. Prints "N passed, N failed" on rank 0.

Usage: mpirun -np N python3 mpi_block_writer.py SCRATCH_DIR"""

import os
import sys

import numpy as np
from mpi4py import MPI

import zem

sys.path.insert(0, os.path.dirname(__file__))
from conftest import field  # noqa: E402
from test_block_writer import bricks, tree as files  # noqa: E402

comm = MPI.COMM_WORLD
rank, size = comm.Get_rank(), comm.Get_size()
SHAPE, BLOCK, TIMES = (12, 20, 27), (8, 8, 16), [0.0, 0.5, 2.0]
grids = [field(SHAPE, ts) for ts in range(3)]
scratch = sys.argv[1]
failed = []


def check(ok, what):
    if not ok:
        failed.append(what)
        print("rank %d: %s" % (rank, what), file=sys.stderr)


def write_mine(w, ts, bad=False):
    blocks = w.blocks()
    for b in range(rank, len(blocks), size):
        (oz, oy, ox), (sz, sy, sx) = blocks[b]
        values = grids[ts][oz:oz + sz, oy:oy + sy, ox:ox + sx].copy()
        if bad:
            values[0, 0, 0] = np.nan
        w.write_block(ts, b, values)


whole = os.path.join(scratch, "whole")
ours = os.path.join(scratch, "ranks")
if rank == 0:
    zem.write(whole, grids, block=BLOCK, times=TIMES, name="sim", varname="rho",
              error_bound=1e-4)
comm.Barrier()
opts = dict(name="sim", varname="rho", error_bound=1e-4, comm=comm)
with zem.Writer(ours, SHAPE, BLOCK, mode="w", **opts) as w:
    for ts in range(2):
        write_mine(w, ts)
        w.commit(ts, TIMES[ts])
comm.Barrier()
before = files(ours) if rank == 0 else None
# Rank size-1 fails one block: every rank sees the commit fail with its file.
with zem.Writer(ours, mode="r+", **opts) as w:
    write_mine(w, 2, bad=(rank == size - 1))
    try:
        w.commit(2, TIMES[2])
        check(False, "a commit with a failed block went through")
    except zem.Error as e:
        check("not finite" in e.reason and "blk" in e.file, "the failure: %s" % e)
comm.Barrier()
if rank == 0:
    check(files(ours) == before, "a failed time state left files behind")
with zem.Writer(ours, mode="r+", **opts) as w:
    check(w.time_states == 2, "the failed time state was committed")
    write_mine(w, 2)
    w.commit(2, TIMES[2])
comm.Barrier()
check(bricks(os.path.join(ours, "sim.txt")) == bricks(os.path.join(whole, "sim.txt")),
      "the ranks' files differ from zem.write's")
everyone = comm.gather(len(failed), root=0)
if rank == 0:
    bad = sum(1 for n in everyone if n)
    print("%d passed, %d failed" % (size - bad, bad))
sys.exit(1 if comm.allreduce(len(failed)) else 0)
