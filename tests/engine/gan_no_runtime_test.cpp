// The GAN flow on a machine without the network runtime: the node cannot load
// its network, so every GAN frame fails with 6 and gets its input converted.
#include <algorithm>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "photo.h"
#include "prism_loader.h"

namespace {

PrismLibrary& Api() {
  static PrismLibrary api;
  return api;
}

// A handle whose every frame takes the GAN flow.
void* CreateGanHandle() {
  const std::string xml = std::string(KEZO_TEST_WORK_DIR) + "/gan_no_runtime.xml";
  std::ofstream(xml) << "<PrismConfig><SpecialScenes use=\"1\"><NetSelectCondition><SelectType>2</SelectType>"
                        "<MinUIZoom>0</MinUIZoom><MaxUIZoom>1000</MaxUIZoom></NetSelectCondition></SpecialScenes>"
                        "<GanModule><GanInfo><Gan>esrgan_slim_x2_64_f32.kdnn</Gan></GanInfo></GanModule>"
                        "</PrismConfig>";
  const char* record[2] = {xml.c_str(), KEZO_MODEL_DIR};
  return Api().create(record);
}

TEST(GanWithoutRuntime, EveryFrameFailsWithSixAndGetsItsInput) {
  PrismLibrary& api = Api();
  ASSERT_TRUE(api.Load()) << dlerror();
  void* h = CreateGanHandle();
  ASSERT_NE(h, nullptr);
  FrameImage src = LoadPhoto("chelsea.png");
  for (int frame = 0; frame < 2; ++frame) {
    SCOPED_TRACE(frame);
    LogCapture log;
    FrameImage dst(2, src.width, src.height, src.width * 3, 0, 0x5A);
    InRecord in;
    src.Describe(in);
    OutRecord out;
    dst.Describe(out);
    testing::internal::CaptureStdout();
    EXPECT_EQ(api.process(h, in.data(), out.data()), 6);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.Get<int32_t>(rec::kBypass), 1);
    if (frame == 0) {
      EXPECT_TRUE(log.contains("Failed to dlopen libkdnn.so"));
      EXPECT_TRUE(log.contains("InitGan_583 Process Fail Ret=6"));
    }
    EXPECT_TRUE(log.contains("GanProcess_634 Process Fail Ret=6"));
    EXPECT_EQ(dst.bytes, src.bytes);
  }
  api.destroy(h);
}

// A size change into 16-bit RGB, which the conversion entry has no pair for:
// the output is what "ByPass" 2 writes for the same records.
TEST(GanWithoutRuntime, AResizedSixteenBitOutputIsWhatByPassTwoWrites) {
  PrismLibrary& api = Api();
  ASSERT_TRUE(api.Load()) << dlerror();
  void* gan = CreateGanHandle();
  ASSERT_NE(gan, nullptr);
  void* bypass = api.CreateFromData("bypass2.xml");
  ASSERT_NE(bypass, nullptr);
  FrameImage photo = LoadPhoto("chelsea.png");
  FrameImage src(2, 300, 200, 900, 0, 0);
  for (int y = 0; y < 200; ++y) std::copy_n(photo.plane0() + y * photo.stride0, 900, src.plane0() + y * 900);
  auto run = [&](void* h, int* status) {
    FrameImage in = src;
    FrameImage dst = OutputImage(4100, 600, 400);
    InRecord inRec;
    in.Describe(inRec);
    OutRecord outRec;
    dst.Describe(outRec);
    outRec.Put<int32_t>(rec::kOutBitWidth, 10);
    testing::internal::CaptureStdout();
    *status = api.process(h, inRec.data(), outRec.data());
    testing::internal::GetCapturedStdout();
    return dst;
  };
  int failed = -1, reference = -1;
  const FrameImage out = run(gan, &failed);
  const FrameImage want = run(bypass, &reference);
  EXPECT_EQ(failed, 6);
  EXPECT_EQ(reference, 0);
  EXPECT_TRUE(out.bytes == want.bytes);
  api.destroy(gan);
  api.destroy(bypass);
}

}  // namespace
