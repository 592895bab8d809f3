// The node base: defaults, and the process-wide services it obtains.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "kezo_abstract_node.h"
#include "util/error.h"
#include "util/memory_allocator.h"
#include "util/opencl_context.h"

namespace {

// Adds nothing, so the tests see the state the base class sets up by itself.
struct PlainNode : AbstractPrismNode {};

TEST(NodeBase, FreshNodeDefaults) {
  PlainNode node;
  EXPECT_EQ(node.GetStatus(), 0);
  EXPECT_EQ(node.logLevel, 1);
  EXPECT_EQ(node.bitDepth, 14);
  EXPECT_EQ(node.dumpInfo, nullptr);
  EXPECT_TRUE(node.name.empty());
  EXPECT_TRUE(node.tag.empty());
  EXPECT_TRUE(node.kernels.empty());
  EXPECT_EQ(node.allocator, prism::MemoryAllocator::getInstance(nullptr));
  EXPECT_EQ(node.gpuType, prism::opencl::getGlobalOpenclContext("")->device_info().gpuType);
}

TEST(NodeBase, SetNameAndSetNameAltLeaveTheSameState) {
  PlainNode a;
  PlainNode b;
  AbstractPrismNode* pa = &a;
  AbstractPrismNode* pb = &b;
  pa->SetName("x");
  pb->SetNameAlt("x");
  EXPECT_EQ(a.name, "x");
  EXPECT_EQ(b.name, a.name);
}

TEST(NodeBase, GpuTypeIsTheOneSeenAtConstruction) {
  PlainNode before;
  const int own = before.gpuType;
  // Picks a type that differs from the real one, otherwise the override could not be told from
  // normal detection.
  const int other = own == prism::opencl::kGpuMali ? prism::opencl::kGpuAdreno : prism::opencl::kGpuMali;
  prism::opencl::OpenclContext::setGpuTypeOverrideForTest(other);
  PlainNode after;
  // The override is shared by the whole process, so it is reset at once. Doing this before the
  // checks also shows that the second node kept its own copy.
  prism::opencl::OpenclContext::setGpuTypeOverrideForTest(-1);
  EXPECT_EQ(after.gpuType, other);
  EXPECT_EQ(before.gpuType, own);
}

TEST(NodeBase, DestroyingANodeLeavesAllocatorAndContextUsable) {
  auto node = std::make_unique<PlainNode>();
  prism::MemoryAllocator* allocator = node->allocator;
  prism::opencl::OpenclContext* context = prism::opencl::getGlobalOpenclContext("");
  // The node only borrows the allocator and the context, so the pointers saved above must outlive
  // it.
  node.reset();

  EXPECT_EQ(prism::MemoryAllocator::getInstance(nullptr), allocator);
  EXPECT_EQ(prism::opencl::getGlobalOpenclContext(""), context);
  void* buffer = allocator->allocate(256, prism::HEAP, 0, nullptr);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(allocator->getSize(buffer), 256);
  allocator->free(buffer);

  PlainNode next;
  EXPECT_EQ(next.allocator, allocator);
}

TEST(NodeBase, CacheKernelCreatesEachKernelOnceUnderItsKey) {
  PlainNode node;
  cl::Kernel& first = node.CacheKernel("TalaPrism", "clImageRGBF32ToYCrCbF32");
  cl::Kernel& again = node.CacheKernel("TalaPrism", "clImageRGBF32ToYCrCbF32");
  EXPECT_EQ(&first, &again);
  EXPECT_NE(first(), nullptr);
  ASSERT_EQ(node.kernels.size(), 1u);
  EXPECT_EQ(node.kernels.begin()->first, "TalaPrism_clImageRGBF32ToYCrCbF32");
  // A kernel that cannot be created throws and must leave no empty entry behind, hence the
  // unchanged size below.
  EXPECT_THROW(node.CacheKernel("TalaPrism", "noSuchKernel"), prism::Error);
  EXPECT_EQ(node.kernels.size(), 1u);
}

TEST(NodeBase, CacheKernelFromManyThreadsFillsOneEntryPerKey) {
  PlainNode node;
  const char* names[2] = {"clImageUVMeanBlurF32_HOR", "clImageUVMeanBlurF32_VER"};
  // Sized before the threads start, so each one writes its own slot and the vector never
  // reallocates under them.
  std::vector<cl::Kernel*> seen(16, nullptr);
  std::vector<std::thread> threads;
  // Even indexes ask for one kernel and odd ones for the other, so eight threads compete for each
  // key.
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] { seen[i] = &node.CacheKernel("TalaPrism", names[i % 2]); });
  // The map and the slots may be read only after every thread has finished.
  for (auto& t : threads) t.join();
  ASSERT_EQ(node.kernels.size(), 2u);
  // Comparing addresses also shows that adding the second key does not move the first entry, so
  // returned references stay valid.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(seen[i], &node.kernels.at(std::string("TalaPrism_") + names[i % 2])) << i;
}

}  // namespace
