#!/usr/bin/env bash
# The library, the plugin, the host layer and the writer built with ThreadSanitizer
# (clang) in build-tsan/ (Python, ParaView, benchmarks and fuzz targets left out), then
# the suites that run readers and writers on many threads: the concurrency suite, the
# host layer's, the thread pool's, the client library's, the writer's and the reader's
# activation and data suites. Any report fails the run (halt_on_error).
# Suppressions, each with its reason, are in tests/tsan.supp.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp:${TSAN_OPTIONS:-}"

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DZEM_TSAN=ON -DZEM_BUILD_PYTHON=OFF -DZEM_BUILD_PARAVIEW=OFF \
  -DZEM_BUILD_BENCH=OFF -DZEM_FUZZ=OFF
cmake --build build-tsan -j "$jobs" --target concurrency_tests host_tests base_tests \
  client_tests writer_tests test_reader_connectivity test_reader_data
# This ThreadSanitizer maps its shadow memory at fixed addresses, which a randomised
# address space (as recent kernels lay it out) sometimes already holds: the tests and
# every child they start run with address randomisation off.
norand=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  norand=(setarch "$(uname -m)" -R)
fi
# The client suite's MPI and install tests need programs this build leaves out.
"${norand[@]}" ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 600 \
  -L '^(concurrency|client)$' -E 'install|_ranks'
"${norand[@]}" build-tsan/bin/host_tests
"${norand[@]}" build-tsan/bin/base_tests
"${norand[@]}" build-tsan/bin/writer_tests
(cd build-tsan/tests/reader && "${norand[@]}" ../../bin/test_reader_connectivity &&
  "${norand[@]}" ../../bin/test_reader_data)
