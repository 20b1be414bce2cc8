#!/usr/bin/python3
"""Writing a 512^3 field at an absolute error bound: zem.write against zfp, zstd chunks
and bit rounding plus zlib, side by side in one run.

Times (interleaved rounds, medians): zem.write on 1 thread against zfp's fixed-accuracy
compression (zfpy, one thread) at the same bound, and zem.write on 8 threads against
zstd-compressed 64^3 chunks (numcodecs, level 3) on 8 threads. Sizes on a smooth, a
moderate and a noisy field: zem, zfp and bit rounding (the fewest mantissa bits that keep
the bound, rounded to nearest) plus zlib level 6 per chunk. Every compressor's largest
error is checked against the bound. Needs python3-zfpy and python3-numcodecs (Debian).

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


def make_field(kind, n):
    """smooth: long waves; moderate: the waves plus noise of 1e-3 (about 4e-4 of the
    range); noisy: the waves plus noise of 0.05."""
    rng = np.random.default_rng(7)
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


def zem_write(a, bound, threads, scratch):
    d = tempfile.mkdtemp(dir=scratch)
    t0 = time.perf_counter()
    zem.write(d, a, block=(BLOCK, BLOCK, BLOCK), error_bound=bound, threads=threads)
    t = time.perf_counter() - t0
    size = dir_size(d)
    return t, size, d


def zem_error(d, a):
    ds = zem.open(os.path.join(d, "data.txt"))
    back = ds.read(0)
    return float(np.abs(back.astype(np.float64) - a).max())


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
    ap.add_argument("--relative", type=float, default=1e-3, help="bound as a share of the range")
    ap.add_argument("--scratch", default="/dev/shm")
    ap.add_argument("--fields", default="smooth,moderate,noisy")
    args = ap.parse_args()
    scratch = tempfile.mkdtemp(prefix="zem_bench_write_", dir=args.scratch)
    try:
        for kind in args.fields.split(","):
            a = make_field(kind, args.n)
            bound = args.relative * float(a.max() - a.min())
            raw = a.nbytes
            print(f"== {kind} {args.n}^3, bound {bound:.4g} ({args.relative:g} of the range)")
            times = {"zem1": [], "zfp1": [], "zem8": [], "zstd8": []}
            zem_size = zfp_size = zstd_size = 0
            last = None
            for r in range(args.rounds + 1):
                t, zem_size, d = zem_write(a, bound, 1, scratch)
                if last:
                    shutil.rmtree(last, ignore_errors=True)
                last = d
                if r:
                    times["zem1"].append(t)
                t, c = zfp_compress(a, bound)
                zfp_size = len(c)
                if r:
                    times["zfp1"].append(t)
                t, _, d8 = zem_write(a, bound, 8, scratch)
                shutil.rmtree(d8, ignore_errors=True)
                if r:
                    times["zem8"].append(t)
                t, zstd_size = zstd_chunks(a, 8)
                if r:
                    times["zstd8"].append(t)
            zem_err = zem_error(last, a)
            shutil.rmtree(last, ignore_errors=True)
            zfp_err = float(np.abs(zfpy.decompress_numpy(c).astype(np.float64) - a).max())
            keep, br_err, br_size = bitround_zlib(a, bound)
            med = {k: statistics.median(v) for k, v in times.items()}
            print(f"  time 1 thread: zem.write {med['zem1']:.2f} s, zfp {med['zfp1']:.2f} s "
                  f"(zem/zfp {med['zem1'] / med['zfp1']:.2f})")
            print(f"  time 8 threads: zem.write {med['zem8']:.2f} s, zstd chunks {med['zstd8']:.2f} s "
                  f"(zem/zstd {med['zem8'] / med['zstd8']:.2f}); zem 1/8 threads "
                  f"{med['zem1'] / med['zem8']:.2f}x")
            print(f"  size MB: zem {zem_size / 1e6:.1f} ({zem_size * 8 / a.size:.2f} bits/sample, "
                  f"largest error {zem_err / bound:.3f} of the bound), zfp {zfp_size / 1e6:.1f} "
                  f"({zfp_err / bound:.3f}), bit rounding ({keep} bits) + zlib {br_size / 1e6:.1f} "
                  f"({br_err / bound:.3f}), zstd lossless {zstd_size / 1e6:.1f}, raw {raw / 1e6:.1f}")
            sys.stdout.flush()
            del a
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
