"""Dask arrays over ZEM datasets: one chunk per block and time state.

The graph holds nothing but plain values: the header's path, the plugin's path, the
variable, and per chunk its time state, box and stride. Each worker (a thread, or a
process of dask.distributed on this machine or another) opens the dataset itself the first
time it reads a chunk and keeps it open for the chunks after it, so the graph pickles and
runs on any scheduler. The dataset's files must be reachable under the same paths
everywhere.
"""

from __future__ import annotations

import os
import threading
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple

import numpy as np

if TYPE_CHECKING:  # pragma: no cover
    import dask.array

    from . import Dataset

_local = threading.local()


def _cached(header: str, plugin: Optional[str]) -> "Dataset":
    """This thread's open dataset for (header, plugin), opened on first use.

    One per thread: a dataset serves one read at a time, so threads that share one
    would wait for each other."""
    from . import Dataset
    cache: Dict[Tuple[str, Optional[str]], Any] = getattr(_local, "datasets", None)
    if cache is None:
        cache = _local.datasets = {}
    key = (header, plugin)
    ds = cache.get(key)
    if ds is None or ds.closed:
        ds = cache[key] = Dataset(header, plugin=plugin)
    return ds


def clear_cache() -> None:
    """Closes the datasets this thread opened for chunk reads."""
    cache = getattr(_local, "datasets", None) or {}
    for ds in cache.values():
        ds.close()
    cache.clear()


def read_chunk(header: str, plugin: Optional[str], var: str, ts: int,
               box: Tuple[Tuple[int, int], ...], stride: Tuple[int, int, int]) -> np.ndarray:
    """One chunk: time state ts of var in box (global zones, (z, y, x)) thinned by stride
    (global), as float32 of shape (1, nz, ny, nx). The task every chunk of the graph runs.

    The decode runs without the GIL on the library's thread pool, this thread taking part:
    a chunk of one block is decoded on this thread and starts no thread, and the chunks of
    several blocks share the pool's workers (one pool per process) with every other
    scheduler thread, instead of each starting threads of its own."""
    ds = _cached(header, plugin)
    out = ds.read(ts, var, box=box, stride=stride)
    return out[np.newaxis]


def _edges(ds: "Dataset") -> List[List[int]]:
    """Per spatial axis (z, y, x) the chunk edges in array positions: every block face,
    so that each block falls into whole chunks (one chunk per block for the layouts the
    writer makes)."""
    out = []
    for axis, (n, s) in enumerate(zip(ds.shape, ds.stride)):
        faces = {0, n}
        for b in ds.blocks:
            for g in b.extents[axis]:
                faces.add(min(n, -(-g // s)))  # first array position at or after face g
        out.append(sorted(faces))
    return out


def block_chunks(ds: "Dataset") -> Tuple[Tuple[int, ...], ...]:
    """Chunk sizes along (time, z, y, x): one time state, and the blocks along each axis."""
    edges = _edges(ds)
    spatial = tuple(tuple(b - a for a, b in zip(e, e[1:])) for e in edges)
    return ((1,) * len(ds.cycles),) + spatial


def preferred_chunks(ds: "Dataset") -> Dict[str, int]:
    """The block size per axis in array positions (the largest chunk along each), for
    xarray's preferred_chunks."""
    _, cz, cy, cx = block_chunks(ds)
    return {"time": 1, "z": max(cz, default=1), "y": max(cy, default=1),
            "x": max(cx, default=1)}


def dask_array(header: "str | os.PathLike[str]", var: Optional[str] = None, *,
               plugin: "Optional[str | os.PathLike[str]]" = None,
               name: Optional[str] = None) -> "dask.array.Array":
    """A Dask array (time, z, y, x) of a dataset's variable, one chunk per block and
    time state.

    Parameters
    ----------
    header : str or path
        The dataset's header file.
    var : str, optional
        The variable (default the header's).
    plugin : str or path, optional
        The plugin every worker opens the dataset with (default as `zem.open`).
    name : str, optional
        The graph's key prefix (default one made from the arguments).

    Returns
    -------
    dask.array.Array
        float32; its values are those of ``ds[var][...]``.

    Notes
    -----
    The graph holds only paths, boxes and strides; every worker opens the dataset itself,
    so it runs on the threaded scheduler and on dask.distributed with worker processes,
    provided the files are at the same paths for every worker.
    """
    import dask.array as da
    from dask.base import tokenize
    from dask.highlevelgraph import HighLevelGraph

    from . import Dataset, _check_path

    header = os.path.abspath(_check_path(header, "header"))
    plugin = None if plugin is None else os.path.abspath(_check_path(plugin, "plugin"))
    with Dataset(header, plugin=plugin) as ds:
        var = ds._var(var)
        edges = _edges(ds)
        chunks = block_chunks(ds)
        stride = ds.stride
        nt = len(ds.cycles)
        cycles = tuple(ds.cycles)
    name = name or "zem-" + tokenize(header, plugin, var, edges, stride, cycles)
    layer = {}
    for t in range(nt):
        for i, (z0, z1) in enumerate(zip(edges[0], edges[0][1:])):
            for j, (y0, y1) in enumerate(zip(edges[1], edges[1][1:])):
                for k, (x0, x1) in enumerate(zip(edges[2], edges[2][1:])):
                    box = tuple((a * s, (b - 1) * s + 1) for (a, b), s in
                                zip(((z0, z1), (y0, y1), (x0, x1)), stride))
                    layer[(name, t, i, j, k)] = (read_chunk, header, plugin, var, t, box, stride)
    graph = HighLevelGraph.from_collections(name, layer, dependencies=())
    return da.Array(graph, name, chunks, dtype=np.float32,
                    meta=np.empty((0, 0, 0, 0), dtype=np.float32))

