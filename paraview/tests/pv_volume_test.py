"""pvbatch --no-mpi pv_volume_test.py --plugin ZEMReader.so --header HEADER --out PNG

The Volume representation of the reader's output renders a picture: the view with the
dataset differs from the same view without it in a good part of its pixels and shows
many colours. The picture is kept (the README shows the one of the demo)."""
import argparse

import numpy as np

from paraview.simple import (ColorBy, CreateView, GetColorTransferFunction,
                             GetOpacityTransferFunction, Hide, LoadPlugin, OpenDataFile,
                             Render, ResetCamera, SaveScreenshot, Show)
from pv_pictures import pixels

parser = argparse.ArgumentParser()
parser.add_argument("--plugin", required=True)
parser.add_argument("--header", required=True)
parser.add_argument("--out", required=True)
args = parser.parse_args()
LoadPlugin(args.plugin, remote=False, ns=globals())


reader = OpenDataFile(args.header)
var = reader.CellArrays[0]
times = list(reader.TimestepValues)
view = CreateView("RenderView")
view.ViewSize = [800, 500]
view.OrientationAxesVisibility = 0
view.ViewTime = times[len(times) // 2]
display = Show(reader, view)
display.SetRepresentationType("Volume")
ColorBy(display, ("CELLS", var))
display.RescaleTransferFunctionToDataRange(False, True)
GetColorTransferFunction(var).ApplyPreset("Viridis (matplotlib)", True)
opacity = GetOpacityTransferFunction(var)
lo, hi = reader.CellData[var].GetRange()
opacity.Points = [lo, 0.0, 0.5, 0.0, lo + 0.45 * (hi - lo), 0.05, 0.5, 0.0, hi, 0.9, 0.5, 0.0]
view.CameraPosition = [-110, -170, 140]
view.CameraFocalPoint = [64, 32, 32]
view.CameraViewUp = [0, 0, 1]
ResetCamera(view)
Render(view)
SaveScreenshot(args.out, view, ImageResolution=[800, 500])
with_data = pixels(args.out)
Hide(reader, view)
Render(view)
blank_png = args.out + ".blank.png"
SaveScreenshot(blank_png, view, ImageResolution=[800, 500])
without = pixels(blank_png)
changed = np.any(with_data != without, axis=1).mean()
colours = len(np.unique(with_data, axis=0))
print("volume rendering: %.0f%% of the pixels differ from the empty view, %d colours"
      % (100 * changed, colours), flush=True)
if changed < 0.1 or colours < 50:
    raise RuntimeError("the volume rendering of %s looks blank: %.1f%% of the pixels differ, "
                       "%d colours" % (args.header, 100 * changed, colours))
