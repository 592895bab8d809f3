// The host layers read the scene file named in KEZO_SCENE_FILE (set by CTest):
// the sample water scene steers a frame end to end.
#include <string>

#include <gtest/gtest.h>

#include "prism_loader.h"

namespace {

TEST(SceneFileTest, SampleWaterSceneSetsTheSkipCause) {
  PrismLibrary api;
  ASSERT_TRUE(api.Load()) << dlerror();
  const std::string xml = std::string(KEZO_SCENE_DATA_DIR) + "/scenes.xml";
  const char* record[2] = {xml.c_str(), "/data/models"};
  void* handle = api.create(record);
  ASSERT_NE(handle, nullptr);
  FrameImage src(18, 64, 48, 64, 64, 0x60), dst(18, 64, 48, 64, 64, 0);
  InRecord in;
  OutRecord out;
  src.Describe(in);
  dst.Describe(out);
  in.Put<float>(rec::kUiZoom, 2.0f);  // segmentation runs from zoom 2
  EXPECT_EQ(api.process(handle, in.data(), out.data()), 0);
  struct {
    char* text;
    int32_t length;
  } text{nullptr, 0};
  api.getParam(handle, 4103, &text);
  ASSERT_NE(text.text, nullptr);
  const std::string runInfo(text.text, static_cast<size_t>(text.length));
  EXPECT_NE(runInfo.find("\"c_pr_skip_cause\": 6,"), std::string::npos) << runInfo;
  EXPECT_NE(runInfo.find("\"c_pr_spe_water_ratio\": 0.59"), std::string::npos) << runInfo;
  api.destroy(handle);
}

}  // namespace
