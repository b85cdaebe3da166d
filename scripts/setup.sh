#!/usr/bin/env bash
# Installs the Debian packages Quarvel needs to build, test and run.
# Quick when everything is already there; safe to run again.
set -euo pipefail

packages=(
  g++ cmake make pkg-config ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-charts-dev libqt6opengl6-dev qt6-svg-dev libgl-dev libcli11-dev
  qt6-datavisualization-dev qt6-declarative-dev
  libhypre-dev libopenmpi-dev openmpi-bin libfftw3-dev libjemalloc-dev
  nlohmann-json3-dev libtoml11-dev pybind11-dev python3-dev python3-numpy python3-pytest python3-vtk9
  xvfb xauth imagemagick fonts-dejavu-core locales
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A locale with a decimal comma, for the tests that check files stay "." anyway.
if ! locale -a 2>/dev/null | grep -qi '^de_DE.utf8$'; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' /etc/locale.gen 2>/dev/null || true
  $sudo_cmd locale-gen >/dev/null 2>&1 || true
fi
