#!/usr/bin/python3
"""Writes the datasets the ParaView reader's tests open:

    make_fixtures.py ZEM DIR

DIR/demo/demo.txt           the demo dataset (zem demo)
DIR/damaged/demo.txt        a copy of it whose block 5 has no file at time state 2 and
                            whose block 6 has a truncated one there
DIR/strided/demo.txt        the demo's blocks read with the stride 2 2 2
DIR/strided3/demo.txt       the same with the stride 3 3 3, which does not divide the blocks
DIR/nofiles/demo.txt        the demo's header with a pattern that names no files
DIR/moved/demo.txt          the demo's header as if its directory had been moved away:
                            neither its block files nor its time file are where it says
DIR/nodelog/demo.txt        the demo's header without its delogify line
DIR/many/data.txt           256 blocks of 8^3 zones (64 x 64 x 32), a smooth blob, two
                            time states
DIR/table.txt               a CSV table that is no ZEM header
DIR/export/demo.pvd         zem export of the demo at time states 1 and 3
DIR/export-ghost/demo.pvd   zem export of the demo at time state 2 with one ghost layer
"""
import glob
import math
import os
import shutil
import struct
import subprocess
import sys

DAMAGED_TS_CYCLE = 200  # the cycle of time state 2 in the demo's time file


def block_file(dataset_dir, block, cycle):
    """The file of one block at one cycle, found in the demo's directory layout."""
    found = glob.glob(os.path.join(dataset_dir, "blocks", "**",
                                   "blk%04d" % block, "**", "c%06d" % cycle,
                                   "data%d.zem" % block), recursive=True)
    if len(found) != 1:
        raise RuntimeError("no single file for block %d at cycle %d in %s: %s"
                           % (block, cycle, dataset_dir, found))
    return found[0]


def rewrite_header(src, dst, old_dir, new_dir, extra_lines=()):
    with open(src) as f:
        lines = f.read().splitlines()
    out = []
    for line in lines:
        if line.startswith("filenamepat ") or line.startswith("orvex_timefile "):
            line = line.replace(old_dir, new_dir)
        out.append(line)
    out.extend(extra_lines)
    tmp = dst + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(out) + "\n")
    os.replace(tmp, dst)


def main():
    zem, top = sys.argv[1], os.path.abspath(sys.argv[2])
    if os.path.isdir(top):
        shutil.rmtree(top)
    os.makedirs(top)
    demo = os.path.join(top, "demo")
    subprocess.run([zem, "demo", demo], check=True, stdout=subprocess.DEVNULL)

    damaged = os.path.join(top, "damaged")
    shutil.copytree(demo, damaged)
    rewrite_header(os.path.join(demo, "demo.txt"), os.path.join(damaged, "demo.txt"),
                   demo, damaged)
    os.remove(block_file(damaged, 5, DAMAGED_TS_CYCLE))
    truncated = block_file(damaged, 6, DAMAGED_TS_CYCLE)
    size = os.path.getsize(truncated)
    with open(truncated, "r+b") as f:
        f.truncate(size // 2)

    strided = os.path.join(top, "strided")
    os.makedirs(strided)
    rewrite_header(os.path.join(demo, "demo.txt"), os.path.join(strided, "demo.txt"),
                   demo, demo, ["orvex_stride 2 2 2"])

    strided3 = os.path.join(top, "strided3")
    os.makedirs(strided3)
    rewrite_header(os.path.join(demo, "demo.txt"), os.path.join(strided3, "demo.txt"),
                   demo, demo, ["orvex_stride 3 3 3"])

    nofiles = os.path.join(top, "nofiles")
    os.makedirs(nofiles)
    rewrite_header(os.path.join(demo, "demo.txt"), os.path.join(nofiles, "demo.txt"),
                   os.path.join(demo, "blocks"), os.path.join(nofiles, "missing"))

    moved = os.path.join(top, "moved")
    os.makedirs(moved)
    rewrite_header(os.path.join(demo, "demo.txt"), os.path.join(moved, "demo.txt"),
                   demo, os.path.join(top, "gone"))

    nodelog = os.path.join(top, "nodelog")
    os.makedirs(nodelog)
    with open(os.path.join(demo, "demo.txt")) as f:
        lines = [l for l in f.read().splitlines() if not l.startswith("delogify")]
    with open(os.path.join(nodelog, "demo.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")

    # Many small blocks: a blob whose centre moves between the two time states, as raw
    # float32 grids, x fastest.
    many = os.path.join(top, "many")
    os.makedirs(many, exist_ok=True)
    raws = []
    for ts, cx in enumerate((28.0, 36.0)):
        path = os.path.join(many, "t%d.raw" % ts)
        values = [math.exp(-((x - cx) ** 2 + (y - 32.0) ** 2 + (z - 16.0) ** 2) / 200.0)
                  for z in range(32) for y in range(64) for x in range(64)]
        with open(path, "wb") as f:
            f.write(struct.pack("<%df" % len(values), *values))
        raws.append(path)
    subprocess.run([zem, "create", "--dims", "64", "64", "32", "--block", "8", "8", "8",
                    "--in", *raws, "--out", many], check=True, stdout=subprocess.DEVNULL)
    for path in raws:
        os.remove(path)

    with open(os.path.join(top, "table.txt"), "w") as f:
        f.write("x,y,z,value\n0,0,0,1.5\n1,0,0,2.5\n")

    subprocess.run([zem, "export", os.path.join(demo, "demo.txt"), "--out",
                    os.path.join(top, "export"), "--ts", "1,3"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run([zem, "export", os.path.join(demo, "demo.txt"), "--out",
                    os.path.join(top, "export-ghost"), "--ts", "2", "--ghost", "1"], check=True,
                   stdout=subprocess.DEVNULL)


if __name__ == "__main__":
    main()
