"""The ZEM reader plugin in pvbatch, serial (pvbatch --no-mpi) or under mpirun
(pvbatch --symmetric): every rank runs this script and checks the blocks it reads.

    pvbatch [--no-mpi | --symmetric] pv_reader_test.py --fixtures DIR --zem ZEM
        --plugin ZEMReader.so --out DIR --name NAME [--screenshot PNG]

The expected values come from the zem command (the main build, its own VTK), which reads
through the same ZEM reader: `zem info --json` for the times, `zem blocks --json` for the
block table, `zem read --raw` for the values GetVar gives. Failures of all ranks are
counted together and every rank raises when there are any, so that no rank is left
waiting in a collective call. No sys.exit(): pvbatch ends in a GLX error under xvfb and
skips MPI_Finalize under mpirun.
"""
import argparse
import glob
import json
import os
import subprocess
import tempfile

import numpy as np

from paraview.simple import (CellDatatoPointData, ColorBy, Contour, CreateView,
                             GetColorTransferFunction, LoadPlugin, OpenDataFile, ResetCamera,
                             SaveScreenshot, Show, Slice)
from pv_ranks import ErrorLog, check, child_env, finish, rank, size, sum_over_ranks, update
from vtkmodules.numpy_interface import dataset_adapter as dsa
from vtkmodules.util.numpy_support import numpy_to_vtk
from vtkmodules.vtkCommonDataModel import vtkDataSetAttributes, vtkImageData
from vtkmodules.vtkFiltersCore import (vtkAppendPolyData, vtkCellDataToPointData,
                                       vtkCleanPolyData, vtkContourFilter,
                                       vtkFeatureEdges)
from vtkmodules.vtkIOImage import vtkPNGReader

parser = argparse.ArgumentParser()
parser.add_argument("--fixtures", required=True)
parser.add_argument("--zem", required=True)
parser.add_argument("--plugin", required=True)
parser.add_argument("--out", required=True)
parser.add_argument("--name", required=True)
parser.add_argument("--screenshot", default="")
args = parser.parse_args()

# zem is an MPI program of its own: started from an MPI rank it must not take the rank's
# launch environment for its own, or its MPI_Init fails.
zem_env = child_env()


def run_zem(*cmd):
    done = subprocess.run([args.zem, *cmd], env=zem_env, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError("zem %s failed: %s" % (" ".join(cmd), done.stderr.strip()))
    return done.stdout


def zem_json(*cmd):
    return json.loads(run_zem(*cmd, "--json"))


raw_cache = {}


def zem_raw(header, block, ts, var):
    """The values GetVar gives for one block, as zem read --raw writes them."""
    key = (header, block, ts, var)
    if key not in raw_cache:
        with tempfile.TemporaryDirectory(dir=args.out) as d:
            path = os.path.join(d, "v.f32")
            run_zem("read", header, "--block", str(block), "--ts", str(ts), "--var", var,
                    "--raw", path)
            raw_cache[key] = np.fromfile(path, dtype="<f4")
    return raw_cache[key]


def block_file(dataset_dir, block, cycle):
    found = glob.glob(os.path.join(dataset_dir, "blocks", "**", "blk%04d" % block, "**",
                                   "c%06d" % cycle, "data%d.zem" % block), recursive=True)
    return found[0] if len(found) == 1 else None


def node_extents(table):
    """Block number -> its six node extents, from zem blocks --json."""
    return {b["block"]: list(b["extents"]) for b in table["blocks"]}


def local_blocks(mb, n):
    """The non-empty grids this rank holds, by block number."""
    out = {}
    for b in range(n):
        g = mb.GetBlock(b)
        if g is not None and g.GetNumberOfCells() > 0:
            out[b] = g
    return out


def cell_values(grid, name):
    arr = grid.GetCellData().GetArray(name)
    return None if arr is None else dsa.vtkDataArrayToVTKArray(arr).view(np.ndarray)


def own_box(grid, extents):
    """The block's own zones within the grid (slices in z, y, x array order)."""
    e = grid.GetExtent()
    return tuple(slice(extents[2 * a] - e[2 * a], extents[2 * a + 1] - e[2 * a])
                 for a in (2, 1, 0))


def check_values(header, blocks, extents, ts, variables):
    """Every local block's own zones equal zem read's values bit for bit."""
    for b, grid in blocks.items():
        for var in variables:
            values = cell_values(grid, var)
            if not check(values is not None, "block %d has no array %s" % (b, var)):
                continue
            e = grid.GetExtent()
            shape = (e[5] - e[4], e[3] - e[2], e[1] - e[0])
            own = values.reshape(shape)[own_box(grid, extents[b])]
            expected = zem_raw(header, b, ts, var)
            check(own.size == expected.size and
                  np.array_equal(own.ravel().view(np.uint32), expected.view(np.uint32)),
                  "block %d, time state %d, %s: values differ from GetVar's" % (b, ts, var))


def check_ghosts(header, blocks, extents, ts, var, level, unreadable=()):
    """Ghost zones: exactly the zones outside the block (at most `level` deep), each
    equal to the zone of the block that owns it; none from an unreadable block."""
    whole = [min(e[0] for e in extents.values()), max(e[1] for e in extents.values()),
             min(e[2] for e in extents.values()), max(e[3] for e in extents.values()),
             min(e[4] for e in extents.values()), max(e[5] for e in extents.values())]
    ghost_zones = 0
    for b, grid in blocks.items():
        e, own = grid.GetExtent(), extents[b]
        for a in range(3):
            check(own[2 * a] - e[2 * a] <= level and e[2 * a + 1] - own[2 * a + 1] <= level,
                  "block %d: extent %s is more than %d layers beyond %s" % (b, e, level, own))
            if not unreadable:
                check(e[2 * a] == max(own[2 * a] - level, whole[2 * a]) and
                      e[2 * a + 1] == min(own[2 * a + 1] + level, whole[2 * a + 1]),
                      "block %d: extent %s is not %s grown by %d" % (b, e, own, level))
        shape = (e[5] - e[4], e[3] - e[2], e[1] - e[0])
        values = cell_values(grid, var).reshape(shape)
        ghost_arr = grid.GetCellData().GetArray(vtkDataSetAttributes.GhostArrayName())
        if e == tuple(own):
            check(ghost_arr is None or not cell_values(grid, ghost_arr.GetName()).any(),
                  "block %d: ghost zones marked on a grid without any" % b)
            continue
        if not check(ghost_arr is not None, "block %d: no vtkGhostType array" % b):
            continue
        ghost = cell_values(grid, ghost_arr.GetName()).reshape(shape)
        expected_ghost = np.full(shape, vtkDataSetAttributes.DUPLICATECELL, dtype=np.uint8)
        expected_ghost[own_box(grid, own)] = 0
        check(np.array_equal(ghost, expected_ghost),
              "block %d: vtkGhostType does not mark exactly the zones outside the block" % b)
        # Every ghost zone against the block that owns it.
        for o, oe in extents.items():
            lo = [max(e[2 * a], oe[2 * a]) for a in range(3)]
            hi = [min(e[2 * a + 1], oe[2 * a + 1]) for a in range(3)]
            if o == b or any(lo[a] >= hi[a] for a in range(3)):
                continue
            check(o not in unreadable,
                  "block %d took ghost zones from unreadable block %d" % (b, o))
            if o in unreadable:
                continue
            mine = values[lo[2] - e[4]:hi[2] - e[4], lo[1] - e[2]:hi[1] - e[2],
                          lo[0] - e[0]:hi[0] - e[0]]
            theirs = zem_raw(header, o, ts, var).reshape(
                (oe[5] - oe[4], oe[3] - oe[2], oe[1] - oe[0]))[
                lo[2] - oe[4]:hi[2] - oe[4], lo[1] - oe[2]:hi[1] - oe[2],
                lo[0] - oe[0]:hi[0] - oe[0]]
            ghost_zones += mine.size
            check(np.array_equal(mine.view(np.uint32), theirs.view(np.uint32)),
                  "block %d: ghost zones from block %d differ from its values" % (b, o))
    return ghost_zones


def own_point_grid(grid, own, var):
    """The block's own nodes of a grid, with the point field that vtkCellDataToPointData
    makes from all of the grid's zones (ghost zones included)."""
    c2p = vtkCellDataToPointData()
    c2p.SetInputData(grid)
    c2p.Update()
    e = grid.GetExtent()
    field = dsa.vtkDataArrayToVTKArray(c2p.GetOutput().GetPointData().GetArray(var)) \
        .view(np.ndarray).reshape((e[5] - e[4] + 1, e[3] - e[2] + 1, e[1] - e[0] + 1))
    sl = [slice(own[2 * a] - e[2 * a], own[2 * a + 1] - e[2 * a] + 1) for a in range(3)]
    out = vtkImageData()
    out.SetExtent(*own)
    out.SetOrigin(grid.GetOrigin())
    out.SetSpacing(grid.GetSpacing())
    values = numpy_to_vtk(np.ascontiguousarray(field[sl[2], sl[1], sl[0]]).ravel(), deep=1)
    values.SetName(var)
    out.GetPointData().AddArray(values)
    return out


def seam_edges(blocks, extents, var, level):
    """Contours the point field of every block within its own zones and counts the
    boundary edges of the merged surface that lie inside the grid: edges where the
    pieces of two blocks do not meet."""
    append = vtkAppendPolyData()
    keep = []
    for b, grid in blocks.items():
        contour = vtkContourFilter()
        keep.append(own_point_grid(grid, extents[b], var))
        contour.SetInputData(keep[-1])
        contour.SetInputArrayToProcess(0, 0, 0, 0, var)
        contour.SetValue(0, level)
        append.AddInputConnection(contour.GetOutputPort())
    clean = vtkCleanPolyData()
    clean.SetInputConnection(append.GetOutputPort())
    clean.ToleranceIsAbsoluteOn()
    clean.SetAbsoluteTolerance(1e-5)
    edges = vtkFeatureEdges()
    edges.SetInputConnection(clean.GetOutputPort())
    edges.BoundaryEdgesOn()
    edges.FeatureEdgesOff()
    edges.NonManifoldEdgesOff()
    edges.ManifoldEdgesOff()
    edges.Update()
    out = edges.GetOutput()
    lo, hi = [], []
    for g in blocks.values():
        bb = g.GetBounds()
        lo.append(bb[0::2])
        hi.append(bb[1::2])
    lo, hi = np.min(lo, axis=0), np.max(hi, axis=0)
    pts = dsa.vtkDataArrayToVTKArray(out.GetPoints().GetData()).view(np.ndarray) \
        if out.GetNumberOfPoints() else np.zeros((0, 3))
    inner = 0
    for i in range(out.GetNumberOfCells()):
        ids = out.GetCell(i).GetPointIds()
        p = pts[[ids.GetId(0), ids.GetId(1)]]
        on_outer = any(np.all(np.abs(p[:, a] - lo[a]) < 1e-6) or
                       np.all(np.abs(p[:, a] - hi[a]) < 1e-6) for a in range(3))
        inner += 0 if on_outer else 1
    return inner, clean.GetOutput().GetNumberOfCells()


# --- the plugin and the reader factory ---------------------------------------------------
LoadPlugin(args.plugin, remote=False, ns=globals())
demo = os.path.join(args.fixtures, "demo", "demo.txt")
reader = OpenDataFile(demo)
check(reader is not None and reader.GetXMLName() == "BlockZEMReader",
      "OpenDataFile(%s) did not pick the ZEM reader: %s"
      % (demo, reader.GetXMLName() if reader else None))
reader.MergeBlocks = 0  # these checks look at every block on its own
table = OpenDataFile(os.path.join(args.fixtures, "table.txt"))
check(table is None or table.GetXMLName() != "BlockZEMReader",
      "the ZEM reader claimed a CSV .txt file")

info = zem_json("info", demo)
blocks_table = zem_json("blocks", demo)
extents = node_extents(blocks_table)
n = info["mesh"]["blocks"]
times = [float(t) for t in info["times"]]
variables = [v["name"] for v in info["variables"]]

# --- time steps and arrays ---------------------------------------------------------------
check(list(reader.TimestepValues) == times,
      "TimestepValues %s differ from zem info's times %s" % (list(reader.TimestepValues), times))
offered = list(reader.CellArrays.Available)
check(offered == variables, "cell arrays %s differ from %s" % (offered, variables))
reader.CellArrays = variables

# --- pieces and values at two time states -------------------------------------------------
for ts in (1, 4):
    # Halfway to the next time: the request reads the last time state at or before it.
    t = times[ts] + 0.5 * (times[ts + 1] - times[ts])
    out = update(reader, t)
    check(abs(out.GetInformation().Get(out.DATA_TIME_STEP()) - times[ts]) == 0,
          "a request for t=%g did not read time state %d" % (t, ts))
    local = local_blocks(out, n)
    counts = sum_over_ranks([1 if b in local else 0 for b in range(n)])
    check(counts == [1] * n, "time state %d: blocks held per rank %s, not once each" % (ts, counts))
    check(size == 1 or len(local) < n, "one rank of %d holds every block" % size)
    for b, g in local.items():
        check(list(g.GetExtent()) == extents[b],
              "block %d: extent %s, block table %s" % (b, g.GetExtent(), extents[b]))
    check_values(demo, local, extents, ts, variables)

# --- ghost zones and seams ---------------------------------------------------------------
ts = 3
out = update(reader, times[ts], 1)
ghosted = local_blocks(out, n)
ghost_zones = sum_over_ranks([check_ghosts(demo, ghosted, extents, ts, variables[0], 1)])[0]
check(ghost_zones > 0, "ghost level 1 gave no ghost zones")
check_values(demo, ghosted, extents, ts, variables)
if size == 1:
    level = float(np.median(np.concatenate([cell_values(g, variables[0])
                                            for g in ghosted.values()])))
    seams, cells = seam_edges(ghosted, extents, variables[0], level)
    check(cells > 0 and seams == 0,
          "contour at %g with ghost zones: %d open edges inside the grid (%d cells)"
          % (level, seams, cells))
    plain = local_blocks(update(reader, times[ts], 0), n)
    seams_plain, _ = seam_edges(plain, extents, variables[0], level)
    check(seams_plain > 0, "without ghost zones the contour shows no seam: the check is blind")

# --- a damaged dataset ----------------------------------------------------------------------
damaged_dir = os.path.join(args.fixtures, "damaged")
damaged = os.path.join(damaged_dir, "demo.txt")
demo_dir = os.path.dirname(demo)
broken = {5: block_file(demo_dir, 5, info["cycles"][2]).replace(demo_dir, damaged_dir),
          6: block_file(damaged_dir, 6, info["cycles"][2])}
check(broken[6] is not None, "the damaged fixture has no file for block 6")
dreader = OpenDataFile(damaged)
dreader.MergeBlocks = 0
dreader.CellArrays = variables
log = ErrorLog(dreader.GetClientSideObject())
out = update(dreader, times[2], 1)
local = local_blocks(out, n)
counts = sum_over_ranks([1 if b in local else 0 for b in range(n)])
check(counts == [0 if b in broken else 1 for b in range(n)],
      "damaged dataset: blocks held %s" % counts)
named = sum_over_ranks([any(path in m for m in log.messages) for path in broken.values()])
check(named == [1, 1], "the errors %s do not name %s once each" % (log.messages, broken))
check_ghosts(damaged, local, extents, 2, variables[0], 1, unreadable=set(broken))
check_values(damaged, local, extents, 2, variables)
# The same dataset at another time state has every block.
log.messages.clear()
out = update(dreader, times[0])
counts = sum_over_ranks([1 if b in local_blocks(out, n) else 0 for b in range(n)])
check(counts == [1] * n and not log.messages, "damaged dataset at time state 0: %s %s"
      % (counts, log.messages))

# --- one rank that cannot open the dataset ----------------------------------------------
# The ranks take the block table's steps together; a rank whose header is missing must
# end the request on every rank with its reason, and no rank may wait for it.
if size > 1:
    missing = os.path.join(args.out, "no-such-dir-%s" % args.name, "demo.txt")
    odd = ZEMReader(FileName=demo, MergeBlocks=0)  # noqa: F821 (made by LoadPlugin)
    odd_log = ErrorLog(odd.GetClientSideObject())
    odd.FileName = demo if rank == 0 else missing
    obj = odd.GetClientSideObject()
    ok = obj.UpdateTimeStep(times[0], rank, size, 0)
    check(not ok, "a request with one rank's header missing succeeded")
    named = sum_over_ranks([any(missing in m for m in odd_log.messages)])[0]
    check(named == size, "%d of %d ranks name the missing header %s: %s"
          % (named, size, missing, odd_log.messages))

# --- a rendered picture ---------------------------------------------------------------------
# At time state 3: the grid's outline, three slices of the cell field and, through the
# reader's ghost zones, a contour of its point field.
view = CreateView("RenderView")
view.ViewSize = [800, 500]
view.OrientationAxesVisibility = 0
view.ViewTime = times[3]
reader.UpdatePipeline(times[3])
lo, hi = reader.CellData[variables[0]].GetRange()  # over all ranks
display = Show(reader, view)
display.SetRepresentationType("Outline")
for normal, origin in (([1, 0, 0], [100, 32, 32]), ([0, 1, 0], [64, 44, 32]),
                       ([0, 0, 1], [64, 32, 12])):
    cut = Slice(Input=reader)
    cut.SliceType.Normal = normal
    cut.SliceType.Origin = origin
    ColorBy(Show(cut, view), ("CELLS", variables[0]))
points = CellDatatoPointData(Input=reader)
contour = Contour(Input=points, ContourBy=["POINTS", variables[0]],
                  Isosurfaces=[lo + 0.25 * (hi - lo)])
contour_display = Show(contour, view)
contour_display.ColorArrayName = ["POINTS", ""]
contour_display.DiffuseColor = [0.9, 0.85, 0.75]
colours = GetColorTransferFunction(variables[0])
colours.ApplyPreset("Viridis (matplotlib)", True)
colours.RescaleTransferFunction(lo, lo + 0.5 * (hi - lo))
view.CameraPosition = [-110, -170, 140]
view.CameraFocalPoint = [64, 32, 32]
view.CameraViewUp = [0, 0, 1]
ResetCamera(view)
png = args.screenshot or os.path.join(args.out, "pv-%s.png" % args.name)
SaveScreenshot(png, view, ImageResolution=[800, 500])
if rank == 0:
    image = vtkPNGReader()
    image.SetFileName(png)
    image.Update()
    pixels = dsa.WrapDataObject(image.GetOutput()).PointData[0].view(np.ndarray)
    pixels = pixels.reshape(-1, pixels.shape[-1])[:, :3]
    background = np.all(pixels == pixels[0], axis=1)
    colours = len(np.unique(pixels[~background], axis=0))
    check(background.mean() < 0.9 and colours > 100,
          "%s looks blank: %.0f%% background, %d colours" % (png, 100 * background.mean(), colours))

finish("pvbatch %s" % args.name)
