# ZEM_PYTHON_SANITIZER_ENV: what a test that runs the Debian interpreter on the package
# needs in a sanitizer build. The interpreter is not built with the sanitizers: their
# runtime is loaded first (with the C++ runtime, whose throw it intercepts), and the
# interpreter's own allocations at exit are not leak-checked. Empty otherwise.
set(ZEM_PYTHON_SANITIZER_ENV "")
if(ZEM_SANITIZE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE _zem_asan OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so
    OUTPUT_VARIABLE _zem_stdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
  # The stack of an allocation is taken the fast way: the slow unwinder takes the
  # unwinder's lock from inside an allocation that already holds it when LLVM's JIT
  # (numba, which Dask's optional array types load) registers its frames. For the same
  # reason numba compiles nothing here.
  set(ZEM_PYTHON_SANITIZER_ENV "LD_PRELOAD=${_zem_asan}:${_zem_stdcxx}"
    "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:fast_unwind_on_malloc=1"
    "LSAN_OPTIONS=fast_unwind_on_malloc=1" "NUMBA_DISABLE_JIT=1")
endif()
