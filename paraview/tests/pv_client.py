"""Run by pv_client_server_test.py in pvpython: connects to a pvserver of two ranks, loads
the plugin on the server and the client, opens the header and checks the times and every
block's values, bit for bit, against zem read's; exits 1 on any difference."""
import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

from paraview import servermanager
from paraview.simple import Connect, LoadPlugin, OpenDataFile
from vtkmodules.numpy_interface import dataset_adapter as dsa

parser = argparse.ArgumentParser()
for a in ("--port", "--plugin", "--zem", "--header", "--out"):
    parser.add_argument(a, required=True)
args = parser.parse_args()

Connect("localhost", int(args.port))
LoadPlugin(args.plugin, remote=True, ns=globals())
LoadPlugin(args.plugin, remote=False, ns=globals())
failures = []

zem_env = {k: v for k, v in os.environ.items() if not k.startswith(("OMPI_", "PMIX_"))
           or k.startswith("OMPI_ALLOW_RUN_AS_ROOT")}


def zem(*cmd):
    return subprocess.run([args.zem, *cmd], env=zem_env, check=True, capture_output=True,
                          text=True).stdout


info = json.loads(zem("info", args.header, "--json"))
blocks = json.loads(zem("blocks", args.header, "--json"))["blocks"]
reader = OpenDataFile(args.header)
if reader is not None and reader.GetXMLName() == "BlockZEMReader":
    reader.MergeBlocks = 0  # every block on its own
if reader is None or reader.GetXMLName() != "BlockZEMReader":
    failures.append("OpenDataFile picked %s" % (reader.GetXMLName() if reader else None))
else:
    times = [float(t) for t in info["times"]]
    if list(reader.TimestepValues) != times:
        failures.append("times %s, zem info %s" % (list(reader.TimestepValues), times))
    var = info["variables"][0]["name"]
    reader.CellArrays = [var]
    for ts in (0, len(times) - 1):
        reader.UpdatePipeline(times[ts])
        # Each server rank's blocks, fetched from that rank (a plain fetch appends them);
        # the slots keep the block numbers. The images travel in the legacy format, which
        # moves their extent into the origin: the global extent is found from the origin,
        # on the header's spacing, and the block's own zones compared.
        d = [info["fields"][k] for k in ("dx", "dy", "dz")]
        held = {}
        for rank in (0, 1):
            mb = servermanager.Fetch(reader, rank)
            for b in range(mb.GetNumberOfBlocks()):
                g = mb.GetBlock(b)
                if g is not None and g.GetNumberOfCells() > 0:
                    if b in held:
                        failures.append("time state %d: block %d on both ranks" % (ts, b))
                    held[b] = g
        if sorted(held) != [b["block"] for b in blocks]:
            failures.append("time state %d: blocks %s fetched, the dataset has %d"
                            % (ts, sorted(held), len(blocks)))
        for b in blocks:
            g = held.get(b["block"])
            if g is None:
                continue
            e, o = g.GetExtent(), g.GetOrigin()
            lo = [int(round((o[a] + e[2 * a] * g.GetSpacing()[a]) / d[a])) for a in range(3)]
            n = [e[2 * a + 1] - e[2 * a] for a in range(3)]
            own = b["extents"]
            with tempfile.TemporaryDirectory(dir=args.out) as tmp:
                raw = os.path.join(tmp, "v.f32")
                zem("read", args.header, "--block", str(b["block"]), "--ts", str(ts), "--var",
                    var, "--raw", raw)
                want = np.fromfile(raw, dtype="<f4")
            values = dsa.vtkDataArrayToVTKArray(g.GetCellData().GetArray(var)).view(np.ndarray)
            box = values.reshape(n[2], n[1], n[0])[
                own[4] - lo[2]:own[5] - lo[2], own[2] - lo[1]:own[3] - lo[1],
                own[0] - lo[0]:own[1] - lo[0]]
            if box.size != want.size or not np.array_equal(box.ravel().view(np.uint32),
                                                           want.view(np.uint32)):
                failures.append("time state %d, block %d: values differ from zem read's"
                                % (ts, b["block"]))
for f in failures:
    print("FAILED", f, flush=True)
print("client-server: %s" % ("%d failure(s)" % len(failures) if failures else "all checks passed"),
      flush=True)
sys.exit(1 if failures else 0)
