#!/usr/bin/env bash
# Installs the build into a scratch root (DESTDIR) and runs the installed zem from
# another working directory: it must find its libraries and the plugin in the installed
# tree, not in the build tree.
# Usage: install_test.sh CMAKE BUILD_DIR
set -euo pipefail
cmake_cmd=$1
build=$(realpath "$2")
work=$(mktemp -d "${TMPDIR:-/tmp}/zem-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/elsewhere"
prefix=/opt/zem-install-test
DESTDIR="$work/root" "$cmake_cmd" --install "$build" --prefix "$prefix" > "$work/install.log"
root="$work/root$prefix"
for f in bin/zem lib/libMZEMDatabase.so lib/liborvex_host.so lib/libzem_client.so; do
  [ -f "$root/$f" ] || { echo "not installed: $f"; exit 1; }
done

cd "$work/elsewhere"
unset ZEM_PLUGIN
"$root/bin/zem" demo "$work/demo" > demo.out
# The loader's record names every object it initialised: the plugin and the libraries
# must come from the installed tree, nothing from the build tree.
LD_DEBUG=libs "$root/bin/zem" info "$work/demo/demo.txt" > info.out 2> loader.log
grep -q "numblocks" info.out || { echo "zem info printed no header fields:"; cat info.out; exit 1; }
sed -n 's/.*calling init: //p' loader.log | while read -r f; do realpath "$f"; done > loaded.txt
root_real=$(realpath "$root")
for lib in libzem_client.so liborvex_host.so libMZEMDatabase.so; do
  if ! grep -qx "$root_real/lib/$lib" loaded.txt; then
    echo "$lib was not loaded from $root_real/lib; loaded:"
    cat loaded.txt
    exit 1
  fi
done
if grep "^$build/" loaded.txt; then
  echo "the installed zem loaded files from the build tree"
  exit 1
fi
echo "installed zem ran from $PWD"
