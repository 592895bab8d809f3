# Joins the OpenCL sources (already in their fixed order) into one program text and
# writes it as a C++ array together with its SHA3-256, the source key of the
# program-binary cache.
#   cmake -DSOURCES=a.cl|b.cl -DJOINED=out.cl -DOUTPUT=out.cpp -P embed_kernels.cmake
string(REPLACE "|" ";" sources "${SOURCES}")
set(joined "")
foreach(source IN LISTS sources)
  file(READ "${source}" text)
  string(APPEND joined "${text}")
endforeach()
file(WRITE "${JOINED}" "${joined}")
file(SHA3_256 "${JOINED}" key)
file(READ "${JOINED}" hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}"
"// Generated from kernels/*.cl; do not edit.
#include <cstddef>

namespace prism {
namespace opencl {
namespace embedded {
extern const unsigned char kKernelSource[];
extern const size_t kKernelSourceSize;
extern const char kKernelSourceKey[];
const unsigned char kKernelSource[] = {
${bytes}
};
const size_t kKernelSourceSize = ${size};
const char kKernelSourceKey[] = \"${key}\";
}  // namespace embedded
}  // namespace opencl
}  // namespace prism
")
