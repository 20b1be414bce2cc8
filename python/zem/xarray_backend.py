"""The xarray backend "zem": ``xr.open_dataset(header)`` or ``engine="zem"``.

The dataset has the default variables (the header's, and "delogify" only when the
header says its values are log-encoded; ``variables=[...]`` names others, e.g.
``variables=ds.variables`` for all) as data variables on (time, z, y, x), coordinates
``x``, ``y``, ``z`` (the centres of the zones the reader serves: from the origin 0 and
the spacing, and with a header stride the centres of the reader's meshes' cells),
``time`` (the time states' times) with ``cycle`` on it, and the header's fields as
attributes.

``level=k`` opens level of detail k (one of ``zem.open(header).levels``): the coarse
grid, each zone of which covers 2**k zones of the full grid along each axis (fewer at
the far end when a size is odd), its coordinates the centres of those coarse zones (so
``ds.x`` lies where the values are, within the full grid's extent), and values those of
``ds.read(ts, level=k)``. Nothing is decoded at open:
the variables are lazy and read only the blocks an indexing meets. Their encoding
holds ``preferred_chunks`` (the block size per axis, one time state), so
``chunks={}`` gives one Dask chunk per block and time state.

Registered through the entry point group ``xarray.backends``.
"""

from __future__ import annotations

import os
import threading
from typing import Any, Dict, Iterable, Optional, Tuple

import numpy as np
from xarray.backends import BackendArray, BackendEntrypoint
from xarray.core import indexing

import xarray as xr

from . import Dataset, _check_path, _zem
from ._array import DIMS
from ._dask import _cached, preferred_chunks

__all__ = ["ZemBackendEntrypoint"]

# Keywords that every line of a ZEM header starts with; a file that has the grid's
# sizes, the block count and the block file pattern is taken for a header.
class _Store:
    """The datasets a variable reads through: this thread's open dataset for the header
    (the per-thread cache of zem._dask, which the Dask chunks use too: a dataset serves
    one read at a time); pickles as its paths and level, so a worker process opens its
    own."""

    def __init__(self, header: str, plugin: Optional[str], level: int = 0) -> None:
        self.header, self.plugin, self.level = header, plugin, level
        self._lock = threading.Lock()
        self._open: list = []

    def get(self) -> Dataset:
        ds = _cached(self.header, self.plugin)
        with self._lock:
            if not any(d is ds for d in self._open):
                self._open.append(ds)
        return ds

    def close(self) -> None:
        with self._lock:
            for ds in self._open:
                ds.close()
            self._open.clear()

    def __getstate__(self) -> Tuple[str, Optional[str], int]:
        return (self.header, self.plugin, self.level)

    def __setstate__(self, state: Tuple[str, Optional[str], int]) -> None:
        self.__init__(*state)


class ZemBackendArray(BackendArray):
    """One variable, read lazily: outer indexing (ints, slices, integer arrays per axis)
    mapped onto box reads."""

    def __init__(self, store: _Store, name: str, shape: Tuple[int, ...]) -> None:
        self.store = store
        self.name = name
        self.shape = shape
        self.dtype = np.dtype(np.float32)

    def __getitem__(self, key: indexing.ExplicitIndexer) -> np.ndarray:
        return indexing.explicit_indexing_adapter(key, self.shape, indexing.IndexingSupport.OUTER,
                                                  self._raw_indexing_method)

    def _raw_indexing_method(self, key: tuple) -> np.ndarray:
        # Decoded without the GIL on the library's pool, this thread taking part: a Dask
        # chunk of one block starts no thread.
        return self.store.get()[self.name].level(self.store.level)[key]


def _attr(value: Any) -> Any:
    """A header field as an attribute netCDF can store (booleans as 0/1)."""
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, list):
        return [int(v) if isinstance(v, bool) else v for v in value]
    return value


def _centres(nodes: np.ndarray) -> np.ndarray:
    """Centres of the zones between consecutive nodes."""
    return (nodes[:-1] + nodes[1:]) / 2.0


def open_zem_dataset(header: "str | os.PathLike[str]", *, plugin: Optional[str] = None,
                     drop_variables: "str | Iterable[str] | None" = None, level: int = 0,
                     variables: "Iterable[str] | None" = None) -> xr.Dataset:
    """The xarray Dataset of a ZEM dataset; see the module's documentation."""
    header = os.path.abspath(_check_path(header, "header"))
    plugin = None if plugin is None else os.path.abspath(_check_path(plugin, "plugin"))
    if isinstance(drop_variables, str):
        drop_variables = [drop_variables]
    drop = set(drop_variables or ())
    store = _Store(header, plugin, level)
    ds = store.get()
    try:
        lv = ds._level(level)
        if variables is None:
            names = ds.default_variables
        else:
            names = [variables] if isinstance(variables, str) else list(variables)
            for n in names:
                ds._var(n)
        served, _, nodes = lv.served()
        shape = (len(ds.cycles),) + served
        chunks = preferred_chunks(ds, level)
    except BaseException:
        store.close()
        raise
    data_vars: Dict[str, xr.Variable] = {}
    for name in names:
        if name in drop:
            continue
        data = indexing.LazilyIndexedArray(ZemBackendArray(store, name, shape))
        data_vars[name] = xr.Variable(DIMS, data, encoding={"preferred_chunks": chunks,
                                                            "dtype": np.dtype(np.float32)})
    coords = {
        "time": ("time", np.asarray(ds.times, dtype=np.float64)),
        "cycle": ("time", np.asarray(ds.cycles, dtype=np.int64)),
    }
    for axis, n in zip("zyx", nodes):
        coords[axis] = (axis, _centres(n), {"long_name": "zone centre along " + axis})
    attrs = {k: _attr(v) for k, v in ds.header.items()
             if v is not None and k != "bofDimensions"}
    if level:
        attrs["level"] = int(level)
    out = xr.Dataset(data_vars, coords={k: v for k, v in coords.items() if k not in drop},
                     attrs=attrs)
    out.set_close(store.close)
    return out


class ZemBackendEntrypoint(BackendEntrypoint):
    """Opens ZEM datasets by their header file; see zem.xarray_backend."""

    description = "ZEM datasets (a header file and compressed brick files), read by the ZEM reader"
    open_dataset_parameters = ("filename_or_obj", "drop_variables", "mask_and_scale",
                               "decode_times", "decode_timedelta", "use_cftime",
                               "concat_characters", "decode_coords", "plugin", "level",
                               "variables")

    def open_dataset(self, filename_or_obj: Any, *, drop_variables: Any = None,
                     mask_and_scale: Any = True, decode_times: Any = True,
                     decode_timedelta: Any = None, use_cftime: Any = None,
                     concat_characters: Any = True, decode_coords: Any = True,
                     plugin: Optional[str] = None, level: int = 0,
                     variables: Any = None) -> xr.Dataset:
        # The decoders have nothing to do: the values are float32 without fill values or
        # scale factors, and the times are the simulation's, without units.
        return open_zem_dataset(filename_or_obj, plugin=plugin, drop_variables=drop_variables,
                                level=level, variables=variables)

    def guess_can_open(self, filename_or_obj: Any) -> bool:
        try:
            path = os.fspath(filename_or_obj)
        except TypeError:
            return False
        if isinstance(path, bytes):
            path = os.fsdecode(path)
        if not path.endswith(".txt") or "\0" in path:
            return False
        return _zem.looks_like_header(path)
