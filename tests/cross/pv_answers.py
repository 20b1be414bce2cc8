"""What the ParaView reader plugin answers for one dataset, for the cross-client table:
run by pvbatch --no-mpi, it opens HEADER with the reader at time state TS and writes a
JSON object to OUT: the reader's error messages, and per block it serves its node
extents, the SHA-256 of its values of VAR (float32 bytes, x fastest) and their count.

    pvbatch --no-mpi pv_answers.py --plugin ZEMReader.so --header H --ts T --var V --out J
"""
import argparse
import hashlib
import json

import numpy as np

from paraview.simple import LoadPlugin
from vtkmodules.numpy_interface import dataset_adapter as dsa
from vtkmodules.util.misc import calldata_type
from vtkmodules.util.vtkConstants import VTK_STRING
from vtkmodules.vtkCommonCore import vtkCommand

parser = argparse.ArgumentParser()
parser.add_argument("--plugin", required=True)
parser.add_argument("--header", required=True)
parser.add_argument("--ts", type=int, default=0)
parser.add_argument("--var", required=True)
parser.add_argument("--out", required=True)
args = parser.parse_args()

LoadPlugin(args.plugin, remote=False, ns=globals())
reader = ZEMReader(FileName=args.header)  # noqa: F821 (made by LoadPlugin)
reader.MergeBlocks = 0  # one image per block, compared block by block
obj = reader.GetClientSideObject()
messages = []


@calldata_type(VTK_STRING)
def on_error(caller, event, message):
    # "ERROR: In FILE, line N\nvtkZEMReader (0x...): TEXT\n\n": the reader's own text.
    text = str(message).strip()
    lines = text.split("\n", 1)
    if len(lines) == 2 and lines[0].startswith("ERROR: In "):
        text = lines[1].split("): ", 1)[-1].strip()
    messages.append(text)


obj.AddObserver(vtkCommand.ErrorEvent, on_error)
answer = {"errors": messages, "blocks": {}}
obj.UpdateInformation()
times = list(reader.TimestepValues) if reader.TimestepValues else []
if not messages:
    reader.CellArrays = [args.var]
    obj.Modified()
    t = times[args.ts] if args.ts < len(times) else 0.0
    obj.UpdateTimeStep(t)
    out = obj.GetOutputDataObject(0)
    for b in range(out.GetNumberOfBlocks() if out is not None else 0):
        g = out.GetBlock(b)
        if g is None or g.GetNumberOfCells() == 0:
            continue
        arr = g.GetCellData().GetArray(args.var)
        values = np.ascontiguousarray(dsa.vtkDataArrayToVTKArray(arr).view(np.ndarray),
                                      dtype=np.float32)
        answer["blocks"][str(b)] = {"extent": list(g.GetExtent()), "count": int(values.size),
                                    "sha256": hashlib.sha256(values.tobytes()).hexdigest()}
with open(args.out, "w") as f:
    json.dump(answer, f)
