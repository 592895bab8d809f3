# Image operations: descriptor and formats, conversions, resize, filters, dumps;
# the tiled network base node and the colour node its tiles are fixed by.
kezo_internal_library(kezo_imgops DIRS src/common src/base src/color LIBS kezo_util kezo_cv kezolog kezo_properties)
# The node base of every node library lives in the lowest of them.
target_sources(kezo_imgops PRIVATE ${CMAKE_SOURCE_DIR}/src/kezo_abstract_node.cpp)

# The one unit of fused filter kernels that is chosen at run time on x86-64
# processors with FMA; only it is compiled for the instruction.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  set_source_files_properties(${CMAKE_SOURCE_DIR}/src/common/kezo_filter_kernels_fma.cpp PROPERTIES COMPILE_OPTIONS -mfma)
endif()
