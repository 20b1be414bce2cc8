#!/usr/bin/env bash
# The whole test suite under AddressSanitizer (leak detection on) and
# UndefinedBehaviorSanitizer, in build-asan/. Any report fails the run. The codec and
# writer suites run once on the kernel set the processor picks and once on the baseline
# set (see tests/codec/CMakeLists.txt), here as in the Release build.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
# intercept_tls_get_addr=0: the runtime's own record of each thread's dynamic TLS blocks
# takes a block that starts 16 bytes past a page for an old C library's layout and reads
# its bounds from bytes that are not a header, and the leak check at exit then faults on
# them ("Tracer caught signal 11"); it struck a thread that reads blocks itself (the
# callers of the thread pool do) where the block landed so. The blocks are still scanned
# without it: the C library allocates them on the heap and holds them from the thread.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:fast_unwind_on_malloc=0:${LSAN_OPTIONS:-}"

# The ParaView reader is built too, for its C++ test (its pvbatch and GUI tests need a
# ParaView built with the sanitizers); it shares the Release build's ParaView SDK.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DZEM_SANITIZE=ON -DZEM_BUILD_BENCH=OFF \
  -DZEM_BUILD_PARAVIEW=ON -DZEM_PARAVIEW_SDK_DIR="$PWD/build/paraview-sdk"
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900
