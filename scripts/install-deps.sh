#!/usr/bin/env bash
# Installs the Debian packages this project builds against. Safe to run again:
# packages that are already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  clang llvm libclang-rt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libdeflate-dev libzfp-dev
  libvtk9-dev
  libopenmpi-dev openmpi-bin
  # the Fortran example of the writer's C interface (tests/install)
  gfortran
  libcli11-dev nlohmann-json3-dev
  python3-dev python3-numpy python3-pytest pybind11-dev
  # The Python package's xarray backend and Dask arrays (and their tests).
  python3-xarray python3-dask python3-distributed
  # zem.Writer on an MPI communicator (and its test)
  python3-mpi4py
  # bench/bench_write.py: zfp from Python and zstd-compressed chunks (numcodecs)
  python3-zfpy python3-numcodecs
  gzip binutils
  # The ParaView reader plugin: ParaView itself (its SDK is unpacked into the build tree
  # by scripts/paraview-sdk.sh), the header-only libraries its CMake package needs, and
  # an X server for pvbatch's pictures.
  paraview libeigen3-dev xvfb xauth
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
