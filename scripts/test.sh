#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: a release build,
# then the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer,
# then the threaded engine tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
# The sanitizers' settings and what they let pass: Open MPI's own leaks and
# lock order (scripts/sanitizers). Full stacks on malloc, so that the
# suppressions see the library a leak comes from.
suppressions="$(pwd)/scripts/sanitizers"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:fast_unwind_on_malloc=0
export LSAN_OPTIONS=suppressions=$suppressions/lsan.supp
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$suppressions/tsan.supp

echo "== release build and tests"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build -j"$jobs" --output-on-failure --timeout 600

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
# The Python module is left out here: a sanitised extension needs the
# sanitiser runtime preloaded into the interpreter.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVEL_SANITIZE=address,undefined \
  -DQUARVEL_BUILD_BENCH=OFF -DQUARVEL_BUILD_PYTHON=OFF >/dev/null
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan -j"$jobs" --output-on-failure --timeout 900

echo "== ThreadSanitizer (everything without a window: runs side by side, solves, saves, ensembles)"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVEL_SANITIZE=thread \
  -DQUARVEL_BUILD_BENCH=OFF -DQUARVEL_BUILD_GUI=OFF -DQUARVEL_BUILD_PYTHON=OFF >/dev/null
cmake --build build-tsan -j"$jobs"
ctest --test-dir build-tsan -j"$jobs" --output-on-failure --timeout 900
