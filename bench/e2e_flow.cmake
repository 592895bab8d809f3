# A 4000 x 3000 NV21 frame through the engine's flow without a network (the
# library loaded with dlopen, as the sample runner does) next to the same
# operations done with OpenCV, with the peak resident memory of each.
find_package(OpenCV QUIET COMPONENTS core imgproc imgcodecs)
if(OpenCV_FOUND)
  add_executable(e2e_flow_bench ${CMAKE_CURRENT_LIST_DIR}/e2e_flow_bench.cpp)
  target_link_libraries(e2e_flow_bench PRIVATE kezo_runner_core benchmark::benchmark ${OpenCV_LIBS})
  target_include_directories(e2e_flow_bench PRIVATE ${OpenCV_INCLUDE_DIRS})
  target_compile_definitions(e2e_flow_bench PRIVATE
    KEZO_SAMPLES_DIR="${CMAKE_SOURCE_DIR}/samples"
    KEZO_PRISM_LIBRARY="$<TARGET_FILE:kezo_prism>"
    KEZO_BENCH_CACHE_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  add_dependencies(e2e_flow_bench kezo_prism kezo_spe_host kezo_ocr_host)
else()
  message(STATUS "OpenCV not found: e2e_flow_bench is not built")
endif()
