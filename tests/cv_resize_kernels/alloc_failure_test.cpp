// Allocation failures of the plane resizes: result 5, one failure line with
// the unit and line of the failed allocation, destination untouched and
// nothing leaked. The executable links with --wrap=malloc so that a test can
// make the n-th allocation of the library fail.
#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"
#include "pxlBase/pxl_resize_planes.h"
#include "resize_reference.h"

namespace {
int gFailAt = 0;  // 0: never; n: the n-th allocation from now fails
}  // namespace

extern "C" void* __real_malloc(size_t size);
extern "C" void* __wrap_malloc(size_t size) {
  if (gFailAt > 0 && --gFailAt == 0) return nullptr;
  return __real_malloc(size);
}

namespace {

struct Failure {
  int failAt;
  std::string line;  // empty: no failure line
};

template <typename Run>
void expectFailure(const Failure& f, Run run, const TestPlane<uint8_t>& dst) {
  SCOPED_TRACE("allocation " + std::to_string(f.failAt));
  LogCapture log;
  testing::internal::CaptureStdout();
  gFailAt = f.failAt;
  const int32_t result = run();
  gFailAt = 0;
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, 5);
  if (f.line.empty()) {
    EXPECT_EQ(out, "");
    EXPECT_TRUE(log.lines().empty());
  } else {
    EXPECT_EQ(out, f.line);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].priority, 6);
    EXPECT_EQ(log.lines()[0].tag, "LOG_DBG");
    EXPECT_EQ(log.lines()[0].text, f.line);
  }
  for (int32_t y = 0; y < dst.height; ++y) EXPECT_TRUE(dst.rowUntouched(y)) << y;
}

class AllocFailure : public testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(1);
    src_.fillRandom(rng);
    // The first allocation loads the allocator's pool table; keep its line out.
    testing::internal::CaptureStdout();
    TestPlane<uint8_t> warm(5, 3, 1);
    pxlImage si = src_.image(9), wi = warm.image(9);
    pxlResizeTypeNearestTp<uint8_t>(nullptr, &si, &wi, 0, 3);
    testing::internal::GetCapturedStdout();
  }
  TestPlane<uint8_t> src_{20, 10, 1};
};

TEST_F(AllocFailure, BilinearGives5AndNamesTheAllocation) {
  const std::string unit = "src/pxlBase/pxl_resizeTemplate ";
  const Failure cases[] = {
      {1, ""},  // the handle itself
      {2, unit + "1203 ptr=(nil)\n"},
      {3, unit + "1210 ptr=(nil)\n"},
      {4, unit + "1216 ptr=(nil)\n"},
  };
  for (const Failure& f : cases) {
    TestPlane<uint8_t> dst(13, 7, 1);
    pxlImage si = src_.image(9), di = dst.image(9);
    expectFailure(f, [&] { return pxlResizeBilinearTp<uint8_t>(nullptr, &si, &di, 0, 7, 1); }, dst);
  }
}

TEST_F(AllocFailure, NearestGives5AndFreesWhatItHad) {
  const std::string unit = "src/pxlBase/pxl_resizeTemplate ";
  const Failure cases[] = {
      {1, unit + "117 ptr=(nil)\n"},
      {2, unit + "121 ptr=(nil)\n"},
      {3, unit + "122 ptr=(nil)\n"},
  };
  for (const Failure& f : cases) {
    TestPlane<uint8_t> dst(13, 7, 1);
    pxlImage si = src_.image(9), di = dst.image(9);
    expectFailure(f, [&] { return pxlResizeTypeNearestTp<uint8_t>(nullptr, &si, &di, 0, 7); }, dst);
  }
}

TEST_F(AllocFailure, Lanczos3Gives5AndFreesWhatItHad) {
  const std::string unit = "src/pxlBase/pxl_resizeTemplate ";
  const Failure cases[] = {
      {1, unit + "1953 ptr=(nil)\n"},
      {2, unit + "1955 ptr=(nil)\n"},
      {3, unit + "1957 ptr=(nil)\n"},
  };
  for (const Failure& f : cases) {
    TestPlane<uint8_t> dst(13, 7, 1);
    pxlImage si = src_.image(9), di = dst.image(9);
    expectFailure(f, [&] { return pxlResizeLanczos3Generic<uint8_t>(nullptr, &si, &di, 0, 7); }, dst);
  }
}

TEST_F(AllocFailure, TableBuilderReturnsNull) {
  gFailAt = 1;
  EXPECT_EQ(pxlGetResizeLinerTableGeneric(nullptr, 10, 20), nullptr);
  gFailAt = 0;
}

}  // namespace
