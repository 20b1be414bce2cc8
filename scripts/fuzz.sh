#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer, UndefinedBehaviorSanitizer,
# leak detection) in build-fuzz/ and runs each on a copy of its committed corpus
# (tests/fuzz/corpus/<target>). Any crash, leak, sanitizer report, timeout or
# out-of-memory fails the run.
#
#   scripts/fuzz.sh                      every target, FUZZ_SECONDS (default 30) each
#   scripts/fuzz.sh fuzz_reader ...      only these targets
#   FUZZ_RUNS=10000000 FUZZ_JOBS=4 scripts/fuzz.sh fuzz_zem2bof
#                                        a long run: that many executions in all, shared
#                                        by FUZZ_JOBS parallel jobs (no time limit)
#
# Targets run in parallel with each other. The work copies, logs and any crash inputs
# are in build-fuzz/fuzz-work/<target>/; new corpus entries are not copied back.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${FUZZ_SECONDS:-30}
runs=${FUZZ_RUNS:-}
jobs=${FUZZ_JOBS:-1}
build=$root/build-fuzz
all=(fuzz_header fuzz_timefile fuzz_getzeminfo fuzz_zem2bof fuzz_reader)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")

cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DZEM_FUZZ=ON -DZEM_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEM_BUILD_BENCH=OFF -DZEM_BUILD_PARAVIEW=OFF \
  >/dev/null
cmake --build "$build" --target zem_fuzz_targets -j "$(nproc 2>/dev/null || echo 2)"

export ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:${LSAN_OPTIONS:-}"

run_one() {
  local t=$1 work=$build/fuzz-work/$1
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp -R "$root/tests/fuzz/corpus/$t/." "$work/corpus/"
  local args=(-timeout=25 -rss_limit_mb=4096 -print_final_stats=1
              -artifact_prefix="$work/artifacts/")
  if [ -n "$runs" ]; then
    local per=$(( (runs + jobs - 1) / jobs ))
    args+=(-runs="$per")
  else
    args+=(-max_total_time="$seconds")
  fi
  if [ "$jobs" -gt 1 ]; then
    args+=(-jobs="$jobs" -workers="$jobs")
  fi
  (cd "$work" && "$build/bin/$t" "${args[@]}" corpus >"$work/fuzz.log" 2>&1)
}

pids=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  work=$build/fuzz-work/$t
  rc=0
  wait "${pids[$i]}" || rc=$?
  logs=("$work/fuzz.log")
  [ "$jobs" -gt 1 ] && logs+=("$work"/fuzz-*.log)
  # With several jobs the main log repeats each job's log: count the jobs' own logs.
  counted=("${logs[@]}")
  [ "$jobs" -gt 1 ] && counted=("$work"/fuzz-*.log)
  execs=$(cat "${counted[@]}" 2>/dev/null | sed -n 's/^stat::number_of_executed_units: //p' |
          awk '{s += $1} END {print s + 0}')
  bad=0
  [ "$rc" -ne 0 ] && bad=1
  if cat "${logs[@]}" 2>/dev/null |
     grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:|==[0-9]+== ?ERROR|SUMMARY: '; then
    bad=1
  fi
  [ -n "$(ls -A "$work/artifacts")" ] && bad=1
  if [ "$bad" -ne 0 ]; then
    echo "FAIL $t ($execs executions; exit $rc): see $work/"
    grep -hE -A20 'ERROR:|runtime error:' "${logs[@]}" 2>/dev/null | head -60 || true
    status=1
  else
    echo "ok   $t: $execs executions clean"
  fi
done
exit $status
