#!/usr/bin/python3
"""Writing a 512^3 field at an absolute error bound: zem.write against zfp, zstd chunks
and bit rounding plus zlib, side by side in one run.

Times (interleaved rounds, medians): zem.write on 1 thread against zfp's fixed-accuracy
compression (zfpy, one thread) at the same bound, and zem.write on --threads threads
against zfp on the 64^3 chunks on as many threads. Sizes: zem, zem with prefer_levels
(transformed bricks unless the transform costs more than 10 %), zfp, and with --peers
bit rounding (the fewest mantissa bits that keep the bound) plus zlib level 6 per chunk
and zstd (lossless) chunks. Per zem dataset: the share of transformed bricks, and reads of
levels 1 and 2 against a full read (one thread, alternated, medians); the spread
(p90 / p10) of 8 one-thread full reads. Every compressor's largest error is checked
against the bound. Fields: smooth (long waves), moderate and noisy (the waves plus noise
of 1e-3 and 0.05), turbulent (a Gaussian random field whose energy falls with wavenumber as
k^-5/3, unit variance) and turbulent-noisy (the same plus noise of 5 % of its deviation).
Needs python3-zfpy and python3-numcodecs (Debian).

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_write.py [--n 512] [--rounds 3]
"""
import argparse
import concurrent.futures as cf
import os
import shutil
import statistics
import sys
import tempfile
import time
import zlib

import numpy as np
import numcodecs
import zfpy

import zem

BLOCK = 64


def turbulent(n, seed=11):
    """Gaussian random field, energy E(k) ~ k^-5/3 (3-D power ~ k^-11/3), scaled
    to unit deviation."""
    rng = np.random.default_rng(seed)
    kx = np.fft.rfftfreq(n) * n
    ky = np.fft.fftfreq(n) * n
    k2 = ky[:, None, None] ** 2 + ky[None, :, None] ** 2 + kx[None, None, :] ** 2
    k2[0, 0, 0] = np.inf
    amp = k2 ** (-11.0 / 12.0)
    del k2
    modes = amp * (rng.standard_normal(amp.shape) + 1j * rng.standard_normal(amp.shape))
    del amp
    f = np.fft.irfftn(modes, s=(n, n, n)).astype(np.float32)
    del modes
    f /= f.std()
    return f


def make_field(kind, n):
    """smooth: long waves; moderate: the waves plus noise of 1e-3 (about 4e-4 of the
    range); noisy: the waves plus noise of 0.05; turbulent: see turbulent();
    turbulent-noisy: that plus noise of 0.05 (5 % of its deviation)."""
    rng = np.random.default_rng(7)
    if kind.startswith("turbulent"):
        out = turbulent(n)
        if kind == "turbulent-noisy":
            for z in range(n):
                out[z] += np.float32(0.05) * rng.standard_normal((n, n), dtype=np.float32)
        return out
    x = np.arange(n, dtype=np.float32)
    y = np.arange(n, dtype=np.float32)[:, None]
    base = np.sin(0.05 * x) * np.cos(0.04 * y)
    sigma = {"smooth": 0.0, "moderate": 1e-3, "noisy": 0.05}[kind]
    out = np.empty((n, n, n), dtype=np.float32)
    for z in range(n):
        out[z] = base + np.float32(0.3 * np.sin(0.03 * z))
        if sigma:
            out[z] += np.float32(sigma) * rng.standard_normal((n, n), dtype=np.float32)
    return out


def chunks(a):
    n = a.shape[0]
    for z in range(0, n, BLOCK):
        for y in range(0, n, BLOCK):
            for x in range(0, n, BLOCK):
                yield np.ascontiguousarray(a[z:z + BLOCK, y:y + BLOCK, x:x + BLOCK])


def dir_size(path):
    total = 0
    for root, _, files in os.walk(path):
        for f in files:
            total += os.path.getsize(os.path.join(root, f))
    return total


def zem_write(a, bound, threads, scratch, prefer_levels=False):
    d = tempfile.mkdtemp(dir=scratch)
    t0 = time.perf_counter()
    zem.write(d, a, block=(BLOCK, BLOCK, BLOCK), error_bound=bound, threads=threads,
              prefer_levels=prefer_levels)
    t = time.perf_counter() - t0
    size = dir_size(d)
    return t, size, d


def zem_error(d, a):
    ds = zem.open(os.path.join(d, "data.txt"))
    back = ds.read(0)
    return float(np.abs(back.astype(np.float64) - a).max())


def transformed_share(d):
    """Bricks stored with the transform over all bricks (the record's time field is
    complemented for a brick stored without it)."""
    tr = total = 0
    for root, _, files in os.walk(d):
        for f in files:
            if f.endswith(".zem"):
                with open(os.path.join(root, f), "rb") as fh:
                    head = fh.read(12)
                total += 1
                tr += int.from_bytes(head[8:12], "big", signed=True) >= 0
    return tr, total


def level_reads(d, rounds=3):
    """Reads of levels 0, 1 and 2 on one thread, alternated: medians in seconds, and the
    p90 / p10 of 8 full reads."""
    ds = zem.open(os.path.join(d, "data.txt"))
    t = {0: [], 1: [], 2: []}
    for _ in range(rounds):
        for lv in t:
            t0 = time.perf_counter()
            ds.read(0, level=lv, threads=1)
            t[lv].append(time.perf_counter() - t0)
    full = []
    for _ in range(8):
        t0 = time.perf_counter()
        ds.read(0, threads=1)
        full.append(time.perf_counter() - t0)
    full.sort()
    q = statistics.quantiles(full, n=10)
    return {lv: statistics.median(v) for lv, v in t.items()}, q[-1] / q[0], full


def zfp_chunks(a, bound, threads):
    parts = list(chunks(a))
    t0 = time.perf_counter()
    with cf.ThreadPoolExecutor(threads) as ex:
        out = list(ex.map(lambda c: zfpy.compress_numpy(c, tolerance=bound), parts))
    return time.perf_counter() - t0, sum(len(o) for o in out)


def zfp_compress(a, bound):
    t0 = time.perf_counter()
    c = zfpy.compress_numpy(a, tolerance=bound)
    return time.perf_counter() - t0, c


def zstd_chunks(a, threads):
    codec = numcodecs.Zstd(level=3)
    parts = list(chunks(a))
    t0 = time.perf_counter()
    with cf.ThreadPoolExecutor(threads) as ex:
        out = list(ex.map(codec.encode, parts))
    return time.perf_counter() - t0, sum(len(o) for o in out)


def bit_round(a, keep):
    """Round to nearest (ties to even) on the `keep` leading mantissa bits, as netCDF's
    bit rounding does; on a copy."""
    if keep >= 23:
        return a.copy()
    drop = 23 - keep
    b = a.view(np.uint32).copy()
    b += ((b >> np.uint32(drop)) & np.uint32(1)) + np.uint32((1 << (drop - 1)) - 1)
    b &= np.uint32(~((1 << drop) - 1) & 0xFFFFFFFF)
    return b.view(np.float32)


def bitround_zlib(a, bound):
    """The fewest kept mantissa bits whose largest error stays within the bound, then
    zlib level 6 per chunk (8 threads)."""
    for keep in range(0, 24):
        r = bit_round(a, keep)
        err = float(np.abs(r.astype(np.float64) - a).max())
        if err <= bound:
            break
    with cf.ThreadPoolExecutor(8) as ex:
        size = sum(ex.map(lambda c: len(zlib.compress(c.tobytes(), 6)), chunks(r)))
    return keep, err, size


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=512)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--threads", type=int, default=15)
    ap.add_argument("--relative", type=float, default=1e-3, help="bound as a share of the range")
    ap.add_argument("--scratch", default="/dev/shm")
    ap.add_argument("--fields", default="smooth,turbulent,turbulent-noisy")
    ap.add_argument("--peers", action="store_true", help="bit rounding + zlib, zstd chunks too")
    args = ap.parse_args()
    scratch = tempfile.mkdtemp(prefix="zem_bench_write_", dir=args.scratch)
    T = args.threads
    try:
        for kind in args.fields.split(","):
            a = make_field(kind, args.n)
            bound = args.relative * float(a.max() - a.min())
            raw = a.nbytes
            print(f"== {kind} {args.n}^3, bound {bound:.4g} ({args.relative:g} of the range)")
            times = {k: [] for k in ("zem1", "zfp1", "zemT", "zfpT", "lev1")}
            sizes = {}
            kept = {}
            for r in range(args.rounds + 1):
                for key, call in (("zem1", lambda: zem_write(a, bound, 1, scratch)),
                                  ("lev1", lambda: zem_write(a, bound, 1, scratch, True)),
                                  ("zemT", lambda: zem_write(a, bound, T, scratch))):
                    t, size, d = call()
                    sizes[key] = size
                    if key in kept:
                        shutil.rmtree(kept[key], ignore_errors=True)
                    kept[key] = d
                    if r:
                        times[key].append(t)
                    if key == "zem1":
                        t, c = zfp_compress(a, bound)
                        sizes["zfp"] = len(c)
                        if r:
                            times["zfp1"].append(t)
                    if key == "zemT":
                        t, _ = zfp_chunks(a, bound, T)
                        if r:
                            times["zfpT"].append(t)
            shutil.rmtree(kept.pop("zemT"), ignore_errors=True)
            med = {k: statistics.median(v) for k, v in times.items()}
            zfp_err = float(np.abs(zfpy.decompress_numpy(c).astype(np.float64) - a).max())
            print(f"  time 1 thread: zem.write {med['zem1']:.2f} s, zfp {med['zfp1']:.2f} s "
                  f"(zfp/zem {med['zfp1'] / med['zem1']:.2f}); prefer_levels "
                  f"{med['lev1']:.2f} s (zfp/zem {med['zfp1'] / med['lev1']:.2f})")
            print(f"  time {T} threads: zem.write {med['zemT']:.2f} s, zfp chunks "
                  f"{med['zfpT']:.2f} s (zfp/zem {med['zfpT'] / med['zemT']:.2f}); zem 1/{T} "
                  f"threads {med['zem1'] / med['zemT']:.2f}x")
            print(f"  zfp {sizes['zfp'] / 1e6:.1f} MB (largest error {zfp_err / bound:.3f} of "
                  f"the bound), raw {raw / 1e6:.1f} MB")
            for key, label in (("zem1", "zem"), ("lev1", "zem prefer_levels")):
                d = kept[key]
                err = zem_error(d, a)
                tr, total = transformed_share(d)
                lv, spread, full = level_reads(d)
                print(f"  {label}: {sizes[key] / 1e6:.1f} MB ({sizes[key] * 8 / a.size:.2f} "
                      f"bits/sample, zfp/zem {sizes['zfp'] / sizes[key]:.2f}, largest error "
                      f"{err / bound:.3f} of the bound), transformed {tr}/{total}; level 1 "
                      f"{lv[1] / lv[0]:.3f}x, level 2 {lv[2] / lv[0]:.3f}x a full read "
                      f"({lv[0]:.2f} s); 8 full reads {full[0]:.2f} to {full[-1]:.2f} s, "
                      f"p90/p10 {spread:.2f}")
                shutil.rmtree(d, ignore_errors=True)
            if args.peers:
                _, zstd_size = zstd_chunks(a, T)
                keep, br_err, br_size = bitround_zlib(a, bound)
                print(f"  bit rounding ({keep} bits) + zlib {br_size / 1e6:.1f} MB "
                      f"({br_err / bound:.3f}), zstd lossless {zstd_size / 1e6:.1f} MB")
            sys.stdout.flush()
            del a
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
