"""Read and write ZEM datasets as numpy arrays.

Reading goes through the ZEM reader plugin, loaded and driven as a host does, so the
values are bit for bit what the reader returns::

    import zem
    with zem.open("run/data.txt") as ds:
        print(ds.shape, ds.variables, ds.cycles)
        grid = ds.read(ts=2)                         # float32 [z, y, x]
        later = ds.read(time=0.4)                    # the last state at or before t=0.4
        part = ds.read(box=((0, 8), (10, 20), (0, 64)), stride=2)
        one = ds.read_block(5, ts=2, var="delogify")
        rho = ds["rho"]                              # a lazy array (time, z, y, x)
        row = rho[2, :, 10, ::2]                     # reads only the blocks it meets

For xarray (``xr.open_dataset(header)``, engine "zem") see zem.xarray_backend; for Dask,
``ds["rho"].to_dask()`` or zem.dask_array.

Writing turns one 3-D array [z, y, x] per time state into a whole dataset (header, time
file, one brick file per block and time state) and returns the header's path::

    header = zem.write("out", [a0, a1, a2], block=(32, 32, 32), times=[0.0, 0.5, 1.0],
                       error_bound=1e-3)

Every triple is in array order (z, y, x): shapes, boxes, strides, block sizes, spacing.
Refusals that concern a file (a header the reader refuses, a missing or damaged block
file, a block that cannot be written) raise zem.Error, which names the file and the
reason; wrong arguments raise ValueError, TypeError or IndexError.

Threads: any number of datasets, of the same header or of others, may be opened and read
from any number of threads at once (reads release the GIL); none changes another's
values. One Dataset may be shared by threads: its calls run one at a time. zem.write
may run in several threads at once for different directories.
"""

from __future__ import annotations

import collections
import errno
import numbers
import os
import warnings
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple, Union

import numpy as np

__all__ = ["Error", "BlockError", "MissingFileError", "Block", "GhostedBlock", "Dataset", "Array", "open",
           "write", "usable_cores", "dask_array", "__version__"]

__version__ = "1.0.0"

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class Error(OSError):
    """A refused dataset, block or file: `file` names it, `reason` says why."""

    def __init__(self, file, reason):
        super().__init__("%s: %s" % (file, reason))
        self.file = file
        self.filename = file
        self.reason = reason

    def __str__(self):
        return "%s: %s" % (self.file, self.reason)

    def __reduce__(self):
        return (type(self), (self.file, self.reason))


class BlockError(Error):
    """A refused block: `file` names its block file, `block` and `ts` say which block at
    which time state, `code` what kind of refusal it is ("damaged", "short", ...) and
    `reason` why. The text is the one zem and the ParaView reader print."""

    def __init__(self, file, reason, block=-1, ts=-1, code="refused"):
        super().__init__(file, reason)
        self.block = block
        self.ts = ts
        self.code = code

    def __str__(self):
        return _record_text(self.file, self.reason, self.block, self.ts)

    def __reduce__(self):
        return (type(self), (self.file, self.reason, self.block, self.ts, self.code))


class MissingFileError(BlockError, FileNotFoundError):
    """A header or block file that does not exist (a FileNotFoundError with errno ENOENT);
    `block` is -1 for the header."""

    def __init__(self, file, reason, block=-1, ts=-1, code="not-found"):
        super().__init__(file, reason, block, ts, code)
        self.errno = errno.ENOENT
        self.strerror = reason


def _record_text(file, reason, block, ts):
    where = ""
    if block >= 0:
        where = "block %d" % block
        if ts >= 0:
            where += ", time state %d" % ts
        where += ": "
    return "%s: %s%s" % (file, where, reason)


def _make_error(file, reason, block, ts, code):
    """The exception for one of the client library's error records."""
    if code == "not-found":
        return MissingFileError(file, reason, block, ts, code)
    if block >= 0:
        return BlockError(file, reason, block, ts, code)
    return Error(file, reason)


from ._load import load_extension  # noqa: E402

_zem = load_extension()  # (the extension raises Error, defined above)
_zem._set_error_type(Error)
_zem._set_error_factory(_make_error)

from ._array import Array  # noqa: E402


def _check_path(value: Any, what: str) -> str:
    """A path or name as a str, refused (ValueError) when it holds a NUL character, which
    the system's calls would take for its end."""
    try:
        value = os.fspath(value)
    except TypeError:
        raise TypeError("%s must be a path (str or os.PathLike), not %r" % (what, value)) from None
    if isinstance(value, bytes):
        value = os.fsdecode(value)
    if "\0" in value:
        raise ValueError("%s must not contain a NUL character: %r" % (what, value))
    return value


def dask_array(header: PathLike, var: Optional[str] = None, *,
               plugin: Optional[PathLike] = None):
    """A Dask array (time, z, y, x) of a variable, one chunk per block and time state.

    See zem._dask.dask_array; ``ds[var].to_dask()`` gives the same."""
    from ._dask import dask_array as make
    return make(header, var, plugin=plugin)

Block = collections.namedtuple("Block", "index extents size offset")
Block.__doc__ = """One block of the dataset: its number, its extents in the global zone grid
((z0, z1), (y0, y1), (x0, x1)) (half-open), its size (zs, ys, xs) and its offset (z0, y0, x0),
the global index of its first zone."""


def usable_cores() -> int:
    """The number of cores this process may run on: the default number of read threads."""
    return _zem.usable_cores()


def _rev(t):
    return tuple(reversed(tuple(t)))


def _index(value, what):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError("%s must be an integer, not %r" % (what, value))
    return int(value)


def _triple(value, what, minimum=1):
    """An int or a sequence of three ints (z, y, x), each at least minimum, as (z, y, x)."""
    if isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_)):
        value = (value, value, value)
    try:
        items = tuple(value)
    except TypeError:
        raise TypeError("%s must be an integer or three integers (z, y, x)" % what) from None
    if len(items) != 3:
        raise ValueError("%s must have three entries (z, y, x), not %d" % (what, len(items)))
    out = []
    for v in items:
        if isinstance(v, numbers.Real) and not isinstance(v, numbers.Integral):
            if v != int(v):
                raise ValueError("%s must be whole numbers, not %r" % (what, v))
            v = int(v)
        v = _index(v, what)
        if v < minimum:
            raise ValueError("%s must be %d or more, not %d" % (what, minimum, v))
        out.append(v)
    return tuple(out)


def _threads(threads):
    if threads is None:
        return 0
    t = _index(threads, "threads")
    if t < 0:
        raise ValueError("threads must be 1 or more (or None for the usable cores)")
    return t


class Dataset:
    """An open ZEM dataset (see zem.open). Usable as a context manager; close() releases
    the readers.

    It behaves like a 4-D array (time, z, y, x) of its header's variable: ``len(ds)`` is
    the number of time states, ``ds[2]`` is time state 2 (``ds.read(2)``), ``ds[2, :, 10]``
    indexes as ``ds[ds.variables[0]]`` does, and iterating gives the time states one by
    one. ``ds["name"]`` is the variable `name` as a zem.Array. ``np.asarray(ds)`` is
    refused (TypeError), since a dataset holds two variables: use ``np.asarray(ds[name])``.

    Attributes
    ----------
    shape : tuple of int
        (nz, ny, nx) of what a read of the whole grid returns: the grid thinned by the
        header's stride (the arrays' spatial shape).
    grid_shape : tuple of int
        (nz, ny, nx): zones of the whole grid, before the stride; boxes are given in it.
    dims : tuple of str
        ("time", "z", "y", "x").
    sizes : dict
        Each dimension's length.
    dtype : numpy.dtype
        float32.
    attrs : dict
        The header's fields (as `header`).
    """

    dims = ("time", "z", "y", "x")
    dtype = np.dtype(np.float32)
    ndim = 4

    def __init__(self, header: PathLike, plugin: Optional[PathLike] = None) -> None:
        header = _check_path(header, "header")
        plugin = None if plugin is None else _check_path(plugin, "plugin")
        self._h = _zem._Dataset(header, plugin or "")
        self._path = header
        self._plugin = plugin
        m = self._h.metadata()
        self._grid = _rev(m["dims"])
        self._spacing = _rev(m["spacing"])
        self._stride = _rev(m["stride"])
        self._variables = list(m["variables"])
        self._cycles = list(m["cycles"])
        self._times = list(m["times"])
        self._header = {name: _field_value(kind, values, text)
                        for name, kind, values, text in m["fields"]}
        self._blocks = None
        self._shape = _rev(_zem.out_size((0, 0, 0), _rev(self._grid), _rev(self._stride)))
        self._fallback = self._header.get("timesFallback")
        self._levels = {}  # level of detail -> (handle, grid (nz, ny, nx)), opened on use

    # -- life cycle -------------------------------------------------------------------

    def close(self) -> None:
        """Releases the readers; later reads raise ValueError."""
        self._h.close()
        for h, _ in self._levels.values():
            h.close()

    @property
    def closed(self) -> bool:
        return self._h.closed

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        state = "closed" if self.closed else "open"
        return "<zem.Dataset %r %s, shape %s, %d time states>" % (
            self._path, state, self._shape, len(self._cycles))

    # -- metadata ---------------------------------------------------------------------

    @property
    def path(self) -> str:
        """The header file's path, as given."""
        return self._path

    @property
    def shape(self) -> Tuple[int, int, int]:
        """(nz, ny, nx) of a read of the whole grid: the grid thinned by the header's
        stride, the spatial shape of the arrays (``np.empty(ds.shape, np.float32)`` can be
        ``out=``)."""
        return self._shape

    @property
    def grid_shape(self) -> Tuple[int, int, int]:
        """(nz, ny, nx): zones of the whole grid before the header's stride; boxes are
        given in these zones."""
        return self._grid

    @property
    def sizes(self) -> Dict[str, int]:
        """Each dimension's length: time, z, y, x."""
        return dict(zip(self.dims, (len(self._cycles),) + self._shape))

    @property
    def attrs(self) -> Dict[str, Any]:
        """The header's fields (as `header`)."""
        return dict(self._header)

    @property
    def spacing(self) -> Tuple[float, float, float]:
        """(dz, dy, dx): the grid's spacing."""
        return self._spacing

    @property
    def stride(self) -> Tuple[int, int, int]:
        """(sz, sy, sx): the header's stride, (1, 1, 1) without one."""
        return self._stride

    @property
    def variables(self) -> List[str]:
        """The header's variable, then "delogify"."""
        return list(self._variables)

    @property
    def cycles(self) -> List[int]:
        """The cycle of each time state (the number that names its block files)."""
        return list(self._cycles)

    @property
    def times(self) -> List[float]:
        """The time of each time state."""
        return list(self._times)

    @property
    def times_fallback(self) -> Optional[str]:
        """Why the time states are the reader's fixed fallback list, or None when they
        come from the header (zem.open warns when they do not)."""
        return self._fallback

    @property
    def header(self) -> Dict[str, Any]:
        """Every header field as the reader parsed it (the fields `zem info --json` shows)."""
        return dict(self._header)

    # -- array access -----------------------------------------------------------------

    def __getitem__(self, key: Any) -> Any:
        """``ds["name"]``: the variable as a zem.Array; anything else indexes the header's
        variable (``ds[2]`` is time state 2)."""
        if isinstance(key, str):
            return Array(self, self._var(key))
        return Array(self, self._variables[0])[key]

    def __contains__(self, name: object) -> bool:
        return name in self._variables

    def __len__(self) -> int:
        return len(self._cycles)

    def __iter__(self) -> Iterator[np.ndarray]:
        """The time states of the header's variable, one at a time."""
        for ts in range(len(self._cycles)):
            yield self.read(ts)

    def keys(self) -> List[str]:
        return self.variables

    def __array__(self, dtype: Any = None, copy: Any = None) -> np.ndarray:
        raise TypeError("a zem.Dataset holds several variables (%s) and is not one array: use "
                        "np.asarray(ds[%r]) or ds.read(ts)"
                        % (", ".join(self._variables), self._variables[0]))

    def time_state(self, time: float) -> int:
        """The time state of a time: the last one at or before it (the latest time not
        after `time`), or the earliest when `time` comes before all of them."""
        ts = _zem.time_state_for_time(list(self._times), float(time))
        if ts < 0:
            raise IndexError("the dataset has no time state")
        return ts

    @property
    def blocks(self):
        """Per block a zem.Block: its extents in the global zone grid, size and offset.
        The first use works out the block table from the block files' headers."""
        if self._blocks is None:
            out = []
            for index, size, origin in self._h.blocks():
                size, origin = _rev(size), _rev(origin)
                extents = tuple((o, o + s) for o, s in zip(origin, size))
                out.append(Block(index, extents, size, origin))
            self._blocks = out
        return list(self._blocks)

    # -- reading ----------------------------------------------------------------------

    def _ts(self, ts):
        ts = _index(ts, "ts")
        n = len(self._cycles)
        if not 0 <= ts < n:
            raise IndexError("time state %d outside 0..%d" % (ts, n - 1))
        return ts

    def _var(self, var):
        if var is None:
            return self._variables[0]
        if var not in self._variables:
            raise ValueError("no variable %r; the dataset has %s" % (var, self._variables))
        return var

    @property
    def levels(self) -> int:
        """The levels of detail the dataset offers, level 0 (full resolution) included:
        ``ds.read(ts, level=k)`` for k from 0 to ``ds.levels - 1``. Level k halves the
        grid (rounded up) k times; the blocks' origins decide how far (reads the block
        table)."""
        return self._h.levels_offered()

    def level_shape(self, level: int) -> Tuple[int, int, int]:
        """(nz, ny, nx): zones of the whole grid at a level of detail, before the header's
        stride; boxes of ``read(..., level=level)`` are given in them."""
        return self._level(level)[1]

    def _level(self, level):
        """The handle and grid (nz, ny, nx) of a level of detail (level 0: the dataset's)."""
        level = _index(level, "level")
        if level < 0:
            raise ValueError("level %d: levels of detail start at 0" % level)
        if level == 0:
            return self._h, self._grid
        if level not in self._levels:
            if self.closed:
                raise ValueError("the dataset is closed")
            h = _zem._Dataset(self._path, self._plugin or "", level)
            self._levels[level] = (h, _rev(h.metadata()["dims"]))
        return self._levels[level]

    def _box(self, box, grid=None):
        """box ((z0, z1), (y0, y1), (x0, x1)) -> lo, hi in x, y, z order."""
        grid = self._grid if grid is None else grid
        if box is None:
            return (0, 0, 0), _rev(grid)
        try:
            pairs = [tuple(p) for p in box]
        except TypeError:
            raise TypeError("box must be ((z0, z1), (y0, y1), (x0, x1))") from None
        if len(pairs) != 3 or any(len(p) != 2 for p in pairs):
            raise ValueError("box must be ((z0, z1), (y0, y1), (x0, x1))")
        lo, hi = [], []
        for (a, b), n, axis in zip(pairs, grid, "zyx"):
            a, b = _index(a, "box"), _index(b, "box")
            if not 0 <= a <= b <= n:
                raise ValueError("box along %s: %d..%d is not within 0..%d" % (axis, a, b, n))
            lo.append(a)
            hi.append(b)
        return _rev(lo), _rev(hi)

    def read(self, ts: Optional[int] = None, var: Optional[str] = None, box: Any = None,
             stride: Any = None, out: Optional[np.ndarray] = None,
             threads: Optional[int] = None, *, time: Optional[float] = None,
             level: int = 0) -> np.ndarray:
        """The values of one time state as a C-ordered float32 array [z, y, x].

        Parameters
        ----------
        ts : int, optional
            The time state, 0 to len(ds) - 1; default 0, or the one `time` selects.
        var : str, optional
            The variable (default the header's).
        box : ((z0, z1), (y0, y1), (x0, x1)), optional
            Half-open global zone indices (default the whole grid); only the blocks that
            meet it are read.
        stride : int or (sz, sy, sx), optional
            Every k-th zone from the box's start (default the header's stride).
        out : numpy.ndarray, optional
            A C-ordered float32 array of the result's shape to read into (returned).
        threads : int, optional
            Blocks decoded at once (default the usable cores); the result is the same
            bits for any number.
        time : float, optional
            Selects the time state by time instead of `ts`: the last state at or before
            it (see `time_state`).
        level : int, optional
            Level of detail (default 0, full resolution): level k is the grid halved
            (rounded up) k times, read for a fraction of the cost. `box` and `stride` are
            then in the level's zones (see `level_shape`); the header's stride applies
            after the level. 0 to ``ds.levels - 1``.

        Returns
        -------
        numpy.ndarray
            Zones that no block covers are NaN.

        Raises
        ------
        zem.Error
            A block file that cannot be read, naming it.
        KeyboardInterrupt
            Ctrl-C: the read stops after the blocks being decoded.
        """
        if time is not None:
            if ts is not None:
                raise TypeError("give ts or time, not both")
            ts = self.time_state(time)
        ts, var = self._ts(0 if ts is None else ts), self._var(var)
        handle, grid = self._level(level)
        lo, hi = self._box(box, grid)
        st = self._stride if stride is None else _triple(stride, "stride")
        st = _rev(st)
        shape = _rev(_zem.out_size(lo, hi, st))
        if out is None:
            out = np.empty(shape, dtype=np.float32)
        else:
            if not isinstance(out, np.ndarray):
                raise TypeError("out must be a numpy array")
            if out.shape != shape:
                raise ValueError("out has shape %s; the read gives %s" % (out.shape, shape))
        handle.read_box(ts, var, lo, hi, st, out, _threads(threads))
        return out

    def read_block(self, block, ts=0, var=None, ghost=0, threads=None):
        """One block's values as float32 [zs, ys, xs] (thinned by the header's stride),
        bit for bit what the reader's GetVar returns.

        With ghost=N > 0 the block grown by N layers of its neighbours' zones: a
        GhostedBlock (values [z, y, x] over its extents, ghost marks 1 on the neighbours'
        zones as in vtkGhostType, extents, the neighbours that could not lend as
        zem.BlockError). The
        layers are those of the strided grid of the blocks' extents; next to a neighbour
        that cannot be read the extent is cut back on its side (every zone holds a value
        that a readable block gives)."""
        block = _index(block, "block")
        blocks = self.blocks
        if not 0 <= block < len(blocks):
            raise IndexError("block %d outside 0..%d" % (block, len(blocks) - 1))
        ts, var = self._ts(ts), self._var(var)
        ghost = _index(ghost, "ghost")
        if ghost < 0:
            raise ValueError("ghost must be 0 or more, not %d" % ghost)
        if ghost > 0:
            values, marks, extent, lenders = self._h.read_ghosted(block, ts, var, ghost,
                                                                  _threads(threads))
            extents = ((extent[4], extent[5]), (extent[2], extent[3]), (extent[0], extent[1]))
            shape = tuple(hi - lo for lo, hi in extents)
            return GhostedBlock(values.reshape(shape), marks.reshape(shape), extents,
                                [_make_error(*record) for record in lenders])
        values = self._h.read_block(block, ts, var)
        shape = tuple(max(1, s // k) for s, k in zip(blocks[block].size, self._stride))
        if values.size != shape[0] * shape[1] * shape[2]:
            raise Error(self._path, "block %d holds %d values; its size %s needs %d" % (
                block, values.size, shape, shape[0] * shape[1] * shape[2]))
        return values.reshape(shape)

    def ranges(self, ts=0, threads=None, errors=False):
        """Per block the value range (min, max) stored in its brick header, read without
        decoding: a float32 array of shape (number of blocks, 2). With errors, a third
        column holds the largest error of the block's zones that its writer measured, as
        the dataset's integrity index records it (NaN where it has none). A block file
        that cannot be read, or that is shorter than its container needs, raises
        zem.BlockError (or FileNotFoundError) naming it, as `zem ranges` reports it."""
        ts = self._ts(ts)
        rows = np.array(self._h.ranges(ts, _threads(threads)), dtype=np.float32).reshape(-1, 3)
        return rows if errors else rows[:, :2].copy()

    def check(self, decode=False, threads=None):
        """Everything that keeps the dataset from reading as it was written: a list of
        findings, each a dict with the keys of `zem check --json` ("file", "block", "ts",
        "cycle" where they apply, "kind", "severity", "reason"). decode: also decode
        every brick of every file."""
        return self._h.check(bool(decode), _threads(threads))

    @property
    def neighbours(self):
        """Per block the blocks that share a face with it: a list of (block, face)
        pairs, face "-x", "+x", "-y", ... the side of this block the other lies on."""
        return [list(n) for n in self._h.neighbours()]


class GhostedBlock(tuple):
    """A block grown by ghost layers: values and ghost (both [z, y, x] over extents),
    extents ((z0, z1), (y0, y1), (x0, x1): half-open zone ranges of the strided global
    grid, like Block.extents) and lenders (a zem.BlockError for each neighbour that could
    not lend its zones)."""

    __slots__ = ()

    def __new__(cls, values, ghost, extents, lenders):
        return tuple.__new__(cls, (values, ghost, tuple(extents), list(lenders)))

    values = property(lambda self: self[0])
    ghost = property(lambda self: self[1])
    extents = property(lambda self: self[2])
    lenders = property(lambda self: self[3])


def _field_value(kind, values, text):
    if kind == "absent":
        return None
    if kind == "text":
        return text
    if kind == "integer":
        conv = int
    elif kind == "boolean":
        conv = bool
    else:
        conv = float
    items = [conv(v) for v in values]
    return items[0] if len(items) == 1 else items


def open(header: PathLike, *, plugin: Optional[PathLike] = None) -> Dataset:
    """Opens a dataset by its header file.

    Parameters
    ----------
    header : str or path
        The header file.
    plugin : str or path, optional (keyword only)
        The reader plugin to load (default: the plugin beside the client library, or
        $ZEM_PLUGIN).

    Returns
    -------
    Dataset

    Raises
    ------
    zem.Error
        The reader refuses the header (or the plugin cannot be loaded), naming the file
        and the reason.
    ValueError
        A path holds a NUL character.

    Warns
    -----
    UserWarning
        The reader fell back to its fixed time states (the time file cannot be read, or
        the header names no time states): the cycles and times are not the dataset's.
        The dataset's integrity index is not used (stale, another header's, an unknown
        version, damaged): reads are not checked against it.
    """
    ds = Dataset(header, plugin)
    stale = ds._header.get("indexWarning")
    if stale:
        warnings.warn("%s: %s" % (ds.path, stale), UserWarning, stacklevel=2)
    if ds.times_fallback:
        # As zem info words it.
        warnings.warn("%s: %s; the %d time states are the reader's fixed fallback series"
                      % (ds.path, ds.times_fallback, len(ds.cycles)), UserWarning, stacklevel=2)
    return ds


def _grid(a, where):
    arr = np.asarray(a)
    if arr.dtype.kind not in "fiub":
        raise TypeError("%s has dtype %s; real numbers are written as float32" % (where, arr.dtype))
    if arr.ndim != 3:
        raise ValueError("%s must be a 3-D array [z, y, x], not %d-D" % (where, arr.ndim))
    return np.ascontiguousarray(arr, dtype=np.float32)


def write(directory: PathLike, data: Any, block: Any = (32, 32, 32),
          times: Optional[Sequence[float]] = None, cycles: Optional[Sequence[int]] = None,
          name: str = "data", varname: str = "var", error_bound: Optional[float] = None,
          version: str = "C", spacing: Any = (1, 1, 1), delogify: bool = False,
          threads: Optional[int] = None, prefer_levels: bool = False) -> str:
    """Writes a ZEM dataset into `directory` and returns the path of its header.

    Parameters
    ----------
    directory : str or path
        Created when missing; the header is DIRECTORY/NAME.txt.
    data : array or iterable of arrays
        One 3-D array [z, y, x] per time state, a list or an iterator (a single 3-D array
        is one time state); values are written as float32.
    block : int or (bz, by, bx), optional
        Block size; the last blocks are smaller where the grid is not a multiple of it.
    times, cycles : sequence, optional
        One per time state (default cycles 0, 1, 2, ... and times equal to the cycles);
        the cycle names the block files, so cycles must differ.
    name, varname : str, optional
        The header's name and the variable's.
    error_bound : float, optional
        The largest absolute error per zone accepted; the writer meets it for every zone
        or raises zem.Error naming the block and the finest bound its 16-bit samples
        allow (default: the finest quantisation).
    version : {"C", "B"}, optional
        "C" (zlib) or "B" (gzip).
    spacing : int or (dz, dy, dx), optional
        Whole numbers.
    delogify : bool, optional
        Marks the values as log-encoded.
    threads : int, optional
        Encoding threads (default the usable cores); the files are the same for any
        number.
    prefer_levels : bool, optional
        With `error_bound`: store bricks transformed, so that ``read(..., level=k)``
        decodes only a prefix of each, unless the transform costs more than 15 % of a
        brick's size (default False: the smaller encoding per brick).

    Returns
    -------
    str
        The header's path.

    Raises
    ------
    zem.Error
        A block, directory or file that cannot be written, naming it.
    ValueError, TypeError
        Wrong arguments; a path or name holding a NUL character is refused before
        anything is created.
    KeyboardInterrupt
        Ctrl-C (SIGINT): the write stops after the blocks being encoded, and the message
        says what is left in the directory (no header of this write, no temporary file).

    Notes
    -----
    Every file is written under a temporary name and renamed when complete; the header
    comes last, and names every other file by its absolute path. SIGTERM during the
    write removes the temporary files of the blocks in flight before the process ends.
    """
    directory = _check_path(directory, "directory")
    name = _check_path(name, "name")
    varname = _check_path(varname, "varname")
    if isinstance(data, np.ndarray) and data.ndim == 3:
        data = [data]
    if cycles is not None:
        cycles = [_index(c, "cycles") for c in cycles]
    if times is not None:
        times = [float(t) for t in times]
    if error_bound is None:
        error_bound = 0.0
    else:
        error_bound = float(error_bound)
        if not error_bound > 0:
            raise ValueError("error_bound must be a positive number (or None)")
    if not isinstance(version, str):
        raise TypeError("version must be \"C\" or \"B\"")
    for given, what in ((cycles, "cycles"), (times, "times")):
        if given is not None and hasattr(data, "__len__") and len(given) != len(data):
            raise ValueError("%d %s for %d time states" % (len(given), what, len(data)))

    it = iter(data)
    try:
        first = _grid(next(it), "time state 0")
    except StopIteration:
        raise ValueError("data holds no time state") from None
    writer = _zem._Writer(directory, name, varname, _rev(first.shape),
                          _rev(_triple(block, "block")), _rev(_triple(spacing, "spacing")),
                          cycles or [], times or [], error_bound, version, bool(delogify),
                          _threads(threads), bool(prefer_levels))
    shape = first.shape
    try:
        writer.add(first)
        del first
        for ts, grid in enumerate(it, start=1):
            where = "time state %d" % ts
            grid = _grid(grid, where)
            if grid.shape != shape:
                raise ValueError("%s has shape %s; time state 0 has %s"
                                 % (where, grid.shape, shape))
            writer.add(grid)
        return writer.finish()
    except KeyboardInterrupt:
        facts = (writer.time_states, writer.partial, writer.directory, writer.header,
                 os.path.dirname(writer.time_file))
        writer.abandon()  # an unfinished write's block files go with the writer
        raise KeyboardInterrupt(_interrupted_write(*facts)) from None
    finally:
        # The directory's write lock goes with the writer, now, whatever a traceback
        # still holds.
        writer.abandon()


def _interrupted_write(states: int, partial: bool, directory: str, header: str,
                       generation: str) -> str:
    """What an interrupted write left behind (looked at once the writer is gone), for the
    KeyboardInterrupt's message."""
    done = "%d whole time state%s%s" % (states, "" if states == 1 else "s",
                                        " and part of the next" if partial else "")
    if os.path.exists(generation):
        left = ("the block files of %s are left in %s, which the next write into the "
                "directory removes" % (done, generation))
    else:
        left = "the block files of the %s written were removed" % done
    if os.path.exists(header):
        return ("zem.write interrupted: the header %s is still the earlier dataset's, whole "
                "and unchanged; %s; no temporary file is left" % (header, left))
    return ("zem.write interrupted: %s holds no header %s, so it is no dataset; %s; no "
            "temporary file is left" % (directory, os.path.basename(header), left))
