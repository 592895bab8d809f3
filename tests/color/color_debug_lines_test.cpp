// The colour node's debug lines, which need the process-wide level 4 (a level
// that only rises, hence a process of its own).
#include <gtest/gtest.h>

#include "color/kezo_color_node.h"
#include "color_image.h"
#include "log_capture.h"
#include "util/log.h"
#include "util/opencl_symbols.h"

namespace {

TEST(ColorNodeDebugLines, NameTheLevelsAndTheStatistics) {
  prism::setLogLevel(4);
  ColorFixRecord record;
  const ColorFixRecord* source = &record;
  KColorNode node(nullptr, &source, 4);
  ColorImage in(colorref::pattern(16, 12, 1)), result(colorref::pattern(16, 12, 2)), dst(16, 12);
  LogCapture log;

  // The CPU path names its levels.
  prism::opencl::getOpenclSymbols().setKernelArgFailureForTest("clImageCopyF32_C3", CL_INVALID_ARG_VALUE);
  testing::internal::CaptureStdout();
  ASSERT_EQ(node.Process(in.get(), result.get(), dst.get()), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  prism::opencl::getOpenclSymbols().setKernelArgFailureForTest("", CL_SUCCESS);
  EXPECT_NE(out.find("WaveletBlur level radius = 5\n"), std::string::npos);
  bool debugPriority = false;
  for (const LogLine& line : log.lines())
    if (line.text == "WaveletBlur level radius = 5") debugPriority = line.priority == prism::kLogDebug;
  EXPECT_TRUE(debugPriority);

  record.type = 1;
  ASSERT_EQ(node.Process(in.get(), result.get(), dst.get()), 0);
  EXPECT_TRUE(log.contains("mean r = "));
  EXPECT_TRUE(log.contains("std r = "));
}

}  // namespace
