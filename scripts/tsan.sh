#!/usr/bin/env bash
# Builds the library with ThreadSanitizer and runs the tests of the parallel
# helpers, the unit-parallel decoder and the dense max pipeline under it. Kept
# out of scripts/test.sh because instrumenting the whole library doubles the
# CI time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
"$root/scripts/deps.sh"
cmake -S "$root" -B "$root/build-tsan" -DVORL_TSAN=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$root/build-tsan" -j "$(nproc)" --target parallel_test unit_decode_test dense_test
mkdir -p "$root/build-tsan/tmp"
for t in parallel_test unit_decode_test; do
  VORL_TEST_TMP="$root/build-tsan/tmp" TSAN_OPTIONS=halt_on_error=1 "$root/build-tsan/$t" --gtest_brief=1
done
# The dense max path's workers and ordered writer, on small pieces and items.
VORL_TEST_TMP="$root/build-tsan/tmp" TSAN_OPTIONS=halt_on_error=1 "$root/build-tsan/dense_test" --gtest_brief=1 \
  --gtest_filter='DensePipeline.SameBytes*:DensePipeline.OneByte*'
echo "thread sanitizer: clean"
