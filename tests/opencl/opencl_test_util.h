// Helpers of the OpenCL tests: page-aligned host memory that the host driver uses
// in place (host-pointer buffers), and the kernels' by-value records.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>

#include "util/opencl_hpp.h"

struct HostMemory {
  explicit HostMemory(size_t bytes) : size(bytes) {
    const size_t rounded = (bytes + 4095) / 4096 * 4096;
    data = std::aligned_alloc(4096, rounded == 0 ? 4096 : rounded);
    std::memset(data, 0, rounded == 0 ? 4096 : rounded);
  }
  ~HostMemory() { std::free(data); }
  HostMemory(const HostMemory&) = delete;
  HostMemory& operator=(const HostMemory&) = delete;

  template <typename T>
  T* as() {
    return static_cast<T*>(data);
  }

  void* data;
  size_t size;
};

// A buffer over the memory itself: after clFinish the host sees what kernels wrote.
inline cl::Buffer hostBuffer(cl::Context& context, HostMemory& memory) {
  cl_int error = CL_SUCCESS;
  cl::Buffer buffer(context, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, memory.size, memory.data, &error);
  if (error != CL_SUCCESS) return cl::Buffer();
  return buffer;
}

struct KernelImageInfo {
  cl_int w;
  cl_int h;
  cl_int s[4];
  cl_int sl[4];
};
static_assert(sizeof(KernelImageInfo) == 40, "ImageInfo is passed as 40 bytes");
