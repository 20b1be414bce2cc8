"""The ParaView reader (not a timed test): reads against Python's ds.read, Volume frames
against the same grid as one .vti, levels, and playback from the cache.

    /usr/bin/python3 bench_paraview.py --make DIR [--n 512] [--states 3]
        # writes DIR/data.txt (n^3 in 64^3 blocks, the moderate field of bench_python.py,
        # `states` time states) and DIR/single.vti (time state 0 as one image, zem extract)
    pvbatch [--no-mpi] bench_paraview.py --plugin ZEMReader.so --header HEADER
        [--ghosts N] [--rounds 3] [--merge 0|1] [--level K]   # reads, cache off
    /usr/bin/python3 bench_paraview.py --python --header HEADER [--rounds 3]
    pvbatch --no-mpi bench_paraview.py --volume --plugin ZEMReader.so --header HEADER
        --vti DIR/single.vti [--frames 10]       # Volume frames: .vti, levels 0 and 2, blocks
    pvbatch --no-mpi bench_paraview.py --playback --plugin ZEMReader.so --header HEADER
        [--rounds 3]                              # a step decoded against one from the cache

Reads: the median wall time of the rounds, "cold" with a new reader (or dataset) each
round, opening included, and "warm" a second read of the same reader (or dataset), with
the reader's cache off (a second read is otherwise served from memory). Under mpirun every rank reads its share; rank 0 prints. --ghosts N asks for
N ghost levels as ParaView's parallel filters do.

Volume: the median time of a frame (a rotation of the camera and a Render) once the first
has been drawn, each case in turn in one run, and the ratios to the .vti and to level 0.
Playback: the median time of a step to the next time state with the cache off (every step
decoded) and with the cache on, after a first pass (every step served from memory).
"""
import argparse
import os
import statistics
import subprocess
import time

parser = argparse.ArgumentParser()
parser.add_argument("--plugin")
parser.add_argument("--header")
parser.add_argument("--ghosts", type=int, default=0)
parser.add_argument("--rounds", type=int, default=3)
parser.add_argument("--merge", type=int, default=1)
parser.add_argument("--level", type=int, default=0)
parser.add_argument("--python", action="store_true")
parser.add_argument("--make")
parser.add_argument("--n", type=int, default=512)
parser.add_argument("--states", type=int, default=3)
parser.add_argument("--zem", default=os.path.join(os.path.dirname(__file__), "..", "build",
                                                  "bin", "zem"))
parser.add_argument("--volume", action="store_true")
parser.add_argument("--vti")
parser.add_argument("--frames", type=int, default=10)
parser.add_argument("--playback", action="store_true")
args = parser.parse_args()


def make():
    import numpy as np
    import zem

    n = args.n

    def field(ts):
        rng = np.random.default_rng(ts)
        x = np.arange(n, dtype=np.float32)
        y = np.arange(n, dtype=np.float32)[:, None]
        base = np.sin(0.05 * x + ts) * np.cos(0.04 * y)
        out = np.empty((n, n, n), dtype=np.float32)
        for z in range(n):
            out[z] = base + 0.3 * np.sin(0.03 * z) + 1e-3 * rng.standard_normal(
                (n, n), dtype=np.float32)
        return out

    header = zem.write(args.make, (field(ts) for ts in range(args.states)), block=(64, 64, 64))
    single = os.path.join(args.make, "single.vti")
    subprocess.run([args.zem, "extract", header, "--ts", "0", "--out", single], check=True)
    print(header)
    print(single)


def python_reads():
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


def plugin_reads():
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
        reader.MergeBlocks = args.merge
        reader.Level = args.level
        reader.CacheSize = 0  # every read decodes
        obj = reader.GetClientSideObject()
        cold.append(time.perf_counter() - t0 + timed(obj))
        obj.Modified()
        warm.append(timed(obj))
    if rank == 0:
        print("plugin, %d rank(s), %d ghost level(s), merge %d, level %d: cold %.3f s, warm "
              "%.3f s (medians of %d; cold %s)" % (size, args.ghosts, args.merge, args.level,
                                            statistics.median(cold), statistics.median(warm),
                                            args.rounds, " ".join("%.3f" % c for c in cold)))


def volume():
    from paraview.simple import (CreateView, Delete, GetOpacityTransferFunction, Hide,
                                 LoadPlugin, OpenDataFile, Render, ResetCamera, Show,
                                 XMLImageDataReader)
    LoadPlugin(args.plugin, remote=False, ns=globals())
    view = CreateView("RenderView")
    view.ViewSize = [800, 600]
    view.OrientationAxesVisibility = 0

    def frames(source, var):
        display = Show(source, view)
        display.SetRepresentationType("Volume")
        display.ColorArrayName = ["CELLS", var]
        opacity = GetOpacityTransferFunction(var)
        opacity.Points = [-1.5, 0.0, 0.5, 0.0, 1.5, 0.3, 0.5, 0.0]
        ResetCamera(view)
        t0 = time.perf_counter()
        Render(view)
        first = time.perf_counter() - t0
        times = []
        for _ in range(args.frames):
            view.GetActiveCamera().Azimuth(3)
            t0 = time.perf_counter()
            Render(view)
            times.append(time.perf_counter() - t0)
        Hide(source, view)
        return first, statistics.median(times)

    results = {}
    vti = XMLImageDataReader(FileName=[args.vti])
    vti.UpdatePipeline()
    var = vti.CellData.keys()[0]
    results["one .vti"] = frames(vti, var)
    Delete(vti)
    for name, props in (("level 0", {"Level": 0}), ("level 2", {"Level": 2}),
                        ("level 0, one image per block", {"Level": 0, "MergeBlocks": 0})):
        reader = OpenDataFile(args.header)
        for k, v in props.items():
            setattr(reader, k, v)
        reader.CellArrays = [reader.CellArrays[0]]
        reader.UpdatePipeline()
        results[name] = frames(reader, reader.CellArrays[0])
        Delete(reader)
    base, level0 = results["one .vti"][1], results["level 0"][1]
    for name, (first, frame) in results.items():
        print("Volume, %-30s first %.3f s, frame %.4f s: %.2fx the .vti, %.3fx level 0"
              % (name + ":", first, frame, frame / base, frame / level0), flush=True)


def playback():
    from paraview.simple import LoadPlugin, OpenDataFile
    LoadPlugin(args.plugin, remote=False, ns=globals())
    results = {}
    for name, size in (("decoded (CacheSize 0)", 0), ("from the cache", 4096)):
        reader = OpenDataFile(args.header)
        reader.CacheSize = size
        reader.CellArrays = [reader.CellArrays[0]]
        reader.UpdatePipelineInformation()
        obj = reader.GetClientSideObject()
        times = list(reader.TimestepValues)
        steps = []
        for r in range(args.rounds + 1):
            for t in times:
                t0 = time.perf_counter()
                obj.UpdateTimeStep(t)
                if r > 0:  # the first pass fills the cache (or warms the decoder)
                    steps.append(time.perf_counter() - t0)
        reader.UpdatePropertyInformation()
        results[name] = statistics.median(steps)
        print("playback, %-22s step %.4f s (median of %d), counters %s"
              % (name + ":", results[name], len(steps),
                 list(reader.GetProperty("CacheCounters"))), flush=True)
    print("playback: a step from the cache is %.3fx a decoded one"
          % (results["from the cache"] / results["decoded (CacheSize 0)"]))


if args.make:
    make()
elif args.python:
    python_reads()
elif args.volume:
    volume()
elif args.playback:
    playback()
else:
    plugin_reads()
