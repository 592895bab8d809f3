#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent; run as root
# (or with sudo available) on a fresh Debian machine.
set -euo pipefail

packages=(
  build-essential cmake git pkg-config ninja-build
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libtinyxml2-dev
  opencl-c-headers opencl-clhpp-headers ocl-icd-opencl-dev pocl-opencl-icd clinfo
  libsimde-dev libstb-dev libssl-dev nlohmann-json3-dev
  libyuv-dev libopencv-dev
  clang libclang-rt-14-dev
  g++-aarch64-linux-gnu qemu-user
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
