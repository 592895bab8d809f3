// Without the scene-perception and text-detection libraries every frame fails
// with 8 and still receives the converted input.
#include <string>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "prism_loader.h"

namespace {

TEST(MissingLibrariesFlowTest, EveryFrameFailsWithEight) {
  PrismLibrary api;
  ASSERT_TRUE(api.Load()) << dlerror();
  void* handle = api.CreateFromData("plain.xml");
  ASSERT_NE(handle, nullptr);
  for (int frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE(frame);
    FrameImage src(2, 8, 8, 24, 0, 0x40), dst(2, 8, 8, 24, 0, 0x5A);
    InRecord in;
    OutRecord out;
    src.Describe(in);
    dst.Describe(out);
    LogCapture log;
    testing::internal::CaptureStdout();
    EXPECT_EQ(api.process(handle, in.data(), out.data()), 8);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(log.contains("----[Error] KSpeNode CreaterunStatus = 8"));
    EXPECT_NE(printed.find("SpeProcess_440 Process Fail Ret=8"), std::string::npos) << printed;
    EXPECT_EQ(dst.bytes[0], 0x40);  // the input, converted into the output
  }
  api.destroy(handle);
}

}  // namespace
