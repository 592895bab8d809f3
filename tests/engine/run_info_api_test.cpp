// The run-info text through kezoPrismGetParam(4103), byte for byte: before any
// frame, and after frames that reach the run-info step.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "photo.h"
#include "prism_loader.h"

namespace {

struct RunInfoText {
  char* text = nullptr;
  int32_t length = -1;
};

std::string Fetch(PrismLibrary& api, void* handle) {
  RunInfoText info;
  EXPECT_EQ(api.getParam(handle, 4103, &info), 0);
  if (info.text == nullptr) return "(null)";
  EXPECT_EQ(static_cast<size_t>(info.length), std::strlen(info.text));
  return std::string(info.text, static_cast<size_t>(info.length));
}

std::string Text(const char* model, int skip, const char* speModel, const char* top5cls, const char* top5conf,
                 const char* number) {
  const std::string n = number;
  return std::string("{\n") + "    \"c_pr_model\": \"" + model + "\",\n" +
         "    \"c_pr_skip_cause\": " + std::to_string(skip) + ",\n" + "    \"c_pr_spe_model\": \"" + speModel +
         "\",\n" + "    \"c_pr_spe_noterremoon_conf\": " + n + ",\n" + "    \"c_pr_spe_openset_flag\": 0,\n" +
         "    \"c_pr_spe_opensetbin_flag\": 0,\n" + "    \"c_pr_spe_portrait_ratio\": 0,\n" +
         "    \"c_pr_spe_sun_conf\": " + n + ",\n" + "    \"c_pr_spe_terremoon_conf\": " + n + ",\n" +
         "    \"c_pr_spe_top5cls\": \"" + top5cls + "\",\n" + "    \"c_pr_spe_top5conf\": \"" + top5conf + "\",\n" +
         "    \"c_pr_spe_tourist_conf\": " + n + ",\n" + "    \"c_pr_spe_water_ratio\": 0,\n" +
         "    \"c_pr_spe_word_conf\": 0\n}";
}

TEST(RunInfoApiTest, FreshTextThenTheTextOfEachFrame) {
  PrismLibrary api;
  ASSERT_TRUE(api.Load()) << dlerror();
  void* handle = api.CreateFromData("zoom.xml");
  ASSERT_NE(handle, nullptr);

  const std::string fresh = Text("", 0, "-1", "-1", "-1", "0");
  EXPECT_EQ(Fetch(api, handle), fresh);
  // A request builds the text again; the same state gives the same bytes.
  EXPECT_EQ(Fetch(api, handle), fresh);

  FrameImage src = LoadPhoto("chelsea.png");
  FrameImage dst(2, src.width, src.height, src.width * 3, 0, 0);
  InRecord in;
  OutRecord out;
  src.Describe(in);
  dst.Describe(out);
  in.Put<float>(rec::kUiZoom, 50.0f);
  ASSERT_EQ(api.process(handle, in.data(), out.data()), 0);
  // The scene-perception layer reports no classes: empty top five, zero confidences.
  const std::string afterSkip = Text("", 7, "21,22", "-1,-1,-1,-1,-1",
                                     "0.000000,0.000000,0.000000,0.000000,0.000000", "0.000000");
  EXPECT_EQ(Fetch(api, handle), afterSkip);

  // A network frame keeps the skip cause of the last frame that set one.
  in.Put<float>(rec::kUiZoom, 2.0f);
  EXPECT_EQ(api.process(handle, in.data(), out.data()), 6);
  EXPECT_EQ(Fetch(api, handle), afterSkip);

  // The table is process-wide: a new handle reads the last frame's values.
  api.destroy(handle);
  handle = api.CreateFromData("plain.xml");
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Fetch(api, handle), afterSkip);
  api.destroy(handle);
}

}  // namespace
