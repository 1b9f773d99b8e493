#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer, coverage-guided) and runs each for a while.
# Fails when any target finds a crash, a sanitizer report, a leak, an input
# that takes more than 10 s, or an allocation or resident size above 2 GiB;
# the input that did it is kept under build-fuzz/artifacts/.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET (default 60)] [TARGET ...]
#
# FUZZ_SEED fixes libFuzzer's random seed (scripts/test.sh sets 1, so that
# a short run walks the same mutations on every machine; by hand each run
# draws its own). FUZZ_JOBS targets run at once (default: one a processor); the build uses
# FUZZ_BUILD_JOBS compilers (default: all processors). The corpora
# grow in build-fuzz/corpus/<target> from run to run; the seeds are remade by
# scripts/fuzz-seeds.sh whenever the seed maker is rebuilt.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
secs=${1:-60}
shift || true
build=${FUZZ_BUILD:-$root/build-fuzz}
procs=${VORL_JOBS:-$(nproc 2>/dev/null || echo 2)}
jobs=${FUZZ_JOBS:-$procs}

"$root/scripts/deps.sh"
cxx=""
for v in 19 18 17 16; do
  if command -v "clang++-$v" >/dev/null; then cxx=clang++-$v; cc=clang-$v; break; fi
done
# Sanitizer reports name source lines when the matching symbolizer is there.
symbolizer=$(command -v "llvm-symbolizer-${cxx#clang++-}" || command -v llvm-symbolizer || true)
[ -n "$cxx" ] || { echo "fuzz: no clang 16 or later found" >&2; exit 1; }

cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DVORL_FUZZ=ON -DVORL_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-$procs}"

if [ ! -d "$build/seeds" ] || [ "$build/fuzz/make_seeds" -nt "$build/seeds" ]; then
  "$root/scripts/fuzz-seeds.sh" "$build" "$build/seeds"
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in "$root"/fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" _fuzz.cpp)"); done
fi
# A target is named with or without its "_fuzz" ending; its seeds lie under
# the bare name, its executable under the full one.
targets=("${targets[@]%_fuzz}")
mkdir -p "$build/corpus" "$build/artifacts" "$build/logs"

run_one() {
  local t=$1
  local corpus="$build/corpus/$t"
  mkdir -p "$corpus" "$build/seeds/$t"
  local seed=()
  [ -n "${FUZZ_SEED:-}" ] && seed=(-seed="$FUZZ_SEED")
  # -rss_limit_mb and -malloc_limit_mb: 2 GiB; -timeout: 10 s per input.
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0${symbolizer:+:external_symbolizer_path=$symbolizer} UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/${t}_fuzz" "${seed[@]}" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" "$corpus" "$build/seeds/$t" \
    >"$build/logs/$t.log" 2>&1 && echo 0 >"$build/logs/$t.rc" || echo 1 >"$build/logs/$t.rc"
}

failed=()
running=0
for t in "${targets[@]}"; do
  rm -f "$build/logs/$t.rc"
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait
for t in "${targets[@]}"; do
  if [ "$(cat "$build/logs/$t.rc" 2>/dev/null)" = 0 ]; then status=ok; else status=FAILED; failed+=("$t"); fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/logs/$t.log" | grep -o '[0-9]*$' || echo 0)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$build/logs/$t.log" | tail -1 || true)
  echo "fuzz: $t $status, $runs runs in ${secs} s ($((runs / (secs > 0 ? secs : 1))) runs/s), ${cov:-no coverage line}"
done
if [ ${#failed[@]} -gt 0 ]; then
  for t in "${failed[@]}"; do
    echo "== $t (log $build/logs/$t.log)"
    grep -E -A30 'ERROR|==[0-9]+==|fuzz invariant|Test unit written|timeout|out-of-memory' "$build/logs/$t.log" | head -60
  done
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets clean"
