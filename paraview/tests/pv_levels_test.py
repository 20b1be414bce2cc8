"""The ZEM reader's Level property in pvbatch, serial (pvbatch --no-mpi) or under mpirun
(pvbatch --symmetric): at every level the demo dataset offers, the blocks every rank reads
lie on the coarse grid (whole extent, spacing, extents) and hold, with and without ghost
layers, exactly what Python's ds.read(ts, level=k) gives for those zones.

    pvbatch [--no-mpi | --symmetric] pv_levels_test.py --fixtures DIR --plugin ZEMReader.so
        --python-dir DIR --out DIR --name NAME

The expected values come from /usr/bin/python3 with the zem package of the main build
(--python-dir), reading through the same ZEM reader. Failures of all ranks are counted
together and every rank raises when there are any, so that no rank is left waiting.
"""
import argparse
import os
import subprocess
import tempfile

import numpy as np

from paraview.simple import LoadPlugin, OpenDataFile
from pv_ranks import ErrorLog, check, child_env, finish, size, sum_over_ranks, update
from vtkmodules.numpy_interface import dataset_adapter as dsa
from vtkmodules.vtkCommonDataModel import vtkDataSetAttributes

parser = argparse.ArgumentParser()
parser.add_argument("--fixtures", required=True)
parser.add_argument("--plugin", required=True)
parser.add_argument("--python-dir", required=True)
parser.add_argument("--out", required=True)
parser.add_argument("--name", required=True)
args = parser.parse_args()

py_env = child_env()
py_env["PYTHONPATH"] = args.python_dir

EXPECTED = """
import sys, numpy as np, zem
header, ts, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
with zem.open(header) as ds:
    arrays = {"levels": np.array([len(ds.levels)])}
    for k in ds.levels:
        arrays["level%d" % k] = ds.read(ts, level=k)
    np.savez(out, **arrays)
"""


def python_levels(header, ts):
    """ds.levels and ds.read(ts, level=k) for every k, from Debian's Python."""
    with tempfile.TemporaryDirectory(dir=args.out) as d:
        path = os.path.join(d, "levels.npz")
        done = subprocess.run(["/usr/bin/python3", "-c", EXPECTED, header, str(ts), path],
                              env=py_env, capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError("python3 zem failed: %s" % done.stderr.strip())
        with np.load(path) as f:
            return int(f["levels"][0]), {k: f[k] for k in f.files if k != "levels"}


LoadPlugin(args.plugin, remote=False, ns=globals())
demo = os.path.join(args.fixtures, "demo", "demo.txt")
reader = OpenDataFile(demo)
reader.MergeBlocks = 0  # every block on its own
reader.UpdatePipelineInformation()
ts = 2
levels, expected = python_levels(demo, ts)
check(levels >= 3, "the demo offers only %d levels" % levels)
# Exact from the metadata; under MPI a bound until the block table is made (a collective
# step of the first request for data).
opened = list(reader.GetProperty("LevelRangeInfo"))
check(opened == [0, levels - 1] if size == 1 else opened[0] == 0 and opened[1] >= levels - 1,
      "LevelRangeInfo %s on opening, Python's ds.levels %d" % (opened, levels))
t = list(reader.TimestepValues)[ts]
update(reader, t)
reader.UpdatePropertyInformation()
check(list(reader.GetProperty("LevelRangeInfo")) == [0, levels - 1],
      "LevelRangeInfo %s, Python's ds.levels %d" % (list(reader.GetProperty("LevelRangeInfo")),
                                                    levels))
spacing0 = None
for k in range(levels):
    reader.Level = k
    want = expected["level%d" % k]  # [z, y, x]
    whole = [0, want.shape[2], 0, want.shape[1], 0, want.shape[0]]
    for ghosts in (0, 1):
        out = update(reader, t, ghosts)
        n = out.GetNumberOfBlocks()
        held = [0] * n
        for b in range(n):
            g = out.GetBlock(b)
            if g is None or g.GetNumberOfCells() == 0:
                continue
            held[b] = 1
            e = list(g.GetExtent())
            for a in range(3):
                check(whole[2 * a] <= e[2 * a] < e[2 * a + 1] <= whole[2 * a + 1],
                      "level %d: block %d extent %s outside %s" % (k, b, e, whole))
            fd = g.GetFieldData().GetArray("WHOLE_EXTENT")
            check(fd is not None and [fd.GetValue(i) for i in range(6)] == whole,
                  "level %d: block %d WHOLE_EXTENT is not %s" % (k, b, whole))
            if spacing0 is None and k == 0:
                spacing0 = g.GetSpacing()
            if spacing0 is not None:
                check(all(abs(g.GetSpacing()[a] - spacing0[a] * 2 ** k) <=
                          1e-9 * abs(spacing0[a] * 2 ** k) for a in range(3)),
                      "level %d: spacing %s, not %s times 2^%d"
                      % (k, g.GetSpacing(), spacing0, k))
            arr = g.GetCellData().GetArray(g.GetCellData().GetArrayName(0))
            got = dsa.vtkDataArrayToVTKArray(arr).view(np.ndarray).reshape(
                (e[5] - e[4], e[3] - e[2], e[1] - e[0]))
            part = want[e[4]:e[5], e[2]:e[3], e[0]:e[1]]
            check(got.shape == part.shape and
                  np.array_equal(got.view(np.uint32), part.view(np.uint32)),
                  "level %d, %d ghost layers: block %d differs from ds.read(level=%d)"
                  % (k, ghosts, b, k))
            ghost = g.GetCellData().GetArray(vtkDataSetAttributes.GhostArrayName())
            if ghosts == 0:
                check(ghost is None, "level %d: block %d has ghost zones unasked" % (k, b))
        counts = sum_over_ranks(held)
        check(counts == [1] * n,
              "level %d: blocks held per rank %s, not once each" % (k, counts))
        # Every coarse zone is covered: the blocks' own extents tile the whole grid.
        if ghosts == 0:
            zones = sum_over_ranks([sum(
                (out.GetBlock(b).GetNumberOfCells() if held[b] else 0) for b in range(n))])[0]
            check(zones == want.size,
                  "level %d: the blocks hold %d zones, the grid %d" % (k, zones, want.size))

# A level the dataset does not offer is refused with the reader's reason.
log = ErrorLog(reader.GetClientSideObject())
reader.Level = levels
update(reader, t)
reason = "the largest level this dataset offers is %d" % (levels - 1)
check(any(reason in m for m in log.messages),
      "level %d (not offered): no error saying \"%s\": %s" % (levels, reason, log.messages))

finish("pvbatch %s levels" % args.name)
