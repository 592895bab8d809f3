// The GAN flow on a machine without the network runtime: the node cannot load
// its network, so every GAN frame fails with 6 and gets its input converted.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "photo.h"
#include "prism_loader.h"

namespace {

TEST(GanWithoutRuntime, EveryFrameFailsWithSixAndGetsItsInput) {
  PrismLibrary api;
  ASSERT_TRUE(api.Load()) << dlerror();
  const std::string xml = std::string(KEZO_TEST_WORK_DIR) + "/gan_no_runtime.xml";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file, so the whole configuration is on disk before create is given its path.
  std::ofstream(xml) << "<PrismConfig><SpecialScenes use=\"1\"><NetSelectCondition><SelectType>2</SelectType>"
                        "<MinUIZoom>0</MinUIZoom><MaxUIZoom>1000</MaxUIZoom></NetSelectCondition></SpecialScenes>"
                        "<GanModule><GanInfo><Gan>esrgan_slim_x2_64_f32.kdnn</Gan></GanInfo></GanModule>"
                        "</PrismConfig>";
  const char* record[2] = {xml.c_str(), KEZO_MODEL_DIR};
  void* h = api.create(record);
  ASSERT_NE(h, nullptr);
  FrameImage src = LoadPhoto("chelsea.png");
  for (int frame = 0; frame < 2; ++frame) {
    SCOPED_TRACE(frame);
    LogCapture log;
    // Format 2 with rows of width * 3 bytes and no second plane; the comparison of whole buffers
    // at the end holds only if both frames have the same layout, row padding included.
    FrameImage dst(2, src.width, src.height, src.width * 3, 0, 0x5A);
    InRecord in;
    src.Describe(in);
    OutRecord out;
    dst.Describe(out);
    testing::internal::CaptureStdout();
    EXPECT_EQ(api.process(h, in.data(), out.data()), 6);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.Get<int32_t>(rec::kBypass), 1);
    // The two loading messages are demanded of the first frame only. The second frame must still
    // return 6, set the bypass flag and write the GanProcess line, whether or not loading is tried
    // again.
    if (frame == 0) {
      EXPECT_TRUE(log.contains("Failed to dlopen libkdnn.so"));
      EXPECT_TRUE(log.contains("InitGan_583 Process Fail Ret=6"));
    }
    EXPECT_TRUE(log.contains("GanProcess_634 Process Fail Ret=6"));
    EXPECT_EQ(dst.bytes, src.bytes);
  }
  api.destroy(h);
}

}  // namespace
