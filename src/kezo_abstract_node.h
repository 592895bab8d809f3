// The common base of the engine's processing nodes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "util/opencl_hpp.h"

class KPrismDumpInfo;
namespace prism {
class MemoryAllocator;
}

class AbstractPrismNode {
 public:
  // Obtains the process-wide allocator and OpenCL context, creating them when
  // they do not exist (the context without a program-binary cache directory).
  // Their failures propagate.
  AbstractPrismNode();
  // Leaves the dump settings, the allocator and the context alone.
  virtual ~AbstractPrismNode();
  AbstractPrismNode(const AbstractPrismNode&) = delete;
  AbstractPrismNode& operator=(const AbstractPrismNode&) = delete;

  virtual void SetLogLevel(int level);
  virtual void SetName(const std::string& nodeName);
  virtual void SetNameAlt(const std::string& nodeName);
  virtual void SetBitDepth(int bits);
  virtual int GetStatus();

  // The kernel of `program` named `kernel`, created through the process-wide
  // OpenCL context on first use and kept in `kernels` for the node's life.
  // Safe from several threads: the cache is looked up and filled under
  // `kernelsMutex`, and the returned reference stays valid. The kernel object
  // itself is shared, so its arguments must never be set by two threads at
  // once: a caller that may run a kernel concurrently with another thread of
  // the same node holds a lock of its own from its first clSetKernelArg to the
  // enqueue (the launch copies the arguments, so the lock may end there).
  // Failures of the context raise prism::Error.
  cl::Kernel& CacheKernel(const std::string& program, const std::string& kernel);

  // Not owned: the flow node owns the one instance.
  KPrismDumpInfo* dumpInfo = nullptr;
  int32_t status = 0;
  // Debug lines at 4, info at 3, warnings at 2, errors at 1.
  int32_t logLevel = 1;
  int32_t bitDepth = 14;
  std::string name;
  // Key: program name + "_" + kernel name.
  std::map<std::string, cl::Kernel> kernels;
  std::mutex kernelsMutex;  // guards `kernels` only
  prism::MemoryAllocator* allocator = nullptr;
  // 0 Adreno, 1 Mali, 2 other; as seen when the node was built.
  int32_t gpuType = 2;
  std::string tag;
};
