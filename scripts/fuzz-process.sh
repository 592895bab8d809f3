#!/usr/bin/env bash
# Builds the frame-record fuzz target with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in its own build directory and runs it briefly
# through kezoPrismProcess. FUZZ_SECONDS sets the run time (30).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-30}

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKEZO_BUILD_FUZZ=ON -DKEZO_SANITIZE=ON -DKEZO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_prism_process

# New inputs go into the build directory.
corpus=$build/fuzz-process-corpus
mkdir -p "$corpus"
LD_LIBRARY_PATH="$build/platform:$build/src" \
LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  "$build/tests/engine/fuzz_prism_process" -max_total_time="$seconds" -rss_limit_mb=4096 -close_fd_mask=1 \
  -artifact_prefix="$build/fuzz-process-" "$corpus"
