# The engine's 16-bit RGB Lanczos3 resize (four threads) and its RGB888 to
# float and float to 16-bit RGB conversions next to OpenCV, on a 4000 x 3000
# frame made from a sample photograph.
find_package(OpenCV QUIET COMPONENTS core imgproc imgcodecs)
if(OpenCV_FOUND)
  add_executable(imgops_convert_bench ${CMAKE_CURRENT_LIST_DIR}/imgops_convert_bench.cpp)
  target_link_libraries(imgops_convert_bench PRIVATE kezo_imgops benchmark::benchmark ${OpenCV_LIBS})
  target_include_directories(imgops_convert_bench PRIVATE ${OpenCV_INCLUDE_DIRS})
  target_compile_definitions(imgops_convert_bench PRIVATE KEZO_SAMPLES_DIR="${CMAKE_SOURCE_DIR}/samples")
else()
  message(STATUS "OpenCV not found: imgops_convert_bench is not built")
endif()
