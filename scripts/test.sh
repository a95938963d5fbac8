#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test: all of them under AddressSanitizer
# with UndefinedBehaviorSanitizer, the threaded ones again under ThreadSanitizer, then each fuzz
# target for a bounded time. The build trees go to build/ under the repository.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
jobs=${NB_JOBS:-$(nproc)}
# Descriptor 0 must never be handed to a file or socket, whatever the caller left open.
exec </dev/null

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

echo "== AddressSanitizer and UndefinedBehaviorSanitizer build"
bash scripts/build.sh build/asan -DNB_SANITIZE=address -DNB_BUILD_BENCH=ON
ctest --test-dir build/asan --output-on-failure -j "$jobs"

echo "== ThreadSanitizer build (threaded tests)"
bash scripts/build.sh build/tsan -DNB_SANITIZE=thread
# ThreadSanitizer needs a fixed memory layout on kernels with wide address randomisation.
tsan_run=()
if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
  tsan_run=(setarch "$(uname -m)" -R)
fi
"${tsan_run[@]}" ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L threaded

if [ -d fuzz ] && ls fuzz/*/CMakeLists.txt >/dev/null 2>&1; then
  echo "== fuzz targets"
  CC=clang CXX=clang++ bash scripts/build.sh build/fuzz -DNB_SANITIZE=fuzz -DNB_BUILD_FUZZ=ON \
    -DNB_BUILD_TESTS=OFF
  bash scripts/fuzz.sh build/fuzz "${NB_FUZZ_SECONDS:-60}"
fi
echo "== all tests passed"
