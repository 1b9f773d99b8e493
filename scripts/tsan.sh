#!/usr/bin/env bash
# Builds the library with ThreadSanitizer and runs the tests of the code that
# starts threads under it: the parallel helpers, the dense pipelined max path
# (its ordered writer thread and workers), the unit-parallel decoder and the
# records envelope with the record model (transform on many threads, the
# per-thread column tables). A ThreadSanitizer build only compiles those tests
# (see VORL_TSAN in CMakeLists.txt), which keeps the step cheap enough for
# scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${VORL_JOBS:-$(nproc 2>/dev/null || echo 2)}
"$root/scripts/deps.sh"
dir="$root/build-tsan"
cmake -S "$root" -B "$dir" -DVORL_TSAN=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$dir" -j "$jobs"
mkdir -p "$dir/tmp"
# halt_on_error: the first report fails the test; a report also makes the
# process exit with a non-zero code by itself.
(cd "$dir" && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --output-on-failure -j "$jobs" --timeout 900)
echo "thread sanitizer: clean"
