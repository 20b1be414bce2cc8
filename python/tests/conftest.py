"""Shared fixtures: small datasets written with zem.write, and the zem command."""

import os
import struct
import shutil
import subprocess
import zlib

import numpy as np
import pytest

import zem


def field(shape, ts):
    """A smooth field with a little noise, different per time state, [z, y, x]."""
    z, y, x = np.meshgrid(*(np.arange(n, dtype=np.float64) for n in shape), indexing="ij")
    rng = np.random.default_rng(ts + 1)
    v = np.sin(0.3 * x + ts) * np.cos(0.2 * y) + 0.05 * z + 1e-3 * rng.random(shape)
    return v.astype(np.float32)


def turbulent(n, seed=3):
    """A Gaussian random field whose energy falls with wavenumber as k^-5/3, unit deviation."""
    rng = np.random.default_rng(seed)
    k = np.fft.fftfreq(n) * n
    k2 = k[:, None, None] ** 2 + k[None, :, None] ** 2 + np.fft.rfftfreq(n)[None, None, :] ** 2 * n * n
    k2[0, 0, 0] = np.inf
    modes = k2 ** (-11 / 12) * (rng.standard_normal(k2.shape) + 1j * rng.standard_normal(k2.shape))
    f = np.fft.irfftn(modes, s=(n, n, n))
    return (f / f.std()).astype(np.float32)


# A grid that is not a multiple of the block size along any axis.
SHAPE = (20, 30, 45)
BLOCK = (8, 16, 16)
CYCLES = [0, 10, 500]
TIMES = [0.0, 0.25, 1.5]
BOUND = 1e-3


@pytest.fixture(scope="session")
def source():
    return [field(SHAPE, ts) for ts in range(len(CYCLES))]


@pytest.fixture(scope="session")
def header(tmp_path_factory, source):
    d = tmp_path_factory.mktemp("ds")
    return zem.write(d, source, block=BLOCK, cycles=CYCLES, times=TIMES, name="flow",
                     varname="rho", error_bound=BOUND, spacing=(3, 2, 1))


@pytest.fixture()
def ds(header):
    with zem.open(header) as d:
        yield d


def copy_dataset(tmp_path, header):
    """A copy of the dataset under tmp_path with its own absolute paths (and an integrity
    index of its own: the copied one names the old header)."""
    src = os.path.dirname(header)
    dst = tmp_path / "copy"
    shutil.copytree(src, dst)
    for name in os.listdir(dst):
        if name.endswith(".txt"):
            p = dst / name
            p.write_text(p.read_text().replace(src, str(dst)))
    copy = str(dst / os.path.basename(header))
    r = run_zem("index", copy)
    assert r.returncode == 0, r.stderr
    return copy


def zem_exe():
    exe = os.environ.get("ZEM_EXE")
    if not exe:
        pytest.fail("ZEM_EXE is not set (the tests are run by ctest, which sets it)")
    return exe


def run_zem(*args):
    return subprocess.run([zem_exe(), *map(str, args)], capture_output=True, text=True,
                          timeout=300)


def _untied_index(index, header):
    """An integrity index without what ties it to its header (the header's size and CRC-32
    at bytes 24 to 36, and the head's own CRC-32 at 60), once that tie is checked: the
    header names the directory, so the tie differs between directories as the header
    does."""
    size, crc = struct.unpack_from("<QI", index, 24)
    assert (size, crc) == (len(header), zlib.crc32(header)), "the index is not its header's"
    return index[:24] + bytes(12) + index[36:60] + bytes(4) + index[64:]


def tree(directory):
    """Every file under directory by relative path, with the directory's name taken out
    of its bytes (the header names files by absolute path)."""
    out, raw = {}, {}
    root = os.fspath(directory)
    for base, _, files in os.walk(root):
        for f in files:
            p = os.path.join(base, f)
            with open(p, "rb") as fh:
                raw[os.path.relpath(p, root)] = fh.read()
    for name, data in raw.items():
        if name.endswith(".zemidx") and name[:-len(".zemidx")] in raw:
            data = _untied_index(data, raw[name[:-len(".zemidx")]])
        out[name] = data.replace(root.encode(), b"DIR")
    return out
