#!/usr/bin/env bash
# blocks, read, export and check under mpirun -np 4 print and write what the serial run does.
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
sed "s|$work/ex-serial|OUT|" "$work/export.serial" > "$work/export.serial.n"
sed "s|$work/ex-mpi|OUT|" "$work/export.mpi" > "$work/export.mpi.n"
cmp -s "$work/export.serial.n" "$work/export.mpi.n" || fail "export: summary differs"
n=$(find "$work/ex-mpi" -name '*.vtr' | wc -l)
[ "$n" = 96 ] || fail "export: $n .vtr files, expected 96"
[ -z "$(find "$work/ex-mpi" -name '.*.tmp-*')" ] || fail "export: temporary files left"
echo "ok: export"

# A broken dataset: check names the same problems and both runs exit 1.
"$zem" demo "$work/broken" > /dev/null
hb="$work/broken/demo.txt"
rm "$work/broken/blocks/top1/blk0013/g0/c000100/data13.zem"
truncate -s 20 "$work/broken/blocks/top2/blk0002/g0/c000400/data2.zem"
same check_broken check "$hb" --json
grep -q '"block": 13' "$work/check_broken.mpi" || fail "check: block 13 not named"
grep -q '"block": 2' "$work/check_broken.mpi" || fail "check: block 2 not named"
if par check "$hb" > /dev/null 2>&1; then fail "check: a broken dataset must exit 1"; fi

# A broken file at time state 0: the connectivity fails on every rank and all exit 1.
rm "$work/broken/blocks/top3/blk0007/g0/c000000/data7.zem"
if par blocks "$hb" > /dev/null 2> "$work/blocks_broken.err"; then fail "blocks: must fail"; fi
grep -q "$hb" "$work/blocks_broken.err" || fail "blocks: the failure does not name the header"
grep -q "blk0007/g0/c000000/data7.zem" "$work/blocks_broken.err" || fail "blocks: the reason of the rank that read block 7 is missing"
echo "all ok"
