/*
 * Holds the settings, status and kernel cache that derived nodes share, and binds each node at
 * construction to the process-wide allocator and to the GPU type of the OpenCL context.
 */
#include "kezo_abstract_node.h"

#include "common/kezo_cl_step.h"
#include "util/memory_allocator.h"
#include "util/opencl_context.h"

AbstractPrismNode::AbstractPrismNode()
    : allocator(prism::MemoryAllocator::getInstance(nullptr)),
      gpuType(prism::opencl::getGlobalOpenclContext("")->device_info().gpuType) {}

AbstractPrismNode::~AbstractPrismNode() = default;

void AbstractPrismNode::SetLogLevel(int level) { logLevel = level; }

void AbstractPrismNode::SetName(const std::string& nodeName) { name = nodeName; }

void AbstractPrismNode::SetNameAlt(const std::string& nodeName) { name = nodeName; }

void AbstractPrismNode::SetBitDepth(int bits) { bitDepth = bits; }

int AbstractPrismNode::GetStatus() { return status; }

cl::Kernel& AbstractPrismNode::CacheKernel(const std::string& program, const std::string& kernel) {
  // The lock also covers creation, so two threads asking for one missing kernel cannot both fill
  // the map.
  std::lock_guard<std::mutex> lock(kernelsMutex);
  return prism::opencl::cachedKernel(&kernels, program, kernel);
}
