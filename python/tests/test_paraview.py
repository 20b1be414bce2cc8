"""import zem inside ParaView's Python (pvbatch): the package loads its module built
against ParaView's VTK and reads bit for bit what the main build reads; without that
module the import fails with an ImportError that says what to do, never a crash."""

import json
import os
import shutil
import subprocess
import textwrap

import numpy as np
import pytest

import zem
from conftest import field

PVBATCH = os.environ.get("ZEM_PVBATCH") or shutil.which("pvbatch")
PV_COPY = os.environ.get("ZEM_PARAVIEW_PYTHON_DIR", "")
pytestmark = pytest.mark.skipif(not PVBATCH, reason="pvbatch is not installed")

SCRIPT = textwrap.dedent("""
    import json, os, sys
    import numpy as np
    import zem
    header, out = sys.argv[1:3]
    with zem.open(header) as ds:
        block = ds.read_block(3, ts=1)
        whole = ds["var"][1]
        sel = ds["var"][0, :, 5, ::2]
    np.save(out + "_block.npy", block)
    np.save(out + "_whole.npy", whole)
    np.save(out + "_sel.npy", sel)
    maps = open("/proc/self/maps").read()
    print(json.dumps({"file": zem.__file__, "module": zem._zem.__file__,
                      "system_vtk": "libvtkCommonCore-9.1" in maps}))
    """)


def pvbatch(script, *args, pythonpath, env=None):
    e = dict(os.environ, PYTHONPATH=pythonpath)
    e.pop("ZEM_PARAVIEW_MODULE", None)
    e.pop("LD_PRELOAD", None)  # ParaView's interpreter runs without the sanitizers
    e.update(env or {})
    return subprocess.run([PVBATCH, "--no-mpi", str(script), *map(str, args)],
                          capture_output=True, text=True, timeout=300, env=e)


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    d = tmp_path_factory.mktemp("pv")
    return zem.write(d, [field((12, 20, 28), ts) for ts in range(2)], block=(8, 8, 8))


def bits(a):
    return np.ascontiguousarray(a).view(np.uint32)


@pytest.mark.skipif(not os.path.isdir(PV_COPY), reason="the ParaView build is not here")
@pytest.mark.parametrize("package", ["main", "paraview"])
def test_import_zem_in_pvbatch_reads_bit_exact(tmp_path, dataset, package):
    script = tmp_path / "read.py"
    script.write_text(SCRIPT)
    main = os.path.dirname(os.path.dirname(os.path.abspath(zem.__file__)))
    r = pvbatch(script, dataset, tmp_path / "got",
                pythonpath=main if package == "main" else PV_COPY)
    assert r.returncode == 0, r.stderr
    info = json.loads(r.stdout.strip().splitlines()[-1])
    # Inside ParaView the module is the ParaView build's, and the system VTK stays out.
    assert os.path.realpath(info["module"]).startswith(os.path.realpath(PV_COPY))
    assert not info["system_vtk"]
    with zem.open(dataset) as ds:
        want = {"block": ds.read_block(3, ts=1), "whole": ds.read(1),
                "sel": ds["var"][0, :, 5, ::2]}
    for name, w in want.items():
        got = np.load(tmp_path / ("got_%s.npy" % name))
        assert got.shape == w.shape and np.array_equal(bits(got), bits(w)), name


def test_without_the_paraview_module_the_import_says_what_to_do(tmp_path, dataset):
    # A package that knows no module for ParaView's VTK refuses to load its own there.
    src = os.path.dirname(os.path.abspath(zem.__file__))
    pkg = tmp_path / "site" / "zem"
    shutil.copytree(src, pkg)
    for f in ("_paraview.txt", "_paraview_build"):
        if (pkg / f).exists():
            (pkg / f).unlink()
    script = tmp_path / "read.py"
    script.write_text(SCRIPT)
    r = pvbatch(script, dataset, tmp_path / "got", pythonpath=str(tmp_path / "site"))
    assert r.returncode == 1, (r.returncode, r.stderr)
    assert "ImportError: zem: this Python runs inside ParaView" in r.stderr
    assert "-DZEM_BUILD_PARAVIEW=ON" in r.stderr and "lib/ZEMReader/python" in r.stderr
