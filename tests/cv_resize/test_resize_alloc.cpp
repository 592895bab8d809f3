// Allocation failures of the resize paths, driven through a memory-pool library
// that fails chosen requests: 5, the failure line, nothing left allocated and
// the destination untouched.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "imgproc/pxl_resize.h"
#include "pxlBase/pxl_mem.h"
#include "pxlBase/pxl_resize_nv.h"
#include "resize_test_util.h"

namespace {

using rt::Image;

// Makes chosen allocations fail inside the resize code and checks what the caller gets back and
// leaves behind. The hooks of the pool library are looked up once; the fixture notes how many
// blocks are outstanding, a test builds its images, arms a failure and calls a resize entry, and
// the fixture then disarms the pool and compares the count again. Arming comes after the images
// are ready, so the failure falls on the resize call. Images are locals of the test body and are
// gone before the final count is taken.
struct FailPool {
  void (*arm)(const char* tag, int32_t line, int count) = nullptr;
  int (*requests)(const char* tag, int32_t line, int32_t* lastSize) = nullptr;
  long (*outstanding)() = nullptr;
};

const FailPool& pool() {
  // A function-local static runs the lookup once, on first use. An early return leaves the
  // pointers null, which SetUp turns into a readable failure.
  static FailPool p = [] {
    FailPool f;
    if (pxlLegacyMemGet() == nullptr) return f;
    // RTLD_NOLOAD gives a handle only if the library is already in the process, so the hooks
    // belong to the loaded instance and no second copy with its own counters appears.
    void* handle = dlopen(kPxlLegacyMemLibrary, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return f;
    f.arm = reinterpret_cast<decltype(f.arm)>(dlsym(handle, "failPoolArm"));
    f.requests = reinterpret_cast<decltype(f.requests)>(dlsym(handle, "failPoolRequests"));
    f.outstanding = reinterpret_cast<decltype(f.outstanding)>(dlsym(handle, "failPoolOutstanding"));
    return f;
  }();
  return p;
}

std::string nullPtrLine(const char* unit, int line) {
  char text[128];
  // How %p prints a null pointer differs between C libraries, so the expected text is formatted
  // here and not spelled out.
  std::snprintf(text, sizeof(text), "%s %d ptr=%p\n", unit, line, static_cast<void*>(nullptr));
  return text;
}

class ResizeAlloc : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test body but not TearDown, hence the null check repeated
    // there.
    ASSERT_NE(pool().arm, nullptr) << "the failing memory-pool library did not load";
    ASSERT_NE(pool().outstanding, nullptr);
    before_ = pool().outstanding();
  }
  void TearDown() override {
    if (pool().arm != nullptr) {
      // Clears a failure that was armed but never used up, so it cannot reach the next test.
      pool().arm(nullptr, -1, 0);
      EXPECT_EQ(pool().outstanding(), before_) << "blocks left allocated";
    }
  }
  long before_ = 0;
};

TEST_F(ResizeAlloc, TableIsAskedWithItsTagAndLine) {
  Image src(9, 40, 20), dst(9, 23, 11);
  src.fillRandom(1);
  // The request counter keeps running across tests, so the check is for one more than before.
  const int before = pool().requests("kezoCV_3_1_38_pxlGetResizeLinerTable", 1232, nullptr);
  ASSERT_EQ(pxlResizeBilinearAligned(nullptr, src.get(), dst.get(), 0, 11), 0);
  int32_t size = 0;
  EXPECT_EQ(pool().requests("kezoCV_3_1_38_pxlGetResizeLinerTable", 1232, &size), before + 1);
  // The size follows the destination width of 23, giving 736; the source width of 40 plays no
  // part.
  EXPECT_EQ(size, 16 * 23 * 2);
}

struct TableFailure {
  const char* name;
  int srcFormat, dstFormat, type;
  int line;
};

TEST_F(ResizeAlloc, TableFailureOfTheRowPairPaths) {
  const TableFailure cases[] = {{"rgba_to_bgr", 7, 1, 2, 426}, {"aligned", 9, 9, 4, 1488}};
  for (const auto& c : cases) {
    Image src(c.srcFormat, 30, 20), dst(c.dstFormat, 17, 9, 2);
    src.fillRandom(2);
    // Both paths request the table under the same tag and number; the number in the log line tells
    // the two callers apart.
    pool().arm("kezoCV_3_1_38_pxlGetResizeLinerTable", 1232, 1);
    rt::LogCapture log;
    EXPECT_EQ(pxlResizeRows(src.get(), dst.get(), c.type, 0, 9, nullptr), 5) << c.name;
    const std::string line = nullPtrLine("src/imgproc/pxl_resize", c.line);
    EXPECT_EQ(log.finish(), line) << c.name;
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], line);
    EXPECT_TRUE(dst.planeUntouched(0)) << c.name;
    EXPECT_TRUE(dst.paddingIntact());
  }
}

struct ChromaFailure {
  const char* tag;
  int requestLine;
  int logLine;
};

TEST_F(ResizeAlloc, TwiceChromaTemporaries) {
  const ChromaFailure cases[] = {{"UpScale2UV_NEON_POS", 929, 931},
                                 {"UpScale2UV_NEON_POS", 930, 932},
                                 {"kezoCV_3_1_38_pxlImageCreateV2", 462, 927}};
  for (const auto& c : cases) {
    // Exactly double in both directions, which is what selects the path with these temporaries.
    Image src(18, 40, 12), dst(18, 80, 24);
    src.fillRandom(3);
    pool().arm(c.tag, c.requestLine, 1);
    rt::LogCapture log;
    EXPECT_EQ(pxlResizeBilinear(src.get(), dst.get(), nullptr), 5) << c.tag << " " << c.requestLine;
    EXPECT_EQ(log.finish(), nullPtrLine("src/pxlBase/pxl_resize_bilinear", c.logLine));
    // The luma plane has been written; the chroma plane is left as it was.
    EXPECT_TRUE(dst.planeUntouched(1)) << c.tag << " " << c.requestLine;
    EXPECT_FALSE(dst.planeUntouched(0));
  }
}

TEST_F(ResizeAlloc, TemplateFailureLeavesTheDestinationUntouched) {
  for (int format : {9, 1, 24}) {
    Image src(format, 30, 20), dst(format, 17, 9, 2);
    src.fillRandom(4);
    // A null tag with -1 names no particular request, so the first one made takes the failure.
    pool().arm(nullptr, -1, 1);
    EXPECT_EQ(pxlResizeBilinear(src.get(), dst.get(), nullptr), 5) << format;
    EXPECT_TRUE(dst.planeUntouched(0)) << format;
    EXPECT_TRUE(dst.paddingIntact());
  }
}

TEST_F(ResizeAlloc, SemiPlanarPassesReturnTheOrOfTheirResults) {
  // 16-bit semi-planar: luma refused (3, null plane), chroma out of memory (5).
  Image src(8193, 20, 12), dst(8193, 30, 8);
  src.fillRandom(5);
  // The copy shares its planes with src; clearing the pointer in the copy leaves src intact and
  // the chroma plane usable.
  pxlImage noLuma = *src.get();
  noLuma.data[0] = nullptr;
  pool().arm("pxlResizeTypeNearestTp", -1, 1);
  // 3 | 5 is 7, a value neither pass returns alone, so it proves that both ran and were combined.
  EXPECT_EQ(pxlResizeBilinearNV16(nullptr, &noLuma, dst.get(), 0, 8), 7);
  EXPECT_TRUE(dst.planeUntouched(1));

  // Lanczos3 on NV21 reports a failure of either pass.
  Image nv(18, 24, 16), out(18, 16, 10);
  nv.fillRandom(6);
  // Luma fails here and chroma still runs, so the status is 5 | 0 = 5 and plane 1 is written.
  pool().arm("pxlResizeLanczos3Generic", -1, 1);
  EXPECT_EQ(pxlResizeLanczos3(nv.get(), out.get(), nullptr), 5);
  EXPECT_TRUE(out.planeUntouched(0));
  EXPECT_FALSE(out.planeUntouched(1));
  // A fresh destination is needed because the previous call has already written the chroma of out.
  Image out2(18, 16, 10);
  pool().arm("pxlResizeTypeNearestTp", -1, 1);
  EXPECT_EQ(pxlResizeLanczos3(nv.get(), out2.get(), nullptr), 5);
  EXPECT_FALSE(out2.planeUntouched(0));
  EXPECT_TRUE(out2.planeUntouched(1));

  // General NV path: template luma fails, nearest chroma succeeds.
  Image general(18, 16, 10);
  // Luma is resized first and so meets the failure. 24 x 16 to 16 x 10 is not a doubling, which
  // keeps this off the twofold path.
  pool().arm(nullptr, -1, 1);
  EXPECT_EQ(pxlResizeBilinear(nv.get(), general.get(), nullptr), 5);
  EXPECT_TRUE(general.planeUntouched(0));
}

}  // namespace
