"""Probes between the open and the first update of a ZEM reader in pvbatch: ParaView asks
the reader factory whether another header can be read (CanReadFile) and opens a second
reader on it, as the GUI does while a first dataset is open; the first dataset must then
still arrive whole, in both outputs (one image per block and the merged one), with no
error, and no rank may wait for ever.

    pvbatch [--no-mpi | --symmetric] pv_probe_test.py --fixtures DIR --plugin ZEMReader.so
    mpirun -np 2 pvbatch pv_probe_test.py ...   (the script on rank 0, the others serve it)

An alarm ends a process that would wait longer than --limit seconds.
"""
import argparse
import os
import signal

from paraview import servermanager
from paraview.simple import Delete, LoadPlugin, OpenDataFile
from vtkmodules.vtkCommonCore import vtkIntArray
from vtkmodules.vtkParallelCore import vtkCommunicator, vtkMultiProcessController

parser = argparse.ArgumentParser()
parser.add_argument("--fixtures", required=True)
parser.add_argument("--plugin", required=True)
parser.add_argument("--limit", type=int, default=120)
args = parser.parse_args()


def timed_out(signum, frame):
    raise SystemExit("the probe test waited more than %d s" % args.limit)


signal.signal(signal.SIGALRM, timed_out)
signal.alarm(args.limit)

LoadPlugin(args.plugin, remote=False, ns=globals())
demo = os.path.join(args.fixtures, "demo", "demo.txt")
other = os.path.join(args.fixtures, "nodelog", "demo.txt")
session = servermanager.ActiveConnection.Session
factory = servermanager.vtkSMProxyManager.GetProxyManager().GetReaderFactory()
failures = []


def header_value(path, key):
    return int([line for line in open(path) if line.split()[:1] == [key]][0].split()[1])


grid = header_value(demo, "nx") * header_value(demo, "ny") * header_value(demo, "nz")
nblocks = header_value(demo, "numblocks")
symmetric = servermanager.vtkProcessModule.GetProcessModule().GetSymmetricMPIMode()
controller = vtkMultiProcessController.GetGlobalController()


def total(values):
    """values summed over the ranks when every rank runs this script (--symmetric); the
    data information of a plain parallel run is already the whole."""
    if not symmetric or controller is None or controller.GetNumberOfProcesses() < 2:
        return list(values)
    send, recv = vtkIntArray(), vtkIntArray()
    send.SetNumberOfTuples(len(values))
    recv.SetNumberOfTuples(len(values))
    for i, v in enumerate(values):
        send.SetValue(i, int(v))
    controller.AllReduce(send, recv, vtkCommunicator.SUM_OP)
    return [recv.GetValue(i) for i in range(len(values))]


def counts(proxy, t):
    """Zones and non-empty data sets of the proxy's output at time t, over all ranks."""
    proxy.UpdatePipeline(t)
    info = proxy.GetDataInformation()
    return total([info.GetNumberOfCells(), info.DataInformation.GetNumberOfDataSets()])


for merge in (0, 1):
    reader = ZEMReader(FileName=demo, MergeBlocks=merge)  # noqa: F821 (made by LoadPlugin)
    reader.UpdatePipelineInformation()
    times = list(reader.TimestepValues)
    # The probes, as the GUI makes them while a dataset is open: a second reader opens the
    # other header and reads its metadata, then the reader factory asks every reader of
    # .txt files about a header (each a metadata-only look at it).
    second = OpenDataFile(other)
    if second is None or second.GetXMLName() != "BlockZEMReader":
        failures.append("merge %d: OpenDataFile(%s) gave %s" % (merge, other, second))
        second = None
    else:
        second.MergeBlocks = merge
        second.UpdatePipelineInformation()
    if not factory.CanReadFile(other, session):
        failures.append("merge %d: the factory says %s cannot be read" % (merge, other))
    # The first update of the first reader, then of the second; then a reader made
    # without any probe gives what both must give.
    probed = counts(reader, times[1])
    seconds = counts(second, times[1]) if second is not None else None
    plain = ZEMReader(FileName=demo, MergeBlocks=merge)  # noqa: F821
    want = counts(plain, times[1])
    if want[0] < grid:
        failures.append("merge %d: a reader without probes gave %d zones of %d"
                        % (merge, want[0], grid))
    if merge == 0 and want[1] != nblocks:
        failures.append("merge 0: a reader without probes gave %d blocks of %d"
                        % (want[1], nblocks))
    if probed != want:
        failures.append("merge %d: after the probes the first reader gave %s (zones, data "
                        "sets), without them %s" % (merge, probed, want))
    if second is not None and seconds != want:
        failures.append("merge %d: the second reader gave %s, not %s" % (merge, seconds, want))
    for p in (plain, second, reader):
        if p is not None:
            Delete(p)

signal.alarm(0)
for f in failures:
    print("FAILED", f, flush=True)
if failures:
    raise RuntimeError("%d probe check(s) failed" % len(failures))
print("probes between open and first update: all checks passed", flush=True)
