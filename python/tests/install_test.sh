#!/usr/bin/env bash
# Installs the build into a scratch root (DESTDIR) and imports the installed package from
# another working directory with nothing of the build tree on its path: it must write and
# read a dataset through the installed client library and plugin.
# Usage: install_test.sh CMAKE BUILD_DIR PYTHON SITE_DIR (site-packages under the prefix)
set -euo pipefail
cmake_cmd=$1
build=$(realpath "$2")
python=$3
site=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/zem-py-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=/opt/zem-py-install-test
DESTDIR="$work/root" "$cmake_cmd" --install "$build" --prefix "$prefix" > "$work/install.log"
root="$work/root$prefix"
mkdir -p "$work/elsewhere"
cd "$work/elsewhere"
unset ZEM_PLUGIN
PYTHONPATH="$root/$site" "$python" - "$root" "$build" <<'PY'
import os
import sys

import numpy as np

root, build = (os.path.realpath(p) for p in sys.argv[1:3])
import zem

assert os.path.realpath(zem.__file__).startswith(root + "/"), zem.__file__
plugin = os.path.realpath(zem._zem.find_plugin())
assert plugin == os.path.join(root, "lib", "libMZEMDatabase.so"), plugin
a = np.random.default_rng(1).random((5, 6, 7), dtype=np.float32)
h = zem.write("ds", [a], block=(4, 4, 4))
with zem.open(h) as ds:
    assert np.abs(ds.read(0) - a).max() <= 1e-3
# The distribution lists its files (RECORD), each as installed, and its version is the
# package's.
import base64, hashlib
from importlib.metadata import files, version
listed = files("zem")
assert listed is not None
names = {str(p) for p in listed}
assert "zem/__init__.py" in names and "zem/_writer.py" in names, sorted(names)
for p in listed:
    if p.hash is not None:
        data = p.read_binary()
        assert p.size == len(data), p
        assert p.hash.value == base64.urlsafe_b64encode(
            hashlib.sha256(data).digest()).rstrip(b"=").decode(), p
assert version("zem") == zem.__version__
# The xarray backend is found by its entry point in the installed distribution.
from importlib.metadata import entry_points
assert [e.value for e in entry_points(group="xarray.backends") if e.name == "zem"] == \
    ["zem.xarray_backend:ZemBackendEntrypoint"]
try:
    import xarray
except ImportError:
    xarray = None
if xarray is not None:
    x = xarray.open_dataset(h)
    with zem.open(h) as ds:
        assert np.array_equal(x["var"].isel(time=0).values, ds.read(0))
    x.close()
with open("/proc/self/maps") as maps:
    for line in maps:
        p = line.split()[-1]
        if p.startswith(build + "/"):
            sys.exit("the installed package loaded a file of the build tree: " + p)
print("installed zem package ran from", os.getcwd())
PY
