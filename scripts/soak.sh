#!/usr/bin/env bash
# 1000 frames of mixed sizes, formats and flows on an engine handle per network
# flow (GAN frames only when ESRGAN-slim was fetched); fails when resident
# memory grows by more than 1 MiB after the first 50 frames. Runs the
# program the build ($BUILD_DIR or build/) made, against its host layers.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
LD_LIBRARY_PATH="$build/platform:$build/src${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$build/tests/soak/engine_soak"
