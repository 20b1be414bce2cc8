"""One variable of a dataset as a lazily read 4-D array (time, z, y, x).

Indexing follows numpy: integers (negative ones count from the end), slices with any
step, ``...`` and one-dimensional lists or arrays of integers. A selection turns into
one read of a box per time state, thinned by a stride, so only the blocks that meet the
box are decoded; nothing is read before the array is indexed.
"""

from __future__ import annotations

import numbers
from typing import TYPE_CHECKING, Any, Dict, Iterator, List, Optional, Sequence, Tuple, Union

import numpy as np

if TYPE_CHECKING:  # pragma: no cover
    from . import Dataset

DIMS: Tuple[str, str, str, str] = ("time", "z", "y", "x")

try:
    from types import EllipsisType
except ImportError:  # Python before 3.10
    EllipsisType = type(Ellipsis)  # type: ignore[misc]

Key = Union[int, slice, EllipsisType, Sequence[int], np.ndarray, Tuple[Any, ...]]


class _Axis:
    """One axis of a selection: the positions it takes, as a read can serve them.

    first, count, step: an increasing run first, first + step, ... of count positions,
    read in one go; then `take` (positions within that run, for lists of indices) or
    `reverse` (negative steps) puts them in the order asked for, and `drop` removes the
    axis (an integer index)."""

    __slots__ = ("first", "count", "step", "take", "reverse", "drop")

    def __init__(self, first: int, count: int, step: int = 1, take: Optional[np.ndarray] = None,
                 reverse: bool = False, drop: bool = False) -> None:
        self.first, self.count, self.step = first, count, step
        self.take, self.reverse, self.drop = take, reverse, drop

    @property
    def size(self) -> int:
        """Length of the axis in the result (before dropping)."""
        return self.count if self.take is None else len(self.take)


def _is_int(k: Any) -> bool:
    return isinstance(k, numbers.Integral) and not isinstance(k, (bool, np.bool_))


def _axis(key: Any, n: int, name: str) -> _Axis:
    if _is_int(key):
        i = int(key)
        if not -n <= i < n:
            raise IndexError("index %d is out of bounds for axis %s with size %d" % (i, name, n))
        return _Axis(i + n if i < 0 else i, 1, drop=True)
    if isinstance(key, slice):
        start, stop, step = key.indices(n)
        r = range(start, stop, step)
        if len(r) == 0:
            return _Axis(0, 0)
        if step > 0:
            return _Axis(r[0], len(r), step)
        return _Axis(r[-1], len(r), -step, reverse=True)
    if isinstance(key, (list, tuple, np.ndarray)):
        idx = np.asarray(key)
        if idx.dtype == bool:
            if idx.shape != (n,):
                raise IndexError("boolean index along %s has shape %s; the axis has %d"
                                 % (name, idx.shape, n))
            idx = np.flatnonzero(idx)
        elif idx.size == 0:
            idx = idx.astype(np.intp)
        elif idx.dtype.kind not in "iu":
            raise IndexError("arrays used as indices must be of integer type, not %s" % idx.dtype)
        if idx.ndim != 1:
            raise IndexError("only one-dimensional index arrays are supported (axis %s)" % name)
        if idx.size == 0:
            return _Axis(0, 0, take=idx.astype(np.intp))
        bad = (idx < -n) | (idx >= n)
        if bad.any():
            raise IndexError("index %d is out of bounds for axis %s with size %d"
                             % (int(idx[bad][0]), name, n))
        idx = np.where(idx < 0, idx + n, idx).astype(np.intp)
        lo = int(idx.min())
        return _Axis(lo, int(idx.max()) - lo + 1, 1, take=idx - lo)
    raise IndexError("only integers, slices (`:`), ellipsis (`...`) and integer arrays are "
                     "valid indices, not %r" % (key,))


def _expand(key: Any, ndim: int) -> List[Any]:
    """The key as one entry per axis (``...`` and missing trailing axes as ``:``)."""
    if not isinstance(key, tuple):
        key = (key,)
    if any(k is None for k in key):
        raise IndexError("new axes (None) are not supported; index the result instead")
    ellipses = [i for i, k in enumerate(key) if k is Ellipsis]
    if len(ellipses) > 1:
        raise IndexError("an index can only have a single ellipsis ('...')")
    if ellipses:
        i = ellipses[0]
        fill = ndim - (len(key) - 1)
        if fill < 0:
            raise IndexError("too many indices: the array is %d-dimensional, but %d were "
                             "indexed" % (ndim, len(key) - 1))
        key = key[:i] + (slice(None),) * fill + key[i + 1:]
    if len(key) > ndim:
        raise IndexError("too many indices: the array is %d-dimensional, but %d were indexed"
                         % (ndim, len(key)))
    return list(key) + [slice(None)] * (ndim - len(key))


class Array:
    """A variable of a ZEM dataset as a 4-D float32 array (time, z, y, x).

    Obtained as ``ds[name]``; ``ds[name].level(k)`` is the same variable at level of
    detail k. Its spatial shape is what ``ds.read`` returns: the grid the reader serves
    at the header's stride. Indexing reads only what the selection needs::

        rho = ds["rho"]
        rho.shape                 # (nt, nz, ny, nx)
        rho[2]                    # time state 2, as ds.read(2)
        rho[-1, :, 10, ::2]       # last time state, row y=10, every other x
        rho[..., 0]               # the face x = 0 of every time state
        rho.level(1)[0]           # time state 0 at level 1, as ds.read(0, level=1)

    It pickles as its dataset's path, plugin, its name and level, so
    ``dask.array.from_array(ds[name])`` runs on worker processes too.

    Attributes
    ----------
    name : str
        The variable's name.
    dims : tuple of str
        ``("time", "z", "y", "x")``.
    shape : tuple of int
        ``(nt, nz, ny, nx)`` with the header's stride applied.
    dtype : numpy.dtype
        float32.
    attrs : dict
        The header's fields, as the dataset's.
    """

    dims = DIMS
    dtype = np.dtype(np.float32)
    ndim = 4

    def __init__(self, dataset: "Dataset", name: str, level: int = 0) -> None:
        self._ds = dataset
        self.name = name
        dataset._level(level)  # ValueError for a level not offered
        self._level = int(level)

    def __reduce__(self) -> Tuple[Any, Tuple[Any, ...]]:
        return (Array, (self._ds, self.name, self._level))

    def level(self, level: int) -> "Array":
        """The same variable at level of detail `level` (one of ``ds.levels``; else
        ValueError): its shape is the level's served grid, its values those of
        ``ds.read(ts, level=level)``."""
        return Array(self._ds, self.name, level)

    @property
    def attrs(self) -> Dict[str, Any]:
        """The header's fields (those of ``ds.attrs``)."""
        return self._ds.attrs

    # -- shape ------------------------------------------------------------------------

    @property
    def dataset(self) -> "Dataset":
        """The dataset the array reads from."""
        return self._ds

    @property
    def shape(self) -> Tuple[int, int, int, int]:
        return (len(self._ds.cycles),) + self._ds._level(self._level).shape

    @property
    def size(self) -> int:
        return int(np.prod(self.shape))

    @property
    def nbytes(self) -> int:
        return 4 * self.size

    @property
    def chunks(self) -> Tuple[Tuple[int, ...], ...]:
        """The blocks along each axis in array positions (one time state per chunk),
        as Dask gives them: ((1, 1, ...), z sizes, y sizes, x sizes)."""
        from ._dask import block_chunks
        return block_chunks(self._ds, self._level)

    def __len__(self) -> int:
        return self.shape[0]

    def __repr__(self) -> str:
        at = " at level %d" % self._level if self._level else ""
        return "<zem.Array %r shape=%s dtype=float32%s of %r>" % (self.name, self.shape, at,
                                                                   self._ds.path)

    # -- reading ----------------------------------------------------------------------

    def __getitem__(self, key: Key) -> np.ndarray:
        return self.read(key)

    def read(self, key: Key = Ellipsis, *, threads: Optional[int] = None) -> np.ndarray:
        """The values of a selection (numpy indexing) as float32.

        Parameters
        ----------
        key : index, optional
            As for ``array[key]``; by default everything.
        threads : int, optional
            Blocks decoded at once (default the usable cores).

        Returns
        -------
        numpy.ndarray
            float32, with the shape numpy gives for the same key on an array of this
            shape.
        """
        axes = [_axis(k, n, d) for k, n, d in zip(_expand(key, 4), self.shape, DIMS)]
        return self._read_axes(axes, threads)

    def _read_axes(self, axes: List[_Axis], threads: Optional[int]) -> np.ndarray:
        t, z, y, x = axes
        out = np.empty(tuple(a.count for a in axes), dtype=np.float32)
        if out.size:
            # A box of the served grid (x, y, z), every step-th position.
            lo = tuple(a.first for a in (x, y, z))
            hi = tuple(a.first + (a.count - 1) * a.step + 1 for a in (x, y, z))
            step = tuple(a.step for a in (x, y, z))
            for k in range(t.count):
                self._ds._read_served(t.first + k * t.step, self.name, lo, hi, step, out[k],
                                      threads, self._level)
        index = []
        for a in axes:
            if a.drop:
                index.append(0)
            elif a.take is not None:
                index.append(a.take)
            elif a.reverse:
                index.append(slice(None, None, -1))
            else:
                index.append(slice(None))
        if all(isinstance(i, slice) and i.step is None for i in index):
            return out
        # Lists of indices on several axes select each axis on its own (an outer
        # product), as xarray's and h5py's orthogonal indexing do.
        for axis in reversed(range(4)):
            i = index[axis]
            if isinstance(i, slice) and i.step is None:
                continue
            out = out[(slice(None),) * axis + (i,)]
        return out

    def __array__(self, dtype: Any = None, copy: Optional[bool] = None) -> np.ndarray:
        a = self.read()
        return a if dtype is None else a.astype(dtype, copy=False)

    def __iter__(self) -> Iterator[np.ndarray]:
        for ts in range(len(self)):
            yield self[ts]

    def to_dask(self) -> Any:
        """This array as a Dask array with one chunk per block and time state; see
        `zem.dask_array`."""
        from ._dask import dask_array
        return dask_array(self._ds.path, self.name, plugin=self._ds.plugin, level=self._level)
