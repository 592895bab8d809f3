#!/usr/bin/env bash
# Installs what is missing, builds the engine, the host layers and the sample
# runner into build/ (or $BUILD_DIR), and runs the runner on a sample
# photograph (by default through the flow without a network): it writes the
# enhanced photograph and prints the run information. The model folder is the
# one the build fills with the network models.
#
#   scripts/sample-run.sh [PHOTO] [runner options...]
#
# PHOTO defaults to samples/coffee.png; the output goes to
# build/sample-run/<name>.png. Runner options come after the defaults, so
# --config, --output and the rest can be given again to replace them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The runner, the host layers it loads and the network models the build wraps or generates.
targets=(kezo_prism_runner kdnn_host kdnn_sd_models_files)
if cmake --build "$build" --target help | grep kdnn_esrgan_models >/dev/null; then targets+=(kdnn_esrgan_models); fi
cmake --build "$build" --target "${targets[@]}"

photo=$root/samples/coffee.png
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  photo=$1
  shift
fi
name=$(basename "$photo")
mkdir -p "$build/sample-run"
out=$build/sample-run/${name%.*}.png

# The runner finds the engine and the host layers of the phone's libraries
# on the library search path, as the camera stack does on the device.
export LD_LIBRARY_PATH="$build/src:$build/platform${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
"$build/tools/kezo_prism_runner" \
  --config "$root/samples/config/no_network.xml" --models "$build/models" \
  --cache-dir "$build/sample-run/kernel-cache" --output "$out" "$@" "$photo"
