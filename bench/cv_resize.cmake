# The in-house library's resizes next to libyuv and OpenCV, single-threaded, on
# 4000 x 3000 frames made from a sample photograph.
find_package(OpenCV QUIET COMPONENTS core imgproc imgcodecs)
if(OpenCV_FOUND)
  add_executable(cv_resize_bench ${CMAKE_CURRENT_LIST_DIR}/cv_resize_bench.cpp)
  target_link_libraries(cv_resize_bench PRIVATE kezo_cv yuv benchmark::benchmark ${OpenCV_LIBS})
  target_include_directories(cv_resize_bench PRIVATE ${OpenCV_INCLUDE_DIRS})
  target_compile_definitions(cv_resize_bench PRIVATE KEZO_SAMPLES_DIR="${CMAKE_SOURCE_DIR}/samples")
else()
  message(STATUS "OpenCV not found: cv_resize_bench is not built")
endif()
