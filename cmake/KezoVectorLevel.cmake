# The vector level of the x86-64 host build. SIMDe maps the NEON kernels onto
# whatever the compiler may use: at the baseline (SSE2) several forms become
# scalar code, at x86-64-v3 they become AVX2 and SSSE3 instructions. The level
# is raised only when the compiler takes the flag and this machine runs the
# result, since the tests run here; cross builds keep their own flags.
option(KEZO_X86_64_V3 "Build the x86-64 host for x86-64-v3 when the compiler and this machine support it" ON)

set(KEZO_VECTOR_LEVEL baseline)
if(KEZO_X86_64_V3 AND NOT CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  if(NOT DEFINED KEZO_X86_64_V3_RUNS)
    try_run(run_result compile_result ${CMAKE_BINARY_DIR}/x86_64_v3_check ${CMAKE_CURRENT_LIST_DIR}/x86_64_v3_check.cpp
            COMPILE_DEFINITIONS -march=x86-64-v3)
    if(compile_result AND run_result EQUAL 0)
      set(KEZO_X86_64_V3_RUNS ON CACHE INTERNAL "x86-64-v3 code builds and runs here")
    else()
      set(KEZO_X86_64_V3_RUNS OFF CACHE INTERNAL "x86-64-v3 code builds and runs here")
    endif()
  endif()
  if(KEZO_X86_64_V3_RUNS)
    add_compile_options(-march=x86-64-v3)
    set(KEZO_VECTOR_LEVEL x86-64-v3)
  endif()
endif()
message(STATUS "Host vector level: ${KEZO_VECTOR_LEVEL}")
