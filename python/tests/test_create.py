"""zem create: from raw float32 files and from .npy files it writes the same dataset as
zem.write with the same options; what it cannot read is refused naming the file."""

import numpy as np
import pytest

import zem
from conftest import field, run_zem, tree

SHAPE = (11, 18, 27)  # z, y, x


@pytest.fixture(scope="module")
def grids():
    return [field(SHAPE, ts) for ts in range(3)]


@pytest.mark.parametrize("options", [
    dict(),
    dict(cycles=[5, 700, 1001], times=[0.5, 1.25, 2.0], error_bound=1e-2),
    dict(version="B", name="other", varname="q", spacing=(3, 2, 1), delogify=True),
    dict(error_bound=1e-3, prefer_levels=True),
])
@pytest.mark.parametrize("form", ["raw", "npy", "npy64-fortran"])
def test_create_equals_write(tmp_path, grids, options, form):
    inputs = []
    for ts, g in enumerate(grids):
        if form == "raw":
            p = tmp_path / ("in%d.raw" % ts)
            g.astype("<f4").tofile(p)
        elif form == "npy":
            p = tmp_path / ("in%d.npy" % ts)
            np.save(p, g)
        else:
            p = tmp_path / ("in%d.npy" % ts)
            np.save(p, np.asfortranarray(g.astype(np.float64)))
        inputs.append(p)
    # The float64 input is rounded to float32 as zem.write rounds it.
    want = [g.astype(np.float64).astype(np.float32) for g in grids]
    block = (4, 8, 16)
    zem.write(tmp_path / "py", want, block=block, **options)

    args = ["create", "--dims", *SHAPE[::-1], "--block", *block[::-1],
            "--in", *inputs, "--out", tmp_path / "cli", "--jobs", 3]
    if "cycles" in options:
        args += ["--cycles", *options["cycles"]]
    if "times" in options:
        args += ["--times", *options["times"]]
    if "error_bound" in options:
        args += ["--error-bound", repr(options["error_bound"])]
    if "version" in options:
        args += ["--version", options["version"]]
    if "name" in options:
        args += ["--name", options["name"]]
    if "varname" in options:
        args += ["--varname", options["varname"]]
    if "spacing" in options:
        args += ["--spacing", *options["spacing"][::-1]]
    if options.get("delogify"):
        args += ["--delogify"]
    if options.get("prefer_levels"):
        args += ["--prefer-levels"]
    r = run_zem(*args)
    assert r.returncode == 0, r.stderr
    made, written = tree(tmp_path / "cli"), tree(tmp_path / "py")
    assert sorted(made) == sorted(written)
    assert made == written
    header = str(tmp_path / "cli" / (options.get("name", "data") + ".txt"))
    check = run_zem("check", header, "--decode")
    assert check.returncode == 0, check.stdout + check.stderr


@pytest.mark.parametrize("bad", ["short.raw", "shape.npy", "int.npy", "missing.raw"])
def test_unreadable_input_is_named(tmp_path, grids, bad):
    p = tmp_path / bad
    if bad == "short.raw":
        grids[0].ravel()[:-1].astype("<f4").tofile(p)
    elif bad == "shape.npy":
        np.save(p, grids[0].transpose())
    elif bad == "int.npy":
        np.save(p, grids[0].astype(np.int32))
    r = run_zem("create", "--dims", *SHAPE[::-1], "--block", 8, 8, 8, "--in", p,
                "--out", tmp_path / "out" / "deeper")
    assert r.returncode == 1
    assert str(p) in r.stderr
    # Nothing of the refused dataset stays: not even the directories it made.
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("extra", [["--times", 1, 2], ["--cycles", 4, 5], ["--varname", "a b"],
                                   ["--cycles", 3, 3, 3]])
def test_usage_errors(tmp_path, grids, extra):
    ins = []
    for ts in range(3):
        p = tmp_path / ("g%d.npy" % ts)
        np.save(p, grids[ts])
        ins.append(p)
    r = run_zem("create", "--dims", *SHAPE[::-1], "--block", 8, 8, 8, "--in", *ins,
                "--out", tmp_path / "out", *extra)
    assert r.returncode == 2, r.stderr
    assert not (tmp_path / "out" / "data.txt").exists()
