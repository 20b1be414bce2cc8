"""Run by pv_client_server_test.py in pvpython: connects to a parallel pvserver, loads the
plugin on both sides, opens a header of many blocks and renders it as a Volume, with the
colouring the reader gives (no ColorBy); exits 1 when the picture is the empty view's or
the view is not coloured by the dataset's variable.

    pvpython pv_client_volume.py --port P --plugin ZEMReader.so --zem ZEM --header H --out DIR
"""
import argparse
import os
import sys

import numpy as np

from paraview.simple import (Connect, CreateView, GetOpacityTransferFunction, Hide, LoadPlugin,
                             OpenDataFile, Render, ResetCamera, SaveScreenshot, Show)
from pv_pictures import pixels

parser = argparse.ArgumentParser()
for a in ("--port", "--plugin", "--zem", "--header", "--out"):
    parser.add_argument(a, required=True)
args = parser.parse_args()

Connect("localhost", int(args.port))
LoadPlugin(args.plugin, remote=True, ns=globals())
LoadPlugin(args.plugin, remote=False, ns=globals())


failures = []
reader = OpenDataFile(args.header)
var = reader.CellArrays[0]
view = CreateView("RenderView")
view.ViewSize = [600, 400]
view.OrientationAxesVisibility = 0
display = Show(reader, view)
display.SetRepresentationType("Volume")
if list(display.ColorArrayName) != ["CELLS", var]:
    failures.append("Volume colours by %s, not %s" % (list(display.ColorArrayName), var))
opacity = GetOpacityTransferFunction(var)
opacity.Points = [0.0, 0.0, 0.5, 0.0, 0.3, 0.2, 0.5, 0.0, 1.0, 0.9, 0.5, 0.0]
ResetCamera(view)
Render(view)
png = os.path.join(args.out, "volume-many.png")
SaveScreenshot(png, view, ImageResolution=[600, 400])
shown = pixels(png)
Hide(reader, view)
Render(view)
SaveScreenshot(png + ".blank.png", view, ImageResolution=[600, 400])
changed = np.any(shown != pixels(png + ".blank.png"), axis=1).mean()
print("client-server volume of %s: %.0f%% of the pixels differ from the empty view"
      % (args.header, 100 * changed), flush=True)
if changed < 0.05:
    failures.append("the volume rendering looks empty: %.1f%% of the pixels differ"
                    % (100 * changed))
for f in failures:
    print("FAILED", f, flush=True)
sys.stdout.flush()
# Out at once: the teardown of pvpython's render window after a connection to a server
# under Xvfb can fail in X (GLXBadContext) after everything here is done.
os._exit(1 if failures else 0)
