/*
 * Runs KSpeNode, one node for each pass, against a scripted scene-perception library that logs its
 * calls. The SpeInfo record is both input and output: a test fills it, building the node creates
 * and initializes the engine, Process runs the image, and GetResult stores the results in the same
 * record. Destroying the node shuts the engine down. The record must therefore be complete before
 * the node is built, and the tests read results while the node still exists.
 */
#include "kezo_spe_node.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kezo_spe_host.h"
#include "log_capture.h"

namespace {

// A record set up for one pass the way the flow node does it.
class SpeNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kezoSpeHostReset();
    std::memset(&info_, 0, sizeof(info_));
    info_.confPath = "/vendor/camera3rd/pxl/tala_spe/spe_config.xml";
    info_.dataDir = "/data/vendor/camera/spe";
    info_.moduleName = "spe";
    info_.optionString = "111100";
    info_.logLevel = 4;
    info_.initWidth = info_.procWidth = 64;
    info_.initHeight = info_.procHeight = 48;
    info_.initFormat = 2;
    info_.devRotation = 90;
    // Sized before the attach below, since the image points into this vector and a later
    // reallocation would leave it dangling.
    pixels_.assign(64 * 48 * 3, 128);
    kezoImageAttach(&info_.image, 64, 48, kKImageFormatRGB888, pixels_.data());
  }
  // The mode and mask go in pairs: 4 with 2 classifies, 0 with 32 segments, 8 with 1 finds words.
  void pass(int algoMode, int requestMask) {
    info_.algoMode = algoMode;
    info_.requestMask = requestMask;
    info_.clsA.type = 2;
    info_.clsB.type = 1;
  }
  std::vector<KezoSpeHostCall> calls() {
    std::vector<KezoSpeHostCall> out(static_cast<size_t>(kezoSpeHostCallCount()));
    for (size_t i = 0; i < out.size(); ++i) kezoSpeHostGetCall(static_cast<int32_t>(i), &out[i]);
    return out;
  }
  SpeInfo info_;
  std::vector<uint8_t> pixels_;
};

// Each sum is a block's offset plus a field's offset inside it, which pins the field's absolute
// byte position. Reordering or resizing a member would still compile, but the library would then
// read and write the wrong bytes.
TEST(SpeInfoTest, LayoutOfTheExchangedRecord) {
  EXPECT_EQ(sizeof(SpeInfo), 1224u);
  EXPECT_EQ(offsetof(SpeInfo, words) + offsetof(SpeWordResult, count), 476u);
  EXPECT_EQ(offsetof(SpeInfo, words) + offsetof(SpeWordResult, confs), 480u);
  EXPECT_EQ(offsetof(SpeInfo, words) + offsetof(SpeWordResult, boxes), 488u);
  EXPECT_EQ(offsetof(SpeInfo, mask) + offsetof(KImage, data), 936u);
  EXPECT_EQ(offsetof(SpeInfo, mask) + offsetof(KImage, stride), 968u);
  EXPECT_EQ(offsetof(SpeInfo, clsA) + offsetof(SpeClassResult, flags), 1056u);
  EXPECT_EQ(offsetof(SpeInfo, clsB) + offsetof(SpeClassResult, confs), 1152u);
}

TEST_F(SpeNodeTest, ClassificationPassCallSequenceAndBlocks) {
  const int32_t flagsB[3] = {1, 0, 1};
  const float confsB[3] = {0.5f, 0.5f, 0.9f};
  const int32_t flagsA[14] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const float confsA[14] = {};
  kezoSpeHostSetClassification(flagsA, confsA, 14, flagsB, confsB, 3);
  pass(4, 2);
  {
    // The braces end the node before calls() is read; otherwise uninit and destroy would be
    // missing from the log.
    KSpeNode node(&info_, nullptr, 4);
    EXPECT_EQ(node.GetStatus(), 0);
    EXPECT_EQ(node.Process(), 0);
    EXPECT_EQ(node.GetResult(), 0);
    ASSERT_EQ(info_.clsA.count, 14);
    EXPECT_EQ(info_.clsA.flags[13], 1);
    ASSERT_EQ(info_.clsB.count, 3);
    EXPECT_FLOAT_EQ(info_.clsB.confs[2], 0.9f);
  }
  const auto c = calls();
  std::vector<std::string> names;
  for (const auto& call : c) names.push_back(call.name);
  // Two getparam calls, since the pass fetches class blocks A and B separately.
  EXPECT_EQ(names, (std::vector<std::string>{"create", "init", "process", "getparam", "getparam", "uninit", "destroy"}));
  EXPECT_STREQ(c[0].confPath, "/vendor/camera3rd/pxl/tala_spe/spe_config.xml");
  EXPECT_STREQ(c[0].dataDir, "/data/vendor/camera/spe");
  EXPECT_STREQ(c[0].moduleName, "spe");
  EXPECT_STREQ(c[0].optionString, "111100");
  EXPECT_EQ(c[0].logLevel, 4);
  EXPECT_EQ(c[1].algoMode, 4);
  EXPECT_EQ(c[1].width, 64);
  EXPECT_EQ(c[1].height, 48);
  EXPECT_EQ(c[1].format, 2);
  EXPECT_EQ(c[2].rotation, 90);
  // Init was given the record's initFormat, 2, while process sees the format of the attached
  // image.
  EXPECT_EQ(c[2].format, kKImageFormatRGB888);
  EXPECT_EQ(c[3].id, 0x20100u);
  EXPECT_EQ(kezoSpeHostLiveEngines(), 0);
}

TEST_F(SpeNodeTest, SegmentationAndWordPasses) {
  std::vector<uint8_t> mask(16, 0);
  for (int i = 0; i < 4; ++i) mask[i] = 12;
  kezoSpeHostSetMask(mask.data(), 4, 4);
  const float confs[2] = {0.3f, 0.8f};
  const int32_t boxes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  kezoSpeHostSetWords(confs, boxes, 2);

  pass(0, 32);
  {
    KSpeNode node(&info_, nullptr, 4);
    ASSERT_EQ(node.Process(), 0);
    ASSERT_EQ(node.GetResult(), 0);
    EXPECT_EQ(info_.mask.width, 4);
    EXPECT_EQ(info_.mask.height, 4);
    EXPECT_EQ(static_cast<uint8_t*>(info_.mask.data[0])[3], 12);
  }
  // The first node is gone by now, so the shared record can be set up for another pass.
  pass(8, 1);
  {
    KSpeNode node(&info_, nullptr, 4);
    ASSERT_EQ(node.Process(), 0);
    ASSERT_EQ(node.GetResult(), 0);
    ASSERT_EQ(info_.words.count, 2);
    EXPECT_FLOAT_EQ(info_.words.confs[1], 0.8f);
    EXPECT_EQ(info_.words.boxes[7], 8);
  }
  const auto c = calls();
  // Indices 0 to 3 are the first node's create, init, process and getparam, so both checks concern
  // segmentation, which asks for 0x20101 where classification began with 0x20100.
  EXPECT_EQ(c[1].algoMode, 0);
  EXPECT_EQ(c[3].id, 0x20101u);
}

TEST_F(SpeNodeTest, FailuresAndClearedResults) {
  // Init fails: Process returns the init status without running.
  kezoSpeHostSetStatus(1, 4, 17);
  pass(4, 2);
  {
    KSpeNode node(&info_, nullptr, 4);
    // The init status is known before Process is called, because the constructor already ran init.
    EXPECT_EQ(node.GetStatus(), 17);
    EXPECT_EQ(node.Process(), 17);
  }
  // A failed result call leaves its block empty instead of stale.
  kezoSpeHostReset();
  const int32_t flags[2] = {1, 1};
  const float confs[2] = {0.7f, 0.7f};
  kezoSpeHostSetClassification(flags, confs, 2, flags, confs, 2);
  // Step 3 is the result call, so Process still succeeds; with -1 for the mode, the status applies
  // to this mode 4 pass too.
  kezoSpeHostSetStatus(3, -1, 9);
  info_.clsB.count = 5;  // left over from an earlier frame
  pass(4, 2);
  KSpeNode node(&info_, nullptr, 4);
  ASSERT_EQ(node.Process(), 0);
  EXPECT_EQ(node.GetResult(), 9);
  EXPECT_EQ(info_.clsA.count, 0);
  EXPECT_EQ(info_.clsB.count, 0);
  EXPECT_EQ(info_.clsB.flags, nullptr);
  // The type is an input set by pass(), so clearing the block must leave it alone.
  EXPECT_EQ(info_.clsB.type, 1);
}

TEST_F(SpeNodeTest, CreateFailureGivesEight) {
  // The library reports 1 but the node gives 8: a create failure gets a fixed code, unlike the
  // init status 17 that was passed through.
  kezoSpeHostSetStatus(0, -1, 1);
  LogCapture log;
  pass(4, 2);
  KSpeNode node(&info_, nullptr, 4);
  EXPECT_EQ(node.GetStatus(), 8);
  EXPECT_EQ(node.Process(), 8);
  EXPECT_EQ(node.GetResult(), 8);
  EXPECT_TRUE(log.contains("----[Error] KSpeNode CreaterunStatus = 8"));
}

}  // namespace
