#!/usr/bin/env bash
# Follows README.md as a newcomer would, on a copy of the source tree: the
# first ```c block is saved as app.c in the copy's root and the first ```sh
# block (the quick start: build the library alone, compile the program, run
# it) runs there as it stands, making its own build folder; then the ```sh
# blocks of "Using it from C" run in the same root, the install into a HOME
# of their own, and the last of them builds app.c through find_package with
# the first ```cmake block saved as host/CMakeLists.txt. Nothing is linked or prepared for the blocks: a command that
# fails, a program that does not print that both forms restore, or a static
# program that loads libvorl.so fails the test.
# usage: readme_test.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vorl-readme.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The fenced blocks, one file each: quick.c, quick.sh and quick.cmake for the
# first ```c, ```sh and ```cmake blocks of the file, from-c-1.sh, ... for the ```sh blocks of
# "Using it from C".
awk -v dir="$work" '
  /^## / { section = $0 }
  /^```[a-z]+$/ && !open {
    kind = substr($0, 4); n[kind]++
    if (n[kind] == 1) open = dir "/quick." kind
    else if (section == "## Using it from C" && kind == "sh") open = dir "/from-c-" (++m) ".sh"
    else skip = 1
    next
  }
  /^```$/ { if (open) close(open); open = ""; skip = 0; next }
  open { print > open }
' "$src/README.md"
for want in quick.c quick.sh quick.cmake from-c-1.sh from-c-2.sh from-c-3.sh; do
  [ -s "$work/$want" ] || { echo "README.md lacks its block $want" >&2; exit 1; }
done

# The copy: what a clone holds (tracked files, and new ones not yet
# committed), or, outside a git checkout, the tree without build folders.
mkdir "$work/clone"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard |
     while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
     tar --null -T - -cf -) | tar -C "$work/clone" -xf -
else
  tar -C "$src" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$work/clone" -xf -
fi
[ ! -e "$work/clone/build" ] || { echo "the copy already holds a build folder" >&2; exit 1; }
cp "$work/quick.c" "$work/clone/app.c"
mkdir "$work/clone/host"
cp "$work/quick.cmake" "$work/clone/host/CMakeLists.txt"

# name, block, env settings: runs the block in the copy's root, its output
# kept for the checks. The user's own HOME stays for the build (its ccache
# names the copy's files relative to the copy's root, so a copy in another
# temporary folder finds what the last one compiled).
run() {
  echo "== $1"
  (cd "$work/clone" && env -u LD_LIBRARY_PATH -u PKG_CONFIG_PATH "${@:3}" bash -euxo pipefail "$2") 2>&1 |
    tee "$work/$1.out"
}
mkdir "$work/home"
run quick-start "$work/quick.sh"
grep -q "both restore" "$work/quick-start.out" || { echo "the quick start's program did not print its result" >&2; exit 1; }
run build-tree "$work/from-c-1.sh"
run install "$work/from-c-2.sh" HOME="$work/home"
[ -e "$work/home/.local/include/vorl.h" ] || { echo "the install block did not install into HOME/.local" >&2; exit 1; }
[ "$(grep -c "both restore" "$work/install.out")" = 2 ] || { echo "the install block's programs did not both run" >&2; exit 1; }
run find-package "$work/from-c-3.sh" HOME="$work/home"
grep -q "both restore" "$work/find-package.out" || { echo "the program built through find_package did not run" >&2; exit 1; }
if ldd "$work/clone/app_static" | grep -q libvorl; then
  echo "the static link line links libvorl.so, not libvorl.a" >&2
  exit 1
fi
echo "readme_test: the quick start and the blocks of \"Using it from C\" run as they stand"
