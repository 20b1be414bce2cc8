#!/usr/bin/env bash
# blocks, read, export, extract, ranges, slice and check under mpirun -np 4 print and write
# what the serial run does.
# Usage: mpi_equals_serial.sh ZEM MPIEXEC WORKDIR
set -euo pipefail
zem=$1
mpiexec=$2
work=$3
rm -rf "$work"
mkdir -p "$work"

fail() { echo "FAIL: $*" >&2; exit 1; }
par() { "$mpiexec" -np 4 --oversubscribe "$zem" "$@"; }

"$zem" demo "$work/demo" > /dev/null
h="$work/demo/demo.txt"

# Output of one command, serial and parallel, with its exit status.
same() {
  local name=$1; shift
  local s=0 p=0
  "$zem" "$@" > "$work/$name.serial" 2> "$work/$name.serial.err" || s=$?
  par "$@" > "$work/$name.mpi" 2> "$work/$name.mpi.err" || p=$?
  [ "$s" = "$p" ] || [ "$s" != 0 -a "$p" != 0 ] || fail "$name: exit status $s serial, $p under mpirun"
  cmp -s "$work/$name.serial" "$work/$name.mpi" || { diff "$work/$name.serial" "$work/$name.mpi" | head -20; fail "$name: output differs"; }
  echo "ok: $name (exit $s)"
  return 0
}

same blocks_json blocks "$h" --json
same blocks_text blocks "$h"
same read_json read "$h" --block 11 --ts 3 --json
same check check "$h" --decode

# export: the same files, byte for byte, and the same summary apart from the directory.
"$zem" export "$h" --out "$work/ex-serial" > "$work/export.serial"
par export "$h" --out "$work/ex-mpi" > "$work/export.mpi"
diff -r "$work/ex-serial" "$work/ex-mpi" > /dev/null || fail "export: files differ"

# --progress: rank 0 (whose stderr is a pipe under mpirun) draws the whole job's blocks,
# 6 time states of 16 blocks, and no other rank draws.
par export "$h" --out "$work/ex-progress" --progress > /dev/null 2> "$work/progress.err"
# The full bar is drawn when the last step arrives and once more when it finishes: twice
# by one rank, eight times if every rank drew.
n=$(tr '\r' '\n' < "$work/progress.err" | grep -c '96/96' || true)
[ "$n" -ge 1 ] || fail "progress: no 96/96 bar on rank 0"
[ "$n" -le 2 ] || fail "progress: drawn by several ranks ($n full bars)"
par export "$h" --out "$work/ex-quiet" > /dev/null 2> "$work/quiet.err"
[ ! -s "$work/quiet.err" ] || fail "progress: drawn into a pipe without --progress"
sed "s|$work/ex-serial|OUT|" "$work/export.serial" > "$work/export.serial.n"
sed "s|$work/ex-mpi|OUT|" "$work/export.mpi" > "$work/export.mpi.n"
cmp -s "$work/export.serial.n" "$work/export.mpi.n" || fail "export: summary differs"
n=$(find "$work/ex-mpi" -name '*.vti' | wc -l)
[ "$n" = 96 ] || fail "export: $n .vti files, expected 96"
[ -z "$(find "$work/ex-mpi" -name '.*.tmp-*')" ] || fail "export: temporary files left"
echo "ok: export"

# export with ghost layers and two variables, extract, ranges and slice: the same bytes.
"$zem" export "$h" --out "$work/exg-serial" --ghost 2 --var logdensity,delogify --ts 1,4 > /dev/null
par export "$h" --out "$work/exg-mpi" --ghost 2 --var logdensity,delogify --ts 1,4 --jobs 2 > /dev/null
diff -r "$work/exg-serial" "$work/exg-mpi" > /dev/null || fail "export --ghost: files differ"
echo "ok: export --ghost 2 --var logdensity,delogify"
same ranges_json ranges "$h" --json
"$zem" extract "$h" --ts 3 --box 20:90,10:50,5:60 --stride 2 --out "$work/x-serial.npy" > /dev/null
par extract "$h" --ts 3 --box 20:90,10:50,5:60 --stride 2 --out "$work/x-mpi.npy" > /dev/null
cmp -s "$work/x-serial.npy" "$work/x-mpi.npy" || fail "extract: files differ"
echo "ok: extract"
"$zem" slice "$h" --ts 2 --axis y --out "$work/s-serial.png" > /dev/null
par slice "$h" --ts 2 --axis y --out "$work/s-mpi.png" > /dev/null
cmp -s "$work/s-serial.png" "$work/s-mpi.png" || fail "slice: pictures differ"
echo "ok: slice"

# One rank's block cannot be read: the whole job ends (no rank waits for it) with exit 1
# and the file on rank 0's stderr, whichever rank it is. Rank r reads blocks 4r..4r+3.
for r in 0 1 2 3; do
  rm -rf "$work/faulty" "$work/ex-faulty"
  "$zem" demo "$work/faulty" > /dev/null
  b=$((4 * r + 1))
  f=$(ls "$work"/faulty/blocks/top*/blk$(printf %04d $b)/g0/c000200/data$b.zem)
  rm "$f"
  s=0
  timeout 120 "$mpiexec" -np 4 --oversubscribe "$zem" export "$work/faulty/demo.txt" --out "$work/ex-faulty" \
    > /dev/null 2> "$work/faulty.err" || s=$?
  [ "$s" = 1 ] || fail "export with block $b missing (rank $r): exit $s, expected 1"
  grep -q "$f: block $b, time state 2" "$work/faulty.err" || { cat "$work/faulty.err"; fail "export: rank $r's failure not named"; }
  [ ! -e "$work/ex-faulty/demo.pvd" ] || fail "export: a .pvd after a failure"
  echo "ok: export fails whole when rank $r cannot read block $b"
done

# A broken dataset: check names the same problems and both runs exit 1.
"$zem" demo "$work/broken" > /dev/null
hb="$work/broken/demo.txt"
rm "$work/broken/blocks/top1/blk0013/g0/c000100/data13.zem"
truncate -s 20 "$work/broken/blocks/top2/blk0002/g0/c000400/data2.zem"
same check_broken check "$hb" --json
grep -q '"block": 13' "$work/check_broken.mpi" || fail "check: block 13 not named"
grep -q '"block": 2' "$work/check_broken.mpi" || fail "check: block 2 not named"
if par check "$hb" > /dev/null 2>&1; then fail "check: a broken dataset must exit 1"; fi

# A broken file at time state 0: the block table takes that block's place from its next
# time state on every rank, and says so once.
rm "$work/broken/blocks/top3/blk0007/g0/c000000/data7.zem"
par blocks "$hb" > /dev/null 2> "$work/blocks_fallback.err" || fail "blocks: one bad file of time state 0 must not fail"
grep -q "warning: .*blk0007/g0/c000000/data7.zem: block 7, time state 0: " "$work/blocks_fallback.err" || fail "blocks: no warning names block 7's file"
# Block 7 gone at every time state: the connectivity fails on every rank and all exit 1.
find "$work/broken/blocks/top3/blk0007" -name data7.zem -delete
if par blocks "$hb" > /dev/null 2> "$work/blocks_broken.err"; then fail "blocks: must fail"; fi
grep -q "blk0007/g0/c000000/data7.zem" "$work/blocks_broken.err" || fail "blocks: the reason of the rank that read block 7 is missing"
echo "all ok"
