#!/usr/bin/env bash
# Installs every Debian package the project needs and fetches the model
# archives into the model cache (.cache/models, or $KEZO_MODEL_CACHE).
# Idempotent; run as root (or with sudo available) on a fresh Debian machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake git pkg-config ninja-build
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libtinyxml2-dev
  opencl-c-headers opencl-clhpp-headers ocl-icd-opencl-dev pocl-opencl-icd clinfo
  libsimde-dev libstb-dev libssl-dev nlohmann-json3-dev
  libdnnl-dev
  libyuv-dev libopencv-dev
  clang libclang-rt-14-dev
  g++-aarch64-linux-gnu qemu-user
)

# Some machines carry an npm of their own; Debian's is only a fallback.
if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -ne 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# ESRGAN-slim (MIT licence), pinned and checked; the build wraps it into
# the runtime's model files.
cache=${KEZO_MODEL_CACHE:-$root/.cache/models}
archive=$cache/upscalerjs-esrgan-slim-1.0.0.tgz
sha256=b53070ff01363e74d33138106dcc72b58d341c9fb7e8fd648554a4e7744142b5
mkdir -p "$cache"
if [ ! -f "$archive" ] || ! echo "$sha256  $archive" | sha256sum --check --status; then
  rm -f "$archive"
  tmp=$(mktemp -d)
  (cd "$tmp" && npm pack --silent @upscalerjs/esrgan-slim@1.0.0 >/dev/null)
  if ! echo "$sha256  $tmp/upscalerjs-esrgan-slim-1.0.0.tgz" | sha256sum --check --status; then
    echo "setup: the ESRGAN-slim archive does not have the expected SHA-256" >&2
    rm -rf "$tmp"
    exit 1
  fi
  mv "$tmp/upscalerjs-esrgan-slim-1.0.0.tgz" "$archive"
  rm -rf "$tmp"
fi
