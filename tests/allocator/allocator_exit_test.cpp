// An allocator still holding OpenCL views when the process ends: the exit
// must be clean although the driver table may already be gone by then.
#include <gtest/gtest.h>

#include "util/memory_allocator.h"
#include "util/opencl_context.h"

namespace {

TEST(AllocatorExit, ViewsLeftAtExitDoNotCrash) {
  prism::MemoryAllocator* allocator = prism::MemoryAllocator::getInstance(nullptr);
  prism::opencl::getGlobalOpenclContext("");
  const prism::MemDesc desc{prism::CLBUFFER, CL_MEM_READ_WRITE, 0, 0, 0, 0, 0};
  void* p = allocator->allocate(4096, prism::DMA, 1, nullptr);
  ASSERT_NE(allocator->import(p, desc, -1, 0), nullptr);
  ASSERT_NE(allocator->allocate(512, prism::CLBUFFER, 0, nullptr), nullptr);
}

}  // namespace
