"""What the pvbatch test scripts share: this process's rank among the MPI ranks, checks
whose failures are counted over all ranks, the environment for a child process started
from a rank, and one update of the reader for this rank's piece.

The scripts find this module on PYTHONPATH (the ctest environment adds this folder)."""
import os

from vtkmodules.util.misc import calldata_type
from vtkmodules.util.vtkConstants import VTK_STRING
from vtkmodules.vtkCommonCore import vtkCommand, vtkIntArray
from vtkmodules.vtkParallelCore import vtkCommunicator, vtkMultiProcessController

controller = vtkMultiProcessController.GetGlobalController()
rank = controller.GetLocalProcessId() if controller else 0
size = controller.GetNumberOfProcesses() if controller else 1
failures = []


def check(ok, what):
    if not ok:
        failures.append("rank %d: %s" % (rank, what))
    return ok


def sum_over_ranks(values):
    """Element-wise sum of a list of ints over all ranks."""
    send, recv = vtkIntArray(), vtkIntArray()
    send.SetNumberOfTuples(len(values))
    for i, v in enumerate(values):
        send.SetValue(i, int(v))
    recv.SetNumberOfTuples(len(values))
    if controller and size > 1:
        controller.AllReduce(send, recv, vtkCommunicator.SUM_OP)
    else:
        recv.DeepCopy(send)
    return [recv.GetValue(i) for i in range(len(values))]


def child_env():
    """The environment for a program started from an MPI rank: without the rank's launch
    environment, which the child must not take for its own (an MPI child's MPI_Init
    fails on it)."""
    return {k: v for k, v in os.environ.items()
            if not k.startswith(("OMPI_", "PMIX_", "OPAL_", "ORTE_"))
            or k.startswith("OMPI_ALLOW_RUN_AS_ROOT")}


class ErrorLog:
    """Collects the messages of vtkErrorMacro of one VTK object."""

    def __init__(self, obj):
        self.messages = []

        @calldata_type(VTK_STRING)
        def on_error(caller, event, message):
            self.messages.append(str(message))

        self.observer = on_error
        obj.AddObserver(vtkCommand.ErrorEvent, on_error)


def update(proxy, t, ghosts=0):
    """Updates the reader's VTK object for this rank's piece and returns its output. The
    pipeline does not re-execute a single-piece request for more ghost levels, so every
    request here executes the reader anew."""
    obj = proxy.GetClientSideObject()
    obj.Modified()
    obj.UpdateTimeStep(t, rank, size, ghosts)
    return obj.GetOutputDataObject(0)


def finish(passed):
    """Prints this rank's failures; every rank raises when any rank failed, so that no
    rank is left waiting in a collective call. Rank 0 prints `passed` otherwise."""
    total = sum_over_ranks([len(failures)])[0]
    for f in failures:
        print("FAILED", f, flush=True)
    if total:
        raise RuntimeError("%d check(s) failed over %d rank(s)" % (total, size))
    if rank == 0:
        print("%s: all checks passed on %d rank(s)" % (passed, size), flush=True)
