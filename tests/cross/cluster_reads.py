"""Reads a dataset on a local Dask cluster of worker processes, the way a user does:
``da.from_array(ds[var])`` (the array object pickled into the graph) and zem.dask_array.

    python3 cluster_reads.py HEADER OUT.npz

OUT.npz holds "from_array" and "dask_array", each the whole (time, z, y, x) array. A
script of its own: worker processes start by importing the main module, which must not
run the cross-client table again.
"""
import sys

import numpy as np


def main():
    import dask.array as da
    from dask.distributed import Client, LocalCluster

    import zem

    header, out = sys.argv[1], sys.argv[2]
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster):
        with zem.open(header) as ds:
            a = da.from_array(ds["var"], chunks=(1, 8, 8, 8)).compute()
        b = zem.dask_array(header).compute()
    np.savez(out, from_array=a, dask_array=b)


if __name__ == "__main__":
    main()
