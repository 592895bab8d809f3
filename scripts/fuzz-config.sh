#!/usr/bin/env bash
# Builds the configuration-parser fuzz target with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in its own build directory and runs it briefly on
# the configuration test fixtures. FUZZ_SECONDS sets the run time (30).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-30}

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKEZO_BUILD_FUZZ=ON -DKEZO_SANITIZE=ON -DKEZO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_config_xml

# New inputs go into the build directory; the fixtures are only read.
corpus=$build/fuzz-config-corpus
mkdir -p "$corpus"
LD_LIBRARY_PATH="$build/platform" \
LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  "$build/tests/config/fuzz_config_xml" -max_total_time="$seconds" \
  -dict="$root/tests/config/fuzz_config.dict" -artifact_prefix="$build/fuzz-config-" \
  "$corpus" "$root/tests/data/config"
