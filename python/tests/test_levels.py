"""Levels of detail: ds.levels, ds.read(..., level=k) with boxes and strides in the
level's zones, the same values as `zem extract --level k`, and a level the blocks do
not offer."""

import json
import os

import numpy as np
import pytest

import zem

from conftest import SHAPE, run_zem


def coarse(n, level):
    for _ in range(level):
        n = (n + 1) // 2 if n > 1 else n
    return n


def test_levels_offered_and_shapes(ds):
    # Blocks of 8 x 16 x 16 at origins that are multiples of 8: levels 0 to 3.
    assert ds.levels == range(4)
    for k in range(4):
        assert ds.level_shape(k) == tuple(coarse(n, k) for n in SHAPE)
        assert ds.read(1, level=k).shape == ds.level_shape(k)
    assert np.array_equal(ds.read(1, level=0), ds.read(1))


@pytest.mark.parametrize("level", [1, 2, 3])
def test_level_equals_zem_extract(ds, header, tmp_path, level):
    out = tmp_path / "l.npy"
    r = run_zem("extract", header, "--ts", 2, "--level", level, "--out", out)
    assert r.returncode == 0, r.stderr
    got = ds.read(2, level=level)
    want = np.load(out)
    assert got.tobytes() == want.tobytes()
    # The coarse values approximate the full grid's (every 2^k-th zone): the field is
    # smooth.
    full = ds.read(2)
    step = 1 << level
    sub = full[::step, ::step, ::step]
    assert np.abs(got - sub).max() < 0.25 * level


def test_box_and_stride_in_the_levels_zones(ds):
    whole = ds.read(0, level=1, threads=1)
    box = ((1, 9), (2, 15), (0, 23))
    part = ds.read(0, level=1, box=box, stride=(2, 3, 1), threads=3)
    assert part.tobytes() == whole[1:9:2, 2:15:3, 0:23:1].tobytes()
    with pytest.raises(ValueError):
        ds.read(0, level=1, box=((0, 11), (0, 15), (0, 23)))  # 11 > 10 zones along z


def test_a_level_not_offered(ds):
    for call in (lambda: ds.read(0, level=4), lambda: ds.level_shape(9),
                 lambda: ds["rho"].level(4), lambda: ds.read_block(0, level=4)):
        with pytest.raises(ValueError) as e:
            call()
        assert "the dataset offers levels 0 to 3" in str(e.value)
    with pytest.raises(ValueError):
        ds.read(0, level=-1)
    with pytest.raises(ValueError) as e:
        ds.read(0, level=2 ** 40)
    assert "offers levels 0 to 3" in str(e.value)


def forward_low(v, level):
    """The box of level `level` of v [z, y, x] by the forward lifting, level by level x,
    then y, then z (axes longer than 1), in float64, rounded to float32 once: written out
    from the decomposition, independently of the library."""
    c = v.astype(np.float64)
    for _ in range(level):
        for axis in (2, 1, 0):
            n = c.shape[axis]
            if n <= 1:
                continue
            x = np.moveaxis(c, axis, 0)
            a, b = (n + 1) // 2, n // 2
            even = x[0::2]
            right = np.concatenate([x[2::2], x[2 * b - 2:2 * b - 1]])[:b] if b else even[:0]
            d = x[1::2] - (even[:b] + right) / 2
            s = even.copy()
            for m in range(a):
                has_l, has_r = m >= 1, m < b
                if has_l and has_r:
                    s[m] = even[m] + (d[m - 1] + d[m]) / 4
                elif has_l:
                    s[m] = even[m] + d[m - 1] / 4
                elif has_r:
                    s[m] = even[m] + d[m] / 4
            c = np.moveaxis(s, 0, axis)
    return c.astype(np.float32)


def block_records(directory):
    """(origin, size, stored without transform) of every single-brick file, [z, y, x]."""
    out = []
    for path in sorted(directory.rglob("*.zem")):
        head = path.read_bytes()[:38]
        assert head[:3] == b"zem", path
        ti = int.from_bytes(head[8:12], "big", signed=True)
        xs, ys, zs, x0, y0, z0 = (int.from_bytes(head[k:k + 2], "big", signed=True)
                                  for k in range(26, 38, 2))
        out.append(((z0, y0, x0), (zs, ys, xs), ti < 0))
    return out


def test_bricks_with_and_without_transform_read_at_every_level(tmp_path):
    # With an error bound the writer stores the noisy half without transform (smaller
    # there) and the smooth half with it.
    shape = (16, 32, 64)
    z, y, x = np.meshgrid(*(np.arange(n, dtype=np.float64) for n in shape), indexing="ij")
    v = np.sin(0.11 * x) * np.cos(0.13 * y) + 0.02 * z
    noisy = np.random.default_rng(4).random(shape)
    v[:, :, 32:] = noisy[:, :, 32:]
    header = zem.write(tmp_path / "mixed", v.astype(np.float32), block=(16, 16, 32),
                       error_bound=1e-3)
    records = block_records(tmp_path / "mixed")
    assert len(records) == 4
    assert {r[2] for r in records} == {False, True}
    with zem.open(header) as ds:
        full = ds.read(0)
        assert len(ds.levels) >= 4
        for level in ds.levels[1:]:
            got = ds.read(0, level=level)
            assert got.shape == ds.level_shape(level)
            for origin, size, notran in records:
                part = full[tuple(slice(o, o + s) for o, s in zip(origin, size))]
                want = forward_low(part, level)
                at = tuple(slice(o >> level, (o >> level) + w) for o, w in zip(origin, want.shape))
                if notran:
                    # Served from the full decode: exactly its forward low-pass.
                    assert got[at].tobytes() == want.tobytes(), (origin, level)
                else:
                    # The stored approximation: the same quantity, within the bound.
                    assert np.abs(got[at] - want).max() < 5e-3, (origin, level)


@pytest.mark.parametrize("indexed", [False, True])
def test_a_damaged_stream_tail_gives_the_stored_values_or_an_error(tmp_path, indexed):
    # A level read needs only the head of each stream; the rest (here the last bytes of
    # one block's file: deflate data and the Adler-32 trailer) is damaged. Without the
    # integrity index the rest is checked all the same, in Python and in zem extract, and
    # every level is refused unless the check is turned off; with the index a level read
    # checks the head it reads against the index and serves its exact values, and the
    # full read (the whole file's CRC) is refused.
    v = np.sin(0.2 * np.arange(16 * 16 * 32, dtype=np.float32)).reshape(16, 16, 32)
    header = zem.write(tmp_path / "tail", [v, v + 1], block=(16, 16, 16))
    if not indexed:
        os.remove(header + ".zemidx")
    with zem.open(header) as ds:
        intact = [ds.read(1, level=k) for k in ds.levels]
    r = run_zem("ranges", header, "--ts", 1, "--json")
    path = json.loads(r.stdout)["time_states"][0]["blocks"][1]["file"]
    with open(path, "rb") as f:
        data = f.read()
    for back in (1, 3, 6, 40):
        damaged = bytearray(data)
        damaged[len(damaged) - back] ^= 0x5A
        with open(path, "wb") as f:
            f.write(damaged)
        with zem.open(header) as ds:
            for level in ds.levels:
                try:
                    got = ds.read(1, level=level)
                except zem.BlockError as e:
                    assert e.file == path and e.block == 1, (back, level)
                    continue
                assert indexed and level > 0, (back, level)
                assert got.tobytes() == intact[level].tobytes(), (back, level)
        with zem.open(header, verify=False) as ds:
            try:
                got = ds.read(1, level=1)
            except zem.BlockError:
                got = None  # deflate data may be refused by the head's inflation too
            if back <= 4:  # the trailer alone: the head is intact and served
                assert got is not None and got.tobytes() == intact[1].tobytes(), back
        out = tmp_path / "x.npy"
        r = run_zem("extract", header, "--ts", 1, "--level", 1, "--out", out)
        if indexed:
            assert r.returncode == 0 and np.load(out).tobytes() == intact[1].tobytes(), r.stderr
        else:
            assert r.returncode == 1 and path in r.stderr, (back, r.stderr)
        if back <= 4:
            r = run_zem("extract", header, "--ts", 1, "--level", 1, "--no-verify", "--out", out)
            assert r.returncode == 0, r.stderr
            assert np.load(out).tobytes() == intact[1].tobytes()


def test_auto_level_is_the_finest_that_fits(ds):
    # The sizes the reads take at every level, measured; a budget of exactly one of them
    # picks that level (the finer ones are larger), one byte less the next coarser.
    sizes = [ds.read(1, level=k).nbytes for k in ds.levels]
    assert sizes == sorted(sizes, reverse=True) and len(set(sizes)) == len(sizes)
    for k, n in enumerate(sizes):
        assert ds.choose_level(n) == k
        got = ds.read(1, level="auto", budget=n)
        assert got.tobytes() == ds.read(1, level=k).tobytes()
        if k + 1 < len(ds.levels):
            assert ds.choose_level(n - 1) == k + 1
    # Nothing fits: the coarsest level offered.
    assert ds.choose_level(1) == len(ds.levels) - 1


def test_auto_level_with_a_box(ds):
    # A box in full-resolution zones is read as the zones of the chosen level that hold it.
    box = ((3, 13), (5, 30), (8, 40))
    full = ds.read(2, box=box).nbytes
    level = ds.choose_level(full // 8, box=box)
    assert level >= 1
    step = 1 << level
    scaled = tuple((a // step, -(-b // step)) for a, b in box)
    got = ds.read(2, box=box, level="auto", budget=full // 8)
    assert got.tobytes() == ds.read(2, box=scaled, level=level).tobytes()
    assert got.nbytes <= full // 8


@pytest.mark.parametrize("kwargs, error", [
    ({"level": "fine", "budget": 100}, ValueError),
    ({"level": "auto"}, TypeError),
    ({"level": 1, "budget": 100}, TypeError),
    ({"level": "auto", "budget": 0}, ValueError),
])
def test_auto_level_refusals(ds, kwargs, error):
    with pytest.raises(error):
        ds.read(0, **kwargs)
