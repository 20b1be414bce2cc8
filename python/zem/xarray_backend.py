"""The xarray backend "zem": ``xr.open_dataset(header)`` or ``engine="zem"``.

The dataset has both variables (the header's and "delogify") as data variables on
(time, z, y, x), coordinates ``x``, ``y``, ``z`` (zone centres from the origin 0 and
the spacing, thinned by the header's stride), ``time`` (the time states' times) with
``cycle`` on it, and the header's fields as attributes. Nothing is decoded at open:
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
from ._dask import preferred_chunks

__all__ = ["ZemBackendEntrypoint"]

# Keywords that every line of a ZEM header starts with; a file that has the grid's
# sizes, the block count and the block file pattern is taken for a header.
class _Store:
    """Opens the dataset once per thread that reads (a dataset serves one read at a
    time); pickles as its paths, so a worker process opens its own."""

    def __init__(self, header: str, plugin: Optional[str]) -> None:
        self.header, self.plugin = header, plugin
        self._lock = threading.Lock()
        self._local = threading.local()
        self._open: list = []

    def get(self) -> Dataset:
        ds = getattr(self._local, "ds", None)
        if ds is None or ds.closed:
            ds = Dataset(self.header, plugin=self.plugin)
            self._local.ds = ds
            with self._lock:
                self._open.append(ds)
        return ds

    def close(self) -> None:
        with self._lock:
            for ds in self._open:
                ds.close()
            self._open.clear()

    def __getstate__(self) -> Tuple[str, Optional[str]]:
        return (self.header, self.plugin)

    def __setstate__(self, state: Tuple[str, Optional[str]]) -> None:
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
        return self.store.get()[self.name][key]


def _attr(value: Any) -> Any:
    """A header field as an attribute netCDF can store (booleans as 0/1)."""
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, list):
        return [int(v) if isinstance(v, bool) else v for v in value]
    return value


def _centres(n: int, spacing: float, stride: int) -> np.ndarray:
    """Centres of the n thinned zones: each covers `stride` zones from position*stride."""
    return (np.arange(n, dtype=np.float64) * stride + stride / 2.0) * spacing


def open_zem_dataset(header: "str | os.PathLike[str]", *, plugin: Optional[str] = None,
                     drop_variables: "str | Iterable[str] | None" = None) -> xr.Dataset:
    """The xarray Dataset of a ZEM dataset; see the module's documentation."""
    header = os.path.abspath(_check_path(header, "header"))
    plugin = None if plugin is None else os.path.abspath(_check_path(plugin, "plugin"))
    if isinstance(drop_variables, str):
        drop_variables = [drop_variables]
    drop = set(drop_variables or ())
    store = _Store(header, plugin)
    ds = store.get()
    shape = (len(ds.cycles),) + ds.shape
    chunks = preferred_chunks(ds)
    variables: Dict[str, xr.Variable] = {}
    for name in ds.variables:
        if name in drop:
            continue
        data = indexing.LazilyIndexedArray(ZemBackendArray(store, name, shape))
        variables[name] = xr.Variable(DIMS, data, encoding={"preferred_chunks": chunks,
                                                            "dtype": np.dtype(np.float32)})
    coords = {
        "time": ("time", np.asarray(ds.times, dtype=np.float64)),
        "cycle": ("time", np.asarray(ds.cycles, dtype=np.int64)),
    }
    for axis, n, d, s in zip("zyx", ds.shape, ds.spacing, ds.stride):
        coords[axis] = (axis, _centres(n, d, s), {"long_name": "zone centre along " + axis})
    attrs = {k: _attr(v) for k, v in ds.header.items()
             if v is not None and k != "bofDimensions"}
    out = xr.Dataset(variables, coords={k: v for k, v in coords.items() if k not in drop},
                     attrs=attrs)
    out.set_close(store.close)
    return out


class ZemBackendEntrypoint(BackendEntrypoint):
    """Opens ZEM datasets by their header file; see zem.xarray_backend."""

    description = "ZEM datasets (a header file and compressed brick files), read by the ZEM reader"
    open_dataset_parameters = ("filename_or_obj", "drop_variables", "mask_and_scale",
                               "decode_times", "decode_timedelta", "use_cftime",
                               "concat_characters", "decode_coords", "plugin")

    def open_dataset(self, filename_or_obj: Any, *, drop_variables: Any = None,
                     mask_and_scale: Any = True, decode_times: Any = True,
                     decode_timedelta: Any = None, use_cftime: Any = None,
                     concat_characters: Any = True, decode_coords: Any = True,
                     plugin: Optional[str] = None) -> xr.Dataset:
        # The decoders have nothing to do: the values are float32 without fill values or
        # scale factors, and the times are the simulation's, without units.
        return open_zem_dataset(filename_or_obj, plugin=plugin, drop_variables=drop_variables)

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
