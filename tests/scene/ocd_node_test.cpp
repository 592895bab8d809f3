/*
 * Runs KOcdNode against a scripted text-detection library. A test sets boxes, an init status or a
 * failing detect through the kezoOcrHost calls, lets Process work on a small NV21 image, then
 * reads the kept boxes from OcdIo and the library's view from its record. OcdIo carries input as
 * well as output: rotation and configuration go in through it. The script and the record are
 * shared by the whole process, so they are reset before each test.
 */
#include "kezo_ocd_node.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "kezo_ocr_host.h"
#include "log_capture.h"

namespace {

class OcdNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kezoOcrHostReset();
    nv21_.assign(kW * kH * 3 / 2, 0);
    // Values run from 0 to 250 and repeat every 251 samples, out of step with the 64-sample rows,
    // so neighbouring rows differ.
    for (int i = 0; i < kW * kH; ++i) nv21_[i] = static_cast<uint8_t>(i % 251);
    for (size_t i = kW * kH; i < nv21_.size(); ++i) nv21_[i] = 128;
    kezoImageAttachPlanes(&image_, kW, kH, kKImageFormatNV21, nv21_.data());
  }
  KezoOcrHostRecord record() {
    KezoOcrHostRecord r{};
    kezoOcrHostGetRecord(&r);
    return r;
  }
  static constexpr int kW = 64, kH = 48;
  std::vector<uint8_t> nv21_;
  KImage image_{};
  OcdIo io_;
};

TEST_F(OcdNodeTest, BoxesAtOrAboveTheThresholdAreKept) {
  const int32_t points[24] = {10, 20, 110, 18, 112, 60, 8, 62,   // kept: exactly at the threshold
                              0,  0,  5,   0,  5,   5,  0, 5,    // just below
                              30, 30, 40,  30, 40,  40, 30, 40};  // NaN never passes
  const float threshold = 0.6f;
  // nextafter gives the largest float below the threshold, so this pair fails if the comparison
  // excludes equality or rounds.
  const float scores[3] = {threshold, std::nextafter(threshold, 0.0f), NAN};
  kezoOcrHostSetBoxes(points, scores, 3, 77);
  KOcdNode node(nullptr, &io_, 4);
  EXPECT_EQ(node.Process(&image_, 0, threshold), 0);
  ASSERT_EQ(io_.boxes.size(), 1u);
  // The box is the extent of the four corners: x from min(10, 110, 112, 8) to 112, y from min(20,
  // 18, 60, 62) to 62.
  EXPECT_EQ(io_.boxes[0].x0, 8);
  EXPECT_EQ(io_.boxes[0].y0, 18);
  EXPECT_EQ(io_.boxes[0].x1, 112);
  EXPECT_EQ(io_.boxes[0].y1, 62);
  const auto r = record();
  EXPECT_EQ(r.detectCalls, 1);
  EXPECT_EQ(r.releaseCalls, 1);
  EXPECT_EQ(r.liveResults, 0);  // the result went back to the library
  EXPECT_EQ(r.imageWidth, kW);
  EXPECT_EQ(r.imageHeight, kH);
}

TEST_F(OcdNodeTest, InitParametersFromDefaultsAndConfiguration) {
  {
    KOcdNode node(nullptr, &io_, 4);
    node.Process(&image_, 0, 0.6f);
    const auto r = record();
    EXPECT_STREQ(r.modelDir, "/vendor/camera3rd/pxl/tala_ocr/");
    EXPECT_STREQ(r.platformModel, "MTK6989");
    EXPECT_EQ(r.platformType, 1);
    EXPECT_EQ(r.threadNumsNPU, 1);
    EXPECT_EQ(r.powerNPU, 30);
    EXPECT_EQ(r.voltageCorner, 0);
    EXPECT_EQ(r.threadNumsVcap, 3);
    EXPECT_EQ(r.powerVCAP, 1);
    EXPECT_EQ(r.reserved, 0);
  }
  OcdConfig config;
  config.ModelPath = "/models/ocr";
  config.PlatformModel = "HOST";
  config.PlatformType = 0;
  // io_ holds just the address, so config must outlive the Process call below.
  io_.config = &config;
  KOcdNode node(nullptr, &io_, 4);
  node.Process(&image_, 0, 0.6f);
  const auto r = record();
  EXPECT_STREQ(r.modelDir, "/models/ocr");
  EXPECT_STREQ(r.platformModel, "HOST");
  // The test leaves these three unset, yet they move away from the defaults 1, 30 and 0 seen
  // above.
  EXPECT_EQ(r.threadNumsNPU, 0);
  EXPECT_EQ(r.powerNPU, 0);
  EXPECT_EQ(r.voltageCorner, 3);
}

TEST_F(OcdNodeTest, RotationHandsTheTurnedImage) {
  struct Case {
    int orientation;
    int width, height;
    int cornerOfTopLeft;  // where the source's top-left sample lands: 0 TL, 1 TR, 2 BL, 3 BR
  };
  nv21_[0] = 250;  // a marker no other luma sample of the fixture carries
  // 90 and 270 swap width and height; 45, 361 and -1 behave like 0.
  for (const Case c : {Case{90, kH, kW, 1}, Case{270, kH, kW, 2}, Case{180, kW, kH, 3}, Case{0, kW, kH, 0},
                       Case{45, kW, kH, 0}, Case{361, kW, kH, 0}, Case{-1, kW, kH, 0}}) {
    kezoOcrHostReset();
    io_.rotation = c.orientation;
    KOcdNode node(nullptr, &io_, 1);
    EXPECT_EQ(node.Process(&image_, 1, 0.6f), 0);
    const auto r = record();
    EXPECT_EQ(r.imageWidth, c.width) << c.orientation;
    EXPECT_EQ(r.imageHeight, c.height) << c.orientation;
    EXPECT_EQ(r.imageStride0, c.width);
    EXPECT_EQ(r.imageFormat, kKImageFormatNV21);
    // A sum ignores order, so one expected value serves each turn; the corner check below tells
    // the turns apart.
    uint32_t sum = 0;
    for (int i = 0; i < kW * kH; ++i) sum += nv21_[i];
    EXPECT_EQ(r.lumaChecksum, sum) << "every luma sample handed over once";
    EXPECT_EQ(r.lumaCorners[c.cornerOfTopLeft], 250) << c.orientation;
  }
}

TEST_F(OcdNodeTest, FailedInitReturnsItsStatusWithoutRelease) {
  kezoOcrHostSetInitStatus(13);
  LogCapture log;
  KOcdNode node(nullptr, &io_, 4);
  EXPECT_EQ(node.Process(&image_, 0, 0.6f), 13);
  EXPECT_TRUE(log.contains("----KezoOCRInitNet runStatus = 13"));
  const auto r = record();
  EXPECT_EQ(r.detectCalls, 0);
  EXPECT_EQ(r.releaseCalls, 0);
}

TEST_F(OcdNodeTest, NullResultCountsAsNoBoxes) {
  const int32_t points[8] = {1, 1, 2, 1, 2, 2, 1, 2};
  const float scores[1] = {0.99f};
  kezoOcrHostSetBoxes(points, scores, 1, 0);
  // The scripted box scores 0.99 and would pass 0.6, so the empty list comes from the failed
  // detect.
  kezoOcrHostFailNextDetect();
  KOcdNode node(nullptr, &io_, 4);
  EXPECT_EQ(node.Process(&image_, 0, 0.6f), 0);
  EXPECT_TRUE(io_.boxes.empty());
}

}  // namespace
