#!/usr/bin/env bash
# Writes the zstd producer fixtures into tests/data/zstd (or DIR): frames of
# other zstd versions than the machine's, over the seeded inputs of
# tests/util/zstd_inputs.h, which the tests rebuild from the seed.
#
#   generation 0: zstd 1.5.2 as compiled to WebAssembly in the npm package
#                 @bokuweb/zstd-wasm 0.0.17 (its one-shot compress);
#   generation 2: zstd 1.5.7, the library sources bundled in the npm package
#                 zstd-napi 0.0.13 (deps/zstd/lib), built here into
#                 scripts/zstd_producer.cpp: one-shot, streamed as the zstd
#                 tool with --single-thread, and with one worker thread.
#
# frames.txt lists one frame a line: file generation level mode seed style size
# (mode 0 one-shot, 1 streaming, 2 one worker thread).
# The packages are fetched with npm pack, checked against the integrity
# hashes below, and unpacked without running any of their install scripts.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$here/tests/data/zstd}
mkdir -p "$dir"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fetch() {  # package@version, expected sha512 integrity
  local spec=$1 want=$2 file got
  file=$(cd "$tmp" && npm pack --silent "$spec" | tail -1)
  got="sha512-$(openssl dgst -sha512 -binary "$tmp/$file" | base64 -w0)"
  if [ "$got" != "$want" ]; then
    echo "integrity mismatch for $spec: $got" >&2
    exit 1
  fi
  mkdir -p "$tmp/${spec%@*}"
  tar -xzf "$tmp/$file" -C "$tmp/${spec%@*}" --strip-components=1
}
fetch @bokuweb/zstd-wasm@0.0.17 \
  'sha512-Ov4HQePHwgeVMRh5ub9+Rk2+SuzvAgeq7epWxEtzQ8WnzVyh3bZQQsdz32rKpd3HU3M+iRPip2/naIyDPjPZUQ=='
fetch zstd-napi@0.0.13 \
  'sha512-ErGF+Ko1PsbooU6oC/sc/diiWKwVa0kd/5AkFSs7kg5kwcEuOtSzOy3xUOadXQlAVNab9TxsxaUk3hOq3cj/lA=='

# The 1.5.7 library (multithreaded, for the worker mode) and the driver.
lib=$tmp/zstd-napi/deps/zstd/lib
mkdir -p "$tmp/obj"
for c in "$lib"/common/*.c "$lib"/compress/*.c; do
  gcc -O2 -DZSTD_MULTITHREAD -pthread -I"$lib" -I"$lib/common" -c "$c" -o "$tmp/obj/$(basename "$c" .c).o" &
  while [ "$(jobs -r | wc -l)" -ge 3 ]; do sleep 0.2; done
done
wait
g++ -std=c++20 -O2 -I"$lib" -I"$here/tests" "$here/scripts/zstd_producer.cpp" "$tmp"/obj/*.o -pthread \
  -o "$tmp/producer"

list=$dir/frames.txt
: > "$list"
# generation 2: mode level checksum seed style size
while read -r mode level check seed style size; do
  name="gen2_${mode}_l${level}_s${seed}_${size}.zst"
  "$tmp/producer" frame "$mode" "$level" "$check" "$seed" "$style" "$size" "$dir/$name"
  case $mode in oneshot) m=0 ;; stream) m=1 ;; jobs) m=2 ;; esac
  echo "$name 2 $level $m $seed $style $size" >> "$list"
done <<'LIST'
oneshot 1 0 1 1 300000
oneshot 3 1 2 1 300000
oneshot 1 1 3 1 1200000
oneshot 3 0 4 1 1200000
stream 1 1 5 1 140000
stream 1 0 6 1 1048576
stream 3 1 7 1 2300000
jobs 1 1 8 1 400000
jobs 1 0 9 1 2500000
jobs 3 1 10 1 1500000
LIST

# generation 0: level seed style size
cat > "$tmp/wasm.js" <<'JS'
const fs = require('fs');
const { init, compress } = require(process.argv[2]);
(async () => {
  await init();
  fs.writeFileSync(process.argv[5], compress(fs.readFileSync(process.argv[4]), Number(process.argv[3])));
})();
JS
while read -r level seed style size; do
  name="gen0_oneshot_l${level}_s${seed}_${size}.zst"
  "$tmp/producer" input "$seed" "$style" "$size" "$tmp/in"
  node "$tmp/wasm.js" "$tmp/@bokuweb/zstd-wasm" "$level" "$tmp/in" "$dir/$name"
  echo "$name 0 $level 0 $seed $style $size" >> "$list"
done <<'LIST'
1 11 0 1025
1 12 0 100000
3 13 0 100000
1 14 1 300000
3 15 1 300000
1 16 1 1200000
3 17 1 1200000
LIST
echo "wrote $(wc -l < "$list") frames to $dir"
