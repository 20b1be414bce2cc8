"""Reading: zem.open, the metadata, ds.read against the blocks assembled from read_block
(bit for bit), boxes, strides, "delogify", threads, ranges, and refused files."""

import json
import os
import threading

import numpy as np
import pytest

import zem
from conftest import BLOCK, BOUND, CYCLES, SHAPE, TIMES, copy_dataset, field, run_zem


def assemble(ds, ts, var):
    """The whole grid from read_block, each block placed by its extents."""
    out = np.full(ds.shape, np.nan, dtype=np.float32)
    for b in ds.blocks:
        (z0, z1), (y0, y1), (x0, x1) = b.extents
        out[z0:z1, y0:y1, x0:x1] = ds.read_block(b.index, ts=ts, var=var)
    return out


def bits(a):
    return np.ascontiguousarray(a).view(np.uint32)


def test_module_comes_from_the_build_tree():
    build = os.environ.get("ZEM_PYTHON_DIR")
    assert build, "ctest sets ZEM_PYTHON_DIR"
    assert os.path.dirname(os.path.dirname(os.path.abspath(zem.__file__))) == os.path.abspath(build)
    assert issubclass(zem.Error, OSError)


def test_metadata(ds, header):
    assert ds.shape == SHAPE
    assert ds.spacing == (3.0, 2.0, 1.0)
    assert ds.stride == (1, 1, 1)
    assert ds.variables == ["rho", "delogify"]
    assert ds.cycles == CYCLES
    assert ds.times == TIMES
    h = ds.header
    assert (h["nz"], h["ny"], h["nx"]) == SHAPE
    assert h["varname"] == "rho"
    assert os.path.isabs(h["filenamepat"]) and os.path.isabs(h["m1_file"])
    assert h["numblocks"] == len(ds.blocks)
    # Every block once, the grid covered exactly once; sizes below the block size only at
    # the far end of an axis.
    hits = np.zeros(SHAPE, dtype=np.int32)
    for i, b in enumerate(ds.blocks):
        assert b.index == i
        (z0, z1), (y0, y1), (x0, x1) = b.extents
        assert b.offset == (z0, y0, x0) and b.size == (z1 - z0, y1 - y0, x1 - x0)
        for o, s, bs, n in zip(b.offset, b.size, BLOCK, SHAPE):
            assert s == bs or o + s == n
        hits[z0:z1, y0:y1, x0:x1] += 1
    assert (hits == 1).all()


def test_header_is_what_zem_info_shows(ds, header):
    r = run_zem("info", header, "--json")
    assert r.returncode == 0, r.stderr
    shown = json.loads(r.stdout)["fields"]
    assert ds.header == shown


def test_dataset_passes_zem_check_decode(header):
    r = run_zem("check", header, "--decode")
    assert r.returncode == 0, r.stdout + r.stderr


def test_values_within_the_bound(ds, source):
    for ts, want in enumerate(source):
        got = ds.read(ts)
        assert got.dtype == np.float32 and got.shape == SHAPE and got.flags.c_contiguous
        assert np.abs(got.astype(np.float64) - want).max() <= BOUND


@pytest.mark.parametrize("threads", [1, 3, None])
@pytest.mark.parametrize("var", [None, "rho", "delogify"])
@pytest.mark.parametrize("ts", [0, 2])
def test_whole_grid_equals_the_blocks_bit_for_bit(ds, ts, var, threads):
    got = ds.read(ts=ts, var=var, threads=threads)
    want = assemble(ds, ts, var)
    assert np.array_equal(bits(got), bits(want))


def test_delogify_converts_the_values(ds):
    v = ds.read(1).astype(np.float64)
    d = ds.read(1, var="delogify")
    want = np.where(v >= 0, 1.0, -1.0) * np.power(10.0, 16.0 * np.abs(v) - 8.0)
    assert np.allclose(d, want.astype(np.float32), rtol=1e-6, atol=0)


BOXES = [
    # (box, stride) in z, y, x
    (((0, 20), (0, 30), (0, 45)), None),
    (((7, 9), (15, 17), (15, 18)), None),        # across block faces on every axis
    (((3, 17), (1, 29), (10, 40)), 1),
    (((0, 20), (0, 30), (0, 45)), 2),
    (((1, 20), (2, 30), (3, 45)), (3, 2, 5)),    # strides from an odd start
    (((5, 6), (0, 30), (44, 45)), (1, 7, 1)),    # one zone thick
    (((4, 4), (0, 30), (0, 45)), None),          # empty along z
]


@pytest.mark.parametrize("box,stride", BOXES)
@pytest.mark.parametrize("threads", [1, 4])
def test_box_and_stride_equal_the_slice_of_the_blocks(ds, box, stride, threads):
    whole = assemble(ds, 2, "rho")
    st = (1, 1, 1) if stride is None else (stride,) * 3 if isinstance(stride, int) else stride
    want = whole[tuple(slice(a, b, s) for (a, b), s in zip(box, st))]
    got = ds.read(2, box=box, stride=stride, threads=threads)
    assert got.shape == want.shape
    assert np.array_equal(bits(got), bits(want))


def test_out_is_filled_and_returned(ds):
    out = np.full(SHAPE, -1.0, dtype=np.float32)
    got = ds.read(1, out=out)
    assert got is out
    assert np.array_equal(bits(out), bits(assemble(ds, 1, None)))
    for bad, err in [(np.empty(SHAPE, np.float64), ValueError),
                     (np.empty((20, 30, 44), np.float32), ValueError),
                     (np.empty((45, 30, 20), np.float32).T, ValueError),
                     ([0.0], TypeError)]:
        with pytest.raises(err):
            ds.read(1, out=bad)
    ro = np.empty(SHAPE, np.float32)
    ro.flags.writeable = False
    with pytest.raises(ValueError):
        ds.read(1, out=ro)


@pytest.mark.parametrize("call", [
    lambda d: d.read(ts=3),
    lambda d: d.read(ts=-4),
    lambda d: d.read_block(len(d.blocks)),
    lambda d: d.read(var="nope"),
    lambda d: d.read(box=((0, 21), (0, 30), (0, 45))),
    lambda d: d.read(box=((5, 4), (0, 30), (0, 45))),
    lambda d: d.read(box=((0, 1), (0, 1))),
    lambda d: d.read(stride=0),
    lambda d: d.read(stride=(1, 2)),
    lambda d: d.read(threads=-1),
    lambda d: d.read(ts=1.5),
])
def test_wrong_arguments_are_refused(ds, call):
    with pytest.raises((ValueError, TypeError, IndexError)):
        call(ds)


def test_ranges_are_the_stored_ranges(ds, source):
    for ts in range(len(CYCLES)):
        r = ds.ranges(ts)
        assert r.shape == (len(ds.blocks), 2)
        for b in ds.blocks:
            (z0, z1), (y0, y1), (x0, x1) = b.extents
            part = source[ts][z0:z1, y0:y1, x0:x1]
            # The writer stores the block's own minimum and maximum.
            assert (r[b.index, 0], r[b.index, 1]) == (part.min(), part.max())


def test_ranges_with_the_measured_errors(ds, tmp_path, header):
    r = ds.ranges(0, errors=True)
    assert r.shape == (len(ds.blocks), 3)
    assert np.array_equal(r[:, :2], ds.ranges(0))
    # The writer's measured error of each block, within the bound it was asked for.
    assert ((r[:, 2] > 0) & (r[:, 2] <= BOUND)).all()
    # An index made from the files alone knows no error.
    with zem.open(copy_dataset(tmp_path, header)) as d:
        assert np.isnan(d.ranges(0, errors=True)[:, 2]).all()


def test_a_file_changed_after_indexing_is_refused_at_every_level(tmp_path, header):
    h = copy_dataset(tmp_path, header)
    with zem.open(h) as d:
        path = block_file(d, 3, 1)
        data = bytearray(open(path, "rb").read())
        data[60] ^= 0x10  # a band scale: read at every level, not covered by zlib's checksum
        open(path, "wb").write(bytes(data))
        for level in range(3):
            with pytest.raises(zem.BlockError) as e:
                d.read(1, level=level)
            assert (e.value.file, e.value.block, e.value.ts, e.value.code) == (path, 3, 1, "damaged")
            assert e.value.reason.startswith("damaged: ")
        assert [(f["kind"], f["file"]) for f in d.check()] == [("integrity", path)]
        d.read(0, level=1)


def test_check_findings_carry_the_measured_error_where_the_index_has_it(tmp_path, source):
    h = zem.write(tmp_path / "own", source[:1], block=BLOCK, error_bound=BOUND)
    with zem.open(h) as d:
        measured = d.ranges(0, errors=True)[:, 2]
        # Trailing bytes after one block's brick, a header cut short for another: each
        # file's findings carry that block's measured error.
        damaged = {2: b"tail", 5: None}
        for block, tail in damaged.items():
            path = block_file(d, block, 0)
            data = open(path, "rb").read()
            open(path, "wb").write(data + tail if tail else data[:40])
        found = [f for f in d.check() if "file" in f]
        assert {f["block"] for f in found} == set(damaged), found
        for f in found:
            assert f["max_error"] == pytest.approx(measured[f["block"]], rel=1e-6), f
        assert all("max_error" not in f for f in d.check() if "file" not in f)
    # Without the index nothing is known of the errors.
    os.remove(h + ".zemidx")
    with zem.open(h) as d:
        found = [f for f in d.check() if "file" in f]
        assert {f["block"] for f in found} == set(damaged), found
        assert all("max_error" not in f for f in found), found


def test_an_index_of_another_header_warns_and_is_not_used(tmp_path, header):
    h = copy_dataset(tmp_path, header)
    with open(h, "a") as f:
        f.write("# edited\n")
    with pytest.warns(UserWarning, match="is stale: it was made for another header"):
        d = zem.open(h)
    with d:
        assert d.read(0).shape == SHAPE


def test_reads_from_several_python_threads(ds):
    want = ds.read(0)
    results = [None] * 4

    def work(i):
        results[i] = ds.read(0, threads=2)

    ts = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    for r in results:
        assert np.array_equal(bits(r), bits(want))


def test_context_manager_closes(header):
    with zem.open(header) as d:
        d.read(0, box=((0, 1), (0, 1), (0, 1)))
    assert d.closed
    with pytest.raises(ValueError):
        d.read(0)


def test_header_with_a_stride(tmp_path):
    shape = (16, 20, 24)
    h = zem.write(tmp_path, [field(shape, 0)], block=(8, 10, 12))
    with open(h, "a") as f:
        f.write("orvex_stride 2 2 2\n")
    with zem.open(h) as d:
        assert d.stride == (2, 2, 2)
        got = d.read()
        # The blocks give every second zone from their origins (all even here).
        want = np.full(tuple(n // 2 for n in shape), np.nan, np.float32)
        for b in d.blocks:
            v = d.read_block(b.index)
            assert v.shape == tuple(s // 2 for s in b.size)
            z0, y0, x0 = (o // 2 for o in b.offset)
            want[z0:z0 + v.shape[0], y0:y0 + v.shape[1], x0:x0 + v.shape[2]] = v
        assert not np.isnan(want).any()
        assert np.array_equal(bits(got), bits(want))
        # Zones the reader does not serve cannot be asked for.
        with pytest.raises(zem.Error):
            d.read(box=((1, 3), (0, 4), (0, 4)))


# ---- refused files ----------------------------------------------------------------------

def block_file(d, block, ts):
    """The path the reader forms from the header's pattern: five integers."""
    h = d.header
    cycle = d.cycles[ts]
    group = int(cycle / 500) * 500
    return h["filenamepat"] % (block % h["topdirmod"], block, group, cycle, block)


@pytest.mark.parametrize("damage", ["missing", "truncated", "garbage", "empty"])
def test_bad_block_file_names_it(tmp_path, header, damage):
    h = copy_dataset(tmp_path, header)
    with zem.open(h) as d:
        d.blocks  # the table comes from time state 0, left intact
        path = block_file(d, 5, 1)
        assert path.startswith(str(tmp_path))
        if damage == "missing":
            os.remove(path)
        else:
            data = open(path, "rb").read()
            data = {"truncated": data[:60], "garbage": b"nonsense" * 20, "empty": b""}[damage]
            open(path, "wb").write(data)
        for call in (lambda: d.read(1), lambda: d.read_block(5, ts=1), lambda: d.ranges(1)):
            with pytest.raises(zem.Error) as e:
                call()
            assert e.value.file == path
            assert e.value.reason
            assert path in str(e.value)
        # The other time states and blocks still read.
        d.read(0)
        d.read_block(4, ts=1)


@pytest.mark.parametrize("text", [None, "", "nx 4\nny 4\n", "garbage\n"])
def test_refused_header_names_it(tmp_path, text):
    h = tmp_path / "h.txt"
    if text is not None:
        h.write_text(text)
    with pytest.raises(zem.Error) as e:
        zem.open(h)
    assert e.value.file == str(h)
    assert e.value.reason
    assert isinstance(e.value, OSError)


def test_missing_plugin_is_named(header, tmp_path):
    with pytest.raises(zem.Error) as e:
        zem.open(header, plugin=tmp_path / "libnothing.so")
    assert e.value.file == str(tmp_path / "libnothing.so")


@pytest.mark.parametrize("layers", [1, 3])
def test_ghosted_block_is_the_cut_of_the_whole_grid(ds, layers):
    grid = ds.read(1)
    n = len(ds.blocks)
    for block in (0, n // 2, n - 1):
        g = ds.read_block(block, ts=1, ghost=layers)
        b = ds.blocks[block]
        (z0, z1), (y0, y1), (x0, x1) = g.extents
        for a, (lo, hi) in enumerate(g.extents):
            assert lo == max(0, b.offset[a] - layers)
            assert hi == min(SHAPE[a], b.offset[a] + b.size[a] + layers)
        want = grid[z0:z1, y0:y1, x0:x1]
        assert np.array_equal(g.values.view(np.uint32), want.view(np.uint32))
        own = tuple(slice(o - lo, o - lo + s) for o, lo, s in
                    zip(b.offset, (z0, y0, x0), b.size))
        marks = np.ones(g.values.shape, dtype=np.uint8)
        marks[own] = 0
        assert np.array_equal(g.ghost, marks)
        assert np.array_equal(g.values[own].view(np.uint32),
                              ds.read_block(block, ts=1).view(np.uint32))
        assert g.lenders == []


def test_ghosted_block_next_to_an_unreadable_one(tmp_path, header):
    h = copy_dataset(tmp_path, header)
    with zem.open(h) as d:
        d.blocks
        bad = block_file(d, 1, 1)  # block 1 lies above block 0 along x
        os.remove(bad)
        g = d.read_block(0, ts=1, ghost=1)
        b = d.blocks[0]
        assert g.extents[2][1] == b.extents[2][1]  # no ghost layer towards block 1
        assert [e.file for e in g.lenders] == [bad]
        assert not np.isnan(g.values).any()
        with pytest.raises(zem.Error) as e:
            d.read_block(1, ts=1, ghost=1)
        assert e.value.file == bad


def test_ranges_of_a_huge_block_count_hold_what_they_return(tmp_path):
    # A 300-byte header naming 10^7 blocks on a 1000^3 grid and no files: ds.ranges()
    # refuses at the first file with its name, holding no table of every block. The
    # memory is measured in a child process (its peak resident size).
    import resource
    import subprocess
    import sys
    header = tmp_path / "huge.txt"
    header.write_text("nx 1000\nny 1000\nnz 1000\ndx 1\ndy 1\ndz 1\ntopdirmod 1\n"
                      "numblocks 10000000\nfilenamepat %s/none/b%%d.zem\n"
                      "orvex_times 1 0 1 0 1\n" % tmp_path)
    child = ("import resource, zem\n"
             "ds = zem.open(%r)\n"
             "try:\n"
             "    ds.ranges(0)\n"
             "    print('no error')\n"
             "except zem.MissingFileError as e:\n"
             "    print(e.file, e.block)\n"
             "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\n" % str(header))
    r = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    said, peak_kb = r.stdout.split("\n")[:2]
    assert said == "%s/none/b0.zem 0" % tmp_path
    # The (10^7, 2) float32 result alone would be 80 MB; the table of every block's
    # record (ranges, files, reasons) was gigabytes. Under AddressSanitizer (preloaded in
    # the sanitizer build) its shadow memory and quarantine add several times as much.
    factor = 4 if "asan" in os.environ.get("LD_PRELOAD", "") else 1
    assert int(peak_kb) < 200 * 1024 * factor, peak_kb
