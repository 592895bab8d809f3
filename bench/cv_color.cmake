# The in-house library's colour conversions and NV21 rotation next to libyuv,
# single-threaded, on a 4000 x 3000 frame made from a sample photograph.
find_package(OpenCV QUIET COMPONENTS core imgproc imgcodecs)
if(OpenCV_FOUND)
  add_executable(cv_color_bench ${CMAKE_CURRENT_LIST_DIR}/cv_color_bench.cpp)
  target_link_libraries(cv_color_bench PRIVATE kezo_cv yuv benchmark::benchmark ${OpenCV_LIBS})
  target_include_directories(cv_color_bench PRIVATE ${OpenCV_INCLUDE_DIRS})
  target_compile_definitions(cv_color_bench PRIVATE KEZO_SAMPLES_DIR="${CMAKE_SOURCE_DIR}/samples")
else()
  message(STATUS "OpenCV not found: cv_color_bench is not built")
endif()
