"""Signals during long calls, in a child process: Ctrl-C (SIGINT) ends a read or a write
within the blocks in flight with KeyboardInterrupt, a write leaves no header and no
temporary file and says what is left; SIGTERM during a write removes its temporary
files. The process goes on working after a Ctrl-C."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import zem
from conftest import field


def child(code, *args):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def wait_for(proc, word):
    line = proc.stdout.readline()
    assert line.strip() == word, (line, proc.stderr.read() if proc.poll() is not None else "")


def signal_after(proc, word, pause, sig=signal.SIGINT):
    """Once proc has printed word and pause seconds have passed, sends it sig and waits
    for its end: its output and its errors."""
    wait_for(proc, word)
    time.sleep(pause)
    proc.send_signal(sig)
    return proc.communicate(timeout=120)


def temporaries(directory):
    return [os.path.join(b, f) for b, _, fs in os.walk(directory) for f in fs if ".tmp-" in f]


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    d = tmp_path_factory.mktemp("big")
    return zem.write(d, [field((256, 256, 256), 0)], block=(16, 16, 16))


def test_ctrl_c_ends_a_read_within_the_blocks(big):
    # A Ctrl-C that lands after the last block is in place still ends the call, with
    # nothing left untouched; so the child is interrupted several times, and at least one
    # of the interruptions must have stopped the read short of its end.
    p = child("""
        import json, sys
        import numpy as np
        import zem
        ds = zem.open(sys.argv[1])
        out = np.empty(ds.shape, np.float32)
        seen = []
        print("ready", flush=True)
        for attempt in range(5):
            inside = False
            try:
                while True:
                    out.fill(-7.0)
                    inside = True
                    ds.read(0, out=out, threads=1)
                    inside = False
            except KeyboardInterrupt:
                seen.append({"inside": inside, "untouched": float(np.mean(out == -7.0))})
            print("again", flush=True)
        # The dataset still reads, whole, after the interruptions.
        again = ds.read(0)
        print(json.dumps({"seen": seen, "whole": bool(np.isfinite(again).all())}), flush=True)
        """, big)
    wait_for(p, "ready")
    for attempt in range(5):
        time.sleep(0.4 + 0.15 * attempt)
        p.send_signal(signal.SIGINT)
        wait_for(p, "again")
    out, err = p.communicate(timeout=120)
    assert p.returncode == 0, err
    r = json.loads(out)
    assert r["whole"] and len(r["seen"]) == 5
    # Stopped before its end: some blocks (under the sanitizers' slow planning, perhaps
    # all) were never copied into out.
    assert any(s["inside"] and s["untouched"] > 0 for s in r["seen"]), r["seen"]


WRITER = """
    import json, os, sys
    import numpy as np
    import zem
    a = np.random.default_rng(3).random((128, 128, 128), dtype=np.float32)
    def states():
        for ts in range(50):
            if ts == 1:
                print("writing", flush=True)
            yield a
    target = sys.argv[1]
    try:
        zem.write(target, states(), block=(16, 16, 16), name="run", threads=1)
        print(json.dumps({"finished": True}), flush=True)
    except KeyboardInterrupt as e:
        message = str(e)
        left = sorted(os.path.join(b, f) for b, _, fs in os.walk(target) for f in fs)
        # The same write again, in the same process and directory, goes through: neither
        # the interruption nor the directory's lock outlives the call.
        h = zem.write(target, [a[:8, :8, :8]], block=(4, 4, 4), name="run")
        print(json.dumps({"message": message, "left": left, "later": h,
                          "generations": os.listdir(os.path.join(target, "run_blocks"))}),
              flush=True)
"""


@pytest.mark.parametrize("rewrite", [False, True])
def test_ctrl_c_ends_a_write_and_leaves_nothing_of_it(tmp_path, rewrite):
    target = tmp_path / "out"
    if rewrite:
        old = field((6, 7, 8), 5)
        zem.write(target, [old], block=(4, 4, 4), name="run")
    p = child(WRITER, target)
    out, err = signal_after(p, "writing", 0.5)
    assert p.returncode == 0, err
    r = json.loads(out)
    m = r["message"]
    assert str(target) in m and "no temporary file is left" in m and "were removed" in m
    assert "of the 1 whole time state" in m or "of the 2 whole time states" in m
    if rewrite:
        # The earlier dataset is there, whole: only its own files.
        assert "the header %s is still the earlier dataset's" % (target / "run.txt") in m
        assert any(f.endswith("run.txt") for f in r["left"])
        assert not any(".tmp-" in f or f.endswith(".lock") for f in r["left"]), r["left"]
        assert len([f for f in r["left"] if f.endswith(".zem")]) == 8
    else:
        # Nothing of the interrupted write is left: no header, block file, temporary, lock.
        assert "holds no header run.txt, so it is no dataset" in m
        assert r["left"] == []
    # The next write swept the interrupted one's generation.
    assert r["later"] == str(target / "run.txt") and len(r["generations"]) == 1
    assert temporaries(tmp_path) == []


def test_sigterm_during_a_write_removes_its_temporaries(tmp_path):
    target = tmp_path / "out"
    # At several points of the write: a signal that comes while a temporary file is being
    # made must not leave it either.
    for attempt in range(5):
        p = child(WRITER, target)
        signal_after(p, "writing", 0.2 + 0.25 * attempt, signal.SIGTERM)
        assert p.returncode == -signal.SIGTERM
        assert temporaries(tmp_path) == []
        assert not os.path.exists(target / "run.txt")


def test_a_handler_of_the_users_own_is_left_alone(tmp_path):
    # With a SIGINT handler of its own, the program decides: the write goes on.
    p = child("""
        import signal, sys
        import numpy as np
        import zem
        seen = []
        signal.signal(signal.SIGINT, lambda *a: seen.append(1))
        a = np.random.default_rng(3).random((64, 64, 64), dtype=np.float32)
        def states():
            for ts in range(6):
                if ts == 1:
                    print("writing", flush=True)
                yield a
        h = zem.write(sys.argv[1], states(), block=(16, 16, 16), threads=1)
        print("done", bool(seen), h, flush=True)
        """, tmp_path / "own")
    out, err = signal_after(p, "writing", 0.2)
    assert p.returncode == 0, err
    word, seen, h = out.split()
    assert word == "done" and seen == "True" and os.path.exists(h)
