"""Writing: zem.write's inputs (list, iterator, one array), its options, the error bound,
threads, and its refusals."""

import os

import numpy as np
import pytest

import zem
from conftest import field, tree, turbulent


def read_all(header):
    with zem.open(header) as d:
        return [d.read(ts) for ts in range(len(d.cycles))], d.cycles, d.times


def test_iterator_list_and_single_array(tmp_path):
    shape = (9, 10, 11)
    grids = [field(shape, ts) for ts in range(3)]
    a = zem.write(tmp_path / "list", grids, block=(4, 4, 4))
    b = zem.write(tmp_path / "iter", (g for g in grids), block=(4, 4, 4))
    c = zem.write(tmp_path / "one", grids[0], block=(4, 4, 4))
    d = zem.write(tmp_path / "4d", np.stack(grids), block=(4, 4, 4))
    assert os.path.isabs(a) and a == str(tmp_path / "list" / "data.txt")
    va, cycles, times = read_all(a)
    assert cycles == [0, 1, 2] and times == [0.0, 1.0, 2.0]
    assert [np.array_equal(x, y) for x, y in zip(va, read_all(b)[0])] == [True] * 3
    assert [np.array_equal(x, y) for x, y in zip(va, read_all(d)[0])] == [True] * 3
    one, cycles, _ = read_all(c)
    assert cycles == [0] and np.array_equal(one[0], va[0])
    assert tree(tmp_path / "list") == tree(tmp_path / "iter")


def test_float64_and_integer_input_are_written_as_float32(tmp_path):
    shape = (4, 5, 6)
    wide = field(shape, 0).astype(np.float64) + 1e-9
    ints = np.arange(np.prod(shape), dtype=np.int16).reshape(shape)
    h1 = zem.write(tmp_path / "a", [wide], block=(4, 4, 4))
    h2 = zem.write(tmp_path / "b", [wide.astype(np.float32)], block=(4, 4, 4))
    assert tree(tmp_path / "a") == tree(tmp_path / "b")
    h3 = zem.write(tmp_path / "c", [ints], block=(4, 4, 4))
    assert np.abs(read_all(h3)[0][0] - ints).max() <= 1.0
    del h1, h2


@pytest.mark.parametrize("bound", [1e-4, 1e-3, 1e-2, 0.1])
def test_error_bound_is_met_and_pays(tmp_path, bound):
    shape = (24, 20, 30)
    grids = [field(shape, ts) for ts in range(2)]
    fine = zem.write(tmp_path / "fine", grids, block=(8, 8, 16))
    coarse = zem.write(tmp_path / "coarse", grids, block=(8, 8, 16), error_bound=bound)
    for got, want in zip(read_all(coarse)[0], grids):
        assert np.abs(got.astype(np.float64) - want).max() <= bound
    size = lambda d: sum(len(v) for k, v in tree(d).items() if k.endswith(".zem"))
    if bound >= 1e-2:
        assert size(tmp_path / "coarse") < size(tmp_path / "fine")
    del fine


def test_unreachable_bound_names_the_block(tmp_path):
    g = np.zeros((4, 4, 8), np.float32)
    g[:, :, 4:] = np.linspace(0, 1e6, 64).reshape(4, 4, 4)
    with pytest.raises(zem.Error) as e:
        zem.write(tmp_path, [g], block=(4, 4, 4), error_bound=1e-3)
    assert "block 1 " in e.value.reason and "finest" in e.value.reason
    assert e.value.file.startswith(str(tmp_path)) and e.value.file.endswith(".zem")
    assert not os.path.exists(tmp_path / "data.txt")


def test_same_files_for_any_thread_count(tmp_path):
    grids = [field((17, 33, 40), ts) for ts in range(2)]
    trees = []
    for threads in (1, 2, 5):
        zem.write(tmp_path / str(threads), grids, block=(8, 16, 16), threads=threads)
        trees.append(tree(tmp_path / str(threads)))
    assert trees[0] == trees[1] == trees[2]


def test_options_reach_the_header(tmp_path):
    grids = [field((6, 7, 8), ts) for ts in range(2)]
    h = zem.write(tmp_path, grids, block=(4, 4, 4), cycles=[40, 1000], times=[0.1, 0.7],
                  name="run", varname="temperature", spacing=(4, 2, 1), delogify=True)
    assert h == str(tmp_path / "run.txt")
    with zem.open(h) as d:
        assert d.variables == ["temperature", "delogify"]
        assert d.cycles == [40, 1000] and d.times == [0.1, 0.7]
        assert d.spacing == (4.0, 2.0, 1.0)
        assert d.header["delogify"] is True
        # The time file belongs to the write's generation of files.
        assert d.header["m1_file"] == str(tmp_path / "run_blocks" / "gen1" / "run_times.txt")


def test_version_b(tmp_path):
    if not any(os.access(os.path.join(p, "gunzip"), os.X_OK)
               for p in os.environ.get("PATH", "").split(os.pathsep)):
        pytest.skip("gunzip is not on PATH")
    grids = [field((9, 9, 9), 0)]
    c = zem.write(tmp_path / "c", grids, block=(5, 5, 5))
    b = zem.write(tmp_path / "b", grids, block=(5, 5, 5), version="B")
    assert np.array_equal(read_all(b)[0][0], read_all(c)[0][0])


GOOD = field((4, 4, 4), 0)


@pytest.mark.parametrize("kwargs,err", [
    (dict(data=[]), ValueError),
    (dict(data=[GOOD[0]]), ValueError),                          # 2-D
    (dict(data=[GOOD, GOOD[:, :, :3]]), ValueError),             # shape changes
    (dict(data=[GOOD.astype(np.complex64)]), TypeError),
    (dict(data=[GOOD, GOOD], cycles=[1]), ValueError),
    (dict(data=[GOOD], times=[0.0, 1.0]), ValueError),
    (dict(data=(g for g in [GOOD, GOOD]), cycles=[1]), ValueError),  # found at the end
    (dict(data=[GOOD, GOOD], cycles=[3, 3]), ValueError),
    (dict(data=[GOOD], spacing=(1, 0.5, 1)), ValueError),
    (dict(data=[GOOD], spacing=(1, 0, 1)), ValueError),
    (dict(data=[GOOD], block=(0, 4, 4)), ValueError),
    (dict(data=[GOOD], block=(4, 4)), ValueError),
    (dict(data=[GOOD], varname="two words"), ValueError),
    (dict(data=[GOOD], varname="delogify"), ValueError),
    (dict(data=[GOOD], name="a/b"), ValueError),
    (dict(data=[GOOD], version="D"), ValueError),
    (dict(data=[GOOD], error_bound=-1.0), ValueError),
    (dict(data=[GOOD], threads=-2), ValueError),
])
def test_refusals(tmp_path, kwargs, err):
    with pytest.raises(err):
        zem.write(tmp_path, **kwargs)
    assert not os.path.exists(tmp_path / "data.txt")


def test_nan_names_the_block(tmp_path):
    g = field((4, 4, 8), 0)
    g[1, 2, 6] = np.nan
    with pytest.raises(zem.Error) as e:
        zem.write(tmp_path, [g], block=(4, 4, 4))
    assert "block 1 " in e.value.reason and "not finite" in e.value.reason


def test_unwritable_directory_is_named(tmp_path):
    (tmp_path / "file").write_text("x")
    with pytest.raises(zem.Error) as e:
        zem.write(tmp_path / "file" / "sub", [GOOD])
    assert e.value.file == str(tmp_path / "file" / "sub")


def test_directory_with_percent_signs_and_blanks(tmp_path):
    # The directory goes into the header's printf-style pattern: its '%' must stay literal.
    d = tmp_path / "run %d 100%% done "
    g = field((5, 6, 7), 0)
    h = zem.write(d, [g], block=(4, 4, 4))
    assert h == str(d / "data.txt")
    with zem.open(h) as ds:
        assert np.abs(ds.read(0) - g).max() <= 1e-3
        assert ds.header["filenamepat"].startswith(str(d).replace("%", "%%") + "/")


def transformed(directory):
    """Per block file: stored with the transform (the record's time field not complemented)."""
    return {k: int.from_bytes(v[8:12], "big", signed=True) >= 0
            for k, v in tree(directory).items() if k.endswith(".zem")}


def test_prefer_levels_keeps_bricks_transformed(tmp_path):
    # On turbulent data the writer's own choice stores most bricks untransformed; with
    # prefer_levels every brick keeps the transform, within the bound and at most 15 %
    # larger.
    a = turbulent(64)
    bound = 1e-3 * float(a.max() - a.min())
    plain = zem.write(tmp_path / "plain", a, block=(32, 32, 32), error_bound=bound)
    levels = zem.write(tmp_path / "levels", a, block=(32, 32, 32), error_bound=bound,
                       prefer_levels=True)
    tp, tl = transformed(tmp_path / "plain"), transformed(tmp_path / "levels")
    assert len(tl) == 8 and all(tl.values())
    assert not all(tp.values())
    size = lambda d: sum(len(v) for k, v in tree(d).items() if k.endswith(".zem"))
    assert size(tmp_path / "levels") <= 1.15 * size(tmp_path / "plain")
    for h in (plain, levels):
        with zem.open(h) as d:
            assert np.abs(d.read(0).astype(np.float64) - a).max() <= bound
