#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: a release build,
# then the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer,
# then everything without a window under ThreadSanitizer.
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

# ccache where it is installed; the precompiled headers need its sloppiness
# for their macros and time stamps to be cached.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  # Paths inside the clone count relative to it, so that another clone of
  # the same sources (a CI checkout) finds the same objects.
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
fi

# The sanitizer trees: optimised as a release, with line tables only (-g1):
# the reports' stacks name functions, files and lines as with full debug
# information, which took a fifth of those trees' compile time.
sanitized=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")

# Each stage's wall and CPU time, for the README's figures.
stage() {
  local name=$1
  shift
  local start=$SECONDS
  "$@"
  echo "== $name: $((SECONDS - start)) s wall; CPU (user, system) of this shell's children so far:"
  times | tail -1
}

release() {
  # Every option spelt out: scripts/run.sh configures the same tree without tests.
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" -DQUARVEL_BUILD_TESTS=ON \
    -DQUARVEL_BUILD_BENCH=ON -DQUARVEL_BUILD_GUI=ON -DQUARVEL_BUILD_PYTHON=ON >/dev/null
  cmake --build build -j"$jobs"
  ctest --test-dir build -j"$jobs" --output-on-failure --timeout 600
}

# The Python module is left out under the sanitizers: its tests run in the
# release stage, and a sanitised extension needs the sanitiser runtime
# preloaded into the interpreter.
address() {
  cmake -S . -B build-asan "${sanitized[@]}" -DQUARVEL_SANITIZE=address,undefined "${launcher[@]}" \
    -DQUARVEL_BUILD_BENCH=OFF -DQUARVEL_BUILD_PYTHON=OFF >/dev/null
  cmake --build build-asan -j"$jobs"
  ctest --test-dir build-asan -j"$jobs" --output-on-failure --timeout 900
}

# Runs side by side, solves, saves, ensembles. The tests labelled "serial"
# start no thread and are not even built here (tests/CMakeLists.txt).
thread() {
  cmake -S . -B build-tsan "${sanitized[@]}" -DQUARVEL_SANITIZE=thread "${launcher[@]}" \
    -DQUARVEL_BUILD_BENCH=OFF -DQUARVEL_BUILD_GUI=OFF -DQUARVEL_BUILD_PYTHON=OFF >/dev/null
  cmake --build build-tsan -j"$jobs"
  ctest --test-dir build-tsan -j"$jobs" --output-on-failure --timeout 900
}

stages=("$@")
((${#stages[@]})) || stages=(release address thread)
for s in "${stages[@]}"; do
  case $s in
    release) stage "release build and tests" release ;;
    address) stage "AddressSanitizer + UndefinedBehaviorSanitizer" address ;;
    thread) stage "ThreadSanitizer (everything without a window)" thread ;;
    *) echo "unknown stage '$s' (release, address, thread)" >&2; exit 2 ;;
  esac
done
