#!/usr/bin/env bash
# A project outside the tree against a scratch install: configured with find_package(zem),
# it writes a dataset with the C interface over two runs under mpirun (the second
# appends) and reads it back through the client library; then the same C example built
# with pkg-config alone appends once more, and the Fortran example (when there is mpifort).
# Usage: downstream_test.sh CMAKE BUILD_DIR SOURCE_DIR
set -euo pipefail
cmake_cmd=$1
build=$(realpath "$2")
source=$(realpath "$3")
work=$(mktemp -d "${TMPDIR:-/tmp}/zem-downstream.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
"$cmake_cmd" --install "$build" --prefix "$prefix" > "$work/install.log"
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 OMPI_MCA_rmaps_base_oversubscribe=1
"$cmake_cmd" -S "$source/tests/install/downstream" -B "$work/build" \
  -DCMAKE_PREFIX_PATH="$prefix" -DZEM_EXAMPLE="$source/docs/examples/simulation.c" \
  -DCMAKE_BUILD_TYPE=Release > "$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
"$cmake_cmd" --build "$work/build" -j 2 > "$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
mpirun -np 3 --oversubscribe "$work/build/simulation" "$work/out" 2
mpirun -np 2 --oversubscribe "$work/build/simulation" "$work/out" 1
"$work/build/read_back" "$work/out/sim.txt" 3

# pkg-config alone, as a C code's makefile would.
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
[ "$(pkg-config --modversion zem)" = "$(sed -n 's/^Version: //p' "$prefix/lib/pkgconfig/zem.pc")" ]
mpicc -o "$work/simulation-pc" "$source/docs/examples/simulation.c" $(pkg-config --cflags --libs zem)
mpirun -np 4 --oversubscribe "$work/simulation-pc" "$work/out" 1
"$work/build/read_back" "$work/out/sim.txt" 4
# Fortran through ISO_C_BINDING (the interface module of the docs), when there is mpifort.
if command -v mpifort > /dev/null; then
  (cd "$work" && mpifort "$source/docs/examples/zem_writer.f90" "$source/docs/examples/simulation.f90" \
     $(pkg-config --libs zem) -o "$work/simulation-f")
  mpirun -np 3 --oversubscribe "$work/simulation-f" "$work/out" 1
  "$work/build/read_back" "$work/out/sim.txt" 5
fi
# Nothing of the build tree is needed: the installed tree alone served both.
if ldd "$work/simulation-pc" "$work/build/read_back" | grep -q "$build/"; then
  echo "a downstream program loaded a library of the build tree"; exit 1
fi
echo "downstream project built and ran against $prefix"
