#!/bin/bash
# A rank of a parallel write killed before the commit: the job ends, the dataset keeps its
# committed time states, and the next writer removes what the job left.
# Usage: parallel_writer_kill.sh MPIEXEC PROGRAM RANKS KILLED_RANK
set -u
mpiexec=$1 program=$2 ranks=$3 killed=$4
dir=$(mktemp -d "${TMPDIR:-/tmp}/pwkill.XXXXXX")
trap 'rm -rf "$dir"' EXIT
if "$mpiexec" -np "$ranks" --oversubscribe "$program" --kill-rank "$killed" "$dir/run" \
    >"$dir/kill.log" 2>&1; then
  echo "the job with a killed rank succeeded"; cat "$dir/kill.log"; exit 1
fi
ls "$dir/run" >/dev/null || { echo "no dataset"; exit 1; }
"$mpiexec" -np "$ranks" --oversubscribe "$program" --after-kill "$dir/run"
