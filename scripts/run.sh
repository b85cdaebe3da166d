#!/usr/bin/env bash
# Installs what is missing, builds a release of the program alone (no tests
# or benchmarks) and starts it. The options are those of scripts/test.sh but
# for these two, so that the two share the tree's objects.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" -DQUARVEL_BUILD_TESTS=OFF -DQUARVEL_BUILD_BENCH=OFF \
  -DQUARVEL_BUILD_GUI=ON -DQUARVEL_BUILD_PYTHON=ON >/dev/null
cmake --build build -j"$(nproc)" --target quarvel
exec build/src/shell/quarvel "$@"
