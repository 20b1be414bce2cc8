"""Dask arrays over ZEM datasets: one chunk per block and time state.

The graph holds nothing but plain values: the header's path, the plugin's path, the
variable, the level of detail, and per chunk its time state and box. Each worker (a thread, or a
process of dask.distributed on this machine or another) opens the dataset itself the first
time it reads a chunk and keeps it open for the chunks after it, so the graph pickles and
runs on any scheduler. The dataset's files must be reachable under the same paths
everywhere.
"""

from __future__ import annotations

import atexit
import os
import threading
import weakref
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple

import numpy as np

if TYPE_CHECKING:  # pragma: no cover
    import dask.array

    from . import Dataset

_local = threading.local()
# Every dataset the per-thread caches opened, so that they are closed at exit while the
# interpreter still runs (a worker thread's cache would otherwise go with the thread,
# at any point of the shutdown).
_opened: "weakref.WeakSet[Any]" = weakref.WeakSet()
_opened_lock = threading.Lock()


def _close_opened() -> None:
    with _opened_lock:
        datasets = list(_opened)
    for ds in datasets:
        ds.close()


atexit.register(_close_opened)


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
        with _opened_lock:
            _opened.add(ds)
    return ds


def clear_cache() -> None:
    """Closes the datasets this thread opened for chunk reads."""
    cache = getattr(_local, "datasets", None) or {}
    for ds in cache.values():
        ds.close()
    cache.clear()


def read_chunk(header: str, plugin: Optional[str], var: str, ts: int,
               box: Tuple[Tuple[int, int], ...], level: int = 0) -> np.ndarray:
    """One chunk: time state ts of var in box (zones of the served grid at the level,
    (z, y, x)), as float32 of shape (1, nz, ny, nx). The task every chunk of the graph
    runs.

    The decode runs without the GIL on the library's thread pool, this thread taking part:
    a chunk of one block is decoded on this thread and starts no thread, and the chunks of
    several blocks share the pool's workers (one pool per process) with every other
    scheduler thread, instead of each starting threads of its own."""
    ds = _cached(header, plugin)
    lo = tuple(a for a, _ in reversed(box))
    hi = tuple(b for _, b in reversed(box))
    out = ds._read_served(ts, var, lo, hi, (1, 1, 1), None, None, level)
    return out[np.newaxis]


def _edges(ds: "Dataset", level: int = 0) -> List[List[int]]:
    """Per spatial axis (z, y, x) the chunk edges in array positions: every block face
    in the served grid, so that each block falls into whole chunks."""
    shape, zones, _ = ds._level(level).served()
    out = []
    for axis, n in enumerate(shape):
        faces = {0, n}
        for z in zones:
            faces.update(min(n, g) for g in z[axis])
        out.append(sorted(faces))
    return out


def block_chunks(ds: "Dataset", level: int = 0) -> Tuple[Tuple[int, ...], ...]:
    """Chunk sizes along (time, z, y, x): one time state, and the blocks along each axis."""
    edges = _edges(ds, level)
    spatial = tuple(tuple(b - a for a, b in zip(e, e[1:])) for e in edges)
    return ((1,) * len(ds.cycles),) + spatial


def preferred_chunks(ds: "Dataset", level: int = 0) -> Dict[str, int]:
    """The block size per axis in array positions (the largest chunk along each), for
    xarray's preferred_chunks."""
    _, cz, cy, cx = block_chunks(ds, level)
    return {"time": 1, "z": max(cz, default=1), "y": max(cy, default=1),
            "x": max(cx, default=1)}


def dask_array(header: "str | os.PathLike[str]", var: Optional[str] = None, *,
               plugin: "Optional[str | os.PathLike[str]]" = None,
               name: Optional[str] = None, level: int = 0) -> "dask.array.Array":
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
    level : int, optional
        Level of detail (default 0), one of ``ds.levels`` (else ValueError); the values
        are those of ``ds.read(ts, level=level)``.

    Returns
    -------
    dask.array.Array
        float32; its values are those of ``ds[var][...]``.

    Notes
    -----
    The graph holds only paths, boxes and the level; every worker opens the dataset itself,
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
        edges = _edges(ds, level)
        chunks = block_chunks(ds, level)
        nt = len(ds.cycles)
        cycles = tuple(ds.cycles)
    name = name or "zem-" + tokenize(header, plugin, var, edges, level, cycles)
    layer = {}
    for t in range(nt):
        for i, (z0, z1) in enumerate(zip(edges[0], edges[0][1:])):
            for j, (y0, y1) in enumerate(zip(edges[1], edges[1][1:])):
                for k, (x0, x1) in enumerate(zip(edges[2], edges[2][1:])):
                    box = ((z0, z1), (y0, y1), (x0, x1))
                    layer[(name, t, i, j, k)] = (read_chunk, header, plugin, var, t, box, level)
    graph = HighLevelGraph.from_collections(name, layer, dependencies=())
    return da.Array(graph, name, chunks, dtype=np.float32,
                    meta=np.empty((0, 0, 0, 0), dtype=np.float32))

