# Test helpers shared by every tests/ folder.
enable_testing()

if(CMAKE_CROSSCOMPILING)
  # Debian ships GoogleTest's sources; build them for the target.
  if(NOT TARGET GTest::gtest_main)
    # Its CMake project defines the GTest:: aliases itself.
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  endif()
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

set(KEZO_LSAN_SUPPRESSIONS "${CMAKE_SOURCE_DIR}/tests/lsan.supp")

# kezo_add_test(NAME SOURCES src... [LIBS lib...] [ENV VAR=VALUE...])
# One executable per call, registered as one CTest entry so that process-wide
# one-shot state starts fresh in each.
function(kezo_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    KEZO_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data"
    KEZO_SAMPLES_DIR="${CMAKE_SOURCE_DIR}/samples"
    KEZO_PLATFORM_BUILD_DIR="${KEZO_PLATFORM_DIR}")
  set(env
    "LD_LIBRARY_PATH=${KEZO_PLATFORM_DIR}:${CMAKE_BINARY_DIR}/src:${CMAKE_BINARY_DIR}/tests"
    "LSAN_OPTIONS=suppressions=${KEZO_LSAN_SUPPRESSIONS}:print_suppressions=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
    ${T_ENV})
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    set(cmd ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}>)
  else()
    set(cmd $<TARGET_FILE:${name}>)
  endif()
  add_test(NAME ${name} COMMAND ${cmd})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" TIMEOUT 600)
endfunction()

# kezo_use_networks(NAME [ESRGAN])
# A test that runs networks on the host runtime: such tests share one lock (each
# sets its own thread count), read the models the build writes into
# KEZO_MODEL_DIR and wait for them; with ESRGAN also the network's own files
# (KEZO_ESRGAN_DIR) and whether this build has them (KEZO_HAVE_ESRGAN). Such a
# test that checks a model's name reaches the models through a path without a
# dot (tests/support/dot_free_path.h).
function(kezo_use_networks name)
  cmake_parse_arguments(N "ESRGAN" "" "" ${ARGN})
  target_compile_definitions(${name} PRIVATE KEZO_MODEL_DIR="${KEZO_MODEL_DIR}")
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  if(N_ESRGAN)
    if(KEZO_HAVE_ESRGAN)
      set(have 1)
    else()
      set(have 0)
    endif()
    target_compile_definitions(${name} PRIVATE KEZO_ESRGAN_DIR="${KEZO_ESRGAN_DIR}" KEZO_HAVE_ESRGAN=${have})
  endif()
  set_tests_properties(${name} PROPERTIES RESOURCE_LOCK kdnn_networks)
  add_dependencies(${name} kdnn_sd_models_files)
  if(TARGET kdnn_esrgan_models)
    add_dependencies(${name} kdnn_esrgan_models)
  endif()
endfunction()
