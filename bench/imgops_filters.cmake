# The engine's unsharp mask and chroma noise reduction (CPU, and GPU on the
# host's OpenCL driver) next to OpenCV, single-threaded, on a 4000 x 3000 float
# RGB frame made from a sample photograph.
find_package(OpenCV QUIET COMPONENTS core imgproc imgcodecs)
if(OpenCV_FOUND)
  add_executable(imgops_filters_bench ${CMAKE_CURRENT_LIST_DIR}/imgops_filters_bench.cpp)
  target_link_libraries(imgops_filters_bench PRIVATE kezo_imgops benchmark::benchmark ${OpenCV_LIBS})
  target_include_directories(imgops_filters_bench PRIVATE ${OpenCV_INCLUDE_DIRS})
  target_compile_definitions(imgops_filters_bench PRIVATE KEZO_SAMPLES_DIR="${CMAKE_SOURCE_DIR}/samples")
else()
  message(STATUS "OpenCV not found: imgops_filters_bench is not built")
endif()
