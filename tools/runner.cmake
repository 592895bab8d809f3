# The sample runner: loads libkezo_prism.so at run time (never links it), so
# it finds the engine and the platform host layers on the library search path.
find_package(PkgConfig REQUIRED)
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)

# Shared with the end-to-end tests, which drive the engine the same way.
add_library(kezo_runner_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/runner/frame_buffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runner/frame_image.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runner/frame_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runner/options.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runner/prism_api.cpp)
target_include_directories(kezo_runner_core PUBLIC ${CMAKE_CURRENT_LIST_DIR}/runner ${CMAKE_SOURCE_DIR}/inc)
target_link_libraries(kezo_runner_core PUBLIC PkgConfig::STB ${CMAKE_DL_LIBS})

add_executable(kezo_prism_runner ${CMAKE_CURRENT_LIST_DIR}/runner/runner_main.cpp)
target_link_libraries(kezo_prism_runner PRIVATE kezo_runner_core)

# Building the runner builds what it loads: the engine and every host layer.
if(TARGET kezo_prism)
  add_dependencies(kezo_prism_runner kezo_prism)
endif()
get_property(platform_dirs DIRECTORY ${CMAKE_SOURCE_DIR}/platform PROPERTY SUBDIRECTORIES)
foreach(dir ${platform_dirs})
  get_property(layers DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(layer ${layers})
    get_target_property(type ${layer} TYPE)
    if(type STREQUAL "SHARED_LIBRARY")
      add_dependencies(kezo_prism_runner ${layer})
    endif()
  endforeach()
endforeach()
