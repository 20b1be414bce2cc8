"""pvbatch --no-mpi pv_export_test.py --fixtures DIR --plugin ZEMReader.so

What zem export writes opens in this ParaView (its own VTK and XML readers) and holds,
block for block, the same grid and the same cell values, bit for bit, as the ZEM reader
plugin gives for the dataset at the exported time states.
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


export = OpenDataFile(os.path.join(args.fixtures, "export", "demo.pvd"))
reader = OpenDataFile(os.path.join(args.fixtures, "demo", "demo.txt"))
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
        for a, axis in enumerate("XYZ"):
            ext = g.GetExtent()
            nodes = g.GetOrigin()[a] + np.arange(ext[2 * a], ext[2 * a + 1] + 1) * g.GetSpacing()[a]
            if e.IsA("vtkRectilinearGrid"):
                exported = as_array(getattr(e, "Get%sCoordinates" % axis)())
            else:
                ee = e.GetExtent()
                exported = e.GetOrigin()[a] + np.arange(ee[2 * a], ee[2 * a + 1] + 1) * e.GetSpacing()[a]
            if exported.shape != nodes.shape or not np.allclose(exported, nodes, rtol=0, atol=1e-5):
                failures.append("t=%g, block at %s: %s coordinates differ" % (t, bounds, axis))

for f in failures:
    print("FAILED", f, flush=True)
if failures:
    raise RuntimeError("%d check(s) failed" % len(failures))
print("export and plugin agree at %d time states" % len(times), flush=True)
