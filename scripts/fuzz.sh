#!/usr/bin/env bash
# Builds one libFuzzer target with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in its own build directory and runs it briefly.
#
#   scripts/fuzz.sh config    the configuration parser, seeded with the test fixtures
#   scripts/fuzz.sh process   frame records through kezoPrismProcess
#   scripts/fuzz.sh model     model files through the network runtime's loader, seeded
#                             with models of every layer kind and the latent-diffusion ones
#
# FUZZ_SECONDS sets the run time (30); new inputs go into the build directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-30}

case "${1:-}" in
  config)
    target=fuzz_config_xml
    binary=$build/tests/config/fuzz_config_xml
    extra=(-dict="$root/tests/config/fuzz_config.dict")
    seeds=("$root/tests/data/config")
    ;;
  process)
    target=fuzz_prism_process
    binary=$build/tests/engine/fuzz_prism_process
    # Frames start and end worker threads of their own; LeakSanitizer's
    # between-inputs check stops the world while they do, which can crash its
    # tracer. Leaks are still checked at exit and by the sanitizer suite.
    extra=(-rss_limit_mb=4096 -close_fd_mask=1 -detect_leaks=0)
    seeds=()
    ;;
  model)
    target=fuzz_kdnn_model
    binary=$build/tests/net/fuzz_kdnn_model
    extra=(-dict="$root/tests/net/fuzz_kdnn_model.dict" -max_len=8192)
    seeds=("$build/model-seeds")
    ;;
  *)
    echo "usage: $0 config|process|model" >&2
    exit 2
    ;;
esac

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKEZO_BUILD_FUZZ=ON -DKEZO_SANITIZE=ON -DKEZO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target "$target"
if [ "$target" = fuzz_kdnn_model ]; then
  cmake --build "$build" --target fuzz_kdnn_model_seeds kdnn_sd_models_files
  mkdir -p "$build/model-seeds"
  "$build/tests/net/fuzz_kdnn_model_seeds" "$build/model-seeds"
  cp "$build"/models/sd_*.kdnn "$build/model-seeds/"
fi

corpus=$build/$target-corpus
mkdir -p "$corpus"
LD_LIBRARY_PATH="$build/platform:$build/src" \
LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  "$binary" -max_total_time="$seconds" "${extra[@]}" -artifact_prefix="$build/$target-" "$corpus" "${seeds[@]}"
