// Special scenes steered end to end: the host layers of scene perception and
// text detection script what each frame shows, and the frame's skip cause and
// flow come back through the exported functions.
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kezo_ocr_host.h"
#include "kezo_spe_host.h"
#include "log_capture.h"
#include "prism_loader.h"

namespace {

// The suite shares one handle, so what the program remembers between frames carries over from test
// to test. SetUp resets just the two scripted libraries, not the handle, which makes the order of
// the tests matter.
class SceneFlowTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(api().Load()) << dlerror();
    const std::string xml = std::string(KEZO_SCENE_DATA_DIR) + "/scenes.xml";
    const char* record[2] = {xml.c_str(), "/data/models"};
    handle() = api().create(record);
    ASSERT_NE(handle(), nullptr);
  }
  // The handle is still null if loading or creation failed, and destroy is then skipped.
  static void TearDownTestSuite() {
    if (handle() != nullptr) api().destroy(handle());
    handle() = nullptr;
  }
  // Function-local statics returned by reference give the static suite hooks and the tests the
  // same object without a definition outside the class.
  static PrismLibrary& api() {
    static PrismLibrary library;
    return library;
  }
  static void*& handle() {
    static void* h = nullptr;
    return h;
  }
  void SetUp() override {
    kezoSpeHostReset();
    kezoOcrHostReset();
  }

  // Holds copies, so a result can be examined after Run's images, records and the library's text
  // are gone.
  struct Frame {
    int status;
    int bypass;
    std::string runInfo;
  };

  // One 64 x 48 NV21 frame in and out at the given zoom, with optional faces.
  Frame Run(float zoom, const std::vector<std::array<int32_t, 4>>& faces = {}, int rawBayer = 0) {
    FrameImage src(18, 64, 48, 64, 64, 0x60), dst(18, 64, 48, 64, 64, 0);
    InRecord in;
    OutRecord out;
    src.Describe(in);
    dst.Describe(out);
    in.Put<float>(rec::kUiZoom, zoom);
    in.Put<int32_t>(rec::kRawBayer, rawBayer);
    // A face record is 192 bytes with four int32 corner values at offset 4: the second face starts
    // at byte 192 and its corners at 196. The vector has to live until process returns, because
    // the input record holds its address.
    std::vector<uint8_t> faceRecords(192 * faces.size(), 0);
    for (size_t i = 0; i < faces.size(); ++i) std::memcpy(&faceRecords[192 * i + 4], faces[i].data(), 16);
    if (!faces.empty()) {
      in.Put<void*>(rec::kFaces, faceRecords.data());
      in.Put<int32_t>(rec::kFaceCount, static_cast<int32_t>(faces.size()));
    }
    Frame frame;
    frame.status = api().process(handle(), in.data(), out.data());
    frame.bypass = out.Get<int32_t>(rec::kBypass);
    struct {
      char* text;
      int32_t length;
    } text{nullptr, 0};
    api().getParam(handle(), 4103, &text);
    // The text is copied by its reported length, not up to a terminator; a null pointer becomes an
    // empty string.
    frame.runInfo = text.text != nullptr ? std::string(text.text, static_cast<size_t>(text.length)) : "";
    return frame;
  }

  // Returns the raw text after the key's first occurrence. A number ends at the next comma or line
  // break; a quoted value keeps its quotes, so "21,22,00" is not cut at its commas. An absent key
  // gives a marker that matches no expected value.
  static std::string Value(const std::string& runInfo, const std::string& key) {
    const std::string quoted = "\"" + key + "\": ";
    const size_t at = runInfo.find(quoted);
    if (at == std::string::npos) return "<missing>";
    const size_t begin = at + quoted.size();
    const size_t end = runInfo[begin] == '"' ? runInfo.find('"', begin + 1) + 1 : runInfo.find_first_of(",\n", begin);
    return runInfo.substr(begin, end - begin);
  }

  static void ClassesB(std::vector<int32_t> flags, std::vector<float> confs) {
    // The library is told one count for both arrays, so confs is padded with zeros to the length
    // of flags; without this an empty confs would be read past its end.
    confs.resize(flags.size(), 0.0f);
    kezoSpeHostSetClassification(nullptr, nullptr, 0, flags.data(), confs.data(), static_cast<int32_t>(flags.size()));
  }
};

// Each case scripts one scene and compares the skip cause in the run info. Pairs that differ in a
// single input, such as box score, raw Bayer setting or mask share, show which input decides; 7
// means that no special scene was found.
TEST_F(SceneFlowTest, EachSpecialSceneSetsItsSkipCause) {
  struct Case {
    const char* name;
    std::function<void()> script;
    std::vector<std::array<int32_t, 4>> faces;
    int rawBayer;
    const char* skipCause;
  };
  // Face corners are inclusive: 0 to 149 is 150 wide, 0 to 59 is 60. The 60-wide face fails alone
  // but passes once raw Bayer doubles it to 120, so the limit lies above 60 and no higher than
  // 120.
  const Case cases[] = {
      {"nothing special: the zoom table finds no flow", [] {}, {}, 0, "7"},
      {"text box of 50 x 30",
       [] {
         // With inclusive corners, 5 to 54 is 50 wide and 5 to 34 is 30 high.
         const int32_t points[8] = {5, 5, 54, 5, 54, 34, 5, 34};
         const float score = 0.9f;
         kezoOcrHostSetBoxes(points, &score, 1, 0);
       },
       {}, 0, "2"},
      {"text box below the threshold", [] {
         const int32_t points[8] = {5, 5, 54, 5, 54, 34, 5, 34};
         const float score = 0.4f;
         kezoOcrHostSetBoxes(points, &score, 1, 0);
       }, {}, 0, "7"},
      {"face 150 wide", [] {}, {{{0, 0, 149, 20}}}, 0, "3"},
      {"face 60 wide, doubled for raw Bayer", [] {}, {{{0, 0, 59, 20}}}, 1, "3"},
      {"face 60 wide", [] {}, {{{0, 0, 59, 20}}}, 0, "7"},
      {"portrait flag with people in the mask",
       [] {
         std::vector<int32_t> flagsA(14, 0);
         // Index 13 is the portrait flag, hence 14 entries. The flag alone is not enough, as the
         // next portrait case shows.
         flagsA[13] = 1;
         std::vector<float> confsA(14, 0.0f);
         kezoSpeHostSetClassification(flagsA.data(), confsA.data(), 14, nullptr, nullptr, 0);
         std::vector<uint8_t> mask(16, 0);
         // 8 of 16 mask samples carry 12, the value counted as people: a share of 0.5, against 4
         // of 16 or 0.25 in the case that fails.
         std::fill(mask.begin(), mask.begin() + 8, 12);
         kezoSpeHostSetMask(mask.data(), 4, 4);
       },
       {}, 0, "3"},
      {"portrait flag with too few people",
       [] {
         std::vector<int32_t> flagsA(14, 0);
         flagsA[13] = 1;
         std::vector<float> confsA(14, 0.0f);
         kezoSpeHostSetClassification(flagsA.data(), confsA.data(), 14, nullptr, nullptr, 0);
         std::vector<uint8_t> mask(16, 0);
         std::fill(mask.begin(), mask.begin() + 4, 12);
         kezoSpeHostSetMask(mask.data(), 4, 4);
       },
       {}, 0, "7"},
      {"moon", [] {
         std::vector<float> confs(15, 0.0f);
         // The flags stay 0 here and for the sun, so these two scenes are decided by confidence.
         confs[14] = 0.95f;
         ClassesB(std::vector<int32_t>(15, 0), confs);
       }, {}, 0, "4"},
      {"sun", [] {
         std::vector<float> confs(12, 0.0f);
         confs[11] = 0.85f;
         ClassesB(std::vector<int32_t>(12, 0), confs);
       }, {}, 0, "4"},
      {"flag", [] {
         std::vector<int32_t> flags(54, 0);
         // The opposite of moon and sun: the flag is set and its confidence is padded to 0.
         flags[53] = 1;
         ClassesB(flags, {});
       }, {}, 0, "5"},
      {"water over half the mask",
       [] {
         std::vector<uint8_t> mask(16, 0);
         std::fill(mask.begin(), mask.begin() + 8, 21);
         kezoSpeHostSetMask(mask.data(), 4, 4);
       },
       {}, 0, "6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script belongs to the process, so without these resets a mask or box from one case would
    // decide the next.
    kezoSpeHostReset();
    kezoOcrHostReset();
    c.script();
    // Zoom 2 is the lowest at which segmentation runs; below it the mask cases would have no
    // effect.
    const Frame frame = Run(2.0f, c.faces, c.rawBayer);
    EXPECT_EQ(frame.status, 0);
    EXPECT_EQ(frame.bypass, 1);  // finished without a network
    EXPECT_EQ(Value(frame.runInfo, "c_pr_skip_cause"), c.skipCause);
  }
}

TEST_F(SceneFlowTest, PassesRunByZoomAndFillTheRunInfo) {
  const float confs[3] = {0.5f, 0.5f, 0.9f};
  const int32_t flags[3] = {0, 0, 0};
  kezoSpeHostSetClassification(nullptr, nullptr, 0, flags, confs, 3);
  std::vector<uint8_t> mask(16, 0);
  std::fill(mask.begin(), mask.begin() + 4, 12);  // a quarter people
  kezoSpeHostSetMask(mask.data(), 4, 4);
  const float words[2] = {0.25f, 0.75f};
  const int32_t boxes[8] = {0, 0, 3, 3, 0, 0, 3, 3};  // too small for the text rule
  kezoSpeHostSetWords(words, boxes, 2);

  struct Case {
    float zoom;
    const char* model;
  };
  // Classification is one pass but writes two entries, 21 and 22. Segmentation adds 00 from zoom 2
  // and word detection adds 30 from zoom 3, so these frames start one, two, two and three passes.
  for (const Case c : {Case{1.9f, "\"21,22\""}, Case{2.0f, "\"21,22,00\""}, Case{2.9f, "\"21,22,00\""},
                       Case{3.0f, "\"21,22,00,30\""}}) {
    SCOPED_TRACE(c.zoom);
    const Frame frame = Run(c.zoom);
    EXPECT_EQ(frame.status, 0);
    EXPECT_EQ(Value(frame.runInfo, "c_pr_spe_model"), c.model);
  }
  const Frame frame = Run(3.0f);
  // Class 2 leads with 0.9, the tie at 0.5 keeps index order, and with three classes scripted the
  // last two places are filled with -1 and 0.
  EXPECT_EQ(Value(frame.runInfo, "c_pr_spe_top5cls"), "\"2,0,1,-1,-1\"");
  EXPECT_EQ(Value(frame.runInfo, "c_pr_spe_top5conf"), "\"0.900000,0.500000,0.500000,0.000000,0.000000\"");
  EXPECT_EQ(Value(frame.runInfo, "c_pr_spe_portrait_ratio"), "0.250000");
  EXPECT_EQ(Value(frame.runInfo, "c_pr_spe_word_conf"), "0.750000");

  // Below the segmentation zoom the ratio keeps the earlier frame's value.
  kezoSpeHostSetMask(nullptr, 0, 0);
  EXPECT_EQ(Value(Run(1.5f).runInfo, "c_pr_spe_portrait_ratio"), "0.250000");

  // The blocks the library saw for the three passes.
  std::vector<int32_t> modes;
  // Nothing was reset since SetUp, so the call log spans all six frames of this test.
  for (int32_t i = 0; i < kezoSpeHostCallCount(); ++i) {
    KezoSpeHostCall call{};
    kezoSpeHostGetCall(i, &call);
    if (std::string(call.name) == "init") {
      modes.push_back(call.algoMode);
      EXPECT_EQ(call.width, 64);
      EXPECT_EQ(call.height, 48);
      EXPECT_EQ(call.format, 2);
    }
    if (std::string(call.name) == "create") {
      EXPECT_STREQ(call.confPath, "/vendor/camera3rd/pxl/tala_spe/spe_config.xml");
      EXPECT_STREQ(call.dataDir, "/data/vendor/camera/spe");
      EXPECT_STREQ(call.optionString, "111100");
      EXPECT_EQ(call.logLevel, 4);
    }
  }
  EXPECT_EQ(modes.size(), 12u);  // 1 + 2 + 2 + 3 + 3 + 1 passes
  // Entry 0 belongs to the 1.9 frame; entries 1 and 2 are the 2.0 frame, with classification in
  // mode 4 ahead of segmentation in mode 0.
  EXPECT_EQ(modes[0], 4);
  EXPECT_EQ(modes[1], 4);
  EXPECT_EQ(modes[2], 0);
  EXPECT_EQ(kezoSpeHostLiveEngines(), 0);  // every pass node released after the decision
}

TEST_F(SceneFlowTest, FailedWordPassFailsTheFrameAtTheFlowStep) {
  // The arguments are step, mode and status. Mode 8 limits the failure to the word pass, so the
  // earlier passes succeed, and zoom 3 is needed to reach it.
  kezoSpeHostSetStatus(2, 8, 11);  // word detection's process step
  LogCapture log;
  testing::internal::CaptureStdout();
  const Frame frame = Run(3.0f);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(frame.status, 11);
  EXPECT_NE(printed.find("GanProcess_596 Process Fail Ret=11"), std::string::npos) << printed;
  // The next frame runs the word pass again and succeeds.
  kezoSpeHostReset();
  EXPECT_EQ(Run(3.0f).status, 0);
}

// One failed init turns text detection off for the handle. The handle is shared, so a test that
// needs text boxes has to run before this one.
TEST_F(SceneFlowTest, FailedTextDetectionSwitchesItOff) {
  kezoOcrHostSetInitStatus(13);
  EXPECT_EQ(Run(1.0f).status, 13);
  // The reset removes the scripted failure and clears the counter, so initCalls of 0 below proves
  // that the second frame did not try again.
  kezoOcrHostReset();
  const int32_t points[8] = {5, 5, 54, 5, 54, 34, 5, 34};
  const float score = 0.9f;
  kezoOcrHostSetBoxes(points, &score, 1, 0);
  const Frame frame = Run(1.0f);
  EXPECT_EQ(frame.status, 0);
  EXPECT_EQ(Value(frame.runInfo, "c_pr_skip_cause"), "7");  // no boxes any more
  KezoOcrHostRecord record{};
  kezoOcrHostGetRecord(&record);
  EXPECT_EQ(record.initCalls, 0);
}

}  // namespace
