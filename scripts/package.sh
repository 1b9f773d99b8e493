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
# dying. Part of scripts/test.sh; ccache keeps the extra build of the library
# short.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)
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
echo "package: passed"
