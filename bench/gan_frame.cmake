# The whole GAN frame (ESRGAN-slim x2 in 512 tiles, about 1 MP in) beside the
# same network run untiled on one tensor of the whole image.
if(KEZO_HAVE_ESRGAN)
  kezo_add_bench(gan_frame_bench LIBS kezo_engine kdnn_model)
  target_include_directories(gan_frame_bench PRIVATE ${CMAKE_SOURCE_DIR}/platform/kdnn ${CMAKE_SOURCE_DIR}/tests/net)
  find_package(nlohmann_json REQUIRED)
  find_package(OpenCV QUIET COMPONENTS dnn)
  target_link_libraries(gan_frame_bench PRIVATE nlohmann_json::nlohmann_json ${OpenCV_LIBS})
  target_compile_definitions(gan_frame_bench PRIVATE KEZO_MODEL_DIR="${KEZO_MODEL_DIR}"
                             KEZO_ESRGAN_DIR="${KEZO_ESRGAN_DIR}" KEZO_BENCH_WORK_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  add_dependencies(gan_frame_bench kdnn_host kdnn_esrgan_models)
endif()
