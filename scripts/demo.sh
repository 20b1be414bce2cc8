#!/usr/bin/env bash
# The main job: installs what is missing, builds the plugin and the zem command (Release,
# in build/), writes the demo dataset into out/demo and looks at it with zem: info, a
# ParaView-ready export into out/demo-export and a picture of a slice in out/demo-slice.png.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

# JOBS=N sets the parallel build (and test) jobs; default: the usable cores.
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs" --target zem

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
cat <<MSG

Done. The files:
  dataset (header)    $here/out/demo/demo.txt
  ParaView copy       $here/out/demo-export/demo.pvd  (one .vtm per time state, one .vti per block)
  slice picture       $here/out/demo-slice.png

To look at the time series in ParaView: File > Open, choose
  $here/out/demo-export/demo.pvd
press Apply, colour by "logdensity" or "delogify" and use the time controls to step
through the 6 time states. Each block carries one layer of its neighbours' zones
(marked as ghost zones), so contours show no seams at block faces.
MSG
