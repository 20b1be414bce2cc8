#!/usr/bin/env bash
# The main job: installs what is missing, builds what a user needs (Release, in build/: the
# plugin and the zem command, the Python package and the ParaView reader plugin), writes
# the demo dataset into out/demo and looks at it with zem: info, an export for a ParaView
# without the plugin into out/demo-export and a picture of a slice in out/demo-slice.png.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

# JOBS=N sets the parallel build (and test) jobs; default: the usable cores.
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs" --target zem
# The Python package and the ParaView reader plugin (built when the tree has them).
targets=$(cmake --build build --target help)
for target in zem_python zem_paraview; do
    if grep -qx "\.\.\. $target" <<<"$targets"; then
        cmake --build build -j "$jobs" --target "$target"
    fi
done

zem=build/bin/zem
rm -rf out/demo out/demo-export out/demo-slice.png
mkdir -p out

echo
echo "== zem demo out/demo"
"$zem" demo out/demo
echo
echo "== zem info out/demo/demo.txt"
"$zem" info out/demo/demo.txt
echo
echo "== zem export out/demo/demo.txt --out out/demo-export --var logdensity,delogify --ghost 1"
"$zem" export out/demo/demo.txt --out out/demo-export --var logdensity,delogify --ghost 1
echo
echo "== zem slice out/demo/demo.txt --out out/demo-slice.png"
"$zem" slice out/demo/demo.txt --out out/demo-slice.png

here=$(pwd)
plugin="$here/build/paraview/lib/ZEMReader/ZEMReader.so"
sdk_python="$here/build/paraview-sdk/usr/lib/python3/dist-packages"
# A script that opens and shows the header in the ParaView GUI in one step.
cat > out/demo-open.py <<PY
from paraview.simple import OpenDataFile, Render, Show
reader = OpenDataFile("$here/out/demo/demo.txt")
Show(reader)
Render()
PY
# A pvpython client of a pvserver: loads the plugin on the side that lacks it (a server
# started with PV_PLUGIN_PATH has it already, and loading it again would fail there).
cat > out/demo-connect.py <<PY
import sys
from paraview import servermanager
from paraview.simple import Connect, LoadPlugin, OpenDataFile, Render, SaveScreenshot, Show

Connect(sys.argv[1] if len(sys.argv) > 1 else "localhost", 11111)
definitions = servermanager.ProxyManager().SMProxyManager.GetProxyDefinitionManager()
if not definitions.HasDefinition("sources", "BlockZEMReader"):
    LoadPlugin("$plugin", remote=True, ns=globals())
    LoadPlugin("$plugin", remote=False, ns=globals())
reader = OpenDataFile("$here/out/demo/demo.txt")
display = Show(reader)
display.SetRepresentationType("Volume")
Render()
SaveScreenshot("$here/out/demo-volume.png")
print("$here/out/demo-volume.png")
PY
cat <<MSG

Done. The files:
  dataset (header)    $here/out/demo/demo.txt
  export              $here/out/demo-export/demo.pvd  (one .vtm per time state, one .vti per block)
  slice picture       $here/out/demo-slice.png

Open the header itself in ParaView, with the reader plugin, and press Apply:
  PV_PLUGIN_PATH=$(dirname "$plugin") PYTHONPATH=$sdk_python paraview --data=$here/out/demo/demo.txt
or open and show it in one step:
  PV_PLUGIN_PATH=$(dirname "$plugin") PYTHONPATH=$sdk_python paraview --script=$here/out/demo-open.py
Or load $plugin
with Tools > Manage Plugins and File > Open the header. For a volume rendering, set the
representation to Volume (the header's variable is the one shown). Under MPI, a server
with the plugin and a client connected to it (or File > Connect in the GUI):
  PV_PLUGIN_PATH=$(dirname "$plugin") mpirun -np 4 --bind-to none pvserver --server-port=11111 &
  PYTHONPATH=$sdk_python $here/build/paraview-sdk/usr/bin/pvpython $here/out/demo-connect.py

In Python (numpy arrays, every triple in z, y, x order):
  PYTHONPATH=$here/build/python /usr/bin/python3
  >>> import zem
  >>> ds = zem.open("$here/out/demo/demo.txt"); grid = ds.read(ts=2)

In pvbatch or pvpython:
  PYTHONPATH=$sdk_python pvbatch --no-mpi script.py   # LoadPlugin("$plugin"); OpenDataFile(...)

A ParaView without the plugin opens the export instead: File > Open
  $here/out/demo-export/demo.pvd
press Apply, colour by "logdensity" or "delogify" and step through the 6 time states. Each
block carries one layer of its neighbours' zones (marked as ghost zones), so contours show
no seams at block faces.
MSG
