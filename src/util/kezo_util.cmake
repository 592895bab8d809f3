# Runtime foundation.
kezo_internal_library(kezo_util DIRS src/util LIBS kezolog kezo_properties kezo_cv kezo_platform_common kezo_mempool Threads::Threads ${CMAKE_DL_LIBS})

# The OpenCL program: every kernels/*.cl joined in name order, embedded with its
# SHA3-256 as the source key of the program-binary cache.
file(GLOB kezo_kernel_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/kernels/*.cl)
list(SORT kezo_kernel_sources)
string(REPLACE ";" "|" kezo_kernel_list "${kezo_kernel_sources}")
set(kezo_kernel_cpp ${CMAKE_BINARY_DIR}/generated/kezo_kernel_source.cpp)
add_custom_command(
  OUTPUT ${kezo_kernel_cpp}
  COMMAND ${CMAKE_COMMAND} -DSOURCES=${kezo_kernel_list} -DJOINED=${CMAKE_BINARY_DIR}/generated/TalaPrism.cl
          -DOUTPUT=${kezo_kernel_cpp} -P ${CMAKE_SOURCE_DIR}/src/util/embed_kernels.cmake
  DEPENDS ${kezo_kernel_sources} ${CMAKE_SOURCE_DIR}/src/util/embed_kernels.cmake
  COMMENT "Embedding the OpenCL program"
  VERBATIM)
target_sources(kezo_util PRIVATE ${kezo_kernel_cpp})
