// OpenCL views of allocator blocks on the host's OpenCL driver.
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kezo_sharebuf.h"
#include "log_capture.h"
#include "util/error.h"
#include "util/log.h"
#include "util/memory_allocator.h"
#include "util/opencl_context.h"
#include "util/opencl_symbols.h"

namespace {

using prism::MemoryAllocator;
using testing::ElementsAre;
using testing::HasSubstr;

// Formats an address with the library's own makeMessage, so that expected texts match the
// addresses in log lines.
std::string ptr(const void* p) { return prism::makeMessage(p); }

// The kernel argument record of the program.
struct ImageInfo {
  // subtract() hands this record to the kernel as raw bytes, so the order and size of the fields
  // have to match the kernel's own declaration.
  int w;
  int h;
  int s[4];
  int sl[4];
};

// The zeros are the image fields, which a buffer view leaves unset. The size of the view comes
// from the block itself or, for foreign memory, from the last argument of import.
const prism::MemDesc kBufferDesc{prism::CLBUFFER, CL_MEM_READ_WRITE, 0, 0, 0, 0, 0};

class AllocatorClTest : public testing::Test {
 protected:
  // The tests check debug lines, so the level has to let them through.
  static void SetUpTestSuite() { prism::setLogLevel(4); }
  void SetUp() override {
    // The allocator is a singleton: whatever an earlier test left in it has to go before the live
    // count is taken, or TearDown would compare with a baseline that is too high.
    MemoryAllocator::destroyInstance();
    liveBefore_ = kezoShareBufHostLiveCount();
    allocator_ = MemoryAllocator::getInstance(nullptr);
    context_ = prism::opencl::getGlobalOpenclContext("");
    // Drops the lines that setting up the allocator and the context wrote, so that a test sees
    // just its own.
    log_.clear();
  }
  void TearDown() override {
    MemoryAllocator::destroyInstance();
    // Checked after the allocator is gone, so a share buffer that its destruction failed to
    // release shows up here.
    EXPECT_EQ(kezoShareBufHostLiveCount(), liveBefore_);
  }

  std::vector<std::string> textsAt(int priority) const {
    std::vector<std::string> out;
    for (const auto& line : log_.lines())
      if (line.priority == priority) out.push_back(line.text);
    return out;
  }

  // dst = clamp(a - b, lo, hi) over a w x h float RGB image with packed rows.
  void subtract(cl::Buffer& a, cl::Buffer& b, cl::Buffer& dst, int w, int h, float lo, float hi) {
    cl::Kernel kernel = context_->createKernel("TalaPrism", "clImageRGBF32Sub");
    // A pixel is three floats of four bytes and the rows have no padding, so a width of 37 gives a
    // row of 444 bytes.
    ImageInfo info{w, h, {w * 3 * 4, 0, 0, 0}, {h, 0, 0, 0}};
    cl_int status = kernel.setArg(0, cl_int2{{w, h}});
    // CL_SUCCESS is zero, so OR-ing the results leaves a non-zero status if any argument is
    // refused, and one check covers them all.
    status |= kernel.setArg(1, a);
    status |= kernel.setArg(2, b);
    status |= kernel.setArg(3, dst);
    status |= kernel.setArg(4, sizeof(info), &info);
    status |= kernel.setArg(5, cl_float2{{lo, hi}});
    // A failed ASSERT returns from this helper only; the calling test goes on and then fails again
    // on its results.
    ASSERT_EQ(status, CL_SUCCESS);
    // One work item per pixel; the local size is derived from the work group limit of this kernel.
    const std::vector<int> gws{w, h};
    const std::vector<int> lws =
        context_->computeLws2D(gws, static_cast<int>(context_->getMaxWorkGroupSize(kernel)), 32);
    context_->enqueueKernel2D(kernel, gws, lws, nullptr);
    // Enqueueing does not wait. Without the finish, the caller could read the destination before
    // the kernel has written it.
    ASSERT_EQ(clFinish(context_->commandQueue()()), CL_SUCCESS);
  }

  LogCapture log_;
  MemoryAllocator* allocator_ = nullptr;
  prism::opencl::OpenclContext* context_ = nullptr;
  int liveBefore_ = 0;
};

TEST_F(AllocatorClTest, ImportTwiceGivesOneViewUntilUnImport) {
  void* p = allocator_->allocate(4096, prism::DMA, 1, nullptr);
  log_.clear();
  void* first = allocator_->import(p, kBufferDesc, -1, 0);
  ASSERT_NE(first, nullptr);
  // The second import has to hand back the cached view, which the single creation line below
  // confirms.
  EXPECT_EQ(allocator_->import(p, kBufferDesc, -1, 0), first);
  std::vector<std::string> mine;
  // Other components may log at debug level too, so only the allocator's lines are counted.
  for (const auto& text : textsAt(prism::kLogDebug))
    if (text.rfind("MemoryAllocator", 0) == 0) mine.push_back(text);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_THAT(mine[0], testing::MatchesRegex("MemoryAllocator import cl buffer from share buffer, share buffer = "
                                             "0x[0-9a-f]+, cl buffer = " + ptr(first)));

  log_.clear();
  allocator_->unImport(p);
  EXPECT_THAT(textsAt(prism::kLogDebug), ElementsAre("MemoryAllocator unimport clBuffer " + ptr(first)));
  log_.clear();
  EXPECT_NE(allocator_->import(p, kBufferDesc, -1, 0), nullptr);
  // The log tells whether a view was created; comparing pointers would not, since a new view may
  // land at the address of the old one.
  EXPECT_TRUE(log_.contains("MemoryAllocator import cl buffer from share buffer")) << "no new view was created";
  allocator_->free(p);
}

// Zero copy both ways: what the CPU writes into the share buffers the kernel
// reads, and what the kernel writes is seen through the blocks' mappings.
TEST_F(AllocatorClTest, KernelWritesAreSeenThroughTheBlockMapping) {
  // 37 * 5 * 3 gives 555 floats, or 2220 bytes.
  const int w = 37, h = 5, n = w * h * 3;
  const int bytes = n * static_cast<int>(sizeof(float));
  void* a = allocator_->allocate(bytes, prism::DMA, 1, nullptr);
  void* b = allocator_->allocate(bytes, prism::DMA, 1, nullptr);
  void* d = allocator_->allocate(bytes, prism::DMA, 1, nullptr);
  auto* fa = static_cast<float*>(a);
  auto* fb = static_cast<float*>(b);
  for (int i = 0; i < n; ++i) {
    // Sixteenths here and eighths below are exact in binary, so results can be compared with ==.
    // Both limits are reached: element 1 gives 0.0625 - 0.125, clamped to 0, and element 15 gives
    // 0.9375 - 0, clamped to 0.75.
    fa[i] = static_cast<float>(i % 17) / 16.0f;
    fb[i] = static_cast<float>(i % 5) / 8.0f;
  }
  // Bytes of 0xff make every float a NaN, which equals nothing, so an element the kernel skipped
  // fails the comparison.
  std::memset(d, 0xff, static_cast<size_t>(bytes));
  // The CPU's writes must reach memory before the device reads them; the opposite flush after the
  // kernel does the same for the CPU's reads.
  for (void* p : {a, b, d}) allocator_->flushCache(p, prism::CPU2DDR);

  auto* va = static_cast<cl::Buffer*>(allocator_->import(a, kBufferDesc, -1, 0));
  auto* vb = static_cast<cl::Buffer*>(allocator_->import(b, kBufferDesc, -1, 0));
  auto* vd = static_cast<cl::Buffer*>(allocator_->import(d, kBufferDesc, -1, 0));
  ASSERT_TRUE(va && vb && vd);
  subtract(*va, *vb, *vd, w, h, 0.0f, 0.75f);
  allocator_->flushCache(d, prism::DDR2CPU);

  const auto* fd = static_cast<const float*>(d);
  // The same memory through another mapping of the block's descriptor.
  void* again = mmap(nullptr, static_cast<size_t>(bytes), PROT_READ, MAP_SHARED, allocator_->getFd(d), 0);
  ASSERT_NE(again, MAP_FAILED);
  const auto* fd2 = static_cast<const float*>(again);
  for (int i = 0; i < n; ++i) {
    float expected = fa[i] - fb[i];
    expected = expected < 0.0f ? 0.0f : (expected > 0.75f ? 0.75f : expected);
    ASSERT_EQ(fd[i], expected) << "element " << i;
    ASSERT_EQ(fd2[i], expected) << "element " << i;
  }
  munmap(again, static_cast<size_t>(bytes));
  for (void* p : {a, b, d}) allocator_->free(p);
}

TEST_F(AllocatorClTest, ClBufferAllocationIsFilledFromHostData) {
  const int w = 8, h = 3, n = w * h * 3;
  const int bytes = n * static_cast<int>(sizeof(float));
  std::vector<float> host(n);
  for (int i = 0; i < n; ++i) host[i] = 0.01f * static_cast<float>(i);
  void* source = allocator_->allocate(bytes, prism::CLBUFFER, 0, host.data());
  ASSERT_NE(source, nullptr);
  // The address of such a block is that of a cl::Buffer object and not of CPU-readable memory,
  // which is why the tests cast it and never read through it.
  EXPECT_THAT(textsAt(prism::kLogInfo).back(),
              HasSubstr(", buffer type = CLBUFFER, addr = " + ptr(source) + ", size = " + std::to_string(bytes) +
                        ", fd = -1, offset = 0, cachable = 0, total buffer num = 1, total allocated size = " +
                        std::to_string(bytes)));
  EXPECT_EQ(allocator_->getSize(source), bytes);
  // Its own view is the buffer itself.
  EXPECT_EQ(allocator_->import(source, kBufferDesc, -1, 0), source);
  host.assign(n, -1.0f);  // the buffer holds a copy

  // No host data is given, so nothing is assumed about the contents until the subtraction below
  // fills them.
  void* zeros = allocator_->allocate(bytes, prism::CLBUFFER, 0, nullptr);
  void* out = allocator_->allocate(bytes, prism::DMA, 1, nullptr);
  cl::Buffer& zero = *static_cast<cl::Buffer*>(zeros);
  // Fill `zeros` through its own subtraction: x - x = 0.
  subtract(*static_cast<cl::Buffer*>(source), *static_cast<cl::Buffer*>(source), zero, w, h, -10.0f, 10.0f);
  auto* view = static_cast<cl::Buffer*>(allocator_->import(out, kBufferDesc, -1, 0));
  // Subtracting zero copies the source into a DMA block, whose mapping the CPU can read. The
  // values run from 0 to 0.71, well inside the limits, so clamping changes none of them.
  subtract(*static_cast<cl::Buffer*>(source), zero, *view, w, h, -10.0f, 10.0f);
  allocator_->flushCache(out, prism::DDR2CPU);
  for (int i = 0; i < n; ++i) ASSERT_EQ(static_cast<float*>(out)[i], 0.01f * static_cast<float>(i)) << i;

  log_.clear();
  EXPECT_EQ(allocator_->getFd(source), -1);
  EXPECT_THAT(textsAt(prism::kLogWarn), ElementsAre("MemoryAllocator try to get fd from heap buffer!"));
  for (void* p : {source, zeros, out}) allocator_->free(p);
}

TEST_F(AllocatorClTest, ImageViewIsCreatedOnceAndWarnsEveryTime) {
  const int w = 16, h = 8;
  // Four float channels take 16 bytes per pixel: 2048 bytes in all, and 256 for each row in the
  // descriptor.
  void* p = allocator_->allocate(w * h * 16, prism::DMA, 1, nullptr);
  const prism::MemDesc imageDesc{prism::CLIMAGE, CL_MEM_READ_WRITE, w, h, w * 16, CL_RGBA, CL_FLOAT};
  log_.clear();
  void* image = allocator_->import(p, imageDesc, -1, 0);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(allocator_->import(p, imageDesc, -1, 0), image);
  // The warning is given per import, also when the view is already there; the creation line below
  // appears once.
  EXPECT_THAT(textsAt(prism::kLogWarn), ElementsAre("MemoryAllocator try to import cl image, not recommended.",
                                                    "MemoryAllocator try to import cl image, not recommended."));
  std::vector<std::string> mine;
  for (const auto& text : textsAt(prism::kLogDebug))
    if (text.rfind("MemoryAllocator", 0) == 0) mine.push_back(text);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_THAT(mine[0], testing::MatchesRegex("MemoryAllocator import cl image from share buffer, share buffer = "
                                             "0x[0-9a-f]+, cl image = " + ptr(image)));

  // A buffer view of the same block lives beside the image view.
  void* buffer = allocator_->import(p, kBufferDesc, -1, 0);
  ASSERT_NE(buffer, nullptr);
  log_.clear();
  allocator_->unImport(p);
  // One unImport drops both views, the buffer before the image; ElementsAre checks that order too.
  EXPECT_THAT(textsAt(prism::kLogDebug), ElementsAre("MemoryAllocator unimport clBuffer " + ptr(buffer),
                                                     "MemoryAllocator unimport clImage " + ptr(image)));
  allocator_->free(p);
}

TEST_F(AllocatorClTest, ForeignMemoryGetsAZeroCopyViewAndStaysTheCallers) {
  const int w = 4, h = 2, n = w * h * 3;
  const int bytes = n * static_cast<int>(sizeof(float));
  std::vector<float> a(n, 0.5f), b(n, 0.25f), d(n, 9.0f);
  // The allocator has no entry for this memory, so the caller has to state its size; -1 says that
  // there is no descriptor.
  auto* va = static_cast<cl::Buffer*>(allocator_->import(a.data(), kBufferDesc, -1, bytes));
  auto* vb = static_cast<cl::Buffer*>(allocator_->import(b.data(), kBufferDesc, -1, bytes));
  auto* vd = static_cast<cl::Buffer*>(allocator_->import(d.data(), kBufferDesc, -1, bytes));
  ASSERT_TRUE(va && vb && vd);
  subtract(*va, *vb, *vd, w, h, 0.0f, 1.0f);
  // The result is in the vector itself, with no copy back: 0.5 - 0.25 = 0.25 in place of the
  // initial 9.
  EXPECT_THAT(d, testing::Each(0.25f));
  // Drops the allocator's entries and views; the vectors still own the memory, and one of them is
  // read afterwards.
  for (float* p : {a.data(), b.data(), d.data()}) allocator_->free(p);
  EXPECT_THAT(a, testing::Each(0.5f));
}

// Foreign memory re-imported with another size or descriptor gets a view of
// the new description; the same description keeps its view. The allocator's
// own blocks keep their size whatever the caller passes.
TEST_F(AllocatorClTest, ReImportOfForeignMemoryReplacesAStaleView) {
  // 64 floats are 256 bytes, the largest size under which this memory is imported below.
  std::vector<float> grown(64, 1.0f);
  std::vector<uint8_t> host(4096);
  // A view reads back as many bytes as it covers, and no more.
  using ReadBuffer = cl_int (*)(cl_command_queue, cl_mem, cl_bool, size_t, size_t, void*, cl_uint, const cl_event*,
                                cl_event*);
  auto read =
      reinterpret_cast<ReadBuffer>(prism::opencl::getOpenclSymbols().slot(prism::opencl::kSlotEnqueueReadBuffer));
  ASSERT_NE(read, nullptr);
  // OpenCL refuses a read that runs past the end of a buffer, so the status reveals the size of a
  // view. The read is blocking, so it has finished with the host vector on return.
  auto covers = [&](void* view, size_t bytes) {
    return read(context_->commandQueue()(), (*static_cast<cl::Buffer*>(view))(), CL_TRUE, 0, bytes, host.data(), 0,
                nullptr, nullptr) == CL_SUCCESS;
  };
  void* first = allocator_->import(grown.data(), kBufferDesc, -1, 32);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(covers(first, 32));
  EXPECT_FALSE(covers(first, 256));
  EXPECT_EQ(allocator_->import(grown.data(), kBufferDesc, -1, 32), first);

  void* larger = allocator_->import(grown.data(), kBufferDesc, -1, 256);
  ASSERT_NE(larger, nullptr);
  EXPECT_TRUE(covers(larger, 256));
  EXPECT_EQ(allocator_->getSize(grown.data()), 256);
  EXPECT_EQ(allocator_->import(grown.data(), kBufferDesc, -1, 256), larger);

  // Same address and size, but another descriptor number: the view has to be usable under the new
  // description. The number is only compared here, as the memory is plain heap.
  void* otherFd = allocator_->import(grown.data(), kBufferDesc, 7, 256);
  ASSERT_NE(otherFd, nullptr);
  EXPECT_TRUE(covers(otherFd, 256));
  allocator_->free(grown.data());

  void* own = allocator_->allocate(1024, prism::DMA, 1, nullptr);
  void* view = allocator_->import(own, kBufferDesc, -1, 0);
  // For an own block the passed 4096 is ignored: the view stays the same and still covers 1024
  // bytes.
  EXPECT_EQ(allocator_->import(own, kBufferDesc, -1, 4096), view);
  EXPECT_TRUE(covers(view, 1024));
  EXPECT_FALSE(covers(view, 4096));
  allocator_->free(own);
}

TEST_F(AllocatorClTest, ClearDropsViewsAndBuffers) {
  void* p = allocator_->allocate(1024, prism::DMA, 1, nullptr);
  allocator_->import(p, kBufferDesc, -1, 0);
  void* q = allocator_->allocate(256, prism::CLBUFFER, 0, nullptr);
  log_.clear();
  allocator_->clear();
  std::vector<std::string> cleared;
  for (const auto& text : textsAt(prism::kLogDebug))
    if (text.rfind("MemoryAllocator clear buffer ", 0) == 0) cleared.push_back(text);
  // Two lines for two blocks: the view of the first goes with its block and has no clear line of
  // its own.
  EXPECT_EQ(cleared.size(), 2u);
  EXPECT_EQ(kezoShareBufHostLiveCount(), liveBefore_);
  // After clear the old address is unknown, so asking for its size raises instead of returning a
  // stale value.
  EXPECT_THROW(allocator_->getSize(q), prism::Error);
}

}  // namespace
