#!/usr/bin/python3
"""Benchmark of the Python package on a 512 x 256 x 256 grid in 64^3 blocks (not a test).

Reading one whole time state:
  blocks    read_block over every block in turn (one thread): the sum of GetVar over
            the blocks plus a copy each, the reference for ds.read
  read x1   ds.read(ts, threads=1): the same blocks assembled into one [z, y, x] array
  read xN   ds.read(ts, threads=N)
Writing one time state (zem.write of one array, every block encoded and written):
  write x1, write xN

Rounds are interleaved (every case once per round, after one warm-up round) and the
medians reported, so that the ratios compare cases measured side by side.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_python.py [--rounds 5] [--threads 8]
"""

import argparse
import contextlib
import os
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

import zem

SHAPE = (256, 256, 512)  # z, y, x
BLOCK = (64, 64, 64)


def field(shape, ts):
    """A smooth field with noise of about 1e-3 of its range: about 8 significant bits per
    sample survive the transform, as in a moderate simulation field."""
    nz, ny, nx = shape
    rng = np.random.default_rng(ts)
    x = np.arange(nx, dtype=np.float32)
    y = np.arange(ny, dtype=np.float32)[:, None]
    out = np.empty(shape, dtype=np.float32)
    base = np.sin(0.05 * x + ts) * np.cos(0.04 * y)
    for z in range(nz):
        out[z] = base + 0.3 * np.sin(0.03 * z) + 1e-3 * rng.standard_normal((ny, nx), dtype=np.float32)
    return out


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


@contextlib.contextmanager
def scratch_directory(given, prefix):
    """The directory given, or a new one in /var/tmp that is removed at the end."""
    scratch = given or tempfile.mkdtemp(prefix=prefix, dir="/var/tmp")
    os.makedirs(scratch, exist_ok=True)
    try:
        yield scratch
    finally:
        if given is None:
            shutil.rmtree(scratch, ignore_errors=True)


def rounds_and_dir(doc):
    """A parser of --rounds and --dir (a scratch directory), described by doc's first line."""
    ap = argparse.ArgumentParser(description=doc.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--dir", default=None, help="scratch directory (default: a new one in /var/tmp)")
    return ap


def written_once(scratch, shape, block, states):
    """The header of a dataset of `states` time states of field() in scratch/ds, written
    on the first run in that directory and reused after."""
    header = os.path.join(scratch, "ds", "data.txt")
    if not os.path.exists(header):
        header = zem.write(os.path.join(scratch, "ds"), (field(shape, ts) for ts in range(states)),
                           block=block)
    return header


def interleaved_medians(cases, rounds):
    """Every case (a call that returns its seconds) once per round, after one warm-up
    round; the median of each case's rounds."""
    times = {k: [] for k in cases}
    for r in range(rounds + 1):
        for k, fn in cases.items():
            t = fn()
            if r > 0:
                times[k].append(t)
    return {k: statistics.median(v) for k, v in times.items()}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--dir", default=None, help="scratch directory (default: a new one in /var/tmp)")
    args = ap.parse_args()
    n = args.threads

    with scratch_directory(args.dir, "zem-bench-python-") as scratch:
        data = field(SHAPE, 0)
        header = zem.write(os.path.join(scratch, "read"), [data], block=BLOCK)
        ds = zem.open(header)
        blocks = ds.blocks
        zones = data.size

        def all_blocks():
            for b in blocks:
                ds.read_block(b.index)

        out = np.empty(SHAPE, np.float32)
        cases = {
            "blocks": all_blocks,
            "read x1": lambda: ds.read(0, threads=1, out=out),
            "read x%d" % n: lambda: ds.read(0, threads=n, out=out),
            "write x1": lambda: zem.write(os.path.join(scratch, "w1"), [data], block=BLOCK,
                                          threads=1),
            "write x%d" % n: lambda: zem.write(os.path.join(scratch, "wn"), [data],
                                               block=BLOCK, threads=n),
        }
        med = interleaved_medians({k: (lambda fn=fn: timed(fn)) for k, fn in cases.items()},
                                  args.rounds)

        print("grid %d x %d x %d (x y z), %d blocks of 64^3, %d rounds, medians"
              % (SHAPE[2], SHAPE[1], SHAPE[0], len(blocks), args.rounds))
        print("%-10s %10s %12s" % ("case", "seconds", "ns/zone"))
        for k in cases:
            print("%-10s %10.4f %12.2f" % (k, med[k], med[k] / zones * 1e9))
        print()
        print("read x1 / blocks        %.3f  (target at most 1.10)" % (med["read x1"] / med["blocks"]))
        print("read x1 / read x%-2d      %.2f   (target at least 5)" % (n, med["read x1"] / med["read x%d" % n]))
        print("write x1 / write x%-2d    %.2f   (target at least 5)" % (n, med["write x1"] / med["write x%d" % n]))
        print("usable cores: %d" % zem.usable_cores())
        ds.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
