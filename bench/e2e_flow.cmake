# A 4000 x 3000 NV21 frame through the engine's flow without a network (the
# library loaded with dlopen, as the sample runner does) next to the same
# operations done with OpenCV, with the peak resident memory of each.
kezo_add_bench(e2e_flow_bench LIBS kezo_runner_core)
target_compile_definitions(e2e_flow_bench PRIVATE
  KEZO_PRISM_LIBRARY="$<TARGET_FILE:kezo_prism>"
  KEZO_BENCH_CACHE_DIR="${CMAKE_CURRENT_BINARY_DIR}")
add_dependencies(e2e_flow_bench kezo_prism kezo_spe_host kezo_ocr_host)
