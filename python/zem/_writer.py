"""Datasets written block by block and time state by time state: zem.Writer, and
zem.to_zem, which writes a Dask array (or an xarray object over one) on the Dask cluster,
each task the blocks of its chunk, with one commit per time state on the caller's side.

A time state is committed when every one of its blocks is written: readers see the time
states committed before or after a commit, never part of one. A writer opened on a
committed dataset appends time states to it without rewriting the old ones. Under MPI
(mpi4py), zem.Writer(..., comm=COMM) is the parallel writer: each rank writes its blocks
and commit() is collective.
"""

from __future__ import annotations

import math
import os
from typing import Any, List, Optional, Sequence, Tuple

import numpy as np

from . import Error, _check_path, _index, _rev, _threads, _triple, _zem


def _float32(values: Any, where: str) -> np.ndarray:
    arr = np.asarray(values)
    if arr.dtype != np.float32:
        if arr.dtype.kind not in "fiu":
            raise TypeError("%s has dtype %s; real numbers are written as float32"
                            % (where, arr.dtype))
        arr = arr.astype(np.float32)
    if arr.ndim != 3:
        raise ValueError("%s must be a 3-D array [z, y, x], not %d-D" % (where, arr.ndim))
    if any(s % 4 for s in arr.strides):
        arr = np.ascontiguousarray(arr)
    return arr


def _bound(error_bound: Optional[float]) -> float:
    if error_bound is None:
        return 0.0
    error_bound = float(error_bound)
    if not error_bound > 0:
        raise ValueError("error_bound must be a positive number (or None)")
    return error_bound


class Writer:
    """A dataset opened for writing, block by block or a whole grid at a time.

    Parameters
    ----------
    directory : str or path
        The header is DIRECTORY/NAME.txt (created when missing).
    shape : (nz, ny, nx), optional
        The grid; needed for a new dataset; appending, None takes the dataset's.
    block : int or (bz, by, bx), optional
        The block size (appending: the dataset's when shape is None).
    mode : {"a", "w", "r+"}, optional
        "a" appends to the dataset there, or creates one (default); "w" writes a new one
        (the old one stays whole until the first commit replaces it); "r+" appends and
        raises zem.Error when there is none.
    name, varname, error_bound, version, spacing, delogify, prefer_levels
        As for zem.write.
    threads : int, optional
        Threads of append() (default the usable cores).
    comm : mpi4py communicator, optional
        The ranks that write the dataset together (the parallel writer); collective:
        the constructor, commit() and close().

    Usable as a context manager: leaving it closes the writer, which removes the files
    of the time states not committed.
    """

    def __init__(self, directory, shape: Optional[Sequence[int]] = None, block: Any = (32, 32, 32),
                 *, mode: str = "a", name: str = "data", varname: str = "var",
                 error_bound: Optional[float] = None, version: str = "C",
                 spacing: Any = (1, 1, 1), delogify: bool = False, prefer_levels: bool = False,
                 threads: Optional[int] = None, comm: Any = None):
        directory = _check_path(directory, "directory")
        name = _check_path(name, "name")
        varname = _check_path(varname, "varname")
        dims = (0, 0, 0) if shape is None else _rev(_triple(shape, "shape"))
        if not isinstance(version, str):
            raise TypeError("version must be \"C\" or \"B\"")
        self._threads = _threads(threads) or _zem.usable_cores()
        self._comm = comm
        args = (directory, name, varname, dims, _rev(_triple(block, "block")),
                _rev(_triple(spacing, "spacing")), _bound(error_bound), version,
                bool(delogify), mode, bool(prefer_levels))
        if comm is None:
            self._w = _zem._BlockWriter(*args)
        else:
            self._w = _zem._ParallelWriter(int(comm.py2f()), *args)

    # The layout and state ------------------------------------------------------------

    @property
    def header(self) -> str:
        """The header's path."""
        return self._w.header

    @property
    def shape(self) -> Tuple[int, int, int]:
        """The grid (nz, ny, nx)."""
        return _rev(self._w.dims)

    @property
    def block(self) -> Tuple[int, int, int]:
        """The block size (bz, by, bx)."""
        return _rev(self._w.block)

    @property
    def time_states(self) -> int:
        """The committed time states: the index of the next one."""
        return self._w.committed

    def blocks(self) -> List[Tuple[Tuple[int, int, int], Tuple[int, int, int]]]:
        """Per block its (offset, size), both (z, y, x)."""
        return [(_rev(o), _rev(s)) for o, s in self._w.blocks()]

    # Writing -------------------------------------------------------------------------

    def write_block(self, ts: int, block: int, values: Any) -> None:
        """Writes block `block` of time state ts from values [z, y, x] of the block's size
        (any strides; float32, other real types converted)."""
        self._w.write_block(_index(ts, "ts"), _index(block, "block"),
                            _float32(values, "block %s" % block))

    def commit(self, ts: int, time: Optional[float] = None) -> None:
        """Commits time state ts (time_states) at time (default its cycle), which must be
        above the previous time state's; every block must have been written."""
        self._w.commit(_index(ts, "ts"), math.nan if time is None else float(time))

    def append(self, values: Any, time: Optional[float] = None) -> int:
        """Writes a whole grid [z, y, x] as the next time state and commits it; its index.
        Under MPI each rank gives its own grid's blocks through write_block instead."""
        if self._comm is not None:
            raise ValueError("a parallel writer's ranks write their blocks with write_block")
        ts = self.time_states
        self._w.write_grid(ts, _float32(values, "time state %d" % ts), self._threads)
        self.commit(ts, time)
        return ts

    def discard(self) -> None:
        """Removes the files of the time states begun and not committed."""
        self._w.discard()

    def close(self) -> None:
        """Discards what is not committed and releases the dataset."""
        self._w.close()

    def __enter__(self) -> "Writer":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def _aligned(chunks: Tuple[Tuple[int, ...], ...], block: Tuple[int, int, int]) -> bool:
    """Whether every chunk boundary along z, y, x falls on a block boundary."""
    for sizes, b in zip(chunks, block):
        edge = 0
        for s in sizes[:-1]:
            edge += s
            if edge % b:
                return False
    return True


def _write_chunk(chunk: np.ndarray, target: str, first_ts: int,
                 origin: Tuple[int, int, int, int]) -> Tuple[int, Optional[Tuple[str, str, str]]]:
    """The task of one chunk (t, z, y, x) at origin (t, z, y, x): writes the blocks it
    holds. (blocks written, None) or (blocks written, (kind, file, reason)): a failure is
    returned, not raised, so that every task runs to its end before the caller discards
    the time states (a task still writing then would leave its files behind)."""
    count = 0
    try:
        for i in range(chunk.shape[0]):
            count += _zem._write_box(target, first_ts + origin[0] + i,
                                     (origin[3], origin[2], origin[1]),
                                     _float32(chunk[i], "a chunk"))
    except Error as e:
        return count, ("zem", e.file, e.reason)
    except Exception as e:  # noqa: BLE001 (carried to the caller whole)
        return count, (type(e).__name__, "", str(e))
    return count, None


def to_zem(data: Any, directory, *, block: Any = (32, 32, 32), times: Optional[Sequence[float]] = None,
           mode: str = "w", name: str = "data", varname: Optional[str] = None,
           error_bound: Optional[float] = None, version: str = "C", spacing: Any = (1, 1, 1),
           delogify: bool = False, prefer_levels: bool = False, **compute: Any) -> str:
    """Writes a Dask array (z, y, x) or (time, z, y, x), or an xarray DataArray or
    single-variable Dataset over one, as a ZEM dataset; returns the header's path.

    Every task writes the blocks of its chunk where it runs (a process of a
    dask.distributed cluster writes into the same directory, which must be reachable
    there under the same path); the chunks are rechunked to the block size first where
    their boundaries do not fall on block boundaries. The time states are committed on
    the caller's side once every task has finished, in order, so a failure of any task
    leaves the dataset as it was (mode "a" appends to it; "w" writes a new one). times:
    one per time state (default: an xarray object's "time" coordinate when it has one,
    else the cycles). compute: passed on to dask.compute (e.g. scheduler=). The other
    arguments are zem.Writer's.
    """
    import dask
    import dask.array as da

    if hasattr(data, "data_vars"):  # an xarray Dataset
        names = list(data.data_vars)
        if len(names) != 1:
            raise ValueError("to_zem writes one variable; the Dataset has %d" % len(names))
        data = data[names[0]]
    if hasattr(data, "dims") and hasattr(data, "variable"):  # an xarray DataArray
        if varname is None and data.name is not None:
            varname = str(data.name)
        if times is None and "time" in data.coords and data.ndim == 4:
            times = [float(t) for t in np.asarray(data["time"].values, dtype=np.float64)]
        data = data.data
    if not isinstance(data, da.Array):
        data = da.asarray(data)
    if data.ndim == 3:
        data = data[np.newaxis]
    if data.ndim != 4:
        raise ValueError("to_zem writes arrays (z, y, x) or (time, z, y, x), not %d-D" % data.ndim)
    states = data.shape[0]
    if states == 0:
        raise ValueError("data holds no time state")
    if times is not None:
        times = [float(t) for t in times]
        if len(times) != states:
            raise ValueError("%d times for %d time states" % (len(times), states))
    blk = _triple(block, "block")
    if not _aligned(data.chunks[1:], blk):
        data = data.rechunk({1: blk[0], 2: blk[1], 3: blk[2]})

    with Writer(directory, data.shape[1:], blk, mode=mode, name=name,
                varname=varname or "var", error_bound=error_bound, version=version,
                spacing=spacing, delogify=delogify, prefer_levels=prefer_levels) as w:
        if w.shape != tuple(data.shape[1:]):
            raise ValueError("the dataset's grid is %s, the array's %s"
                             % (w.shape, tuple(data.shape[1:])))
        first = w.time_states
        target = w._w.begin(first + states - 1)
        starts = [np.cumsum((0,) + c[:-1]) for c in data.chunks]
        chunks = data.to_delayed()
        tasks = [dask.delayed(_write_chunk)(chunks[idx], target, first,
                                            tuple(int(starts[a][i]) for a, i in enumerate(idx)))
                 for idx in np.ndindex(*chunks.shape)]
        try:
            results = dask.compute(*tasks, **compute)
        except BaseException:
            # Tasks may still be writing (a worker lost, an interrupt): what they write
            # later is removed by the next writer.
            w._w.abandon()
            raise
        for _, failure in results:
            if failure is not None:
                kind, file, reason = failure
                if kind == "zem":
                    raise Error(file, reason)
                raise RuntimeError("%s: %s" % (kind, reason))
        written = sum(count for count, _ in results)
        expected = states * len(w.blocks())
        if written != expected:
            raise RuntimeError("%d blocks written of %d" % (written, expected))
        for i in range(states):
            w.commit(first + i, None if times is None else times[i])
        return w.header
