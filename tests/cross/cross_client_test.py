"""One dataset, one answer: zem (text and JSON), the Python package and the ParaView
reader (through pvbatch) read a handful of small datasets, each with one thing that the
clients used to answer differently, and must give the same values bit for bit, the same
findings and the same file and reason for every refusal.

    python3 cross_client_test.py --zem ZEM --work DIR [--pvbatch PVBATCH --plugin SO --pvpath P]

Rows: a header stride, overlapping blocks, a block file cut short, a missing block file,
a damaged brick, a missing header; with the integrity index: a file changed after
indexing, a stale index, another dataset's index. Without --pvbatch the ParaView column is
left out.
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
        # Each block's zones in the grid read: its offset and size thinned by the stride.
        zones = {b.index: tuple(slice(o // k, o // k + max(1, n // k))
                                for o, n, k in zip(b.offset, b.size, ds.stride))
                 for b in ds.blocks}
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
    check(r.stderr.splitlines()[:1] == ["zem: " + str(err)],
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
        check("zem relocate" in e.reason, "missing: the reason %r names no way back" % e.reason)
check_finds_the_read("missing", h, ("unusable", 3, 1), e)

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
