#!/usr/bin/python3
"""Benchmark of the xarray backend and the Dask arrays on a 512^3 grid (not a test).

  ds.read        zem.open(h) then ds.read(0): one whole time state, all cores
  xarray         xr.open_dataset(h)["var"].isel(time=0).values: the same through the backend
  (both also on an already open dataset: ds.read(0) and x["var"].isel(time=0).values)
  dask 1 / 4     the mean over 4 time states of zem.dask_array(h) (one chunk per block
                 and time state) on a distributed.LocalCluster of 1 and of 4 worker
                 processes, one thread each

Rounds are interleaved (every case once per round, after one warm-up round) and the
medians reported, so that the ratios compare cases measured side by side.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_python_xarray.py [--rounds 5]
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
STATES = 4


def main():
    args = rounds_and_dir(__doc__).parse_args()

    import distributed
    import xarray as xr

    with scratch_directory(args.dir, "zem-bench-xarray-") as scratch:
        header = written_once(scratch, SHAPE, BLOCK, STATES)
        ds = zem.open(header)
        x = xr.open_dataset(header)
        want = np.mean([ds.read(ts).astype(np.float64).mean() for ts in range(STATES)])

        def read_opened():
            zem.open(header).read(0)

        def xarray_opened():
            xr.open_dataset(header)["var"].isel(time=0).values

        a = zem.dask_array(header)
        mean = a.astype(np.float64).mean()
        clusters = {}
        for n in (1, 4):
            cluster = distributed.LocalCluster(n_workers=n, threads_per_worker=1,
                                               processes=True, host="127.0.0.1",
                                               dashboard_address="127.0.0.1:0")
            clusters[n] = (cluster, distributed.Client(cluster, set_as_default=False))

        def dask_mean(n):
            got = clusters[n][1].compute(mean).result()
            assert abs(got - want) <= 1e-9 * abs(want), (got, want)

        # Two groups, each interleaved on its own: the reads, then the Dask means (a read
        # right after a cluster's work would pay for what the workers leave behind).
        reads = {
            "ds.read": lambda: ds.read(0),
            "xarray": lambda: x["var"].isel(time=0).values,
            "open+ds.read": read_opened,
            "open+xarray": xarray_opened,
        }
        means = {
            "dask 1 worker": lambda: dask_mean(1),
            "dask 4 workers": lambda: dask_mean(4),
        }
        cases = dict(reads, **means)
        med = {}
        for group in (reads, means):
            med.update(interleaved_medians({k: (lambda fn=fn: timed(fn))
                                            for k, fn in group.items()}, args.rounds))
        for cluster, client in clusters.values():
            client.close()
            cluster.close()

        print("grid %d^3, %d blocks of 64^3, %d time states, %d rounds, medians"
              % (SHAPE[0], len(ds.blocks), STATES, args.rounds))
        for k in cases:
            print("%-16s %9.4f s" % (k, med[k]))
        print()
        print("xarray / ds.read               %.3f  (target at most 1.15)"
              % (med["xarray"] / med["ds.read"]))
        print("open+xarray / open+ds.read     %.3f  (target at most 1.15)"
              % (med["open+xarray"] / med["open+ds.read"]))
        print("dask 1 worker / 4 workers      %.2f   (target at least 3)"
              % (med["dask 1 worker"] / med["dask 4 workers"]))
        print("usable cores: %d" % zem.usable_cores())
        x.close()
        ds.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
