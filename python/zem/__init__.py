"""Read and write ZEM datasets as numpy arrays.

Reading goes through the ZEM reader plugin, loaded and driven as a host does, so the
values are bit for bit what the reader returns::

    import zem
    with zem.open("run/data.txt") as ds:
        print(ds.shape, ds.variables, ds.cycles)
        grid = ds.read(ts=2)                         # float32 [z, y, x]
        part = ds.read(box=((0, 8), (10, 20), (0, 64)), stride=2)
        one = ds.read_block(5, ts=2, var="delogify")

Writing turns one 3-D array [z, y, x] per time state into a whole dataset (header, time
file, one brick file per block and time state) and returns the header's path::

    header = zem.write("out", [a0, a1, a2], block=(32, 32, 32), times=[0.0, 0.5, 1.0],
                       error_bound=1e-3)

Every triple is in array order (z, y, x): shapes, boxes, strides, block sizes, spacing.
Refusals that concern a file (a header the reader refuses, a missing or damaged block
file, a block that cannot be written) raise zem.Error, which names the file and the
reason; wrong arguments raise ValueError, TypeError or IndexError.
"""

import collections
import numbers
import os

import numpy as np

__all__ = ["Error", "Block", "GhostedBlock", "Dataset", "open", "write", "usable_cores"]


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


from . import _zem  # noqa: E402  (the extension raises Error, defined above)

_zem._set_error_type(Error)

Block = collections.namedtuple("Block", "index extents size offset")
Block.__doc__ = """One block of the dataset: its number, its extents in the global zone grid
((z0, z1), (y0, y1), (x0, x1)) (half-open), its size (zs, ys, xs) and its offset (z0, y0, x0),
the global index of its first zone."""


def usable_cores():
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
    the readers."""

    def __init__(self, header, plugin=None):
        header = os.fspath(header)
        plugin = "" if plugin is None else os.fspath(plugin)
        self._h = _zem._Dataset(header, plugin)
        self._path = header
        m = self._h.metadata()
        self._shape = _rev(m["dims"])
        self._spacing = _rev(m["spacing"])
        self._stride = _rev(m["stride"])
        self._variables = list(m["variables"])
        self._cycles = list(m["cycles"])
        self._times = list(m["times"])
        self._header = {name: _field_value(kind, values, text)
                        for name, kind, values, text in m["fields"]}
        self._blocks = None

    # -- life cycle -------------------------------------------------------------------

    def close(self):
        """Releases the readers; later reads raise ValueError."""
        self._h.close()

    @property
    def closed(self):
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
    def path(self):
        """The header file's path, as given."""
        return self._path

    @property
    def shape(self):
        """(nz, ny, nx): zones of the whole grid."""
        return self._shape

    @property
    def spacing(self):
        """(dz, dy, dx): the grid's spacing."""
        return self._spacing

    @property
    def stride(self):
        """(sz, sy, sx): the header's stride, (1, 1, 1) without one."""
        return self._stride

    @property
    def variables(self):
        """The header's variable, then "delogify"."""
        return list(self._variables)

    @property
    def cycles(self):
        return list(self._cycles)

    @property
    def times(self):
        return list(self._times)

    @property
    def header(self):
        """Every header field as the reader parsed it (the fields `zem info --json` shows)."""
        return dict(self._header)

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
        if not 0 <= ts < len(self._cycles):
            raise IndexError("time state %d outside 0..%d" % (ts, len(self._cycles) - 1))
        return ts

    def _var(self, var):
        if var is None:
            return self._variables[0]
        if var not in self._variables:
            raise ValueError("no variable %r; the dataset has %s" % (var, self._variables))
        return var

    def _box(self, box):
        """box ((z0, z1), (y0, y1), (x0, x1)) -> lo, hi in x, y, z order."""
        if box is None:
            return (0, 0, 0), _rev(self._shape)
        try:
            pairs = [tuple(p) for p in box]
        except TypeError:
            raise TypeError("box must be ((z0, z1), (y0, y1), (x0, x1))") from None
        if len(pairs) != 3 or any(len(p) != 2 for p in pairs):
            raise ValueError("box must be ((z0, z1), (y0, y1), (x0, x1))")
        lo, hi = [], []
        for (a, b), n, axis in zip(pairs, self._shape, "zyx"):
            a, b = _index(a, "box"), _index(b, "box")
            if not 0 <= a <= b <= n:
                raise ValueError("box along %s: %d..%d is not within 0..%d" % (axis, a, b, n))
            lo.append(a)
            hi.append(b)
        return _rev(lo), _rev(hi)

    def read(self, ts=0, var=None, box=None, stride=None, out=None, threads=None):
        """The values of time state ts as a C-ordered float32 array [z, y, x].

        box: ((z0, z1), (y0, y1), (x0, x1)), half-open global zone indices (default the
        whole grid); only the blocks that meet it are read. stride: an int or (sz, sy,
        sx): every k-th zone from the box's start (default the header's stride). Zones
        that no block covers are NaN. out: a C-ordered float32 array of the result's
        shape to read into (returned). threads: blocks decoded at once (default the
        usable cores); the result is the same bits for any number."""
        ts, var = self._ts(ts), self._var(var)
        lo, hi = self._box(box)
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
        self._h.read_box(ts, var, lo, hi, st, out, _threads(threads))
        return out

    def read_block(self, block, ts=0, var=None, ghost=0, threads=None):
        """One block's values as float32 [zs, ys, xs] (thinned by the header's stride),
        bit for bit what the reader's GetVar returns.

        With ghost=N > 0 the block grown by N layers of its neighbours' zones: a
        GhostedBlock (values [z, y, x] over its extents, ghost marks 1 on the neighbours'
        zones as in vtkGhostType, extents, the neighbours that could not lend). The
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
                                [Error(f, "block %d: %s" % (b, r)) for b, f, r in lenders])
        values = self._h.read_block(block, ts, var)
        shape = tuple(max(1, s // k) for s, k in zip(blocks[block].size, self._stride))
        if values.size != shape[0] * shape[1] * shape[2]:
            raise Error(self._path, "block %d holds %d values; its size %s needs %d" % (
                block, values.size, shape, shape[0] * shape[1] * shape[2]))
        return values.reshape(shape)

    def ranges(self, ts=0, threads=None):
        """Per block the value range (min, max) stored in its brick header, read without
        decoding: a float32 array of shape (number of blocks, 2). A block file that cannot
        be read, or that is shorter than its container needs, raises zem.Error naming it."""
        ts = self._ts(ts)
        statuses = self._h.file_statuses(ts, _threads(threads))
        out = np.empty((len(statuses), 2), dtype=np.float32)
        for i, s in enumerate(statuses):
            if not s["usable"]:
                raise Error(s["path"], s["reason"] or "cannot be read")
            if not s["inside"]:
                raise Error(s["path"], "the file holds %d bytes; its container needs %d"
                            % (s["length"], s["needed"]))
            out[i] = (s["min"], s["max"])
        return out


class GhostedBlock(tuple):
    """A block grown by ghost layers: values and ghost (both [z, y, x] over extents),
    extents ((z0, z1), (y0, y1), (x0, x1): half-open zone ranges of the strided global
    grid, like Block.extents) and lenders (a zem.Error for each neighbour that could not
    lend its zones)."""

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


def open(header, plugin=None):
    """Opens the dataset whose header file is `header`, through the plugin at `plugin`
    (default: the plugin beside the client library, or $ZEM_PLUGIN). Raises zem.Error
    naming the file and the reason when the reader refuses it."""
    return Dataset(header, plugin)


def _grid(a, where):
    arr = np.asarray(a)
    if arr.dtype.kind not in "fiub":
        raise TypeError("%s has dtype %s; real numbers are written as float32" % (where, arr.dtype))
    if arr.ndim != 3:
        raise ValueError("%s must be a 3-D array [z, y, x], not %d-D" % (where, arr.ndim))
    return np.ascontiguousarray(arr, dtype=np.float32)


def write(directory, data, block=(32, 32, 32), times=None, cycles=None, name="data",
          varname="var", error_bound=None, version="C", spacing=(1, 1, 1), delogify=False,
          threads=None):
    """Writes a ZEM dataset into `directory` (created when missing) and returns the path
    of its header, DIRECTORY/NAME.txt.

    data: one 3-D array [z, y, x] per time state, a list or an iterator (a single 3-D
    array is one time state); values are written as float32. block: block size (z, y,
    x); the last blocks are smaller where the grid is not a multiple of it. times,
    cycles: one per time state (default cycles 0, 1, 2, ... and times equal to the
    cycles); the cycle names the block files, so cycles must differ. error_bound: the
    largest absolute error per zone accepted; the writer meets it for every zone or
    raises zem.Error naming the block and the finest bound its 16-bit samples allow
    (default: the finest quantisation). version: "C" (zlib) or "B" (gzip). spacing:
    whole numbers (dz, dy, dx). delogify: mark the values as log-encoded. threads:
    encoding threads (default the usable cores); the files are the same for any number.
    Every file is written under a temporary name and renamed when complete; the header
    comes last, and names every other file by its absolute path."""
    directory = os.fspath(directory)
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
    writer = _zem._Writer(directory, str(name), str(varname), _rev(first.shape),
                          _rev(_triple(block, "block")), _rev(_triple(spacing, "spacing")),
                          cycles or [], times or [], error_bound, version, bool(delogify),
                          _threads(threads))
    shape = first.shape
    writer.add(first)
    del first
    for ts, grid in enumerate(it, start=1):
        where = "time state %d" % ts
        grid = _grid(grid, where)
        if grid.shape != shape:
            raise ValueError("%s has shape %s; time state 0 has %s" % (where, grid.shape, shape))
        writer.add(grid)
    return writer.finish()
