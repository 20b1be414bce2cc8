"""Run by the ParaView GUI (paraview --script=gui_open.py --exit) with PV_PLUGIN_PATH
naming the plugin's directory: the plugin must load by itself and OpenDataFile must pick
the ZEM reader for a ZEM header. The GUI's exit status does not tell a failed script, so
the verdict goes to $ZEM_PV_GUI_OUT: "ok", or the reason.
"""
import json
import os
import subprocess

from paraview.simple import OpenDataFile

out = os.environ["ZEM_PV_GUI_OUT"]
header = os.environ["ZEM_PV_GUI_HEADER"]
verdict = "ok"
try:
    reader = OpenDataFile(header)
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("OMPI_", "PMIX_")) or k.startswith("OMPI_ALLOW_RUN_AS_ROOT")}
    info = json.loads(subprocess.run([os.environ["ZEM_PV_GUI_ZEM"], "info", header, "--json"],
                                     env=env, check=True, capture_output=True,
                                     text=True).stdout)
    if reader is None or reader.GetXMLName() != "BlockZEMReader":
        verdict = "OpenDataFile picked %s" % (reader.GetXMLName() if reader else None)
    elif list(reader.TimestepValues) != [float(t) for t in info["times"]]:
        verdict = "times %s, zem info %s" % (list(reader.TimestepValues), info["times"])
    else:
        reader.UpdatePipeline(info["times"][1])
        cells = reader.GetDataInformation().GetNumberOfCells()
        want = info["fields"]["nx"] * info["fields"]["ny"] * info["fields"]["nz"]
        if cells != want:
            verdict = "%d cells, the grid has %d" % (cells, want)
except Exception as e:  # the verdict file is the only way out of the GUI
    verdict = "%s: %s" % (type(e).__name__, e)
with open(out + ".tmp", "w") as f:
    f.write(verdict + "\n")
os.replace(out + ".tmp", out)
