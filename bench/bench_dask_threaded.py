#!/usr/bin/python3
"""Benchmark of Dask's threaded scheduler over ZEM chunks against chunks in memory (not a test).

On a 512^3 float32 grid in 64^3 blocks (one chunk per block and time state):

  ds.read        zem.open(h).read(t) on an open dataset: one time state, all cores
  dask zem       zem.dask_array(h)[t].compute() on the threaded scheduler
  dask memory    the same computation on a Dask array of the same chunks held in
                 memory (a[t].persist()): the scheduler's and the joining's own cost
  xarray zem     xr.open_dataset(h, engine="zem", chunks={})["var"].isel(time=t).values
  xarray memory  the same on the persisted variable

Rounds are interleaved (every case once per round, after one warm-up round) and the
medians reported, so that the ratios compare cases measured side by side.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_dask_threaded.py [--rounds 5]
"""

import os
import sys

import numpy as np

import zem

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_python import (interleaved_medians, rounds_and_dir, scratch_directory,  # noqa: E402
                          timed, written_once)

SHAPE = (512, 512, 512)
BLOCK = (64, 64, 64)
STATES = 2


def main():
    args = rounds_and_dir(__doc__).parse_args()

    import dask
    import xarray as xr

    with scratch_directory(args.dir, "zem-bench-dask-") as scratch:
        header = written_once(scratch, SHAPE, BLOCK, STATES)
        t = STATES - 1
        ds = zem.open(header)
        want = ds.read(t)
        a = zem.dask_array(header)
        x = xr.open_dataset(header, engine="zem", chunks={})
        with dask.config.set(scheduler="threads"):
            held = a[t].persist()
            xheld = x["var"].isel(time=t).persist()
            if not (np.array_equal(a[t].compute(), want) and
                    np.array_equal(x["var"].isel(time=t).values, want)):
                sys.exit("the Dask arrays do not give ds.read's values")
            cases = {
                "ds.read": lambda: timed(lambda: ds.read(t)),
                "dask zem": lambda: timed(lambda: a[t].compute()),
                "dask memory": lambda: timed(lambda: held.compute()),
                "xarray zem": lambda: timed(lambda: x["var"].isel(time=t).values),
                "xarray memory": lambda: timed(lambda: xheld.values),
            }
            med = interleaved_medians(cases, args.rounds)
        cores = zem.usable_cores()
        print(f"{SHAPE[0]}x{SHAPE[1]}x{SHAPE[2]} float32 in {BLOCK[0]}^3 blocks, "
              f"{len(ds.blocks)} chunks per time state, {cores} usable cores, "
              f"medians of {args.rounds} interleaved rounds")
        for k, v in med.items():
            print(f"  {k:14s} {v:8.3f} s  {v / med['ds.read']:5.2f} x ds.read")
        print(f"  dask zem / dask memory     {med['dask zem'] / med['dask memory']:5.2f}")
        print(f"  xarray zem / xarray memory {med['xarray zem'] / med['xarray memory']:5.2f}")


if __name__ == "__main__":
    main()
