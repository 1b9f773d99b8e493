#!/usr/bin/env bash
# Builds what is missing and runs the C round-trip example on the files given,
# or on a few files every Debian machine has.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
"$root/scripts/deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target roundtrip vorl >/dev/null
if [ $# -eq 0 ]; then
  set -- /usr/share/common-licenses/GPL-3 "$root/build/libvorl.so"
  [ -f /usr/share/common-licenses/Apache-2.0 ] && set -- "$@" /usr/share/common-licenses/Apache-2.0
fi
exec "$root/build/roundtrip" "$@"
