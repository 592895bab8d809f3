// Helpers of the nodes' GPU steps: the by-value image record, argument
// setting that ORs the results, the 2-D launch on the process-wide context,
// the steps' failure lines, and the tests of the images that the kernels
// view in place (plane shape, extent, allocator block).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "kezo_prism_image.h"
#include "util/memory_allocator.h"
#include "util/opencl_hpp.h"

namespace prism {
namespace opencl {

// The kernels' ImageInfo, passed by value: size, row strides and scanlines of
// up to four planes (each kernel family says in which unit it reads strides).
struct ClImageInfo {
  cl_int w;
  cl_int h;
  cl_int s[4];
  cl_int sl[4];
};
static_assert(sizeof(ClImageInfo) == 40, "ImageInfo is passed by value as 40 bytes");

// The descriptor of the buffer views of allocator blocks.
const MemDesc kBufferDesc = {CLBUFFER, CL_MEM_READ_WRITE, 0, 0, 0, 0, 0};

// Sets a kernel's arguments in order; status() is the OR of the
// clSetKernelArg results, so 0 when every one was accepted.
class KernelArgs {
 public:
  explicit KernelArgs(cl::Kernel& kernel) : kernel_(kernel()) {}
  template <typename T>
  KernelArgs& value(const T& v) {
    status_ |= clSetKernelArg(kernel_, index_++, sizeof(T), &v);
    return *this;
  }
  KernelArgs& mem(cl_mem m) { return value(m); }
  KernelArgs& mem(const cl::Buffer& buffer) { return value(buffer()); }
  // The kernels' first argument: the unrounded global size.
  KernelArgs& dims(int w, int h) {
    const cl_int d[2] = {w, h};
    status_ |= clSetKernelArg(kernel_, index_++, sizeof(d), d);
    return *this;
  }
  int status() const { return status_; }

 private:
  cl_kernel kernel_;
  cl_uint index_ = 0;
  int status_ = CL_SUCCESS;
};

// Global size {width, height}, local size from computeLws2D with the kernel's
// maximum work-group size and 32. Failures raise prism::Error.
void launchKernel2D(cl::Kernel& kernel, int width, int height);

// The kernel of `program` named `kernel` from `kernels` (key program + "_" +
// kernel), created through the process-wide context on first use and kept
// there; the reference lives as long as the map. The map is not guarded:
// callers that share it across threads lock around the call. Failures of the
// context raise prism::Error.
cl::Kernel& cachedKernel(std::map<std::string, cl::Kernel>* kernels, const std::string& program,
                         const std::string& kernel);

// clFinish on the process-wide context's queue.
int finishQueue();

// The failure line of a step: function, "_", line, then " Process Fail Ret="
// and the status (an allocation's is prism::reportAllocFailure).
void reportStepFailure(const char* function, int line, int status);

}  // namespace opencl

// The size of the allocator block that starts at addr, or -1 when the allocator
// holds no block there (such memory has no view the kernels could use).
int64_t allocatorBlockSize(MemoryAllocator* allocator, void* addr);

// Bytes from the start of plane 0 to the end of its last row of `rowBytes`.
int64_t imageExtent(const KImage& image, int64_t rowBytes);

// A one-plane image whose rows of `pixelBytes` per pixel fit its stride, which
// is a whole number of `unitBytes`.
bool validPlane(const KImage* image, int pixelBytes, int unitBytes);

}  // namespace prism
