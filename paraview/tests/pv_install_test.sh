#!/usr/bin/env bash
# cmake --install of the main build into a scratch root (DESTDIR) installs the ParaView
# plugin's tree too: pvbatch, from another directory and with nothing of the build tree on
# its paths, loads the installed plugin, opens a header with it, and imports the installed
# zem package, which inside ParaView takes its installed ParaView copy. No file of the build
# tree may be loaded.
# Usage: pv_install_test.sh CMAKE BUILD_DIR PVBATCH SDK_PYTHONPATH SITE_DIR ZEM HEADER
set -euo pipefail
cmake_cmd=$1
build=$(realpath "$2")
pvbatch=$3
sdk_python=$4
site=$5
zem=$6
header=$(realpath "$7")
work=$(mktemp -d "${TMPDIR:-/tmp}/zem-pv-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=/opt/zem-pv-install-test
DESTDIR="$work/root" "$cmake_cmd" --install "$build" --prefix "$prefix" > "$work/install.log"
root="$work/root$prefix"
for f in ZEMReader.so libZEMReaders.so libzem_client.so liborvex_host.so libMZEMDatabase.so \
    python/zem/_paraview_build; do
  [ -f "$root/lib/ZEMReader/$f" ] || { echo "not installed: lib/ZEMReader/$f"; exit 1; }
done
cells=$("$zem" info "$header" --json | /usr/bin/python3 -c \
  'import json, sys; f = json.load(sys.stdin)["fields"]; print(f["nx"] * f["ny"] * f["nz"])')

mkdir -p "$work/elsewhere"
cd "$work/elsewhere"
unset ZEM_PLUGIN ZEM_PARAVIEW_MODULE
cat > check.py <<'PY'
import os
import sys

root, build, header, cells, sdk = sys.argv[1], os.path.realpath(sys.argv[2]), sys.argv[3], \
    int(sys.argv[4]), os.path.realpath(sys.argv[5])
from paraview.simple import LoadPlugin, OpenDataFile
LoadPlugin(os.path.join(root, "lib", "ZEMReader", "ZEMReader.so"), remote=False, ns=globals())
reader = OpenDataFile(header)
assert reader is not None and reader.GetXMLName() == "BlockZEMReader", reader
reader.UpdatePipeline()
got = reader.GetDataInformation().GetNumberOfCells()
assert got == cells, "%d cells, the grid has %d" % (got, cells)
import zem
with zem.open(header) as ds:
    assert ds.read(0).size == cells
assert os.path.realpath(zem.__file__).startswith(os.path.realpath(root) + "/"), zem.__file__
with open("/proc/self/maps") as maps:
    for line in maps:
        p = line.split()[-1]
        # (ParaView's own Python modules come from the SDK unpacked in the build tree.)
        if p.startswith(build + "/") and not os.path.realpath(p).startswith(sdk + "/"):
            sys.exit("the installed plugin loaded a file of the build tree: " + p)
print("installed plugin and package ran in pvbatch from", os.getcwd())
PY
PYTHONPATH="$sdk_python:$root/$site" "$pvbatch" --no-mpi check.py "$root" "$build" "$header" "$cells" \
  "$(dirname "$(dirname "$(dirname "$(dirname "$sdk_python")")")")"
