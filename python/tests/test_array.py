"""The array objects and the dataset as users index it: ds["rho"][...] against ds.read
(numpy's results on the whole array read state by state), the dataset's numpy-like
attributes, time= selection, zem.open's keywords and warnings, NUL in paths, help()."""

import os
import pydoc
import warnings

import numpy as np
import pytest

import zem
from conftest import BLOCK, CYCLES, SHAPE, field


@pytest.fixture(scope="module")
def whole(header):
    """Every time state of both variables, read whole: what indexing must agree with."""
    with zem.open(header) as d:
        return {v: np.stack([d.read(ts, v) for ts in range(len(CYCLES))]) for v in d.variables}


def bits(a):
    return np.ascontiguousarray(a).view(np.uint32)


E = Ellipsis
KEYS = [
    0, 2, -1, -3,
    (1, 3), (1, 3, 4, 5), (-1, -1, -1, -1),
    (slice(None), 0), (E, 0), (E, -1), (0, E), (1, E, 7), (E,),
    (2, slice(None), 10, slice(None, None, 2)),
    (slice(None, None, 2), slice(1, 19, 3), slice(None), slice(44, 0, -5)),
    (slice(None, None, -1),), (0, slice(None, None, -1), slice(None, None, -7)),
    (slice(-2, None), slice(-5, -1), slice(None, -20), slice(-100, 100, 11)),
    (1, slice(7, 9), slice(15, 17), slice(15, 17)),  # across block faces
    (slice(0, 0),), (0, slice(5, 5)), (E, slice(10, 2)), (slice(None), 0, slice(3, 3), 1),
    (1, [3, 0, 19]), (E, [44, 0, 44]), (0, 2, np.array([-1, 2])),
    (1, []), (np.array([True, False, True]), 0, 0),
    (slice(None), 4, 10, 20),
]


@pytest.mark.parametrize("key", KEYS, ids=repr)
@pytest.mark.parametrize("var", ["rho", "delogify"])
def test_indexing_equals_numpy_on_the_whole_read(ds, whole, key, var):
    got = ds[var][key]
    want = whole[var][key]
    assert got.dtype == np.float32
    assert got.shape == want.shape
    assert np.array_equal(bits(got), bits(want))


@pytest.mark.parametrize("key", [
    3, -4, (0, 20), (0, -21), (0, 0, 30), (0, 0, 0, 45), (0, 0, 0, -46), (0, 0, 0, 0, 0),
    (E, E), "x", (0, 1.5), (0, None), (1, [0, 20]), (0, np.array([[1, 2]])),
    (0, np.array([0.5])),
], ids=repr)
def test_out_of_range_and_bad_keys_raise_index_error(ds, key):
    with pytest.raises(IndexError):
        ds["rho"][key]


def test_index_lists_select_each_axis_on_their_own(ds, whole):
    # Lists on several axes (and an integer apart from a list) index each axis by itself,
    # as xarray's and h5py's orthogonal indexing do, where numpy would pair them up.
    got = ds["rho"][[0, 2], 4, [1, 5, 9], ::7]
    assert np.array_equal(bits(got), bits(whole["rho"][[0, 2]][:, 4][:, [1, 5, 9]][..., ::7]))
    got = ds["rho"][0, :, [-1, 2]]
    assert np.array_equal(bits(got), bits(whole["rho"][0][:, [-1, 2]]))


def test_array_attributes(ds, whole):
    a = ds["rho"]
    assert a.shape == (len(CYCLES),) + SHAPE
    assert (a.ndim, len(a), a.dtype, a.dims) == (4, 3, np.float32, ("time", "z", "y", "x"))
    assert a.size == np.prod(a.shape) and a.nbytes == 4 * a.size
    assert np.array_equal(bits(np.asarray(a)), bits(whole["rho"]))
    assert np.asarray(a, dtype=np.float64).dtype == np.float64
    assert [t.shape for t in a] == [SHAPE] * 3
    assert a.chunks[0] == (1, 1, 1)
    assert a.chunks[1:] == tuple(tuple(min(b, n - i) for i in range(0, n, b))
                                 for n, b in zip(SHAPE, BLOCK))
    with pytest.raises(KeyError):
        ds["nope"]


def test_selection_reads_only_the_blocks_it_meets(tmp_path):
    # A missing block file is only noticed by a selection that needs the block.
    h = zem.write(tmp_path, [field(SHAPE, 0)], block=BLOCK)
    with zem.open(h) as d:
        d.blocks
        last = d.blocks[-1]
        (z0, _), (y0, _), (x0, _) = last.extents
        path = d.header["filenamepat"] % (last.index % d.header["topdirmod"], last.index, 0, 0,
                                          last.index)
        os.remove(path)
        d["var"][0, :z0, :, :]  # every block but the last
        d["var"][0, -1, :y0, x0:]
        with pytest.raises(zem.Error) as e:
            d["var"][0, -1, -1, -1]
        assert e.value.file == path


def test_dataset_behaves_as_its_variable(ds, whole):
    assert len(ds) == 3 and ds.ndim == 4 and ds.dtype == np.float32
    assert ds.dims == ("time", "z", "y", "x")
    assert ds.sizes == {"time": 3, "z": SHAPE[0], "y": SHAPE[1], "x": SHAPE[2]}
    assert ds.shape == ds.grid_shape == SHAPE
    assert ds.attrs == ds.header and ds.attrs["varname"] == "rho"
    assert "rho" in ds and "nope" not in ds and ds.keys() == ["rho", "delogify"]
    assert np.array_equal(bits(ds[2]), bits(whole["rho"][2]))
    assert np.array_equal(bits(ds[2, :, 10, ::2]), bits(whole["rho"][2, :, 10, ::2]))
    assert np.array_equal(bits(np.stack(list(ds))), bits(whole["rho"]))
    with pytest.raises(TypeError, match="np.asarray\\(ds\\['rho'\\]\\)"):
        np.asarray(ds)


def test_shape_of_a_strided_header_is_what_read_returns(tmp_path):
    shape = (16, 20, 24)
    h = zem.write(tmp_path, [field(shape, 0), field(shape, 1)], block=(8, 10, 12))
    with open(h, "a") as f:
        f.write("orvex_stride 2 2 2\n")
    with zem.open(h) as d:
        assert d.grid_shape == shape and d.shape == (8, 10, 12)
        out = np.empty(d.shape, np.float32)
        assert d.read(1, out=out) is out
        a = d["var"]
        assert a.shape == (2, 8, 10, 12)
        whole = np.stack([d.read(0), d.read(1)])
        for key in [(1,), (0, 3), (E, slice(None, None, 3)), (1, slice(1, 7, 2), -1),
                    (slice(None), slice(None, None, -1), 4, slice(2, 9))]:
            assert np.array_equal(bits(a[key]), bits(whole[key])), key


@pytest.mark.parametrize("time, ts", [(0.0, 0), (0.1, 0), (0.25, 1), (1.0, 1), (1.5, 2),
                                      (99.0, 2)])
def test_time_selects_the_last_state_at_or_before(ds, time, ts):
    assert ds.time_state(time) == ts
    assert np.array_equal(bits(ds.read(time=time)), bits(ds.read(ts)))
    with pytest.raises(TypeError):
        ds.read(1, time=time)


def test_open_takes_the_plugin_by_keyword_only(header):
    with pytest.raises(TypeError):
        zem.open(header, "r")
    with zem.open(header, plugin=None) as d:
        assert d.variables == ["rho", "delogify"]
    assert isinstance(zem.__version__, str) and zem.__version__[0].isdigit()
    assert os.path.exists(os.path.join(os.path.dirname(zem.__file__), "py.typed"))


def test_open_warns_when_the_time_states_are_the_fallback(tmp_path, header):
    text = open(header).read()
    lines = [l for l in text.splitlines() if not l.startswith("orvex_timefile")]
    lines.append("orvex_timefile %s" % (tmp_path / "gone.txt"))
    h = tmp_path / "moved.txt"
    h.write_text("\n".join(lines) + "\n")
    with pytest.warns(UserWarning, match="gone.txt.*; the 366 time states are the reader's "
                                         "fixed fallback series") as w:
        d = zem.open(h)
    assert str(h) in str(w[0].message)
    assert d.times_fallback and d.cycles[:2] == [50, 100]
    d.close()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        zem.open(header).close()


@pytest.mark.parametrize("call", [
    lambda h, t: zem.open(h + "\0.txt"),
    lambda h, t: zem.open(h, plugin=str(t / "p\0.so")),
    lambda h, t: zem.open(os.fsencode(h) + b"\0"),
    lambda h, t: zem.write(str(t / "x\0") + "/../../y", [field((4, 4, 4), 0)]),
    lambda h, t: zem.write(t / "out", [field((4, 4, 4), 0)], name="a\0b"),
    lambda h, t: zem.write(t / "out", [field((4, 4, 4), 0)], varname="v\0"),
    lambda h, t: zem.dask_array(h + "\0"),
])
def test_nul_in_a_path_or_name_is_refused_before_anything_is_made(tmp_path, header, call):
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(ValueError, match="NUL"):
        call(header, tmp_path)
    assert sorted(os.listdir(tmp_path)) == before


def test_binding_help_names_its_arguments():
    text = "".join(pydoc.render_doc(o, renderer=pydoc.plaintext)
                   for o in (zem._zem, zem._zem._Dataset, zem._zem._Writer))
    assert "arg0" not in text
    assert "read_box(self: zem._zem._Dataset, ts: int, var: str" in text
    assert "directory: str, name: str" in text


@pytest.mark.parametrize("count,warned", [(-5, True), (-1, True), (0, False), (3, False)])
def test_open_warns_when_the_computed_time_states_have_a_negative_count(tmp_path, header,
                                                                        count, warned):
    lines = [l for l in open(header).read().splitlines() if not l.startswith("orvex_time")]
    lines.append("orvex_times %d 0 5 0.0 1.0" % count)
    h = tmp_path / "count.txt"
    h.write_text("\n".join(lines) + "\n")
    said = "orvex_times asks for %d time states: a negative count gives none" % count
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        d = zem.open(h)
    messages = [str(x.message) for x in w if issubclass(x.category, UserWarning)]
    assert messages == (["%s: %s" % (h, said)] if warned else []), messages
    assert d.cycles == list(range(0, 5 * max(count, 0), 5))
    d.close()
