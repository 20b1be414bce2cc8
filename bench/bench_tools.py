#!/usr/bin/python3
"""Benchmark of the zem command on a whole dataset, one thread against N (not a test).

One time state of a 512 x 256 x 256 grid in 64^3 blocks (the moderate field of
bench_python.py), written once with zem.write; then, per round and side by side:

  export x1, export xN          zem export --jobs 1 / --jobs N into a fresh directory
  export --fast x1, xN          the same with appended raw data
  check --decode x1, xN         zem check --decode --jobs 1 / --jobs N
  export -np N                  mpirun -np N zem export --jobs 1 (with --mpi)

Rounds are interleaved (every case once per round, after one warm-up round) and the medians
reported, so that the ratios compare cases measured side by side. The output directories
are on the same file system as the scratch directory (default: a new one in /var/tmp).

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_tools.py --zem build/bin/zem \
        [--rounds 5] [--threads 8] [--mpi] [--dir DIR]
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

import zem

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_python import BLOCK, SHAPE, field, interleaved_medians, scratch_directory  # noqa: E402


def run(args, env=None):
    t0 = time.perf_counter()
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--zem", required=True, help="the zem binary")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--mpi", action="store_true", help="also mpirun -np N zem export --jobs 1")
    ap.add_argument("--dir", default=None, help="scratch directory (default: a new one in /var/tmp)")
    args = ap.parse_args()
    n = args.threads
    tool = os.path.abspath(args.zem)

    with scratch_directory(args.dir, "zem-bench-tools-") as scratch:
        header = zem.write(os.path.join(scratch, "data"), [field(SHAPE, 0)], block=BLOCK)
        counter = [0]

        def export(jobs, *extra):
            def go():
                counter[0] += 1
                out = os.path.join(scratch, "out%d" % counter[0])
                t = run([tool, "export", header, "--out", out, "--jobs", str(jobs), *extra])
                shutil.rmtree(out)
                return t
            return go

        def check(jobs):
            return lambda: run([tool, "check", header, "--decode", "--jobs", str(jobs)])

        cases = {
            "export x1": export(1),
            "export x%d" % n: export(n),
            "export --fast x1": export(1, "--fast"),
            "export --fast x%d" % n: export(n, "--fast"),
            "check --decode x1": check(1),
            "check --decode x%d" % n: check(n),
        }
        if args.mpi:
            env = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")

            def mpi_export():
                counter[0] += 1
                out = os.path.join(scratch, "out%d" % counter[0])
                t = run(["mpirun", "-np", str(n), "--oversubscribe", tool, "export", header,
                         "--out", out, "--jobs", "1"], env=env)
                shutil.rmtree(out)
                return t
            cases["export -np %d" % n] = mpi_export

        med = interleaved_medians(cases, args.rounds)

        print("grid %d x %d x %d (x y z), 64^3 blocks, one time state, %d rounds, medians"
              % (SHAPE[2], SHAPE[1], SHAPE[0], args.rounds))
        for k in cases:
            print("%-22s %8.3f s" % (k, med[k]))
        print()
        for what in ("export", "export --fast", "check --decode"):
            print("%-16s x1 / x%-2d  %.2f" % (what, n, med[what + " x1"] / med["%s x%d" % (what, n)]))
        if args.mpi:
            print("export x%d / export -np %d  %.2f" % (n, n, med["export x%d" % n] / med["export -np %d" % n]))
        print("usable cores: %d, load average at the end: %.1f" % (zem.usable_cores(), os.getloadavg()[0]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
