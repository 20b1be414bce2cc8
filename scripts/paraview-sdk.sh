#!/usr/bin/env bash
# Prepares a private ParaView SDK for the ParaView reader plugin:
#
#     scripts/paraview-sdk.sh DIR
#
# The main build uses Debian's VTK 9.1 (libvtk9-dev), whose python3-vtk9 conflicts with
# python3-paraview; and paraview-dev's CMake package does not configure without
# python3-paraview. So neither is installed: the .debs of the installed paraview's exact
# version are fetched with `apt-get download` and unpacked with `dpkg -x` into DIR, and the
# shared libraries of the installed paraview package are linked in beside them, so that
# DIR/usr/lib/x86_64-linux-gnu/cmake/paraview-<v> is a complete ParaView_DIR. The Python
# modules for pvbatch are DIR/usr/lib/python3/dist-packages.
#
# Prints DIR's ParaView_DIR on success. Does nothing when DIR already holds the SDK of the
# installed version. Fails (exit 1, with the reason) when paraview is not installed or the
# packages cannot be fetched; nothing is left under DIR's final name then.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
dest=$1

fail() {
  echo "paraview-sdk: $*" >&2
  exit 1
}

version=$(dpkg-query -W -f='${Version}' paraview 2>/dev/null || true)
status=$(dpkg-query -W -f='${Status}' paraview 2>/dev/null || true)
if [ -z "$version" ] || [ "$status" != "install ok installed" ]; then
  fail "the Debian package 'paraview' is not installed (run scripts/install-deps.sh, or configure with -DZEM_BUILD_PARAVIEW=OFF)"
fi
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)

find_config() {
  local d
  for d in "$1"/usr/lib/"$multiarch"/cmake/paraview-*; do
    if [ -f "$d/paraview-config.cmake" ]; then
      echo "$d"
      return 0
    fi
  done
  return 1
}

if [ -f "$dest/.paraview-version" ] && [ "$(cat "$dest/.paraview-version")" = "$version" ] &&
   cfg=$(find_config "$dest"); then
  echo "$cfg"
  exit 0
fi

mkdir -p "$(dirname "$dest")"
work=$(mktemp -d "$(dirname "$dest")/.paraview-sdk.XXXXXX")
trap 'rm -rf "$work"' EXIT

# apt-get download writes into the current directory; as root it warns that the _apt user
# cannot write there, which is harmless.
fetch() {
  (cd "$work" && apt-get download -q "paraview-dev=$version" "python3-paraview=$version") \
    >"$work/download.log" 2>&1
}
if ! fetch; then
  # A fresh machine may not have the package lists yet.
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -q >/dev/null 2>&1 || true
  elif command -v sudo >/dev/null; then
    sudo apt-get update -q >/dev/null 2>&1 || true
  fi
  fetch || fail "cannot download paraview-dev and python3-paraview $version: $(tail -n 3 "$work/download.log" | tr '\n' ' ')"
fi

root=$work/root
mkdir -p "$root"
for deb in "$work"/*.deb; do
  dpkg -x "$deb" "$root" || fail "cannot unpack $deb"
done

# The CMake package locates every library and tool relative to itself: link the files of
# the installed paraview package (libraries, plugins, wrapping tools) into the unpacked
# tree. Development links (libX.so -> libX.so.N) that paraview-dev ships are relative and
# resolve to these links.
while IFS= read -r f; do
  if [ -d "$f" ] || { [ ! -e "$f" ] && [ ! -L "$f" ]; }; then
    continue
  fi
  target="$root$f"
  if [ ! -e "$target" ] && [ ! -L "$target" ]; then
    mkdir -p "$(dirname "$target")"
    ln -s "$f" "$target"
  fi
done < <(dpkg-query -L paraview)

cfg=$(find_config "$root") || fail "no paraview-config.cmake in paraview-dev $version"
echo "$version" >"$root/.paraview-version"

rm -rf "$dest"
mv "$root" "$dest"
find_config "$dest"
