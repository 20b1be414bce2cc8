"""The ParaView reader against Python's ds.read on one time state (not a timed test).

    pvbatch [--no-mpi] bench_paraview.py --plugin ZEMReader.so --header HEADER
        [--ghosts N] [--rounds 3]             # the plugin: UpdatePipeline, default arrays
    /usr/bin/python3 bench_paraview.py --python --header HEADER [--rounds 3]

Prints the median wall time of the rounds: "cold" with a new reader (or dataset) each
round, opening included (block table, worker sessions, the grid's placement), and "warm"
a second read of the same reader (or dataset). Under mpirun every rank reads its share; rank 0
prints. --ghosts N asks for N ghost levels as ParaView's parallel filters do.
"""
import argparse
import statistics
import time

parser = argparse.ArgumentParser()
parser.add_argument("--plugin")
parser.add_argument("--header", required=True)
parser.add_argument("--ghosts", type=int, default=0)
parser.add_argument("--rounds", type=int, default=3)
parser.add_argument("--python", action="store_true")
args = parser.parse_args()

if args.python:
    import zem
    cold, warm = [], []
    for _ in range(args.rounds):
        t0 = time.perf_counter()
        with zem.open(args.header) as ds:
            ds.read(0)
            t1 = time.perf_counter()
            ds.read(0)
            t2 = time.perf_counter()
        cold.append(t1 - t0)
        warm.append(t2 - t1)
    print("python ds.read(0): cold %.3f s, warm %.3f s (medians of %d; cold %s)"
          % (statistics.median(cold), statistics.median(warm), args.rounds,
             " ".join("%.3f" % c for c in cold)))
else:
    from paraview.simple import LoadPlugin, OpenDataFile
    from vtkmodules.vtkParallelCore import vtkMultiProcessController
    c = vtkMultiProcessController.GetGlobalController()
    rank = c.GetLocalProcessId() if c else 0
    size = c.GetNumberOfProcesses() if c else 1
    LoadPlugin(args.plugin, remote=False, ns=globals())
    def timed(obj):
        if c and size > 1:
            c.Barrier()
        t0 = time.perf_counter()
        obj.UpdateTimeStep(0.0, rank, size, args.ghosts)
        if c and size > 1:
            c.Barrier()
        return time.perf_counter() - t0

    cold, warm = [], []
    for _ in range(args.rounds):
        t0 = time.perf_counter()
        reader = OpenDataFile(args.header)
        obj = reader.GetClientSideObject()
        cold.append(time.perf_counter() - t0 + timed(obj))
        obj.Modified()
        warm.append(timed(obj))
    if rank == 0:
        print("plugin, %d rank(s), %d ghost level(s): cold %.3f s, warm %.3f s (medians of %d;"
              " cold %s)" % (size, args.ghosts, statistics.median(cold), statistics.median(warm),
                             args.rounds, " ".join("%.3f" % c for c in cold)))
