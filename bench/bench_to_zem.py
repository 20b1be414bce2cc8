"""zem.to_zem on a LocalCluster of 1 and of 4 worker processes (one thread each), side by
side in one run: one N^3 float32 time state in chunks of 128^3 (blocks of 64), made and
held on the workers before the clock starts, so that the clock covers the writing only.

Usage: python3 bench_to_zem.py SCRATCH_DIR [N] (default 512)"""

import os
import shutil
import sys
import time

import numpy as np


def field(block, block_info=None):
    (z0, _), (y0, _), (x0, _) = block_info[None]["array-location"][1:]
    z, y, x = np.meshgrid(*(np.arange(s, dtype=np.float32) + o
                            for s, o in zip(block.shape[1:], (z0, y0, x0))), indexing="ij")
    return (np.sin(0.05 * x) * np.cos(0.03 * y) + 0.001 * z)[np.newaxis].astype(np.float32)


def main(scratch, n):
    import dask.array as da
    import distributed

    import zem

    results = {}
    for workers in (1, 4, 1, 4):
        with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                      dashboard_address=None) as cluster, \
                distributed.Client(cluster) as client:
            arr = da.zeros((1, n, n, n), chunks=(1, 128, 128, 128), dtype=np.float32)
            arr = client.persist(arr.map_blocks(field, dtype=np.float32))
            distributed.wait(arr)
            out = os.path.join(scratch, "to_zem_%d" % workers)
            shutil.rmtree(out, ignore_errors=True)
            start = time.perf_counter()
            zem.to_zem(arr, out, block=64, error_bound=1e-3)
            results.setdefault(workers, []).append(time.perf_counter() - start)
    for workers, times in sorted(results.items()):
        print("to_zem_%d^3_workers_%d %.3f" % (n, workers, min(times)))
    print("ratio %.2f" % (min(results[1]) / min(results[4])))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 512)
