#!/usr/bin/env bash
# Builds libvorl and runs every test twice: once in an optimised build and once
# under AddressSanitizer and UndefinedBehaviorSanitizer; then runs the tests of
# the code that starts threads under ThreadSanitizer (scripts/tsan.sh), checks
# the installed package from a host's side (scripts/package.sh), and runs
# every coverage-guided fuzz target briefly (scripts/fuzz.sh).
# Installs the build and test-data packages that are missing on a fresh Debian
# machine (scripts/deps.sh). The S3 tests' Python packages (moto 5.2.1, boto3,
# botocore) are not among them: they come from the Python package index, and
# without them this script stops before building.
#
# The stages run one after another and each prints its seconds: about 10
# minutes in all on 8 idle processors, far longer on a busy machine.
# VORL_JOBS sets the jobs of every build and ctest run (default: the
# processors, nproc); on a shared machine give it fewer.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${VORL_JOBS:-$(nproc 2>/dev/null || echo 2)}
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "VORL_JOBS must be a positive number of jobs, not '$jobs'" >&2
  exit 1
fi
# The stages' own scripts (tsan.sh, package.sh, fuzz.sh) read it too.
export VORL_JOBS=$jobs
echo "test.sh: $jobs jobs (VORL_JOBS)"

"$root/scripts/deps.sh"

# The S3 backend's tests run against moto's S3 server and check signatures
# with botocore: without them those tests would fail, so say why up front.
if ! python3 -c 'import moto, boto3, botocore' 2>/dev/null; then
  echo "the S3 tests need moto 5.2.1, boto3 and botocore for python3, from the Python package index:" >&2
  echo "  pip install 'moto[server]==5.2.1'    (scripts/deps.sh does not install them)" >&2
  echo "(run by hand without them, ctest fails the suites that start moto's server and the botocore signature checks)" >&2
  exit 1
fi

run_build() {
  local dir=$1; shift
  cmake -S "$root" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  mkdir -p "$dir/tmp"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 900)
}

echo "== optimised build"
start=$SECONDS
run_build "$root/build" -DCMAKE_BUILD_TYPE=Release
echo "optimised build and tests: $((SECONDS - start)) s"
echo "== sanitizer build"
stage=$SECONDS
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build "$root/build-asan" -DVORL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
echo "sanitizer build and tests: $((SECONDS - stage)) s"
echo "== thread sanitizer build"
stage=$SECONDS
"$root/scripts/tsan.sh"
echo "thread sanitizer build and tests: $((SECONDS - stage)) s"
echo "== package (tests and S3 off, installed into a temporary prefix, used through find_package and pkg-config)"
stage=$SECONDS
"$root/scripts/package.sh"
echo "package build and checks: $((SECONDS - stage)) s"
echo "== fuzz targets (a short run each; longer runs by hand with scripts/fuzz.sh)"
stage=$SECONDS
FUZZ_SEED=${FUZZ_SEED:-1} "$root/scripts/fuzz.sh" "${VORL_FUZZ_SECONDS:-10}"
echo "fuzz build and runs: $((SECONDS - stage)) s"
echo "total: $((SECONDS - start)) s"
echo "all tests passed"
