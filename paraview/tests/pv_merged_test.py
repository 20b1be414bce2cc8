"""The ZEM reader's merged output (one image per process) in pvbatch, serial (pvbatch
--no-mpi) or under mpirun (pvbatch --symmetric):

- at every level, with and without ghost layers and with a region of interest, each rank's
  image holds bit for bit what Python's ds.read(ts, level=k) gives for its zones, its
  ghost marks are the zones outside its own box, and the ranks' own boxes tile the region
  once;
- a memory budget reads the finest level whose piece fits;
- playing the time states twice is served from the cache (the reader's counters: the
  first pass reads one state and finds the others read ahead, the second reads none), and
  a rewritten dataset is read anew, not from the cache;
- Show picks the header's variable, so Volume shows at once;
- serially, a contour of the merged output equals, pixel for pixel, the contour of the
  same grid stored as one .vti, where the one-image-per-block output shows seams.

    pvbatch [--no-mpi | --symmetric] pv_merged_test.py --fixtures DIR --plugin ZEMReader.so
        --python-dir DIR --zem ZEM --out DIR --name NAME
"""
import argparse
import os
import shutil
import subprocess
import tempfile

import numpy as np

from paraview.simple import (CellDatatoPointData, Contour, CreateView, Delete, Hide,
                             LoadPlugin, OpenDataFile, Render, SaveScreenshot, Show,
                             XMLImageDataReader)
from pv_ranks import check, child_env, finish, rank, size, sum_over_ranks, update
from vtkmodules.numpy_interface import dataset_adapter as dsa
from vtkmodules.vtkCommonDataModel import vtkDataSetAttributes
from pv_pictures import pixels

parser = argparse.ArgumentParser()
parser.add_argument("--fixtures", required=True)
parser.add_argument("--plugin", required=True)
parser.add_argument("--python-dir", required=True)
parser.add_argument("--zem", required=True)
parser.add_argument("--out", required=True)
parser.add_argument("--name", required=True)
args = parser.parse_args()
work = os.path.join(args.out, "merged-%s" % args.name)
if rank == 0:
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
sum_over_ranks([0])  # the directory is there for every rank

py_env = child_env()
py_env["PYTHONPATH"] = args.python_dir


def python(code, *argv):
    """Runs code in Debian's Python with the main build's zem package."""
    done = subprocess.run(["/usr/bin/python3", "-c", code] + [str(a) for a in argv],
                          env=py_env, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError("python3 zem failed: %s" % done.stderr.strip())
    return done.stdout


READ_LEVELS = """
import sys, numpy as np, zem
header, out = sys.argv[1], sys.argv[2]
tss = [int(t) for t in sys.argv[3].split(",")]
with zem.open(header) as ds:
    arrays = {"levels": np.array([len(ds.levels)])}
    for ts in tss:
        for k in ds.levels:
            arrays["t%d_l%d" % (ts, k)] = ds.read(ts, level=k)
    np.savez(out, **arrays)
"""


def python_reads(header, tss, tag):
    path = os.path.join(work, "%s-r%d.npz" % (tag, rank))
    python(READ_LEVELS, header, path, ",".join(str(t) for t in tss))
    with np.load(path) as f:
        return int(f["levels"][0]), {k: f[k] for k in f.files if k != "levels"}


def values_of(image, var):
    e = list(image.GetExtent())
    arr = image.GetCellData().GetArray(var)
    if arr is None:
        return None
    return dsa.vtkDataArrayToVTKArray(arr).view(np.ndarray).reshape(
        (e[5] - e[4], e[3] - e[2], e[1] - e[0]))


def own_extent(image):
    """The zones of image not marked as ghosts, as an extent (they must form one box)."""
    e = list(image.GetExtent())
    shape = (e[5] - e[4], e[3] - e[2], e[1] - e[0])
    g = image.GetCellData().GetArray(vtkDataSetAttributes.GhostArrayName())
    if g is None:
        return e, np.zeros(shape, dtype=np.uint8)
    marks = dsa.vtkDataArrayToVTKArray(g).view(np.ndarray).reshape(shape)
    inside = np.argwhere(marks == 0)
    if inside.size == 0:
        return [e[0], e[0], e[2], e[2], e[4], e[4]], marks
    lo, hi = inside.min(axis=0), inside.max(axis=0) + 1
    return [e[0] + lo[2], e[0] + hi[2], e[2] + lo[1], e[2] + hi[1], e[4] + lo[0],
            e[4] + hi[0]], marks


def zones(e):
    return max(0, e[1] - e[0]) * max(0, e[3] - e[2]) * max(0, e[5] - e[4])


def gather_extents(e):
    """Every rank's extent, in rank order."""
    slots = [0] * (6 * size)
    slots[6 * rank:6 * rank + 6] = e
    flat = sum_over_ranks(slots)
    return [flat[6 * r:6 * r + 6] for r in range(size)]


def overlap(a, b):
    return all(max(a[2 * i], b[2 * i]) < min(a[2 * i + 1], b[2 * i + 1]) for i in range(3))


LoadPlugin(args.plugin, remote=False, ns=globals())
demo = os.path.join(args.fixtures, "demo", "demo.txt")
reader = OpenDataFile(demo)
check(reader.MergeBlocks == 1, "Merge Blocks is not the default")
reader.UpdatePipelineInformation()
var = reader.CellArrays[0]
times = list(reader.TimestepValues)
TS = 2
levels, expected = python_reads(demo, [TS], "demo")
t = times[TS]

# --- values at every level, with and without ghosts, with a region of interest ---------
# Inclusive zones of the full grid; at level k the zones that hold them.
VOI = [5, 100, 3, 40, 10, 57]
for k in range(levels):
    reader.Level = k
    want = expected["t%d_l%d" % (TS, k)]  # [z, y, x]
    whole = [0, want.shape[2], 0, want.shape[1], 0, want.shape[0]]
    for voi in (None, VOI):
        reader.VOI = voi if voi else [0, -1, 0, -1, 0, -1]
        if voi:
            region = [min(voi[0] >> k, whole[1]), min((voi[1] >> k) + 1, whole[1]),
                      min(voi[2] >> k, whole[3]), min((voi[3] >> k) + 1, whole[3]),
                      min(voi[4] >> k, whole[5]), min((voi[5] >> k) + 1, whole[5])]
        else:
            region = whole
        for ghosts in (0, 1, 2):
            what = "level %d, VOI %s, %d ghost layers" % (k, voi, ghosts)
            out = update(reader, t, ghosts)
            check(out is not None and out.IsA("vtkImageData"),
                  "%s: the output is %s, not one image" % (what, out.GetClassName() if out else None))
            e = list(out.GetExtent())
            own, marks = own_extent(out)
            if zones(own) > 0:
                for a in range(3):
                    check(whole[2 * a] <= e[2 * a] and e[2 * a + 1] <= whole[2 * a + 1],
                          "%s: extent %s outside the grid %s" % (what, e, whole))
                    check(region[2 * a] <= own[2 * a] and own[2 * a + 1] <= region[2 * a + 1],
                          "%s: own zones %s outside the region %s" % (what, own, region))
                    grown_lo = max(whole[2 * a], own[2 * a] - ghosts)
                    grown_hi = min(whole[2 * a + 1], own[2 * a + 1] + ghosts)
                    check(e[2 * a] == grown_lo and e[2 * a + 1] == grown_hi,
                          "%s: extent %s is not own %s grown by %d" % (what, e, own, ghosts))
                got = values_of(out, var)
                part = want[e[4]:e[5], e[2]:e[3], e[0]:e[1]]
                check(got is not None and got.shape == part.shape and
                      np.array_equal(got.view(np.uint32), part.view(np.uint32)),
                      "%s: the image differs from ds.read(level=%d)" % (what, k))
                # Marks: exactly the zones outside the own box.
                inside = np.zeros(marks.shape, dtype=bool)
                inside[own[4] - e[4]:own[5] - e[4], own[2] - e[2]:own[3] - e[2],
                       own[0] - e[0]:own[1] - e[0]] = True
                check(np.array_equal(marks != 0, ~inside),
                      "%s: ghost marks are not the zones outside the piece's own box" % what)
                if ghosts == 0:
                    check(out.GetCellData().GetArray(vtkDataSetAttributes.GhostArrayName())
                          is None, "%s: ghost marks unasked" % what)
                check(out.GetCellData().GetScalars() is not None and
                      out.GetCellData().GetScalars().GetName() == var,
                      "%s: the active scalars are not %s" % (what, var))
            # The ranks' own boxes tile the region once.
            all_own = gather_extents(own)
            check(sum(zones(o) for o in all_own) == zones(region),
                  "%s: the pieces hold %d zones, the region %d (%s)"
                  % (what, sum(zones(o) for o in all_own), zones(region), all_own))
            check(not any(overlap(all_own[i], all_own[j]) for i in range(size)
                          for j in range(i + 1, size) if zones(all_own[i]) and zones(all_own[j])),
                  "%s: pieces overlap: %s" % (what, all_own))
reader.VOI = [0, -1, 0, -1, 0, -1]
reader.Level = 0

# --- a memory budget picks the level ----------------------------------------------------
# The level read is the finest whose piece (with the ghost layer a parallel run asks for)
# fits on every rank: measured here by reading each level without a budget.
layers = 1 if size > 1 else 0


def largest_piece(proxy, k):
    """The most bytes a rank's image takes at level k (values and ghost marks)."""
    proxy.Level = k
    out = update(proxy, t, layers)
    n = out.GetNumberOfCells() * (4 + (1 if layers else 0))
    slots = [0] * size
    slots[rank] = n
    return max(sum_over_ranks(slots))


sizer = ZEMReader(FileName=demo, CellArrays=[var])  # noqa: F821 (made by LoadPlugin)
sizer.UpdatePipelineInformation()
piece = [largest_piece(sizer, k) for k in range(levels)]
Delete(sizer)
budget = piece[0] / 2.0 / (1 << 20)  # MB: level 0 cannot fit
finest = min(k for k in range(levels) if piece[k] <= budget * (1 << 20))
check(finest >= 1, "the budget check is blind: %s" % piece)
budgeted = ZEMReader(FileName=demo, CellArrays=[var], MemoryBudget=budget)  # noqa: F821
budgeted.UpdatePipelineInformation()
out = update(budgeted, t, layers)
budgeted.UpdatePropertyInformation()
chosen = budgeted.GetProperty("LevelReadInfo")[0]
check(chosen == finest, "a budget of %.3f MB read level %d, not %d (pieces %s)"
      % (budget, chosen, finest, piece))
e = list(out.GetExtent())
got = values_of(out, var)
want = expected["t%d_l%d" % (TS, finest)]
check(got is not None and np.array_equal(
    got.view(np.uint32), want[e[4]:e[5], e[2]:e[3], e[0]:e[1]].view(np.uint32)),
    "the budget's level %d differs from ds.read(level=%d)" % (finest, finest))
budgeted.MemoryBudget = piece[0] / float(1 << 20)
out = update(budgeted, t, layers)
budgeted.UpdatePropertyInformation()
check(budgeted.GetProperty("LevelReadInfo")[0] == 0,
      "a budget that level 0 fits read level %d" % budgeted.GetProperty("LevelReadInfo")[0])
Delete(budgeted)

# --- playback from the cache --------------------------------------------------------------
nt = len(times)
_, by_ts = python_reads(demo, list(range(nt)), "play")


def play(proxy, passes):
    bad = []
    for _ in range(passes):
        for ts in range(nt):
            out = update(proxy, times[ts], 0)
            e = list(out.GetExtent())
            got = values_of(out, var)
            want = by_ts["t%d_l0" % ts][e[4]:e[5], e[2]:e[3], e[0]:e[1]]
            if got is None or not np.array_equal(got.view(np.uint32), want.view(np.uint32)):
                bad.append(ts)
    proxy.UpdatePropertyInformation()
    return list(proxy.GetProperty("CacheCounters")), bad


player = ZEMReader(FileName=demo, CellArrays=[var])
player.UpdatePipelineInformation()
counters, bad = play(player, 1)
check(not bad, "playback: time states %s differ from ds.read" % bad)
check(counters == [nt - 1, nt - 1, 1],
      "first pass: counters (hits, read ahead, misses) %s, not %s" % (counters, [nt - 1, nt - 1, 1]))
counters, bad = play(player, 1)
check(not bad, "second pass: time states %s differ from ds.read" % bad)
check(counters == [2 * nt - 1, nt - 1, 1],
      "second pass: counters %s, not %s" % (counters, [2 * nt - 1, nt - 1, 1]))
Delete(player)
nocache = ZEMReader(FileName=demo, CellArrays=[var], CacheSize=0)
nocache.UpdatePipelineInformation()
counters, bad = play(nocache, 2)
check(not bad and counters == [0, 0, 2 * nt],
      "without a cache: counters %s (bad %s), not every state read" % (counters, bad))
Delete(nocache)

# A rewrite of the dataset is read anew: nothing of the old generation is served.
WRITE = """
import sys, numpy as np, zem
out, seed = sys.argv[1], int(sys.argv[2])
rng = np.random.default_rng(seed)
print(zem.write(out, [rng.random((16, 16, 32), dtype=np.float32) for _ in range(2)],
                block=(8, 8, 8)))
"""
written = os.path.join(work, "rewrite")
if rank == 0:
    python(WRITE, written, 1)
sum_over_ranks([0])
header = None
for name in os.listdir(written):
    if name.endswith(".txt") and not name.startswith("."):
        header = os.path.join(written, name)
rew = ZEMReader(FileName=header)
rew.UpdatePipelineInformation()
rvar = rew.CellArrays[0]
first = values_of(update(rew, rew.TimestepValues[0], 0), rvar).copy()
sum_over_ranks([0])
if rank == 0:
    python(WRITE, written, 2)
sum_over_ranks([0])
out = update(rew, rew.TimestepValues[0], 0)
e = list(out.GetExtent())
_, fresh = python_reads(header, [0], "rewrite")
again = values_of(out, rvar)
want = fresh["t0_l0"][e[4]:e[5], e[2]:e[3], e[0]:e[1]]
check(again is not None and np.array_equal(again.view(np.uint32), want.view(np.uint32)),
      "after a rewrite the reader gave other values than the new dataset's")
check(not np.array_equal(first, want), "the rewrite wrote the same values: the check is blind")
Delete(rew)

# --- the first view: Volume colours by a variable of the dataset ------------------------
# (one image per process: no vtkBlockColors, no missing array), and by the header's
# variable when it is the one selected.
view = CreateView("RenderView")
view.ViewSize = [400, 300]
for arrays in (None, [var]):
    shown = ZEMReader(FileName=demo)  # noqa: F821 (made by LoadPlugin)
    if arrays:
        shown.CellArrays = arrays
    display = Show(shown, view)
    display.SetRepresentationType("Volume")
    Render(view)
    colour = list(display.ColorArrayName)
    check(colour[0] == "CELLS" and colour[1] in (arrays or list(shown.CellArrays)),
          "Volume after Show colours by %s, not a variable of %s" % (colour, arrays))
    Hide(shown, view)
    Delete(shown)


# --- serially: a contour of the merged output equals that of one .vti --------------------
def contour_picture(source, name, level):
    points = CellDatatoPointData(Input=source)
    contour = Contour(Input=points, ContourBy=["POINTS", var], Isosurfaces=[level])
    display = Show(contour, view)
    display.ColorArrayName = ["POINTS", ""]
    view.CameraPosition = [-110, -170, 140]
    view.CameraFocalPoint = [64, 32, 32]
    view.CameraViewUp = [0, 0, 1]
    view.CameraParallelScale = 80
    view.OrientationAxesVisibility = 0
    view.ViewTime = t
    Render(view)
    png = os.path.join(work, name + ".png")
    SaveScreenshot(png, view, ImageResolution=[400, 300])
    Hide(contour, view)
    return pixels(png)


if size == 1:
    single = os.path.join(work, "single.vti")
    subprocess.run([args.zem, "extract", demo, "--ts", str(TS), "--var", var, "--out", single],
                   check=True, env=child_env(), stdout=subprocess.DEVNULL)
    grid = expected["t%d_l0" % TS]
    level = float(np.percentile(grid, 60))
    vti = XMLImageDataReader(FileName=[single])
    merged = ZEMReader(FileName=demo, CellArrays=[var])
    blocks = ZEMReader(FileName=demo, CellArrays=[var], MergeBlocks=0)
    ref = contour_picture(vti, "vti", level)
    got = contour_picture(merged, "merged", level)
    seamed = contour_picture(blocks, "blocks", level)
    differ = int(np.any(ref != got, axis=1).sum())
    check(differ == 0, "the merged contour differs from the .vti's in %d pixels" % differ)
    check(int(np.any(ref != seamed, axis=1).sum()) > 0,
          "the per-block contour shows no seam either: the check is blind")
    check(len(np.unique(ref, axis=0)) > 10, "the contour picture is blank")

finish("merged output (%s)" % args.name)
