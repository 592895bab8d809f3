/*
 * Gives GPU steps their shared plumbing. Kernels are looked up in the caller's map, then launched
 * and finished on the one process-wide context, while the plane, extent and block tests answer
 * without touching it. Context errors pass through as exceptions, but an allocator error becomes a
 * plain -1.
 */
#include "common/kezo_cl_step.h"

#include <utility>
#include <vector>

#include "util/error.h"
#include "util/log.h"
#include "util/memory_allocator.h"
#include "util/opencl_context.h"

namespace prism {
namespace opencl {

void launchKernel2D(cl::Kernel& kernel, int width, int height) {
  OpenclContext* context = getGlobalOpenclContext("");
  const std::vector<int> gws = {width, height};
  const std::vector<int> lws = context->computeLws2D(gws, static_cast<int>(context->getMaxWorkGroupSize(kernel)), 32);
  context->enqueueKernel2D(kernel, gws, lws, nullptr);
}

cl::Kernel& cachedKernel(std::map<std::string, cl::Kernel>* kernels, const std::string& program,
                         const std::string& kernel) {
  const std::string key = program + "_" + kernel;
  auto found = kernels->find(key);
  if (found != kernels->end()) return found->second;
  // The kernel is created before the map is touched, so a throw leaves no empty entry behind.
  cl::Kernel created = getGlobalOpenclContext("")->createKernel(program, kernel);
  return kernels->emplace(key, std::move(created)).first->second;
}

int finishQueue() { return clFinish(getGlobalOpenclContext("")->commandQueue()()); }

void reportStepFailure(const char* function, int line, int status) {
  reportFailure(makeMessage(function, "_", line, " Process Fail Ret=", status));
}

}  // namespace opencl

int64_t allocatorBlockSize(MemoryAllocator* allocator, void* addr) {
  try {
    return allocator->getSize(addr);
  } catch (const Error&) {
    return -1;
  }
}

int64_t imageExtent(const KImage& image, int64_t rowBytes) {
  // The last row counts only its pixels, not its padding: 3 rows of 48 bytes at stride 64 give 2 *
  // 64 + 48 = 176.
  return static_cast<int64_t>(image.height - 1) * image.stride[0] + rowBytes;
}

bool validPlane(const KImage* image, int pixelBytes, int unitBytes) {
  return image != nullptr && image->data[0] != nullptr && image->width > 0 && image->height > 0 &&
         image->stride[0] >= static_cast<int64_t>(image->width) * pixelBytes && image->stride[0] % unitBytes == 0;
}

}  // namespace prism
