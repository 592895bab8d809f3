#!/usr/bin/env bash
# Builds the tests of the threaded parts (the task pool and its futures, the
# in-house worker pool, the four-thread Lanczos3 resize, the abort from another
# thread, the scene-perception and text-detection passes, the block and colour
# nodes, the network runtime, the GAN and diffusion nodes and their flows) with
# ThreadSanitizer into build-tsan/ (or $BUILD_DIR) and runs them; the first
# report fails them. oneDNN, its OpenMP runtime and the OpenCL driver stay
# uninstrumented (tests/tsan.supp says what that needs).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-tsan}
tests=(task_pool_test task_pool_global_test cv_pool_test imgops_resize_test engine_abort_test scene_flow_test
       scene_spe_node_test scene_ocd_node_test block_node_test color_node_test net_runtime_test net_gan_node_test
       net_sd_models_test net_sd_forward_test net_sd_kernels_gpu_test net_sd_node_test engine_gan_flow_test
       engine_sd_flow_test)
flags="-fsanitize=thread -fno-omit-frame-pointer"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEZO_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread \
  -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${tests[@]}"
pattern="^($(IFS='|'; echo "${tests[*]}"))\$"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -R "$pattern"
