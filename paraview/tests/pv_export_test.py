"""pvbatch --no-mpi pv_export_test.py --fixtures DIR --plugin ZEMReader.so

What zem export writes (image data) opens in this ParaView (its own VTK and XML readers)
and holds, block for block, the same extent, nodes and cell values, bit for bit, as the
ZEM reader plugin gives for the dataset at the exported time states; the export with one
ghost layer holds the same values in its own zones and vtkGhostType marks on the others.
"""
import argparse
import os

import numpy as np

from paraview.simple import LoadPlugin, OpenDataFile
from vtkmodules.numpy_interface import dataset_adapter as dsa

parser = argparse.ArgumentParser()
parser.add_argument("--fixtures", required=True)
parser.add_argument("--plugin", required=True)
args = parser.parse_args()

LoadPlugin(args.plugin, remote=False, ns=globals())
failures = []


def grids(mb):
    """The non-empty grids of a multiblock (nested ones too), keyed by their bounds."""
    out = {}
    it = mb.NewIterator()
    it.InitTraversal()
    while not it.IsDoneWithTraversal():
        g = it.GetCurrentDataObject()
        if g is not None and g.GetNumberOfCells() > 0:
            out[tuple(round(v, 6) for v in g.GetBounds())] = g
        it.GoToNextItem()
    return out


def as_array(a):
    return dsa.vtkDataArrayToVTKArray(a).view(np.ndarray)


def nodes(g, axis):
    """A grid's node coordinates along an axis (0, 1, 2): image data or rectilinear."""
    if g.IsA("vtkImageData"):
        e = g.GetExtent()
        return g.GetOrigin()[axis] + g.GetSpacing()[axis] * np.arange(e[2 * axis],
                                                                       e[2 * axis + 1] + 1)
    return as_array((g.GetXCoordinates(), g.GetYCoordinates(), g.GetZCoordinates())[axis])


def blocks_by_extent(mb):
    """The non-empty blocks of a multiblock, keyed by their extents."""
    out = {}
    for i in range(mb.GetNumberOfBlocks()):
        g = mb.GetBlock(i)
        if g is not None and g.GetNumberOfCells() > 0:
            out[tuple(g.GetExtent())] = g
    return out


export = OpenDataFile(os.path.join(args.fixtures, "export", "demo.pvd"))
reader = OpenDataFile(os.path.join(args.fixtures, "demo", "demo.txt"))
reader.MergeBlocks = 0  # compared block by block with the export
var = reader.CellArrays.Available[0]
times = list(export.TimestepValues)
if not times or not set(times) <= set(reader.TimestepValues):
    failures.append("exported times %s are not among %s" % (times, list(reader.TimestepValues)))
for t in times:
    export.UpdatePipeline(t)
    reader.UpdatePipeline(t)
    mine = grids(reader.GetClientSideObject().GetOutputDataObject(0))
    theirs = grids(export.GetClientSideObject().GetOutputDataObject(0))
    if sorted(mine) != sorted(theirs):
        failures.append("t=%g: %d exported blocks, %d read; bounds differ" % (t, len(theirs), len(mine)))
        continue
    for bounds, g in mine.items():
        e = theirs[bounds]
        a, b = e.GetCellData().GetArray(var), g.GetCellData().GetArray(var)
        if a is None:
            failures.append("t=%g, block at %s: the export has no %s" % (t, bounds, var))
            continue
        if a.GetDataType() != b.GetDataType() or \
                not np.array_equal(as_array(a).view(np.uint32), as_array(b).view(np.uint32)):
            failures.append("t=%g, block at %s: exported values differ" % (t, bounds))
        if not e.IsA("vtkImageData"):
            failures.append("t=%g, block at %s: %s, not image data" % (t, bounds, e.GetClassName()))
        if tuple(e.GetExtent()) != tuple(g.GetExtent()):
            failures.append("t=%g, block at %s: extents %s and %s" % (t, bounds, e.GetExtent(),
                                                                     g.GetExtent()))
        for axis in range(3):
            if not np.allclose(nodes(e, axis), nodes(g, axis), rtol=1e-6, atol=1e-6):
                failures.append("t=%g, block at %s: nodes differ along axis %d" % (t, bounds, axis))

# One ghost layer: each block grown within the grid, its own zones bit for bit the plugin's
# block, every other zone marked as a ghost.
ghosted = OpenDataFile(os.path.join(args.fixtures, "export-ghost", "demo.pvd"))
t = list(ghosted.TimestepValues)[0]
ghosted.UpdatePipeline(t)
reader.UpdatePipeline(t)
plain = reader.GetClientSideObject().GetOutputDataObject(0)
grown = ghosted.GetClientSideObject().GetOutputDataObject(0)
if grown.GetNumberOfBlocks() != plain.GetNumberOfBlocks():
    failures.append("ghosts: %d blocks, %d read" % (grown.GetNumberOfBlocks(),
                                                    plain.GetNumberOfBlocks()))
marked = 0
for i in range(min(grown.GetNumberOfBlocks(), plain.GetNumberOfBlocks())):
    e, g = grown.GetBlock(i), plain.GetBlock(i)
    ee, ge = e.GetExtent(), g.GetExtent()
    if any(ee[2 * a] > ge[2 * a] or ee[2 * a + 1] < ge[2 * a + 1] for a in range(3)):
        failures.append("ghosts, block %d: extent %s does not hold %s" % (i, ee, ge))
        continue
    ghost = e.GetCellData().GetArray("vtkGhostType")
    if ghost is None:
        failures.append("ghosts, block %d: no vtkGhostType" % i)
        continue
    shape = tuple(ee[2 * a + 1] - ee[2 * a] for a in (2, 1, 0))
    marks = as_array(ghost).reshape(shape)
    values = as_array(e.GetCellData().GetArray(var)).reshape(shape)
    own = tuple(slice(ge[2 * a] - ee[2 * a], ge[2 * a + 1] - ee[2 * a]) for a in (2, 1, 0))
    mine = as_array(g.GetCellData().GetArray(var)).reshape(
        tuple(ge[2 * a + 1] - ge[2 * a] for a in (2, 1, 0)))
    if not np.array_equal(values[own].view(np.uint32), mine.view(np.uint32)):
        failures.append("ghosts, block %d: its own zones differ from the plugin's" % i)
    expect = np.ones(shape, dtype=marks.dtype)
    expect[own] = 0
    if not np.array_equal(marks, expect):
        failures.append("ghosts, block %d: wrong ghost marks" % i)
    marked += int(expect.sum())
if marked == 0:
    failures.append("ghosts: no zone is marked")

for f in failures:
    print("FAILED", f, flush=True)
if failures:
    raise RuntimeError("%d check(s) failed" % len(failures))
print("export and plugin agree at %d time states" % len(times), flush=True)
