# A 4000 x 3000 frame through the diffusion flow on the generated models
# beside the flow without a network, with the per-tile split and the peak
# memory, and the block loop with a 20 ms network run on one and two sessions.
kezo_add_bench(sd_flow_bench LIBS kezo_engine kdnn_host kezolog)
target_include_directories(sd_flow_bench PRIVATE ${CMAKE_SOURCE_DIR}/platform/kdnn ${CMAKE_SOURCE_DIR}/platform/log
                                             ${CMAKE_SOURCE_DIR}/tests/engine)
target_compile_definitions(sd_flow_bench PRIVATE KEZO_MODEL_DIR="${KEZO_MODEL_DIR}"
                           KEZO_BENCH_WORK_DIR="${CMAKE_CURRENT_BINARY_DIR}")
add_dependencies(sd_flow_bench kdnn_sd_models_files)
