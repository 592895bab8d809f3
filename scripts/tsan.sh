#!/usr/bin/env bash
# Builds the tests of the threaded parts (the task pool and its futures, the
# in-house worker pool, the four-thread Lanczos3 resize, the abort from another
# thread, the scene-perception and text-detection passes) with ThreadSanitizer
# into build-tsan/ (or $BUILD_DIR) and runs them; the first report fails them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-tsan}
tests=(task_pool_test task_pool_global_test cv_pool_test imgops_resize_test engine_abort_test scene_flow_test
       scene_spe_node_test scene_ocd_node_test)
flags="-fsanitize=thread -fno-omit-frame-pointer"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEZO_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread \
  -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${tests[@]}"
pattern="^($(IFS='|'; echo "${tests[*]}"))\$"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -R "$pattern"
