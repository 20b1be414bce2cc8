"""One dataset, one answer: zem (text and JSON), the Python package and the ParaView
reader (through pvbatch) read a handful of small datasets, each with one thing that the
clients used to answer differently, and must give the same values bit for bit, the same
findings and the same file and reason for every refusal.

    python3 cross_client_test.py --zem ZEM --work DIR [--pvbatch PVBATCH --plugin SO --pvpath P]

Rows: a header stride, strides that do not divide the block sizes (also at levels of
detail), levels through every Python door, zem.write of xarray and Dask arrays, pickled
datasets on a local Dask cluster, overlapping blocks, a block file cut short, a missing
block file, a damaged brick, a missing header, the Python conventions (one row per call
and the exception it raises); with the integrity index: a file changed after indexing, a
stale index, another dataset's index. Without --pvbatch the ParaView column is left out.
"""
import argparse
import errno
import hashlib
import json
import os
import shutil
import subprocess
import sys

import numpy as np

import zem

parser = argparse.ArgumentParser()
parser.add_argument("--zem", required=True)
parser.add_argument("--work", required=True)
parser.add_argument("--pvbatch", default="")
parser.add_argument("--plugin", default="")
parser.add_argument("--pvpath", default="", help="PYTHONPATH for pvbatch (ParaView's modules)")
args = parser.parse_args()
HERE = os.path.dirname(os.path.abspath(__file__))
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, flush=True)
    return ok


def run_zem(*a):
    return subprocess.run([args.zem] + [str(x) for x in a], capture_output=True, text=True)


def bits(a):
    """The float32 bytes of an array, so that NaNs compare too."""
    return np.ascontiguousarray(a, dtype=np.float32).tobytes()


def sha(a):
    return hashlib.sha256(bits(a)).hexdigest()


def grid(shape, ts):
    z, y, x = np.indices(shape, dtype=np.float32)
    return (np.sin(0.3 * x + 0.2 * y + 0.1 * z + ts) + 0.01 * x).astype(np.float32)


def write(name, shape=(16, 16, 24), block=(8, 8, 8), index=False):
    """A dataset; without index, as one written elsewhere (the rows damage it by hand,
    and the writer's integrity index would refuse every such change first)."""
    d = os.path.join(args.work, name)
    shutil.rmtree(d, ignore_errors=True)
    h = zem.write(d, [grid(shape, 0), grid(shape, 1)], block=block)
    if not index:
        os.remove(h + ".zemidx")
    return h


def block_file(header, block, ts):
    """The block's file as the reader names it (zem ranges --json)."""
    r = run_zem("ranges", header, "--ts", ts, "--json")
    return json.loads(r.stdout)["time_states"][0]["blocks"][block]["file"]


def records(findings):
    return sorted(json.dumps(f, sort_keys=True) for f in findings)


def zem_check_records(header):
    r = run_zem("check", header, "--json")
    j = json.loads(r.stdout)
    return records(j["problems"] + j["dataset_problems"] + j["warnings"]), r


def paraview(header, ts, var="var"):
    """The reader plugin's errors and blocks, or None without pvbatch."""
    if not args.pvbatch:
        return None
    out = os.path.join(args.work, "pv-%s-%d.json" % (os.path.basename(header), ts))
    env = dict(os.environ, PYTHONPATH=args.pvpath)
    env.pop("ZEM_PLUGIN", None)  # the reader finds its database plugin beside it
    r = subprocess.run([args.pvbatch, "--no-mpi", os.path.join(HERE, "pv_answers.py"),
                        "--plugin", args.plugin, "--header", header, "--ts", str(ts),
                        "--var", var, "--out", out], capture_output=True, text=True, env=env)
    if not check(os.path.exists(out), "pvbatch wrote no answer for %s: %s" % (header, r.stderr)):
        return {"errors": [], "blocks": {}}
    with open(out) as f:
        return json.load(f)


def same_values(name, header, ts, extract_args=()):
    """zem extract (the whole grid, its default stride) equals ds.read(ts) bit for bit,
    and the ParaView reader's every block equals ds.read_block."""
    out = os.path.join(args.work, name + ".npy")
    r = run_zem("extract", header, "--ts", ts, "--out", out, *extract_args)
    check(r.returncode == 0, "%s: zem extract failed: %s" % (name, r.stderr))
    with zem.open(header) as ds:
        grid_py = ds.read(ts)
        if r.returncode == 0:
            grid_zem = np.load(out)
            check(grid_zem.shape == grid_py.shape and bits(grid_zem) == bits(grid_py),
                  "%s: zem extract and ds.read differ" % name)
        blocks = {b.index: ds.read_block(b.index, ts) for b in ds.blocks}
        # Each block's zones in the grid read (its strided zones laid end to end).
        zones = {b.index: tuple(slice(lo, hi) for lo, hi in b.zones) for b in ds.blocks}
        if name != "overlap":
            for b in ds.blocks:
                check(bits(grid_py[zones[b.index]]) == bits(blocks[b.index]),
                      "%s: block %d is not in its zones of ds.read" % (name, b.index))
    pv = paraview(header, ts)
    if pv is not None:
        check(not pv["errors"], "%s: ParaView reported %s" % (name, pv["errors"]))
        check(sorted(int(b) for b in pv["blocks"]) == sorted(blocks),
              "%s: ParaView served blocks %s" % (name, sorted(pv["blocks"])))
        # A block's grid holds the zones of its extents as every client assembles them
        # (where blocks overlap, the highest-numbered block's).
        for b in blocks:
            got = pv["blocks"].get(str(b))
            if not check(got is not None, "%s: ParaView gave no block %d" % (name, b)):
                continue
            want = grid_py[zones[b]]
            check(got["sha256"] == sha(want),
                  "%s: ParaView's block %d differs from ds.read's zones" % (name, b))
    return grid_py


def same_findings(name, header):
    from_zem, r = zem_check_records(header)
    with zem.open(header) as ds:
        from_py = records(ds.check())
    check(from_zem == from_py, "%s: zem check --json and ds.check differ:\n%s\n%s"
          % (name, from_zem, from_py))
    return [json.loads(f) for f in from_zem], r


def check_finds_the_read(name, header, want, e):
    """The check finds only want (kind, block, time state), with the reason of the
    read's refusal e."""
    found, _ = same_findings(name, header)
    check([(f["kind"], f.get("block"), f.get("ts")) for f in found] == [want],
          "%s: findings %s" % (name, found))
    check(found and e is not None and found[0]["reason"] == e.reason,
          "%s: the check's reason %r is not the read's"
          % (name, found[0]["reason"] if found else None))


def same_refusal(name, header, ts, zem_args, python_read, expect_type, file, code):
    """The read refused the same way everywhere: the Python exception (its type, file,
    block, time state, code and reason), zem's message and ParaView's."""
    try:
        python_read()
        check(False, "%s: Python read without error" % name)
        return None
    except zem.Error as e:
        err = e
    check(isinstance(err, expect_type), "%s: Python raised %r" % (name, type(err)))
    check(err.file == file, "%s: Python names %s, not %s" % (name, err.file, file))
    check(getattr(err, "code", None) == code, "%s: code %r" % (name, getattr(err, "code", None)))
    check("avtZEMFileFormat" not in str(err) and "Exception]" not in str(err),
          "%s: the reason holds the reader's words: %s" % (name, err))
    r = run_zem(*zem_args)
    check(r.returncode == 1, "%s: zem %s exit %d" % (name, zem_args[0], r.returncode))
    said = [l for l in r.stderr.splitlines() if not l.startswith("zem: warning: ")]
    check(said[:1] == ["zem: " + str(err)],
          "%s: zem says %r, Python %r" % (name, r.stderr, str(err)))
    pv = paraview(header, ts)
    if pv is not None:
        check(pv["errors"] == [str(err)], "%s: ParaView says %s, Python %r"
              % (name, pv["errors"], str(err)))
    return err


os.makedirs(args.work, exist_ok=True)

# --- a header stride: every client reads the strided grid without being told ----------
h = write("stride")
with zem.open(h) as ds:
    full = ds.read(1)
with open(h, "a") as f:
    f.write("orvex_stride 2 2 2\n")
values = same_values("stride", h, 1)
check(values.shape == (8, 8, 12), "stride: the grid read is %s" % (values.shape,))
check(bits(values) == bits(full[::2, ::2, ::2]), "stride: the values are not every second zone")
found, _ = same_findings("stride", h)
check(found == [], "stride: findings %s" % found)
# The layout: zem blocks --json and ds.neighbours name the same face neighbours.
table = json.loads(run_zem("blocks", h, "--json").stdout)["blocks"]
with zem.open(h) as ds:
    check([[list(n) for n in b] for b in ds.neighbours] ==
          [[[i, f] for i, f in zip(b["neighbours"], b["neighbour_faces"])] for b in table],
          "stride: ds.neighbours differ from zem blocks --json")
    check(all(b["extents"] == [e for o, n, k in zip(reversed(blk.offset), reversed(blk.size),
                                                      reversed(ds.stride))
                               for e in (o // k, o // k + n // k)]
              for b, blk in zip(table, ds.blocks)),
          "stride: zem blocks' extents are not the blocks' strided zones")

# --- strides that do not divide the block sizes: the reader's strided grid everywhere ---
def strided_reference(pieces, stride):
    """The grid the reader serves, assembled from each block's unstrided values here:
    per axis the blocks' distinct offsets in order, each taking size // stride zones
    (at least 1) from the running sum. pieces: (offset (z, y, x), values [z, y, x])."""
    starts, total = [], []
    for a in range(3):
        size_at = {}
        for off, v in pieces:
            size_at[off[a]] = max(1, v.shape[a] // stride[a])
        run, start = 0, {}
        for o in sorted(size_at):
            start[o] = run
            run += size_at[o]
        starts.append(start)
        total.append(run)
    out = np.full(total, np.nan, dtype=np.float32)
    for off, v in pieces:
        n = [max(1, v.shape[a] // stride[a]) for a in range(3)]
        part = v[::stride[0], ::stride[1], ::stride[2]][:n[0], :n[1], :n[2]]
        lo = [starts[a][off[a]] for a in range(3)]
        out[lo[0]:lo[0] + n[0], lo[1]:lo[1] + n[1], lo[2]:lo[2] + n[2]] = part
    return out


def pieces_at(header, ts, level):
    """(offset at the level, unstrided values) of every block of an unstrided header."""
    with zem.open(header) as ds:
        return [(tuple(o >> level for o in b.offset), ds.read_block(b.index, ts, level=level))
                for b in ds.blocks]


import dask.array as dask_array_module  # noqa: E402
import xarray as xr  # noqa: E402

# Blocks of 4 and 3 zones along every axis; strides (x y z) 2 1 1 and 2 1 3.
plain = write("nodivide", shape=(7, 7, 7), block=(4, 4, 4))
for stride_xyz in ((2, 1, 1), (2, 1, 3)):
    name = "stride-%d%d%d" % stride_xyz
    h = os.path.join(os.path.dirname(plain), name + ".txt")
    with open(plain) as f, open(h, "w") as g:
        g.write(f.read() + "orvex_stride %d %d %d\n" % stride_xyz)
    st = tuple(reversed(stride_xyz))
    want = strided_reference(pieces_at(plain, 1, 0), st)
    values = same_values(name, h, 1)
    check(values.shape == want.shape and bits(values) == bits(want),
          "%s: the grid read is %s, the reader's strided grid %s" % (name, values.shape,
                                                                     want.shape))
    with zem.open(h) as ds:
        check(ds.shape == want.shape, "%s: ds.shape %s, the grid read %s"
              % (name, ds.shape, want.shape))
        arr = ds["var"]
        check(arr.shape[1:] == want.shape and bits(arr[1]) == bits(want),
              "%s: ds[var][1] differs from the strided grid" % name)
        check(bits(arr[1, 1:, ::2, -2:]) == bits(want[1:, ::2, -2:]),
              "%s: a selection of ds[var] differs" % name)
        check(bits(zem.dask_array(h)[1].compute(scheduler="threads")) == bits(want),
              "%s: the Dask array differs" % name)
        x = xr.open_dataset(h, engine="zem")
        check(bits(x["var"].isel(time=1).values) == bits(want), "%s: xarray differs" % name)
        check(x["var"].shape[1:] == want.shape, "%s: xarray's shape %s" % (name, x["var"].shape))
        x.close()
        for level in list(ds.levels)[1:]:
            ref = strided_reference(pieces_at(plain, 1, level), st)
            got = ds.read(1, level=level)
            check(bits(got) == bits(ref), "%s: level %d is %s, the strided coarse grid %s"
                  % (name, level, got.shape, ref.shape))
            check(bits(ds["var"].level(level)[1]) == bits(ref),
                  "%s: ds[var].level(%d) differs" % (name, level))
    found, r = same_findings(name, h)
    check([(f["kind"], f["severity"]) for f in found] == [("stride", "warning")] and
          r.returncode == 0, "%s: zem check says %s" % (name, found))

# --- levels through every Python door, against ds.read(ts, level=k) -----------------
h = write("levels", shape=(16, 16, 24))
with zem.open(h) as ds:
    levels = list(ds.levels)
    check(len(levels) >= 3, "levels: only %s offered" % levels)
    info = json.loads(run_zem("info", h, "--json").stdout)
    check(info["mesh"]["levels"] == len(levels),
          "levels: zem info --json counts %s, ds.levels %s" % (info["mesh"]["levels"], levels))
    for k in levels:
        want = np.stack([ds.read(ts, level=k) for ts in range(len(ds))])
        doors = {
            "Array.level": ds["var"].level(k)[...],
            "dask_array": zem.dask_array(h, level=k).compute(scheduler="threads"),
            "xarray": xr.open_dataset(h, engine="zem", level=k)["var"].values,
        }
        for door, got in doors.items():
            check(got.shape == want.shape and bits(got) == bits(want),
                  "levels: %s at level %d differs from ds.read" % (door, k))
        for b in ds.blocks:
            zones = tuple(slice(o >> k, (o >> k) + v) for o, v in
                          zip(b.offset, ds.read_block(b.index, 1, level=k).shape))
            check(bits(ds.read_block(b.index, 1, level=k)) == bits(want[1][zones]),
                  "levels: read_block(%d, level=%d) differs from ds.read's zones" % (b.index, k))
        # The coarse grid's coordinates: the centres of its zones, each 2**k zones of the
        # full grid (spacing 1) wide, within the full grid's extent.
        x = xr.open_dataset(h, engine="zem", level=k)
        for axis, n in zip("zyx", ds.grid_shape):
            edges = np.minimum(np.arange(x.sizes[axis] + 1) * 2.0 ** k, n)
            check(np.array_equal(x[axis].values, (edges[:-1] + edges[1:]) / 2),
                  "levels: xarray's %s at level %d is %s" % (axis, k, x[axis].values))
        x.close()
    r = run_zem("extract", h, "--ts", 1, "--level", levels[-1], "--out",
                os.path.join(args.work, "coarse.npy"))
    check(r.returncode == 0 and bits(np.load(os.path.join(args.work, "coarse.npy"))) ==
          bits(ds.read(1, level=levels[-1])), "levels: zem extract --level differs")

# --- zem.write of xarray and Dask arrays: values, times and spacing read back ----------
src = np.stack([grid((6, 5, 7), 0), grid((6, 5, 7), 1)])
coords = {"time": [0.25, 0.75], "cycle": ("time", [10, 20]),
          "z": np.arange(6) * 3.0 + 1.5, "y": np.arange(5) * 2.0 + 1.0, "x": np.arange(7) + 0.5}
xa = xr.DataArray(src, dims=("time", "z", "y", "x"), coords=coords)
for name, data, times, cycles, spacing in [
        ("DataArray 4-D", xa, [0.25, 0.75], [10, 20], (3, 2, 1)),
        ("DataArray 3-D", xa.isel(time=1), [0.75], [20], (3, 2, 1)),
        ("DataArray of Dask", xa.chunk({"time": 1, "z": 3}), [0.25, 0.75], [10, 20], (3, 2, 1)),
        ("DataArray, axes swapped", xa.transpose("time", "x", "z", "y"), [0.25, 0.75], [10, 20],
         (3, 2, 1)),
        ("Dask array", dask_array_module.from_array(src, chunks=(1, 3, 3, 3)), [0.0, 1.0], [0, 1],
         (1, 1, 1)),
        ("xarray Dataset, var=", xr.Dataset({"a": xa * 2, "b": xa}), [0.25, 0.75], [10, 20],
         (3, 2, 1))]:
    d = os.path.join(args.work, "written")
    shutil.rmtree(d, ignore_errors=True)
    kw = {"var": "b"} if name.startswith("xarray Dataset") else {}
    hw = zem.write(d, data, block=4, error_bound=1e-4, **kw)
    with zem.open(hw) as ds:
        check((ds.times, ds.cycles, ds.spacing) == (times, cycles, spacing),
              "write %s: times %s cycles %s spacing %s" % (name, ds.times, ds.cycles, ds.spacing))
        back = np.stack([ds.read(ts) for ts in range(len(ds))])
        check(back.shape == src[-len(times):].shape and
              float(np.abs(back - src[-len(times):]).max()) <= 1e-4,
              "write %s: the values read back differ" % name)
try:
    zem.write(os.path.join(args.work, "written"), xr.Dataset({"a": xa, "b": xa}))
    check(False, "write: a Dataset of two variables was written")
except TypeError as e:
    check("'a'" in str(e) and "var=" in str(e), "write: the Dataset's refusal says %r" % str(e))

# --- pickled datasets and arrays: round trips, and da.from_array on a local cluster ----
import pickle  # noqa: E402
h = write("pickled")
with zem.open(h) as ds:
    whole = np.stack([ds.read(0), ds.read(1)])
    for obj in (ds, ds["var"], ds["delogify"].level(1)):
        copy = pickle.loads(pickle.dumps(obj))
        check(type(copy) is type(obj) and repr(copy) == repr(obj),
              "pickle: %r came back as %r" % (obj, copy))
    check(bits(pickle.loads(pickle.dumps(ds["var"]))[...]) == bits(whole),
          "pickle: the unpickled array reads other values")
out = os.path.join(args.work, "cluster.npz")
r = subprocess.run([sys.executable, os.path.join(HERE, "cluster_reads.py"), h, out],
                   capture_output=True, text=True)
if check(r.returncode == 0, "pickle: the reads on a local cluster failed: %s" % r.stderr[-2000:]):
    got = np.load(out)
    for door in ("from_array", "dask_array"):
        check(bits(got[door]) == bits(whole), "pickle: %s on a cluster differs" % door)

# --- Python conventions: one row per call and the exception it raises ----------------
h = write("conventions")
miss = os.path.join(args.work, "nowhere", "data.txt")
odd = os.path.join(args.work, "conventions-\udcff")  # a name that is not UTF-8
shutil.rmtree(os.fsencode(odd), ignore_errors=True)
shutil.copytree(os.fsencode(os.path.dirname(h)), os.fsencode(odd))
odd_header = os.path.join(odd, os.path.basename(h))
with zem.open(h) as ds:
    last = ds.read(len(ds) - 1)
    ROWS = [
        ("ds['nope']", lambda: ds["nope"], KeyError),
        ("ds.read(var='nope')", lambda: ds.read(var="nope"), ValueError),
        ("ds.read(level=-1)", lambda: ds.read(level=-1), ValueError),
        ("ds.read(level=99)", lambda: ds.read(level=99), ValueError),
        ("ds.level_shape(9)", lambda: ds.level_shape(9), ValueError),
        ("ds['var'].level(99)", lambda: ds["var"].level(99), ValueError),
        ("zem.dask_array(level=99)", lambda: zem.dask_array(h, level=99), ValueError),
        ("ds.read(time=-1.0)", lambda: ds.read(time=-1.0), ValueError),
        ("ds.read(len(ds))", lambda: ds.read(len(ds)), IndexError),
        ("ds.read(ts=1.5)", lambda: ds.read(ts=1.5), TypeError),
        ("zem.open(missing)", lambda: zem.open(miss), zem.MissingFileError),
        ("zem.open(42)", lambda: zem.open(42), TypeError),
        ("zem.open('a\\0b')", lambda: zem.open("a\0b"), ValueError),
    ]
    for what, call, expected in ROWS:
        try:
            call()
            check(False, "conventions: %s raised nothing, not %s" % (what, expected.__name__))
        except Exception as e:  # noqa: BLE001 (the row says which)
            check(isinstance(e, expected),
                  "conventions: %s raised %r, not %s" % (what, e, expected.__name__))
    check(bits(ds.read(-1)) == bits(last) and bits(ds[-1]) == bits(last),
          "conventions: ds.read(-1) is not the last time state")
    check(ds["var"].attrs == ds.attrs and ds["var"].attrs["varname"] == "var",
          "conventions: ds[var].attrs is %r" % (ds["var"].attrs,))
    check(ds.variables == ["var", "delogify"] and ds.default_variables == ["var"],
          "conventions: variables %s, default %s" % (ds.variables, ds.default_variables))
    check(set(xr.open_dataset(h, engine="zem").data_vars) == {"var"},
          "conventions: xarray shows more than the header's variable")
try:
    zem.open(miss)
except zem.MissingFileError as e:
    check(not isinstance(e, zem.BlockError) and e.code == "not-found",
          "conventions: a missing header is a BlockError or has code %r" % e.code)
for path in (odd_header, os.fsencode(odd_header), __import__("pathlib").Path(odd_header)):
    try:
        with zem.open(path) as ds:
            check(ds.path == odd_header and bits(ds.read(len(ds) - 1)) == bits(last),
                  "conventions: %r opens as %r" % (path, ds.path))
    except Exception as e:  # noqa: BLE001
        check(False, "conventions: zem.open(%r) raised %r" % (path, e))
# A directory whose name is not UTF-8, given as bytes: written and read back there.
odd_out = os.fsencode(os.path.join(args.work, "written-\udcfe"))
shutil.rmtree(odd_out, ignore_errors=True)
try:
    hw = zem.write(odd_out, [grid((4, 4, 4), 0)], block=4)
    check(os.fsencode(hw).startswith(odd_out) and os.path.exists(os.fsencode(hw)),
          "conventions: zem.write into %r gave %r" % (odd_out, hw))
    with zem.open(os.fsencode(hw)) as ds:
        check(ds.read(0).shape == (4, 4, 4), "conventions: the bytes-named dataset reads %s"
              % (ds.read(0).shape,))
except Exception as e:  # noqa: BLE001
    check(False, "conventions: zem.write into a bytes path raised %r" % e)
# A missing block file: a MissingBlockError, a BlockError too, with the check's code.
hm = write("missing-code")
os.remove(block_file(hm, 2, 1))
with zem.open(hm) as ds:
    try:
        ds.read(1)
        check(False, "conventions: a read with a missing block file raised nothing")
    except zem.MissingBlockError as e:
        found, _ = same_findings("missing-code", hm)
        codes = [(f["kind"], f.get("code")) for f in found if f.get("block") == e.block]
        check(isinstance(e, zem.BlockError) and codes == [("unusable", e.code)],
              "conventions: the read's code %r, the check's %s" % (e.code, codes))

# --- default variables: the header's, and delogify when the header asks for it -------
for delog in (False, True):
    d = os.path.join(args.work, "defaults-%d" % delog)
    shutil.rmtree(d, ignore_errors=True)
    hd = zem.write(d, [grid((8, 8, 8), 0)], block=8, delogify=delog)
    want = ["var", "delogify"] if delog else ["var"]
    with zem.open(hd) as ds:
        check(ds.variables == ["var", "delogify"] and ds.default_variables == want,
              "defaults: delogify %s: variables %s, default %s" % (delog, ds.variables,
                                                                  ds.default_variables))
    x = xr.open_dataset(hd, engine="zem")
    check(list(x.data_vars) == want, "defaults: delogify %s: xarray shows %s"
          % (delog, list(x.data_vars)))
    x.close()
    r = run_zem("export", hd, "--out", os.path.join(args.work, "defaults-out-%d" % delog))
    said = r.stdout.splitlines()[0].split(" blocks, variable", 1)[-1] if r.stdout else ""
    check(r.returncode == 0 and said.lstrip("s ").split(", ") == want,
          "defaults: delogify %s: zem export says %r" % (delog, r.stdout))

# --- overlapping blocks: the highest-numbered block's zones, in every client ----------
h = write("overlap", shape=(8, 8, 16))
shifted = os.path.join(args.work, "overlap-block1.raw")
other = np.full((8, 8, 8), 7.0, dtype=np.float32)
other.tofile(shifted)
for ts in (0, 1):
    path = block_file(h, 1, ts)
    r = run_zem("encode", "--dims", 8, 8, 8, "--origin", 4, 0, 0, "--in", shifted, "--out", path)
    check(r.returncode == 0, "overlap: zem encode: %s" % r.stderr)
values = same_values("overlap", h, 0)
check(bits(values[:, :, 4:12]) == bits(np.full((8, 8, 8), 7.0, np.float32)),
      "overlap: zones 4..12 are not block 1's")
check(bool(np.isnan(values[:, :, 12:]).all()), "overlap: zones 12..16 are not NaN")
found, _ = same_findings("overlap", h)
kinds = sorted(set(f["kind"] for f in found))
check("overlap" in kinds and "uncovered" in kinds, "overlap: findings %s" % kinds)
# zem slice reads the same zones (its picture's range is block 1's value).
r = run_zem("slice", h, "--axis", "z", "--index", 3, "--out",
            os.path.join(args.work, "overlap.png"))
check(r.returncode == 0, "overlap: zem slice: %s" % r.stderr)

# --- a block file cut short: a failure in every client --------------------------------
h = write("short")
path = block_file(h, 2, 1)
os.truncate(path, os.path.getsize(path) - 10)
with zem.open(h) as ds:
    e = same_refusal("short", h, 1, ["read", h, "--block", 2, "--ts", 1],
                     lambda: ds.read_block(2, ts=1), zem.BlockError, path, "short")
    if e is not None:
        check(e.reason.startswith("the file is cut short: it is "),
              "short: the reason is %r" % e.reason)
    try:
        ds.ranges(1)
        check(False, "short: ds.ranges without error")
    except zem.BlockError as er:
        check(er.file == path and er.block == 2 and er.ts == 1 and er.code == "short",
              "short: ds.ranges raised %r" % er)
        r = run_zem("ranges", h, "--ts", 1)
        check(r.returncode == 1 and str(er) in r.stdout,
              "short: zem ranges says %r, Python %r" % (r.stdout, str(er)))
        rj = json.loads(run_zem("ranges", h, "--ts", 1, "--json").stdout)
        row = rj["time_states"][0]["blocks"][2]
        check(row.get("code") == "short" and row.get("reason") == er.reason,
              "short: zem ranges --json %s, Python %r" % (row, er.reason))
        check(e is None or er.reason == e.reason,
              "short: ranges says %r, the read %r" % (er.reason, e.reason if e else None))
check_finds_the_read("short", h, ("short", 2, 1), e)

# --- a missing block file: FileNotFoundError naming it, and the way back --------------
h = write("missing")
path = block_file(h, 3, 1)
os.remove(path)
with zem.open(h) as ds:
    e = same_refusal("missing", h, 1,
                     ["extract", h, "--ts", 1, "--out", os.path.join(args.work, "m.npy")],
                     lambda: ds.read(1), FileNotFoundError, path, "not-found")
    if e is not None:
        check(e.errno == errno.ENOENT and e.block == 3 and e.ts == 1,
              "missing: errno %s block %s ts %s" % (e.errno, e.block, e.ts))
        check(e.reason == "no such file",
              "missing: the reason %r for one file gone (its directory there)" % e.reason)
check_finds_the_read("missing", h, ("unusable", 3, 1), e)

# --- the block files gone as a whole (a moved dataset): the way back ------------------
h = write("moved")
gone = os.path.join(args.work, "moved", "data_blocks")
shutil.rmtree(gone)
with zem.open(h) as ds:  # (the time file went too: the reader's fallback time states)
    try:
        ds.read(0)
    except FileNotFoundError as e0:
        path = e0.file
    e = same_refusal("moved", h, 0, ["blocks", h], lambda: ds.read(0),
                     FileNotFoundError, path, "not-found")
    if e is not None:
        check(e.file.startswith(gone) and e.block == 0 and e.ts == 0 and
              "zem relocate" in e.reason,
              "moved: %s block %s ts %s reason %r" % (e.file, e.block, e.ts, e.reason))

# --- one bad file of time state 0: the layout from another time state, said once ------
for how in ("missing", "damaged"):
    name = "bad-ts0-" + how
    h = write(name)
    path = block_file(h, 1, 0)
    if how == "missing":
        os.remove(path)
    else:
        with open(path, "r+b") as f:
            f.write(b"XXXX")
    values = same_values(name, h, 1)
    r = run_zem("blocks", h)
    check(r.returncode == 0 and ("zem: warning: " + path + ": block 1, time state 0: ")
          in r.stderr, "%s: zem blocks says %r" % (name, r.stderr))
    with zem.open(h) as ds:
        import warnings as _w
        with _w.catch_warnings(record=True) as caught:
            _w.simplefilter("always")
            ds.read(1)
        check([str(c.message).split(";")[0] for c in caught
               if issubclass(c.category, zem.LayoutWarning)] ==
              [r.stderr.split("zem: warning: ")[1].split(";")[0]] if r.stderr else [],
              "%s: Python warned %s" % (name, [str(c.message) for c in caught]))
        e = same_refusal(name, h, 0, ["read", h, "--block", 1, "--ts", 0],
                         lambda: ds.read_block(1, ts=0), zem.BlockError, path,
                         "not-found" if how == "missing" else "damaged")
        block0 = ds.read_block(0, ts=0)
        check(block0.shape == (8, 8, 8), "%s: block 0 of time state 0: %s" % (name, block0.shape))

# --- bricks that do not match the block table -----------------------------------------
# Block 2's file replaced by block 0's (the same size, another place), at time state 1:
# refused with both places; block 1's file at time state 1 of another size; a brick of
# zero zones at time state 1; block 3's file a copy of block 2's at every time state
# (block 2's place twice, block 3's zones uncovered): a warning in Python.
h = write("swapped")
shutil.copyfile(block_file(h, 0, 1), block_file(h, 2, 1))
with zem.open(h) as ds:
    e = same_refusal("swapped", h, 1, ["read", h, "--block", 2, "--ts", 1],
                     lambda: ds.read_block(2, ts=1), zem.BlockError, block_file(h, 2, 1),
                     "damaged")
    if e is not None:
        check("[0, 8) x [0, 8) x [0, 8)" in e.reason and "[16, 24) x [0, 8) x [0, 8)" in e.reason,
              "swapped: the reason %r names not both places" % e.reason)
    # The whole grid too, on the read's worker threads (readers of their own, which never
    # made a block table): refused alike, never the brick served at the wrong place.
    for jobs in (1, 3):
        out = os.path.join(args.work, "swapped.npy")
        r = run_zem("extract", h, "--ts", 1, "--jobs", jobs, "--out", out)
        check(r.returncode == 1 and block_file(h, 2, 1) in r.stderr,
              "swapped: zem extract --jobs %d exit %d: %s" % (jobs, r.returncode, r.stderr))
    for threads in (1, 3):
        try:
            ds.read(1, threads=threads)
            check(False, "swapped: ds.read(threads=%d) without error" % threads)
        except zem.BlockError as er:
            check(er.file == block_file(h, 2, 1), "swapped: ds.read names %s" % er.file)
h = write("zero-size")
path = block_file(h, 1, 1)
with open(path, "r+b") as f:
    f.seek(30)
    f.write(b"\0\0")  # zs of brick 0
with zem.open(h) as ds:
    try:
        ds.read_block(1, ts=1)
        check(False, "zero-size: read without error")
    except zem.BlockError as er:
        check(er.file == path and er.block == 1, "zero-size: %r" % er)
h = write("duplicated")
for ts in (0, 1):
    shutil.copyfile(block_file(h, 2, ts), block_file(h, 3, ts))
with zem.open(h) as ds:
    import warnings as _w
    with _w.catch_warnings(record=True) as caught:
        _w.simplefilter("always")
        ds.read(1)
    cov = [str(c.message) for c in caught if issubclass(c.category, zem.CoverageWarning)]
    check(len(cov) == 1 and "blocks 2 and 3 share" in cov[0] and h in cov[0],
          "duplicated: Python warned %s" % cov)

# --- a damaged brick: the codec's reason, once --------------------------------------
h = write("damaged")
path = block_file(h, 1, 1)
with open(path, "r+b") as f:
    f.write(b"XXXX")
with zem.open(h) as ds:
    e = same_refusal("damaged", h, 1, ["read", h, "--block", 1, "--ts", 1],
                     lambda: ds.read_block(1, ts=1), zem.BlockError, path, "damaged")
    if e is not None:
        check(e.reason.startswith("the container header cannot be parsed"),
              "damaged: the reason is %r" % e.reason)
check_finds_the_read("damaged", h, ("unusable", 1, 1), e)

# --- a file changed after indexing: refused as damaged at every level, in every client --
h = write("changed", index=True)
path = block_file(h, 1, 1)
with open(path, "r+b") as f:
    f.seek(60)  # a band scale: read at every level, and not covered by zlib's checksum
    byte = f.read(1)
    f.seek(60)
    f.write(bytes([byte[0] ^ 0x10]))
with zem.open(h) as ds:
    e = same_refusal("changed", h, 1, ["read", h, "--block", 1, "--ts", 1],
                     lambda: ds.read_block(1, ts=1), zem.BlockError, path, "damaged")
    if e is not None:
        check(e.reason.startswith("damaged: its bytes disagree with the integrity index"),
              "changed: the reason is %r" % e.reason)
    for level in (1, 2):
        try:
            ds.read(1, level=level)
            check(False, "changed: ds.read(level=%d) without error" % level)
        except zem.BlockError as er:
            check(er.file == path and er.code == "damaged", "changed: level %d: %r" % (level, er))
        r = run_zem("extract", h, "--ts", 1, "--level", level,
                    "--out", os.path.join(args.work, "changed.npy"))
        check(r.returncode == 1 and path in r.stderr and "damaged" in r.stderr,
              "changed: zem extract --level %d: %d %r" % (level, r.returncode, r.stderr))
check_finds_the_read("changed", h, ("integrity", 1, 1), e)

# --- an index not of this header: not used, and every client says why ---------------
h = write("stale", index=True)
with open(h, "a") as f:
    f.write("# edited after the index was made\n")
other = write("other", index=True)
shutil.copyfile(other + ".zemidx", write("foreign", index=True) + ".zemidx")
for name, h in (("stale", h), ("foreign", os.path.join(args.work, "foreign", "data.txt"))):
    r = run_zem("extract", h, "--ts", 0, "--out", os.path.join(args.work, name + ".npy"))
    said = [l for l in r.stderr.splitlines() if "integrity index" in l]
    check(r.returncode == 0 and len(said) == 1 and said[0].startswith("zem: warning: " + h + ": ")
          and "is stale: it was made for another header" in said[0],
          "%s: zem extract says %r" % (name, r.stderr))
    import warnings
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        zem.open(h).close()
    texts = [str(x.message) for x in w]
    check(said and texts == [said[0][len("zem: warning: "):]],
          "%s: zem.open warns %r, zem %r" % (name, texts, said))
    found, _ = same_findings(name, h)
    check([(f["kind"], f["severity"]) for f in found] == [("integrity", "warning")],
          "%s: findings %s" % (name, found))
    same_values(name, h, 0)

# --- a missing header --------------------------------------------------------------
h = os.path.join(args.work, "nowhere", "data.txt")
try:
    zem.open(h)
    check(False, "missing header: zem.open without error")
except FileNotFoundError as e:
    check(e.errno == errno.ENOENT and e.file == h, "missing header: %r" % e)
    r = run_zem("info", h)
    check(r.returncode == 1 and r.stderr.splitlines()[:1] == ["zem: " + str(e)],
          "missing header: zem says %r, Python %r" % (r.stderr, str(e)))
    pv = paraview(h, 0)
    if pv is not None:
        check(pv["errors"] == [str(e)], "missing header: ParaView says %s, Python %r"
              % (pv["errors"], str(e)))

if failures:
    print("%d failures" % len(failures))
    sys.exit(1)
print("every client gives the same answer")
