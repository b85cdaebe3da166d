#!/usr/bin/env bash
# Installs what is missing, builds a release and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)"
if [ -x build/shell/quarvel ]; then
  exec build/shell/quarvel "$@"
fi
exec build/cli/quarvel-cli --output quarvel-demo --format frc "$@"
