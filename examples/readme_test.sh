#!/usr/bin/env bash
# Builds and runs the C program of README.md's "Using it from C" the way that
# section says: its first ```c block is saved as app.c, and its two ```sh
# blocks are run as they stand, the first (against the build tree) in a
# folder where `include` and `build` are the source tree's include/ and this
# build, the second (against an install) with HOME in a temporary folder, so
# that its install goes there. Any command that fails, or a program that does
# not start or does not restore its input, fails the test.
# usage: readme_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
bin=$(cd "$2" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vorl-readme.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The fenced blocks of one kind in the section, one file each: block-1.c, ...
awk -v dir="$work" '
  /^## / { in_section = ($0 == "## Using it from C") }
  in_section && /^```[a-z]+$/ && !open { kind = substr($0, 4); count[kind]++; open = dir "/block-" count[kind] "." kind; next }
  open && /^```$/ { close(open); open = ""; next }
  open { print > open }
' "$src/README.md"
for want in block-1.c block-1.sh block-2.sh; do
  [ -s "$work/$want" ] || { echo "README.md's \"Using it from C\" lacks its $want" >&2; exit 1; }
done

echo "== against the build tree"
mkdir "$work/tree"
cp "$work/block-1.c" "$work/tree/app.c"
ln -s "$src/include" "$work/tree/include"
ln -s "$bin" "$work/tree/build"
(cd "$work/tree" && env -u LD_LIBRARY_PATH bash -euxo pipefail "$work/block-1.sh")

echo "== against an install"
mkdir "$work/home" "$work/installed"
cp "$work/block-1.c" "$work/installed/app.c"
ln -s "$bin" "$work/installed/build"
(cd "$work/installed" && env -u PKG_CONFIG_PATH -u LD_LIBRARY_PATH HOME="$work/home" \
  bash -euxo pipefail "$work/block-2.sh")
[ -e "$work/home/.local/include/vorl.h" ] || { echo "the install block did not install into HOME/.local" >&2; exit 1; }
echo "readme_test: the README's program builds and runs both ways"
