"""zem.Writer and zem.to_zem: block by block and whole-grid appends, xarray and Dask
(also on a LocalCluster of processes), each compared file for file with zem.write of the
same values; failures leave the dataset as it was."""

import ctypes
import importlib.metadata
import os

import numpy as np
import pytest

import zem
from conftest import field, turbulent

SHAPE = (12, 20, 27)
BLOCK = (8, 8, 16)  # 2 x 3 x 2 blocks, the last smaller along each axis
TIMES = [0.0, 0.5, 2.0]


def bricks(header):
    """Every block file's bytes by (block, time state), through the reader's paths."""
    with zem.open(header) as ds:
        out = {}
        for ts in range(len(ds.times)):
            for b, status in enumerate(ds._h.file_statuses(ts, 1)):
                with open(status["path"], "rb") as f:
                    out[b, ts] = f.read()
        return out, list(ds.times)


def tree(top):
    """Every file and directory under top, hidden ones too."""
    out = []
    for here, dirs, files in os.walk(top):
        out += [os.path.join(here, n) for n in dirs + files]
    return sorted(out)


@pytest.fixture(scope="module")
def grids():
    return [field(SHAPE, ts) for ts in range(len(TIMES))]


@pytest.fixture(scope="module")
def reference(tmp_path_factory, grids):
    return bricks(zem.write(tmp_path_factory.mktemp("whole"), grids, block=BLOCK, times=TIMES,
                            name="sim", varname="rho", error_bound=1e-4))


def options():
    return dict(name="sim", varname="rho", error_bound=1e-4)


def write_blocks(w, ts, grid, order=1):
    for b, ((oz, oy, ox), (sz, sy, sx)) in list(enumerate(w.blocks()))[::order]:
        w.write_block(ts, b, grid[oz:oz + sz, oy:oy + sy, ox:ox + sx])


def test_append_and_write_block_over_separate_writers_equal_zem_write(tmp_path, grids, reference):
    with zem.Writer(tmp_path, SHAPE, BLOCK, mode="w", **options()) as w:
        assert w.append(grids[0], time=TIMES[0]) == 0
    # A later writer takes the layout from the dataset and writes blocks from views
    # (here a transposed copy, so the values come through strides).
    with zem.Writer(tmp_path, mode="r+", name="sim", error_bound=1e-4) as w:
        assert (w.shape, w.block, w.time_states) == (SHAPE, BLOCK, 1)
        flipped = np.ascontiguousarray(grids[1].transpose(2, 1, 0)).transpose(2, 1, 0)
        write_blocks(w, 1, flipped, order=-1)
        w.commit(1, TIMES[1])
    with zem.Writer(tmp_path, SHAPE, BLOCK, **options()) as w:
        w.append(grids[2].astype(np.float64), time=TIMES[2])
    assert bricks(os.path.join(tmp_path, "sim.txt")) == reference


def test_uncommitted_blocks_leave_nothing_and_errors_name_the_file(tmp_path, grids):
    header = zem.write(tmp_path, grids[:1], block=BLOCK, times=TIMES[:1], **options())
    before = tree(tmp_path)
    with zem.Writer(tmp_path, **{"name": "sim"}) as w:
        write_blocks(w, 1, grids[1])  # never committed
    bad = grids[1].copy()
    bad[0, 0, 0] = np.nan
    with zem.Writer(tmp_path, name="sim") as w:
        with pytest.raises(zem.Error) as e:
            w.append(bad, time=1.0)
        assert "blk0000" in e.value.file and "block 0 at time state 1" in e.value.reason
        with pytest.raises(zem.Error, match="was not written"):
            w.commit(1, 1.0)
        with pytest.raises(ValueError, match="times must increase"):
            write_blocks(w, 1, grids[1])
            w.commit(1, -1.0)
    assert tree(tmp_path) == before
    with zem.open(header) as ds:
        assert len(ds.times) == 1
    with pytest.raises(zem.Error, match="same layout"):
        zem.Writer(tmp_path, (12, 20, 28), BLOCK, name="sim", varname="rho")


@pytest.mark.parametrize("chunks", [BLOCK, (8, 16, 16), (5, 7, 9)],
                         ids=["blocks", "multiples", "unaligned"])
def test_to_zem_of_dask_equals_zem_write(tmp_path, grids, reference, chunks):
    da = pytest.importorskip("dask.array")
    arr = da.from_array(np.stack(grids), chunks=(1,) + chunks)
    header = zem.to_zem(arr, tmp_path, block=BLOCK, times=TIMES, scheduler="threads",
                        **options())
    assert bricks(header) == reference


def test_to_zem_of_xarray_takes_its_name_and_times_and_appends(tmp_path, grids, reference):
    xr = pytest.importorskip("xarray")
    pytest.importorskip("dask.array")
    arr = xr.DataArray(np.stack(grids), dims=("time", "z", "y", "x"), name="rho",
                       coords={"time": TIMES}).chunk({"time": 1, "z": 8, "y": 8, "x": 16})
    header = zem.to_zem(arr.isel(time=slice(0, 2)), tmp_path, block=BLOCK, name="sim",
                        error_bound=1e-4)
    zem.to_zem(arr.isel(time=slice(2, 3)).to_dataset(), tmp_path, block=BLOCK, name="sim",
               error_bound=1e-4, mode="a")
    assert bricks(header) == reference


def test_to_zem_on_a_cluster_of_processes_equals_zem_write(tmp_path, grids, reference):
    distributed = pytest.importorskip("distributed")
    da = pytest.importorskip("dask.array")
    with distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        arr = da.from_array(np.stack(grids), chunks=(1,) + BLOCK)
        header = zem.to_zem(arr, tmp_path, block=BLOCK, times=TIMES, **options())
        # The blocks were written in the workers' processes, not here.
        pids = set(client.run(os.getpid).values())
        assert os.getpid() not in pids and len(pids) == 3
    assert bricks(header) == reference


def test_a_failing_task_leaves_the_dataset_as_it_was(tmp_path, grids):
    da = pytest.importorskip("dask.array")
    header = zem.write(tmp_path, grids[:1], block=BLOCK, times=TIMES[:1], **options())
    before = tree(tmp_path)
    bad = np.stack(grids[1:])
    bad[1, 11, 19, 26] = np.inf  # the last zone of the last block of the second state
    with pytest.raises(zem.Error, match="time state 2"):
        zem.to_zem(da.from_array(bad, chunks=(1,) + BLOCK), tmp_path, block=BLOCK,
                   times=TIMES[1:], mode="a", scheduler="threads", **options())
    assert tree(tmp_path) == before
    with zem.open(header) as ds:
        assert len(ds.times) == 1


def test_version_and_distribution_metadata():
    assert zem.__version__ == importlib.metadata.version("zem")
    assert zem.__version__.count(".") == 2


def test_blocks_written_after_a_lost_compute_are_removed_by_the_next_writer(tmp_path, grids):
    """The scheduler gives up while its tasks still run (as when a worker is lost): the
    dataset stays as it was, and what the tasks write after to_zem has raised is removed
    by the next writer."""
    import threading

    dask = pytest.importorskip("dask")
    da = pytest.importorskip("dask.array")
    header = zem.write(tmp_path, grids[:1], block=BLOCK, times=TIMES[:1], **options())
    before = tree(tmp_path)
    go = threading.Event()
    late = []

    def scheduler(dsk, keys, **kwargs):
        late.append(threading.Thread(target=lambda: (go.wait(), dask.get(dsk, keys))))
        late[0].start()
        raise RuntimeError("the cluster lost a worker")

    with pytest.raises(RuntimeError, match="lost a worker"):
        zem.to_zem(da.from_array(np.stack(grids[1:]), chunks=(1,) + BLOCK), tmp_path,
                   block=BLOCK, times=TIMES[1:], mode="a", scheduler=scheduler, **options())
    go.set()
    late[0].join()
    assert any("c000001_" in p for p in tree(tmp_path))
    with zem.open(header) as ds:
        assert len(ds.times) == 1
    zem.Writer(tmp_path, name="sim").close()
    assert tree(tmp_path) == before


def _levels_by_append(directory, grids, bound):
    with zem.Writer(directory, grids[0].shape, (16, 16, 16), mode="w", error_bound=bound,
                    prefer_levels=True) as w:
        for g in grids:
            w.append(g)


def _levels_by_blocks(directory, grids, bound):
    # Two writers: the second one appends, and the option holds for it too.
    for ts, g in enumerate(grids):
        with zem.Writer(directory, g.shape, (16, 16, 16), mode="w" if ts == 0 else "a",
                        error_bound=bound, prefer_levels=True) as w:
            write_blocks(w, ts, g)
            w.commit(ts)


def _levels_by_to_zem(directory, grids, bound):
    da = pytest.importorskip("dask.array")
    zem.to_zem(da.from_array(np.stack(grids), chunks=(1, 16, 32, 16)), directory,
               block=(16, 16, 16), error_bound=bound, prefer_levels=True, scheduler="threads")


def _levels_by_c_api(directory, grids, bound):
    lib = os.environ.get("ZEM_WRITER_LIB")
    if not lib:
        pytest.fail("ZEM_WRITER_LIB is not set (the tests are run by ctest, which sets it)")
    c = ctypes.CDLL(lib)
    c.zem_writer_open.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p,
                                  ctypes.c_char_p, ctypes.c_void_p, ctypes.c_void_p,
                                  ctypes.c_double, ctypes.c_int]
    c.zem_writer_write_box.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p,
                                       ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
    c.zem_writer_commit.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_double]
    c.zem_writer_close.argtypes = [ctypes.c_void_p]
    c.zem_writer_last_error.restype = ctypes.c_char_p
    triple = ctypes.c_int * 3
    dims = triple(*grids[0].shape[::-1])
    w = ctypes.c_void_p()
    ok = lambda rc: rc == 0 or pytest.fail(c.zem_writer_last_error().decode())
    create, prefer_levels = 0, 16  # ZEM_WRITER_CREATE, ZEM_WRITER_PREFER_LEVELS
    ok(c.zem_writer_open(ctypes.byref(w), str(directory).encode(), b"data", b"var", dims,
                         triple(16, 16, 16), bound, create | prefer_levels))
    try:
        for ts, g in enumerate(grids):
            g = np.ascontiguousarray(g, dtype=np.float32)
            ok(c.zem_writer_write_box(w, ts, g.ctypes.data, triple(0, 0, 0), dims, None))
            ok(c.zem_writer_commit(w, ts, float(ts)))
    finally:
        ok(c.zem_writer_close(w))


@pytest.mark.parametrize("door", [_levels_by_append, _levels_by_blocks, _levels_by_to_zem,
                                  _levels_by_c_api],
                         ids=["append", "write_block", "to_zem", "c_api"])
def test_prefer_levels_through_each_writer_equals_zem_write(tmp_path, door):
    # Turbulent data, on which the writer's own choice differs from prefer_levels in every
    # block, so a writer that drops the option writes other bytes.
    grids = [turbulent(32, seed) for seed in (3, 4)]
    bound = 1e-3 * float(max(g.max() for g in grids) - min(g.min() for g in grids))
    expected = bricks(zem.write(tmp_path / "whole", grids, block=(16, 16, 16), error_bound=bound,
                                prefer_levels=True))
    plain = bricks(zem.write(tmp_path / "plain", grids, block=(16, 16, 16), error_bound=bound))
    assert all(plain[0][k] != v for k, v in expected[0].items())
    door(tmp_path / "door", grids, bound)
    assert bricks(os.path.join(tmp_path, "door", "data.txt")) == expected
