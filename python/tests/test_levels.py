"""Levels of detail: ds.levels, ds.read(..., level=k) with boxes and strides in the
level's zones, the same values as `zem extract --level k`, and a level the blocks do
not offer."""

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
