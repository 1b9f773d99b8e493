#!/usr/bin/env bash
# The library as a host project adopts it: configured without the tests and
# without the S3 backend (so with no test dependency, libcurl or OpenSSL),
# installed into a temporary prefix, then used from C twice: the round-trip
# example built through the CMake package (find_package, against the shared
# and the static library) and through pkg-config (shared, and static with
# the private libraries). Checks the versioned SONAME, that the library links
# neither libcurl nor libcrypto, that it exports exactly the functions of
# vorl.h, that every export works from C, and, when qemu-user is installed,
# that on an older processor (Westmere) every export refuses instead of
# dying. Then a host project that builds the library inside itself
# (add_subdirectory, tests/package/parent) and installs its own program: its
# install holds none of vorl's files, and vorl's install rules and ccache are
# off there unless the host asks. Part of scripts/test.sh; ccache keeps the
# extra builds of the library short.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${VORL_JOBS:-$(nproc 2>/dev/null || echo 2)}
build="$root/build-package"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

fail() {
  echo "package: $*" >&2
  exit 1
}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORL_TESTS=OFF -DVORL_S3=OFF -DVORL_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "$jobs"
cmake --install "$build" --prefix "$prefix" >/dev/null
echo "installed into $prefix:"
(cd "$prefix" && find . -mindepth 1 | LC_ALL=C sort | sed 's/^/  /')

pc=$(find "$prefix" -name vorl.pc)
[ -n "$pc" ] || fail "no vorl.pc installed"
libdir=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --variable=libdir vorl)
lib="$libdir/libvorl.so"

# The shared library: versioned SONAME, no S3 dependencies, the header's
# functions and no other.
readelf -d "$lib" | grep -q 'Library soname: \[libvorl\.so\.0\]' || fail "SONAME is not libvorl.so.0"
[ -L "$lib" ] && [ -e "$libdir/libvorl.so.0" ] || fail "libvorl.so and libvorl.so.0 are not installed as links"
if ldd "$lib" | grep -E 'libcurl|libcrypto'; then fail "the library built without S3 links libcurl or libcrypto"; fi
declared=$(grep -oE '\bvorl_[a-z0-9_]+\(' "$prefix/include/vorl.h" | tr -d '(' | LC_ALL=C sort -u)
exported=$(nm -D --defined-only "$lib" | awk '$2 == "T" || $2 == "W" {print $3}' | LC_ALL=C sort -u)
[ "$declared" = "$exported" ] || fail "exports differ from vorl.h: $(diff <(echo "$declared") <(echo "$exported") | grep '^[<>]' | tr '\n' ' ')"
echo "package: SONAME libvorl.so.0, no libcurl or libcrypto, $(echo "$exported" | wc -l) exports as declared"

# Through the CMake package, from a C-only project.
cmake -S "$root/tests/package" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DVORL_SOURCE_DIR="$root" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/cmake" -j "$jobs" >/dev/null

# Through pkg-config.
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")
# shellcheck disable=SC2046
cc -O2 -o "$work/roundtrip-pc" "$root/examples/roundtrip.c" $(pkg-config --cflags --libs vorl) -Wl,-rpath,"$libdir"
# shellcheck disable=SC2046
cc -O2 -o "$work/roundtrip-pc-static" "$root/examples/roundtrip.c" \
  $(pkg-config --static --cflags --libs vorl | sed 's/-lvorl\b/-l:libvorl.a/')
if ldd "$work/roundtrip-pc-static" | grep -q libvorl; then fail "the static build loads libvorl.so"; fi

sample="$prefix/include/vorl.h"
for exe in "$work/cmake/roundtrip" "$work/cmake/roundtrip_static" "$work/roundtrip-pc" "$work/roundtrip-pc-static"; do
  "$exe" "$sample" >"$work/out.txt" || { cat "$work/out.txt"; fail "$(basename "$exe") failed"; }
done
echo "package: roundtrip built through find_package and pkg-config, shared and static: every level restores"

"$work/cmake/c_exports" works "$work/store" no-s3
if command -v qemu-x86_64 >/dev/null; then
  qemu-x86_64 -cpu Westmere "$work/cmake/c_exports" refused "$work/store-westmere" 2>/dev/null ||
    fail "the exports on an emulated Westmere processor"
else
  echo "package: qemu-x86_64 is not installed: the older-processor check is skipped"
fi
# Inside a host project. Configured first as a host would: vorl's install
# rules and ccache are off, and no compiler launcher reaches its targets.
host="$root/build-package-host"
rm -rf "$host" "$root/build-package-sub"
host_configure() {
  cmake -S "$root/tests/package/parent" -B "$host" -DCMAKE_BUILD_TYPE=Release -DVORL_SOURCE_DIR="$root" \
    -DVORL_BINARY_DIR="$root/build-package-sub" -DVORL_S3=OFF "$@" >/dev/null
}
host_configure
for option in VORL_INSTALL VORL_CCACHE VORL_TESTS VORL_EXAMPLES; do
  grep -qx "$option:BOOL=OFF" "$host/CMakeCache.txt" || fail "$option is not OFF inside a host project"
done
if grep -rqs ccache "$root/build-package-sub/CMakeFiles/vorl_objects.dir/build.make"; then
  fail "vorl compiles through ccache inside a host project that did not ask"
fi
# Then built through ccache, which the host asks for: the library's build
# directory lies beside the package build's, so the objects are found again.
host_configure -DVORL_CCACHE=ON
cmake --build "$host" -j "$jobs" >/dev/null
cmake --install "$host" --prefix "$work/host" >/dev/null
[ -x "$work/host/bin/roundtrip" ] || fail "the host project's own program is not installed"
"$work/host/bin/roundtrip" "$sample" >"$work/out.txt" || { cat "$work/out.txt"; fail "the host's roundtrip failed"; }
vorl_files() {
  (cd "$1" && find . \( -name 'vorl.h' -o -name 'libvorl*' -o -name 'vorl.pc' -o -path '*/cmake/vorl*' \) | LC_ALL=C sort)
}
found=$(vorl_files "$work/host")
[ -z "$found" ] || fail "the host project's install holds vorl's files: $(echo "$found" | tr '\n' ' ')"
# Asked for, the install rules serve inside a host project too.
host_configure -DVORL_CCACHE=ON -DVORL_INSTALL=ON
cmake --build "$host" -j "$jobs" >/dev/null
cmake --install "$host" --prefix "$work/host-asked" >/dev/null
asked=$(vorl_files "$work/host-asked" | grep -c . || true)
[ "$asked" -ge 4 ] || fail "VORL_INSTALL=ON inside a host project installs $asked of vorl's files"
echo "package: inside a host project (add_subdirectory) the install holds none of vorl's files; with VORL_INSTALL=ON, $asked"
echo "package: passed"
