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
    assert ds.levels == 4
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
    with pytest.raises(zem.Error) as e:
        ds.read(0, level=4)
    assert "the largest level this dataset offers is 3" in str(e.value)
    with pytest.raises(ValueError):
        ds.read(0, level=-1)
