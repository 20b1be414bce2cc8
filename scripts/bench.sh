#!/bin/sh
# Builds the benchmarks (Release, no machine-specific flags) and runs them all:
#   zem_bench       decode benchmarks with the build's codec (zlib unless configured
#                   otherwise), then the table, peak memory and connectivity read checks
#   zem_bench_alt   the same decode benchmarks with the other inflate backend
#   zem_bench_host  decoding as a host pays (glibc's default heap, block after block),
#                   both backends (zem_bench_host_alt)
#   zem_bench_connectivity under mpiexec on 1 and on 4 ranks: "stage1" of
#                   ReadDomainConnectivity over 4096 block files
# Usage: scripts/bench.sh [build-dir] [repetitions] [host-rounds]   (defaults: build-bench, 9, 5)
# Extra Google Benchmark flags can be given in BENCH_FLAGS (e.g. a --benchmark_filter).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
reps=${2:-9}
host_rounds=${3:-5}
jobs=${JOBS:-8}

# A fresh build directory gets no test suites (the benchmarks do not need them); an
# existing one keeps its settings.
if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
else
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZEM_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target zem_bench zem_bench_alt zem_bench_host zem_bench_host_alt \
  zem_bench_connectivity -j"$jobs" >/dev/null

flags="--benchmark_repetitions=$reps --benchmark_report_aggregates_only=true \
--benchmark_enable_random_interleaving=true --benchmark_min_time=0.1 ${BENCH_FLAGS:-}"

echo "== Machine =="
lscpu | grep -E '^(Model name|CPU\(s\)|Thread|Core|Socket|L1d|L2|L3)' || true
uptime || true
echo
echo "== zem_bench (codec as built) =="
# shellcheck disable=SC2086
"$build/bin/zem_bench" $flags
echo
echo "== zem_bench_alt (other inflate backend) =="
# shellcheck disable=SC2086
"$build/bin/zem_bench_alt" $flags --no-connectivity

echo
echo "== zem_bench_host (codec as built) =="
"$build/bin/zem_bench_host" "$host_rounds"
echo
echo "== zem_bench_host_alt (other inflate backend) =="
"$build/bin/zem_bench_host_alt" "$host_rounds"

echo
echo "== ReadDomainConnectivity under mpiexec, 4096 block files =="
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
mpiexec=${MPIEXEC:-mpiexec}
one=$($mpiexec -n 1 --oversubscribe "$build/bin/zem_bench_connectivity" 21)
four=$($mpiexec -n 4 --oversubscribe "$build/bin/zem_bench_connectivity" 21)
echo "$one"
echo "$four"
s1=$(echo "$one" | sed -n 's/.*stage1_median_ms=\([0-9.]*\).*/\1/p')
s4=$(echo "$four" | sed -n 's/.*stage1_median_ms=\([0-9.]*\).*/\1/p')
awk -v a="$s1" -v b="$s4" 'BEGIN {
  r = b / a
  printf "  stage1 4 ranks / 1 rank = %.3f (<= 0.333): %s\n", r, (r <= 1.0 / 3.0) ? "met" : "NOT MET" }'
