"""Many readers in one process, as users run them: xarray chunks, Dask's threaded
scheduler, a distributed cluster with several threads per worker, and plain threads that
open datasets and read at the same moment. Each scenario runs in fresh interpreters
(a heap fault shows in some processes only, and only while the first reads of a process
run together), several times; a run passes when it exits normally with values equal,
bit for bit, to the serial read made here."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import zem

# Fresh interpreters per scenario, and how many run at once (a cluster run is three
# processes). Fewer in a sanitizer build, whose processes are slow and large.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
RUNS = 5 if SANITIZED else 10
AT_ONCE = 2 if SANITIZED else 4

# The scenario runs as the script's main program only (a cluster's workers start by
# importing it).
COMMON = """
import sys, threading
import numpy as np
def same(a):
    want = np.load(sys.argv[2])
    a = np.ascontiguousarray(a, dtype=np.float32)
    if a.shape != want.shape or not np.array_equal(a.view(np.uint32), want.view(np.uint32)):
        print("values differ from the serial read", a.shape, want.shape)
        sys.exit(3)
def main(header):
"""

MAIN = """
if __name__ == "__main__":
    main(sys.argv[1])
"""

SCENARIOS = {
    "xarray chunks={} compute": """
        import xarray as xr
        x = xr.open_dataset(header, engine="zem", chunks={})
        same(x["rho"].compute().values)
        x.close()
    """,
    "to_dask on the threaded scheduler": """
        import zem
        with zem.open(header) as d:
            a = d["rho"].to_dask()
            same(a.compute(scheduler="threads"))
    """,
    "LocalCluster with two threads per worker": """
        import distributed, zem
        with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                      host="127.0.0.1", dashboard_address="127.0.0.1:0") \\
                as cluster, distributed.Client(cluster) as client:
            same(client.compute(zem.dask_array(header)).result())
    """,
    "threads at a barrier, each read_block(0) of its own dataset": """
        import zem
        n = 6
        sets = [zem.open(header) for _ in range(n)]
        barrier = threading.Barrier(n)
        got = [None] * n
        def run(i):
            barrier.wait()
            got[i] = sets[i].read_block(0, ts=1)
        threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for g in got:
            same(g)
    """,
}


def serial_values(header, name):
    with zem.open(header) as d:
        if name.startswith("threads at a barrier"):
            return np.ascontiguousarray(d.read_block(0, ts=1), dtype=np.float32)
        return np.stack([d.read(ts) for ts in range(len(d))])


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_in_fresh_processes(tmp_path, header, name):
    if name.startswith("LocalCluster"):
        pytest.importorskip("distributed")
    if "xarray" in name:
        pytest.importorskip("xarray")
    want = tmp_path / "want.npy"
    np.save(want, serial_values(header, name))
    script = tmp_path / "scenario.py"
    script.write_text(COMMON + textwrap.indent(textwrap.dedent(SCENARIOS[name]), "    ") + MAIN)
    outcomes = []
    for first in range(0, RUNS, AT_ONCE):
        runs = [subprocess.Popen([sys.executable, str(script), header, str(want)],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                for _ in range(min(AT_ONCE, RUNS - first))]
        try:
            for p in runs:
                out, _ = p.communicate(timeout=120)
                outcomes.append((p.returncode, out[-3000:]))
        finally:
            for p in runs:
                if p.poll() is None:
                    p.kill()
                    p.wait()
    bad = [(code, out) for code, out in outcomes if code != 0]
    assert not bad, f"{len(bad)} of {RUNS} runs failed: " + "\n".join(
        f"exit {code}:\n{out}" for code, out in bad)
