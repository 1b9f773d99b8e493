#!/usr/bin/env bash
# Builds what is missing (the library and both examples, build/roundtrip and
# build/store_example) and runs the C round-trip example on the files given,
# or on a few files every Debian machine has plus 9 MiB of its C headers.
# Every level runs single-threaded; default, fast, turbo, max and ultra also in
# their parallel forms (rows "xN", timed in wall time, which on a busy machine
# reads slower than the one-thread rows: the note after the table says so).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
"$root/scripts/deps.sh"
# The build's progress goes to standard error; the first build takes a few
# minutes, later ones only rebuild what changed.
echo "demo: building libvorl, build/roundtrip and build/store_example" >&2
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >&2
cmake --build "$root/build" -j "$(nproc)" --target vorl roundtrip store_example >&2
echo "demo: built; running build/roundtrip" >&2
if [ $# -eq 0 ]; then
  set -- /usr/share/common-licenses/GPL-3 "$root/build/libvorl.so"
  [ -f /usr/share/common-licenses/Apache-2.0 ] && set -- "$@" /usr/share/common-licenses/Apache-2.0
  # 9 MiB of C headers: long enough that the parallel forms of the default,
  # fast, turbo and max levels cut it into several chunks.
  headers="$root/build/demo-headers-9MiB"
  if [ ! -s "$headers" ]; then
    find /usr/include -type f -name '*.h' -print0 | LC_ALL=C sort -z | xargs -0 cat 2>/dev/null |
      head -c $((9 << 20)) >"$headers" || true
  fi
  set -- "$@" "$headers"
fi
status=0
"$root/build/roundtrip" "$@" || status=$?
cat <<'NOTE'

The rows without "xN" are timed in processor time, the "xN" rows in wall time,
which also counts the time spent waiting for a processor: on a busy machine an
"xN" row can read slower than the one-thread row of the same level. Compare
the two only on an idle machine (uptime shows the load).
NOTE
exit "$status"
