# ESRGAN-slim x2 on a 512 x 512 tile through the host network runtime, next to
# oneDNN's own rate on the network's largest layer alone and to the same
# network built through OpenCV's dnn module, at 1 and 8 threads; and the peak
# resident memory of one session.
if(TARGET kdnn_esrgan_models)
  find_package(OpenCV QUIET COMPONENTS dnn)
  find_package(nlohmann_json REQUIRED)
  kezo_add_bench(kdnn_esrgan_bench LIBS kdnn_host kdnn_model ${KEZO_DNNL_LIBRARY} ${KEZO_GOMP_LIBRARY} opencv_dnn)
  target_include_directories(kdnn_esrgan_bench PRIVATE ${CMAKE_SOURCE_DIR}/platform/kdnn)
  target_compile_definitions(kdnn_esrgan_bench PRIVATE KEZO_MODEL_DIR="${KEZO_MODEL_DIR}"
                             KEZO_ESRGAN_DIR="${KEZO_ESRGAN_DIR}")
  add_dependencies(kdnn_esrgan_bench kdnn_esrgan_models)
endif()
