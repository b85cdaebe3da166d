#!/usr/bin/env bash
# Installs what is missing, builds a release of the program (no tests,
# benchmarks or Python module) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" -DQUARVEL_BUILD_TESTS=OFF -DQUARVEL_BUILD_BENCH=OFF \
  -DQUARVEL_BUILD_PYTHON=OFF -DQUARVEL_BUILD_GUI=ON >/dev/null
cmake --build build -j"$(nproc)" --target quarvel
exec build/src/shell/quarvel "$@"
