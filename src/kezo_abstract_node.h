// The common base of the engine's processing nodes.
#pragma once

#include <cstdint>
#include <map>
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

  // Not owned: the flow node owns the one instance.
  KPrismDumpInfo* dumpInfo = nullptr;
  int32_t status = 0;
  // Debug lines at 4, info at 3, warnings at 2, errors at 1.
  int32_t logLevel = 1;
  int32_t bitDepth = 14;
  std::string name;
  // Key: program name + "_" + kernel name.
  std::map<std::string, cl::Kernel> kernels;
  prism::MemoryAllocator* allocator = nullptr;
  // 0 Adreno, 1 Mali, 2 other; as seen when the node was built.
  int32_t gpuType = 2;
  std::string tag;
};
