# Engine core: the flow node, the exported interface, the configuration node,
# the scene-perception and text-detection nodes.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TINYXML2 REQUIRED IMPORTED_TARGET tinyxml2)

kezo_internal_library(kezo_engine DIRS src
  LIBS kezo_imgops kezo_util kezo_cv kezolog kezo_properties PkgConfig::TINYXML2)

# Coverage feedback for the fuzz targets that drive the engine.
if(KEZO_BUILD_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(kezo_engine PRIVATE -fsanitize=fuzzer-no-link)
endif()
