# Engine core: the flow node, the exported interface, the configuration node,
# the scene-perception and text-detection nodes.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TINYXML2 REQUIRED IMPORTED_TARGET tinyxml2)

kezo_internal_library(kezo_engine DIRS src
  LIBS kezo_net kezo_imgops kezo_util kezo_cv kezolog kezo_properties PkgConfig::TINYXML2)

# The exported functions live only in the shared library; the node base lives
# in kezo_imgops.
set(kezo_interface_source ${CMAKE_SOURCE_DIR}/src/kezo_prism_interface.cpp)
get_target_property(kezo_engine_sources kezo_engine SOURCES)
list(REMOVE_ITEM kezo_engine_sources ${kezo_interface_source} ${CMAKE_SOURCE_DIR}/src/kezo_abstract_node.cpp)
set_property(TARGET kezo_engine PROPERTY SOURCES ${kezo_engine_sources})

# Coverage feedback for the fuzz targets that drive the engine.
set(kezo_fuzz_build OFF)
if(KEZO_BUILD_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(kezo_fuzz_build ON)
  target_compile_options(kezo_engine PRIVATE -fsanitize=fuzzer-no-link)
endif()

# libkezo_prism.so: exports the twelve kezoPrism* functions and nothing else
# (hidden visibility for the code, the version script for what the static
# libraries and the OpenCL forwarders would otherwise bring).
set(kezo_prism_map ${CMAKE_SOURCE_DIR}/src/kezo_prism.map)
add_library(kezo_prism SHARED ${kezo_interface_source})
target_link_libraries(kezo_prism PRIVATE kezo_engine)
target_link_options(kezo_prism PRIVATE "-Wl,--version-script=${kezo_prism_map}")
# Found, like the platform libraries it loads, through the library search path
# only, as on the device: no run path of the build tree.
set_target_properties(kezo_prism PROPERTIES LINK_DEPENDS ${kezo_prism_map} SKIP_BUILD_RPATH ON)
# clang leaves the sanitizer and coverage runtimes to the executable, so a
# shared library of such a build has undefined references by design.
if(kezo_fuzz_build OR (KEZO_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
  if(kezo_fuzz_build)
    target_compile_options(kezo_prism PRIVATE -fsanitize=fuzzer-no-link)
  endif()
else()
  target_link_options(kezo_prism PRIVATE -Wl,--no-undefined)
endif()
