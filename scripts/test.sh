#!/usr/bin/env bash
# Installs what is missing, builds the project and runs the whole test suite: first the
# Release build, then the same suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer in a second build directory, then the concurrency, host and
# client suites under ThreadSanitizer in a third, then every fuzz target for a short time.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

# JOBS=N sets the parallel build (and test) jobs; default: the usable cores.
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

if [ "${ZEM_SKIP_SANITIZERS:-0}" != 1 ]; then
  ./scripts/sanitize.sh
fi

# The suites that run many readers and writers at once, under ThreadSanitizer.
if [ "${ZEM_SKIP_TSAN:-0}" != 1 ]; then
  ./scripts/tsan.sh
fi

# Every fuzz target for a short fixed time (FUZZ_SECONDS, default 30) under the sanitizers.
if [ "${ZEM_SKIP_FUZZ:-0}" != 1 ]; then
  ./scripts/fuzz.sh
fi
