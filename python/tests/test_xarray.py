"""xarray's backend "zem" (found by its entry point) and the Dask arrays: values against
ds.read, coordinates and attributes, laziness, chunks by block, the threaded scheduler and
dask.distributed with worker processes, and the graph's tasks pickled."""

import os
import pickle

import numpy as np
import pytest

import zem
from conftest import BLOCK, CYCLES, SHAPE, TIMES, copy_dataset

xr = pytest.importorskip("xarray")
da = pytest.importorskip("dask.array")


def bits(a):
    return np.ascontiguousarray(a).view(np.uint32)


def block_sizes(n, b):
    return tuple(min(b, n - i) for i in range(0, n, b))


@pytest.fixture()
def counted(monkeypatch):
    """Counts the reads of box data the array objects make (boxes of the served grid)."""
    calls = []
    real = zem.Dataset._read_served

    def read(self, *args, **kwargs):
        calls.append((args, kwargs))
        return real(self, *args, **kwargs)

    monkeypatch.setattr(zem.Dataset, "_read_served", read)
    return calls


def test_entry_point_is_registered():
    from importlib.metadata import entry_points
    eps = entry_points(group="xarray.backends")
    ep = [e for e in eps if e.name == "zem"]
    assert ep and ep[0].value == "zem.xarray_backend:ZemBackendEntrypoint"
    assert "zem" in xr.backends.list_engines()


@pytest.mark.parametrize("engine", [None, "zem"])
def test_open_dataset_values_coords_attrs(header, engine, counted):
    # The header's variable only: this header does not ask for "delogify".
    assert set(xr.open_dataset(header, engine=engine).data_vars) == {"rho"}
    x = xr.open_dataset(header, engine=engine, variables=["rho", "delogify"])
    assert counted == []  # nothing read at open
    assert set(x.data_vars) == {"rho", "delogify"}
    assert x["rho"].dims == ("time", "z", "y", "x") and x["rho"].dtype == np.float32
    assert dict(x.sizes) == {"time": 3, "z": SHAPE[0], "y": SHAPE[1], "x": SHAPE[2]}
    assert list(x["time"].values) == TIMES and list(x["cycle"].values) == CYCLES
    assert x["cycle"].dims == ("time",)
    # Zone centres with the spacing (dz, dy, dx) = (3, 2, 1).
    for axis, d, n in zip("zyx", (3.0, 2.0, 1.0), SHAPE):
        assert np.array_equal(x[axis].values, (np.arange(n) + 0.5) * d)
    assert x.attrs["varname"] == "rho" and x.attrs["numblocks"] == 3 * 2 * 3
    assert (x.attrs["nz"], x.attrs["ny"], x.attrs["nx"]) == SHAPE
    with zem.open(header) as d:
        r1, r2, d2 = d.read(1), d.read(2), d.read(2, "delogify")
    assert np.array_equal(bits(x["rho"].isel(time=1).values), bits(r1))
    assert np.array_equal(bits(x["delogify"].isel(time=2, z=5, x=slice(None, None, 4)).values),
                          bits(d2[5, :, ::4]))
    assert np.array_equal(bits(x["rho"].sel(time=0.25, y=9.0).values), bits(r1[:, 4, :]))
    assert np.array_equal(bits(x["rho"].isel(time=[2, 1], y=[0, 29]).values),
                          bits(np.stack([r2, r1])[:, :, [0, 29]]))
    assert np.array_equal(bits(x["rho"].swap_dims(time="cycle").sel(cycle=500).values), bits(r2))
    x.close()


def test_open_reads_no_block_data(tmp_path, header, counted):
    # Open needs the block table only (time state 0's brick headers): with every block
    # file of time state 1 removed it still opens, and the first read of it names one.
    h = copy_dataset(tmp_path, header)
    removed = []
    for base, _, files in os.walk(os.path.dirname(h)):
        for f in files:
            if f.startswith("c%06d_" % CYCLES[1]):
                removed.append(os.path.join(base, f))
                os.remove(removed[-1])
    assert len(removed) == 18
    x = xr.open_dataset(h, chunks={})
    float(x["rho"].isel(time=0).sum())
    assert counted and all(c[0][0] == 0 for c in counted)
    with pytest.raises(zem.Error) as e:
        x["rho"].isel(time=1).values
    assert e.value.file in removed
    x.close()


def test_chunks_are_the_blocks(header):
    x = xr.open_dataset(header, chunks={})
    want = ((1, 1, 1),) + tuple(block_sizes(n, b) for n, b in zip(SHAPE, BLOCK))
    assert x["rho"].chunks == want
    assert x["rho"].encoding["preferred_chunks"] == {"time": 1, "z": 8, "y": 16, "x": 16}
    with zem.open(header) as d:
        assert d["rho"].to_dask().chunks == want
        whole = d.read(2)
    assert np.array_equal(bits(x["rho"].isel(time=2).values), bits(whole))
    x.close()


def test_dask_sum_on_the_threaded_scheduler(header):
    with zem.open(header) as d:
        a = d["rho"].to_dask()
        want = [d.read(ts).astype(np.float64).sum() for ts in range(3)]
        whole = np.stack([d.read(ts) for ts in range(3)])
    assert a.shape == (3,) + SHAPE and a.dtype == np.float32
    assert a.npartitions == 3 * 18
    got = a.astype(np.float64)[1].sum().compute(scheduler="threads")
    assert got == pytest.approx(want[1], rel=1e-12)
    assert np.array_equal(bits(a[:, 3:17, ::3, -5:].compute(scheduler="threads")),
                          bits(whole[:, 3:17, ::3, -5:]))


# Run in a fresh process: the library's pool has started no worker before it.
_POOL_SCRIPT = """
import sys
import numpy as np, xarray as xr, zem
from zem import _zem
header, var = sys.argv[1], sys.argv[2]
with zem.open(header) as d:
    whole = np.stack([d.read(ts, threads=1) for ts in range(len(d.cycles))])
assert _zem._pool_workers() == 0, "a read on one thread started workers"
a = zem.dask_array(header, var)
got = a.compute(scheduler="threads", num_workers=1)
x = xr.open_dataset(header, engine="zem", chunks={})
gotx = x[var].compute(scheduler="threads", num_workers=1).values
x.close()
print(_zem._pool_workers())
ok = got.view(np.uint32).tobytes() == whole.view(np.uint32).tobytes()
okx = gotx.view(np.uint32).tobytes() == whole.view(np.uint32).tobytes()
print(int(ok), int(okx))
with zem.open(header) as d:
    d.read(0)
print(_zem._pool_workers())
"""


def test_dask_chunks_of_one_block_start_no_threads(header):
    # Dask's threads decode their chunks themselves on the library's pool: a chunk of one
    # block starts no thread (and the values are the serial read's bits); a read of many
    # blocks then starts at most the pool's workers.
    import subprocess
    import sys
    r = subprocess.run([sys.executable, "-c", _POOL_SCRIPT, header, "rho"],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.split("\n")
    assert int(lines[0]) == 0
    assert lines[1] == "1 1"
    assert 1 <= int(lines[2]) <= max(1, zem.usable_cores() - 1)


def test_a_chunk_task_pickles_and_runs_elsewhere(header):
    a = zem.dask_array(header, "delogify")
    graph = dict(a.__dask_graph__())
    assert len(graph) == 3 * 18
    key = (a.name, 2, 1, 0, 2)
    task = pickle.loads(pickle.dumps(graph[key]))
    # Only plain values: the header's path, the plugin, the variable, ts, box, stride.
    fn, *args = task
    assert args[0] == os.path.abspath(header) and args[2:4] == ["delogify", 2]
    assert all(isinstance(v, (str, int, tuple, type(None))) for v in args)
    chunk = fn(*args)
    with zem.open(header) as d:
        want = d.read(2, "delogify")[8:16, 0:16, 32:45]
    assert chunk.shape == (1,) + want.shape
    assert np.array_equal(bits(chunk[0]), bits(want))


def test_dask_sum_on_a_distributed_cluster_of_processes(header):
    distributed = pytest.importorskip("distributed")
    with zem.open(header) as d:
        want = d.read(2).astype(np.float64).sum()
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address="127.0.0.1:0") as cluster, \
            distributed.Client(cluster) as client:
        a = zem.dask_array(header)
        got = client.compute(a[2].astype(np.float64).sum()).result()
        assert got == pytest.approx(want, rel=1e-12)
        # Through xarray as well, and on both workers.
        x = xr.open_dataset(header, chunks={})
        m = x["rho"].isel(time=2).astype(np.float64).sum().compute()
        assert float(m) == pytest.approx(want, rel=1e-12)
        pids = client.run(os.getpid)
        assert len(set(pids.values())) == 2 and os.getpid() not in pids.values()
        x.close()


def test_guess_can_open_only_headers(tmp_path, header):
    from zem.xarray_backend import ZemBackendEntrypoint
    e = ZemBackendEntrypoint()
    assert e.guess_can_open(header)
    other = tmp_path / "notes.txt"
    other.write_text("nx is a word here\n")
    assert not e.guess_can_open(other)
    assert not e.guess_can_open(tmp_path / "missing.txt")
    assert not e.guess_can_open(os.path.join(os.path.dirname(header), "flow_times.txt"))
    # The standard decoder arguments are taken.
    x = xr.open_dataset(header, mask_and_scale=True, decode_times=True, decode_timedelta=False,
                        use_cftime=False, concat_characters=True, decode_coords=True,
                        drop_variables="delogify")
    assert list(x.data_vars) == ["rho"]
    x.close()
