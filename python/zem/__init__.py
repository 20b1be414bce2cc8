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

__all__ = ["Error", "BlockError", "MissingFileError", "MissingBlockError", "LayoutWarning", "CoverageWarning", "Block", "GhostedBlock", "Dataset", "Array", "open",
           "write", "usable_cores", "dask_array", "Writer", "to_zem", "__version__"]


PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class Error(OSError):
    """A refused dataset, block or file: `file` names it, `reason` says why, `code` what
    kind of refusal it is (the codes of the check's findings and of `zem --json`:
    "refused", "not-found", "unreadable", "damaged", "short", "out-of-memory",
    "interrupted"); `block` and `ts` are -1 when it concerns none."""

    def __init__(self, file: str, reason: str, block: int = -1, ts: int = -1,
                 code: str = "refused") -> None:
        super().__init__("%s: %s" % (file, reason))
        self.file = file
        self.filename = file
        self.reason = reason
        self.block = block
        self.ts = ts
        self.code = code

    def __str__(self) -> str:
        return _record_text(self.file, self.reason, self.block, self.ts)

    def __reduce__(self) -> Tuple[Any, Tuple[Any, ...]]:
        return (type(self), (self.file, self.reason, self.block, self.ts, self.code))


class BlockError(Error):
    """A refused block: `file` names its block file, `block` and `ts` say which block at
    which time state, `code` what kind of refusal it is ("damaged", "short", ...) and
    `reason` why. The text is the one zem and the ParaView reader print."""


class MissingFileError(Error, FileNotFoundError):
    """A header or block file that does not exist (a FileNotFoundError with errno ENOENT,
    code "not-found"); `block` is -1 for the header. A missing block file is a
    MissingBlockError, which is also a BlockError; a missing header is not."""

    def __init__(self, file: str, reason: str, block: int = -1, ts: int = -1,
                 code: str = "not-found") -> None:
        super().__init__(file, reason, block, ts, code)
        self.errno = errno.ENOENT
        self.strerror = reason


class LayoutWarning(UserWarning):
    """The block table took a block's place and size from another time state, because
    its file of time state 0 cannot be used: that block has no values at time state 0.
    The text names the file, the block and the reason."""


class CoverageWarning(UserWarning):
    """Zones of the grid that no block covers after the overlap rule (a hole, or a block
    lying where another lies): they read as NaN. The text names the first such zones and
    the blocks that share zones."""


class MissingBlockError(MissingFileError, BlockError):
    """A block file that does not exist: both a MissingFileError and a BlockError."""


def _record_text(file: str, reason: str, block: int, ts: int) -> str:
    where = ""
    if block >= 0:
        where = "block %d" % block
        if ts >= 0:
            where += ", time state %d" % ts
        where += ": "
    return "%s: %s%s" % (file, where, reason)


def _make_error(file: str, reason: str, block: int, ts: int, code: str) -> Error:
    """The exception for one of the client library's error records."""
    if code == "not-found":
        cls = MissingBlockError if block >= 0 else MissingFileError
        return cls(file, reason, block, ts, code)
    if block >= 0:
        return BlockError(file, reason, block, ts, code)
    return Error(file, reason, block, ts, code)


from ._load import load_extension  # noqa: E402

_zem = load_extension()  # (the extension raises Error, defined above)
_zem._set_error_type(Error)
_zem._set_error_factory(_make_error)

from ._array import Array  # noqa: E402

__version__ = _zem.__version__


def _check_path(value: Any, what: str) -> str:
    """A path or name as a str (bytes and names that are not UTF-8 as os.fsdecode gives
    them), refused (ValueError) when it holds a NUL character, which the system's calls
    would take for its end."""
    try:
        value = os.fspath(value)
    except TypeError:
        raise TypeError("%s must be a path (str, bytes or os.PathLike), not %r"
                        % (what, value)) from None
    if isinstance(value, bytes):
        value = os.fsdecode(value)
    if "\0" in value:
        raise ValueError("%s must not contain a NUL character: %r" % (what, value))
    return value


def _native(path: Optional[str]) -> bytes:
    """A path checked by _check_path as the bytes the system takes (b"" for None)."""
    return b"" if path is None else os.fsencode(path)


def dask_array(header: PathLike, var: Optional[str] = None, *,
               plugin: Optional[PathLike] = None, level: int = 0) -> Any:
    """A Dask array (time, z, y, x) of a variable, one chunk per block and time state,
    at a level of detail (default 0).

    See zem._dask.dask_array; ``ds[var].to_dask()`` gives the same."""
    from ._dask import dask_array as make
    return make(header, var, plugin=plugin, level=level)


Block = collections.namedtuple("Block", "index extents size offset zones")
Block.__doc__ = """One block of the dataset: its number, its extents in the global zone grid
((z0, z1), (y0, y1), (x0, x1)) (half-open), its size (zs, ys, xs), its offset (z0, y0, x0),
the global index of its first zone, and its zones in the arrays the dataset serves
(``ds.read()``, ``ds[var]``, xarray, Dask): the same as extents without a header stride,
else its strided zones (size // stride, at least 1) laid end to end as the reader places
them."""


def usable_cores() -> int:
    """The number of cores this process may run on: the default number of read threads."""
    return _zem.usable_cores()


def _rev(t: Sequence[Any]) -> Tuple[Any, ...]:
    return tuple(reversed(tuple(t)))


def _index(value: Any, what: str) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError("%s must be an integer, not %r" % (what, value))
    return int(value)


def _triple(value: Any, what: str, minimum: int = 1) -> Tuple[int, int, int]:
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
    return (out[0], out[1], out[2])


def _threads(threads: Optional[int]) -> int:
    if threads is None:
        return 0
    t = _index(threads, "threads")
    if t < 0:
        raise ValueError("threads must be 1 or more (or None for the usable cores)")
    return t


class _Level:
    """One level of detail as opened: its handle, its grid (nz, ny, nx) and stride, and
    what is learnt on use (the served grid, the block table)."""

    __slots__ = ("handle", "grid", "stride", "spacing", "_zones", "_served", "_blocks")

    def __init__(self, handle: Any, m: Optional[Dict[str, Any]] = None) -> None:
        m = handle.metadata() if m is None else m
        self.handle = handle
        self.grid = _rev(m["dims"])
        self.stride = _rev(m["stride"])
        self.spacing = _rev(m["spacing"])
        self._zones: Optional[Tuple[int, int, int]] = None
        self._served: Any = None
        self._blocks: Optional[List[Block]] = None

    @property
    def shape(self) -> Tuple[int, int, int]:
        """(nz, ny, nx) of the served grid."""
        if self._zones is None:
            self._zones = _rev(self.handle.served_zones())
        return self._zones

    def served(self) -> Tuple[Tuple[int, int, int], List[Tuple[Tuple[int, int], ...]],
                              Tuple[np.ndarray, np.ndarray, np.ndarray]]:
        """(shape, per block its zones ((z0, z1), (y0, y1), (x0, x1)), nodes (z, y, x))."""
        if self._served is None:
            zones, boxes, nodes = self.handle.served()
            per_block = [tuple(zip(_rev(lo), _rev(hi))) for lo, hi in boxes]
            self._served = (_rev(zones), per_block,
                            tuple(np.asarray(n, dtype=np.float64) for n in _rev(nodes)))
        return self._served

    def blocks(self) -> List[Block]:
        if self._blocks is None:
            zones = self.served()[1]
            out = []
            for (index, size, origin), z in zip(self.handle.blocks(), zones):
                size, origin = _rev(size), _rev(origin)
                extents = tuple((o, o + s) for o, s in zip(origin, size))
                out.append(Block(index, extents, size, origin, z))
            self._blocks = out
        return self._blocks


class Dataset:
    """An open ZEM dataset (see zem.open). Usable as a context manager; close() releases
    the readers. A dataset pickles as its header's absolute path and plugin: the copy is
    the dataset opened again (one per thread that unpickles it, shared by the copies), so
    ``da.from_array(ds[var])`` runs on worker processes.

    It behaves like a 4-D array (time, z, y, x) of its header's variable: ``len(ds)`` is
    the number of time states, ``ds[2]`` is time state 2 (``ds.read(2)``), ``ds[2, :, 10]``
    indexes as ``ds[ds.variables[0]]`` does, and iterating gives the time states one by
    one. ``ds["name"]`` is the variable `name` as a zem.Array (KeyError when there is no
    such variable). ``np.asarray(ds)`` is refused (TypeError), since a dataset holds two
    variables: use ``np.asarray(ds[name])``.

    Attributes
    ----------
    shape : tuple of int
        (nz, ny, nx) of what a read of the whole grid returns: the grid the reader serves
        at the header's stride (each block's size // stride, at least 1, the blocks laid
        end to end), the arrays' spatial shape.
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

    def __init__(self, header: PathLike, plugin: Optional[PathLike] = None,
                 verify: bool = True) -> None:
        header = _check_path(header, "header")
        plugin = None if plugin is None else _check_path(plugin, "plugin")
        self._path = header
        self._plugin = plugin
        self._h = _zem._Dataset(_native(header), _native(plugin))
        self._verify = bool(verify)
        m = self._h.metadata()
        top = _Level(self._h, m)
        self._grid, self._spacing, self._stride = top.grid, top.spacing, top.stride
        self._variables = list(m["variables"])
        self._defaults = list(m["default_variables"])
        self._cycles = list(m["cycles"])
        self._times = list(m["times"])
        self._header = {name: _field_value(kind, values, text)
                        for name, kind, values, text in m["fields"]}
        self._fallback = self._header.get("timesFallback")
        self._levels: Dict[int, _Level] = {0: top}  # level of detail -> opened on use
        self._offered: Optional[int] = None
        self._warned = False

    def __reduce__(self) -> Tuple[Any, Tuple[Any, ...]]:
        plugin = None if self._plugin is None else os.path.abspath(self._plugin)
        return (_reopen, (os.path.abspath(self._path), plugin))

    # -- life cycle -------------------------------------------------------------------

    def close(self) -> None:
        """Releases the readers; later reads raise ValueError."""
        for lv in self._levels.values():
            lv.handle.close()

    @property
    def closed(self) -> bool:
        return bool(self._h.closed)

    def __enter__(self) -> "Dataset":
        return self

    def __exit__(self, *exc: Any) -> bool:
        self.close()
        return False

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        shape = self._grid if self.closed else self.shape
        return "<zem.Dataset %r %s, shape %s, %d time states>" % (
            self._path, state, shape, len(self._cycles))

    # -- metadata ---------------------------------------------------------------------

    @property
    def path(self) -> str:
        """The header file's path, as given (a str; os.fsencode gives its bytes)."""
        return self._path

    @property
    def plugin(self) -> Optional[str]:
        """The plugin given to zem.open, or None for the default one."""
        return self._plugin

    @property
    def shape(self) -> Tuple[int, int, int]:
        """(nz, ny, nx) of a read of the whole grid: the grid the reader serves at the
        header's stride (without one, the grid itself), the spatial shape of the arrays
        (``np.empty(ds.shape, np.float32)`` can be ``out=``). With a stride, the first use
        reads the block table."""
        return self._level(0).shape

    @property
    def grid_shape(self) -> Tuple[int, int, int]:
        """(nz, ny, nx): zones of the whole grid before the header's stride; boxes are
        given in these zones."""
        return self._grid

    @property
    def sizes(self) -> Dict[str, int]:
        """Each dimension's length: time, z, y, x."""
        return dict(zip(self.dims, (len(self._cycles),) + self.shape))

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
        """Every variable the reader offers: the header's, then "delogify"."""
        return list(self._variables)

    @property
    def default_variables(self) -> List[str]:
        """The variables shown by default (xarray, ParaView, zem export): the header's,
        and "delogify" only when the header says its values are log-encoded."""
        return list(self._defaults)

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
        """``ds["name"]``: the variable as a zem.Array (KeyError for a variable the
        dataset does not have); anything else indexes the header's variable (``ds[2]`` is
        time state 2)."""
        if isinstance(key, str):
            if key not in self._variables:
                raise KeyError(key)
            return Array(self, key)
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
        after `time`). A time before the first state is refused (ValueError): no state
        holds it, and the first state's values would pass for it."""
        times = list(self._times)
        if not times:
            raise IndexError("the dataset has no time state")
        t = float(time)
        if t < min(times):
            raise ValueError("time %r comes before the first time state (time %r)"
                             % (t, min(times)))
        return int(_zem.time_state_for_time(times, t))

    @property
    def blocks(self) -> List[Block]:
        """Per block a zem.Block: its extents in the global zone grid, size, offset and
        zones in the served grid. The first use works out the block table from the block
        files' headers."""
        out = list(self._level(0).blocks())
        self._warn_once()
        return out

    def _warn_once(self):
        """The dataset's layout and coverage warnings, once per open dataset."""
        if self._warned:
            return
        self._warned = True
        layout, coverage = self._h.warnings()
        if layout:
            warnings.warn(layout, LayoutWarning, stacklevel=3)
        if coverage:
            warnings.warn("%s: %s" % (self._path, coverage), CoverageWarning, stacklevel=3)

    # -- reading ----------------------------------------------------------------------

    def _ts(self, ts: Any) -> int:
        """A time state; negative ones count from the end, as ds[-1] does."""
        ts = _index(ts, "ts")
        n = len(self._cycles)
        if not -n <= ts < n:
            raise IndexError("time state %d outside %d..%d" % (ts, -n, n - 1))
        return ts + n if ts < 0 else ts

    def _var(self, var: Optional[str]) -> str:
        if var is None:
            return self._variables[0]
        if not isinstance(var, str):
            raise TypeError("var must be a str, not %r" % (var,))
        if var not in self._variables:
            raise ValueError("no variable %r; the dataset has %s" % (var, self._variables))
        return var

    @property
    def levels(self) -> range:
        """The levels of detail the dataset offers, level 0 (full resolution) first:
        ``ds.read(ts, level=k)`` for k in ``ds.levels``. Level k halves the grid (rounded
        up) k times; the blocks' origins decide how far (reads the block table)."""
        if self._offered is None:
            self._offered = int(self._h.levels_offered())
        return range(self._offered)

    def choose_level(self, budget: int, box: Any = None, stride: Any = None) -> int:
        """The finest level of detail at which ``read(ts, box=box, stride=stride)`` takes at
        most `budget` bytes (float32), else the coarsest offered; box in full-resolution
        zones ((z0, z1), (y0, y1), (x0, x1)), default the whole grid. The rule of the
        ParaView reader's memory budget (the client library's ChooseLevel)."""
        budget = _index(budget, "budget")
        if budget <= 0:
            raise ValueError("budget must be more than 0 bytes, not %d" % budget)
        lo, hi = self._box(box, self._grid)
        st = self._stride if stride is None else _triple(stride, "stride")
        st = _rev(st)  # x, y, z
        piece, whole = [], []
        for a in range(3):
            piece += [lo[a] // st[a], -(-hi[a] // st[a])]
            whole += [0, -(-_rev(self._grid)[a] // st[a])]
        level, _, _ = _zem.choose_level(piece, whole, 0, 1, 0, len(self.levels), budget)
        return level

    def level_shape(self, level: int) -> Tuple[int, int, int]:
        """(nz, ny, nx): zones of the whole grid at a level of detail, before the header's
        stride; boxes of ``read(..., level=level)`` are given in them. ValueError for a
        level the dataset does not offer."""
        return self._level(level).grid

    def _level(self, level: Any) -> _Level:
        """A level of detail, opened on first use (ValueError for one not offered)."""
        level = _index(level, "level")
        if level < 0:
            raise ValueError("level %d: levels of detail start at 0" % level)
        if level in self._levels:
            return self._levels[level]
        if self.closed:
            raise ValueError("I/O operation on a closed dataset")
        offered = self.levels
        if level not in offered:
            raise ValueError("level %d is not offered: the dataset offers levels 0 to %d"
                             % (level, len(offered) - 1))
        lv = self._levels[level] = _Level(_zem._Dataset(_native(self._path),
                                                        _native(self._plugin), level,
                                                        self._verify))
        return lv

    def _box(self, box: Any, grid: Tuple[int, int, int]) -> Tuple[Tuple[int, ...], Tuple[int, ...]]:
        """box ((z0, z1), (y0, y1), (x0, x1)) -> lo, hi in x, y, z order."""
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

    @staticmethod
    def _out(out: Optional[np.ndarray], shape: Tuple[int, ...]) -> np.ndarray:
        if out is None:
            return np.empty(shape, dtype=np.float32)
        if not isinstance(out, np.ndarray):
            raise TypeError("out must be a numpy array")
        if out.shape != shape:
            raise ValueError("out has shape %s; the read gives %s" % (out.shape, shape))
        return out

    def read(self, ts: Optional[int] = None, var: Optional[str] = None, box: Any = None,
             stride: Any = None, out: Optional[np.ndarray] = None,
             threads: Optional[int] = None, *, time: Optional[float] = None,
             level: Union[int, str] = 0, budget: Optional[int] = None) -> np.ndarray:
        """The values of one time state as a C-ordered float32 array [z, y, x].

        Parameters
        ----------
        ts : int, optional
            The time state, 0 to len(ds) - 1 (negative ones count from the end); default
            0, or the one `time` selects.
        var : str, optional
            The variable (default the header's).
        box : ((z0, z1), (y0, y1), (x0, x1)), optional
            Half-open global zone indices; only the blocks that meet it are read. Without
            box and stride the whole grid the reader serves (``ds.shape``).
        stride : int or (sz, sy, sx), optional
            Every k-th zone from the box's start (default the header's stride); with a
            header stride only the zones the reader serves can be asked for.
        out : numpy.ndarray, optional
            A C-ordered float32 array of the result's shape to read into (returned).
        threads : int, optional
            Blocks decoded at once (default the usable cores); the result is the same
            bits for any number.
        time : float, optional
            Selects the time state by time instead of `ts`: the last state at or before
            it (see `time_state`; a time before the first state is a ValueError).
        level : int, optional
            Level of detail (default 0, full resolution): level k is the grid halved
            (rounded up) k times, read for a fraction of the cost. `box` and `stride` are
            then in the level's zones (see `level_shape`); the header's stride applies
            after the level. One of ``ds.levels`` (else ValueError). ``"auto"``: the
            finest level whose result fits in `budget` bytes (see `choose_level`); `box`
            is then given in full-resolution zones and read as the zones of that level
            that hold it.
        budget : int, optional
            Bytes the result may take, with ``level="auto"`` (required there).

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
        if isinstance(level, str):
            if level != "auto":
                raise ValueError('level must be a number or "auto", not %r' % level)
            if budget is None:
                raise TypeError('level="auto" needs a budget (bytes)')
            level = self.choose_level(budget, box, stride)
            if box is not None:
                step = 1 << level
                box = tuple((int(a) // step, -(-int(b) // step)) for a, b in box)
        elif budget is not None:
            raise TypeError('budget goes with level="auto"')
        lv = self._level(level)
        if box is None and stride is None:
            zones = lv.shape
            out = self._read_served(ts, var, (0, 0, 0), _rev(zones), (1, 1, 1), out, threads,
                                    level)
        else:
            lo, hi = self._box(box, lv.grid)
            st = _rev(lv.stride if stride is None else _triple(stride, "stride"))
            out = self._out(out, _rev(_zem.out_size(lo, hi, st)))
            lv.handle.read_box(ts, var, lo, hi, st, out, _threads(threads))
        self._warn_once()
        return out

    def _read_served(self, ts: int, var: str, lo: Tuple[int, ...], hi: Tuple[int, ...],
                     step: Tuple[int, ...], out: Optional[np.ndarray],
                     threads: Optional[int], level: int = 0) -> np.ndarray:
        """A box lo..hi (x, y, z) of the served grid thinned by step (x, y, z)."""
        lv = self._level(level)
        out = self._out(out, _rev(_zem.out_size(lo, hi, step)))
        lv.handle.read_served(ts, var, lo, hi, step, out, _threads(threads))
        return out

    def read_block(self, block: int, ts: int = 0, var: Optional[str] = None, ghost: int = 0,
                   threads: Optional[int] = None, *, level: int = 0) -> Any:
        """One block's values as float32 [zs, ys, xs] (thinned by the header's stride),
        bit for bit what the reader's GetVar returns; at a level of detail (one of
        ``ds.levels``) the coarse block's.

        With ghost=N > 0 the block grown by N layers of its neighbours' zones: a
        GhostedBlock (values [z, y, x] over its extents, ghost marks 1 on the neighbours'
        zones as in vtkGhostType, extents, the neighbours that could not lend as
        zem.BlockError). The layers are those of the strided grid of the blocks' extents;
        next to a neighbour that cannot be read the extent is cut back on its side (every
        zone holds a value that a readable block gives)."""
        block = _index(block, "block")
        lv = self._level(level)
        blocks = lv.blocks()
        if not 0 <= block < len(blocks):
            raise IndexError("block %d outside 0..%d" % (block, len(blocks) - 1))
        ts, var = self._ts(ts), self._var(var)
        ghost = _index(ghost, "ghost")
        if ghost < 0:
            raise ValueError("ghost must be 0 or more, not %d" % ghost)
        if ghost > 0:
            values, marks, extent, lenders = lv.handle.read_ghosted(block, ts, var, ghost,
                                                                    _threads(threads))
            extents = ((extent[4], extent[5]), (extent[2], extent[3]), (extent[0], extent[1]))
            shape = tuple(hi - lo for lo, hi in extents)
            return GhostedBlock(values.reshape(shape), marks.reshape(shape), extents,
                                [_make_error(*record) for record in lenders])
        values = lv.handle.read_block(block, ts, var)
        shape = tuple(hi - lo for lo, hi in blocks[block].zones)
        if values.size != shape[0] * shape[1] * shape[2]:
            raise Error(self._path, "block %d holds %d values; its size %s needs %d" % (
                block, values.size, shape, shape[0] * shape[1] * shape[2]))
        return values.reshape(shape)

    def ranges(self, ts: int = 0, threads: Optional[int] = None,
               errors: bool = False) -> np.ndarray:
        """Per block the value range (min, max) stored in its brick header, read without
        decoding: a float32 array of shape (number of blocks, 2). With errors, a third
        column holds the largest error of the block's zones that its writer measured, as
        the dataset's integrity index records it (NaN where it has none). A block file
        that cannot be read, or that is shorter than its container needs, raises
        zem.BlockError (or FileNotFoundError) naming it, as `zem ranges` reports it."""
        ts = self._ts(ts)
        rows = self._h.ranges(ts, _threads(threads))
        return rows if errors else rows[:, :2].copy()

    def check(self, decode: bool = False, threads: Optional[int] = None) -> List[Dict[str, Any]]:
        """Everything that keeps the dataset from reading as it was written: a list of
        findings, each a dict with the keys of `zem check --json` ("file", "block", "ts",
        "cycle" where they apply, "kind", "severity", "reason", "code" for a file
        the reader refuses: the code a read's zem.Error carries, and "max_error" for a
        file whose brick's measured error the integrity index records, as in
        ranges(errors=True)). decode: also decode every brick of every file."""
        return list(self._h.check(bool(decode), _threads(threads)))

    @property
    def neighbours(self) -> List[List[Tuple[int, str]]]:
        """Per block the blocks that share a face with it: a list of (block, face)
        pairs, face "-x", "+x", "-y", ... the side of this block the other lies on."""
        return [[tuple(p) for p in n] for n in self._h.neighbours()]


def _reopen(header: str, plugin: Optional[str]) -> "Dataset":
    """An unpickled dataset: this thread's open one for the header (the cache the Dask
    chunks read through), so that the many pickled copies of one array in a task graph
    open the dataset once per worker thread."""
    from ._dask import _cached
    return _cached(header, plugin)


class GhostedBlock(tuple):
    """A block grown by ghost layers: values and ghost (both [z, y, x] over extents),
    extents ((z0, z1), (y0, y1), (x0, x1): half-open zone ranges of the strided global
    grid, like Block.extents) and lenders (a zem.BlockError for each neighbour that could
    not lend its zones)."""

    __slots__ = ()

    def __new__(cls, values: np.ndarray, ghost: np.ndarray, extents: Any,
                lenders: Sequence["Error"]) -> "GhostedBlock":
        return tuple.__new__(cls, (values, ghost, tuple(extents), list(lenders)))

    @property
    def values(self) -> np.ndarray:
        return self[0]

    @property
    def ghost(self) -> np.ndarray:
        return self[1]

    @property
    def extents(self) -> Tuple[Tuple[int, int], ...]:
        return self[2]

    @property
    def lenders(self) -> List["Error"]:
        return self[3]


def _field_value(kind: str, values: Sequence[float], text: str) -> Any:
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


def open(header: PathLike, *, plugin: Optional[PathLike] = None, verify: bool = True) -> Dataset:
    """Opens a dataset by its header file.

    Parameters
    ----------
    header : str or path
        The header file.
    plugin : str or path, optional (keyword only)
        The reader plugin to load (default: the plugin beside the client library, or
        $ZEM_PLUGIN).
    verify : bool, optional (keyword only)
        True (the default): a read of a level of detail (``read(level=k)``) checks the
        rest of each block's compressed stream, which the level does not need, so that a
        damaged file is refused rather than served. False skips that check: faster
        level reads, and a damaged file may then give other values.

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
        The header's computed time states ask for a negative count: there are none.
        The dataset's integrity index is not used (stale, another header's, an unknown
        version, damaged): reads are not checked against it.
    """
    ds = Dataset(header, plugin, verify)
    stale = ds._header.get("indexWarning")
    if stale:
        warnings.warn("%s: %s" % (ds.path, stale), UserWarning, stacklevel=2)
    times_warning = ds._header.get("timesWarning")
    if times_warning:
        warnings.warn("%s: %s" % (ds.path, times_warning), UserWarning, stacklevel=2)
    if ds.times_fallback:
        # As zem info words it.
        warnings.warn("%s: %s; the %d time states are the reader's fixed fallback series"
                      % (ds.path, ds.times_fallback, len(ds.cycles)), UserWarning, stacklevel=2)
    return ds


def _coordinate_spacing(data: Any) -> Optional[Tuple[int, int, int]]:
    """(dz, dy, dx) from an xarray object's z, y, x coordinates, or None when it has
    none: evenly spaced whole numbers (the header's spacing), else a ValueError."""
    coords = getattr(data, "coords", None)
    if coords is None or not all(a in coords for a in "zyx"):
        return None
    out = []
    for a in "zyx":
        c = np.asarray(coords[a].values, dtype=np.float64)
        if c.ndim != 1:
            raise ValueError("the %s coordinate is not one-dimensional" % a)
        if c.size < 2:
            out.append(1)
            continue
        d = np.diff(c)
        step = float(d[0])
        if not (np.allclose(d, step, rtol=1e-6, atol=0) and step > 0
                and abs(step - round(step)) <= 1e-6 * max(1.0, abs(step))):
            raise ValueError("the %s coordinate is not evenly spaced by a whole number (steps "
                             "%s...); give spacing=(dz, dy, dx)" % (a, d[:3].tolist()))
        out.append(int(round(step)))
    return (out[0], out[1], out[2])


def _time_states(data: Any, var: Optional[str]) -> Tuple[Any, Optional[int], Any, Any, Any]:
    """What write was given, as (time states (an iterable of 3-D array-likes), their
    number or None, times, cycles and spacing from the coordinates (None where there are
    none)): a 3-D array-like is one time state, a 4-D one (numpy, xarray, Dask) the time
    states along its first axis, an xarray Dataset its variable `var`, anything else an
    iterable of 3-D arrays."""
    if hasattr(data, "data_vars"):  # an xarray Dataset
        names = [str(n) for n in data.data_vars]
        if var is None:
            if len(names) != 1:
                raise TypeError("data is a Dataset of %d variables (%s): write one of them, "
                                "data[%r] or var=%r" % (len(names), ", ".join(names),
                                                         names[0] if names else "name",
                                                         names[0] if names else "name"))
            var = names[0]
        if var not in names:
            raise ValueError("var=%r: the Dataset has %s" % (var, names))
        data = data[var]
    elif var is not None:
        raise TypeError("var= picks a variable of an xarray Dataset; data is %s"
                        % type(data).__name__)
    times = cycles = None
    dims = getattr(data, "dims", None)
    if isinstance(dims, tuple) and all(isinstance(d, str) for d in dims) and \
            hasattr(data, "transpose") and {"z", "y", "x"} <= set(dims):
        # An xarray DataArray: put its axes in the writer's order.
        order = ("time", "z", "y", "x") if "time" in dims else ("z", "y", "x")
        if set(dims) != set(order):
            raise ValueError("a DataArray with dims %s: the writer takes (time,) z, y, x"
                             % (dims,))
        data = data.transpose(*order)
        if "time" in data.coords:
            times = np.atleast_1d(np.asarray(data.coords["time"].values, dtype=np.float64))
        if "cycle" in data.coords:
            cycles = np.atleast_1d(np.asarray(data.coords["cycle"].values))
    spacing = _coordinate_spacing(data)
    ndim = getattr(data, "ndim", None)
    if isinstance(ndim, int) and hasattr(data, "shape"):
        if ndim == 3:
            return [data], 1, times, cycles, spacing
        if ndim == 4:
            n = int(data.shape[0])
            return (data[t] for t in range(n)), n, times, cycles, spacing
        raise ValueError("data must be a 3-D array [z, y, x] (one time state) or a 4-D array "
                         "[time, z, y, x], not %d-D" % ndim)
    n = len(data) if hasattr(data, "__len__") else None
    return data, n, times, cycles, spacing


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
          version: str = "C", spacing: Any = None, delogify: bool = False,
          threads: Optional[int] = None, prefer_levels: bool = False, *,
          var: Optional[str] = None) -> str:
    """Writes a ZEM dataset into `directory` and returns the path of its header.

    Parameters
    ----------
    directory : str or path
        Created when missing; the header is DIRECTORY/NAME.txt.
    data : array-like, xarray object or iterable of arrays
        A 3-D array-like [z, y, x] (one time state) or a 4-D one [time, z, y, x]: numpy,
        an xarray DataArray (its axes by their names; its time and cycle coordinates
        give `times` and `cycles`, its z, y, x coordinates the spacing, when those are
        not given), a Dask array (computed one time state at a time); an xarray Dataset
        with `var` naming the variable to write (TypeError naming them when it has
        several and none is named); or a list or iterator of 3-D arrays. Values are
        written as float32.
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
        Whole numbers (default: from the data's z, y, x coordinates, else 1).
    delogify : bool, optional
        Marks the values as log-encoded.
    threads : int, optional
        Encoding threads (default the usable cores); the files are the same for any
        number.
    prefer_levels : bool, optional
        With `error_bound`: store bricks transformed, so that ``read(..., level=k)``
        decodes only a prefix of each, unless the transform costs more than 15 % of a
        brick's size (default False: the smaller encoding per brick).
    var : str, optional (keyword only)
        The variable of an xarray Dataset to write.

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
    data, count, coord_times, coord_cycles, coord_spacing = _time_states(data, var)
    if times is None and coord_times is not None:
        times = coord_times
    if cycles is None and coord_cycles is not None:
        cycles = coord_cycles
    if spacing is None:
        spacing = coord_spacing or (1, 1, 1)
    if cycles is not None:
        cycles = [_index(c.item() if isinstance(c, np.generic) else c, "cycles") for c in cycles]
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
        if given is not None and count is not None and len(given) != count:
            raise ValueError("%d %s for %d time states" % (len(given), what, count))

    it = iter(data)
    try:
        first = _grid(next(it), "time state 0")
    except StopIteration:
        raise ValueError("data holds no time state") from None
    writer = _zem._Writer(_native(directory), _native(name), _native(varname), _rev(first.shape),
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


from ._writer import Writer, to_zem  # noqa: E402
