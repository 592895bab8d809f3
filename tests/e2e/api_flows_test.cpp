// The sample configurations through the exported functions, loaded with
// dlopen and fed with records over shareable buffers as a camera stack does.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <tuple>

#include "e2e_support.h"
#include "frame_records.h"
#include "prism_api.h"

namespace {

using runner::FrameImage;
using runner::PixelFormat;

// The library is loaded once, on the first call, and kept for later tests. A failed load is
// reported in the test that made that call; later callers get the same table without a new report.
const runner::PrismApi& api() {
  static const runner::PrismApi loaded = [] {
    runner::PrismApi a;
    std::string error;
    if (!runner::loadPrismApi("libkezo_prism.so", &a, &error)) ADD_FAILURE() << error;
    return a;
  }();
  return loaded;
}

// Owns one engine handle for the length of a test. When create gives null, init and destroy are
// left out, and the tests check handle before they go on.
class Engine {
 public:
  explicit Engine(const std::string& config) {
    // arg points into config, and callers pass a temporary string, so that pointer is good only
    // until the constructor ends.
    const KPrismCreateArg arg{config.c_str(), KEZO_SAMPLES_DIR};
    handle_ = api().create(&arg);
    if (handle_ != nullptr) api().init(handle_, nullptr);
  }
  ~Engine() {
    if (handle_ != nullptr) api().destroy(handle_);
  }
  void* handle() const { return handle_; }

 private:
  void* handle_ = nullptr;
};

struct Config {
  const char* file;
  std::vector<runner::FaceRect> faces;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of Config.
void PrintTo(const Config& c, std::ostream* os) { *os << c.file; }

using FlowCase = std::tuple<Config, PixelFormat, PixelFormat>;

class ExportedFunctions : public ::testing::TestWithParam<FlowCase> {};

TEST_P(ExportedFunctions, SampleConfigurationGivesTheExpectedOutput) {
  const auto& [config, inFormat, outFormat] = GetParam();
  // Comes before the Engine, whose constructor calls through the same table.
  ASSERT_NE(api().process, nullptr);
  Engine engine(e2e::sampleConfig(config.file));
  ASSERT_NE(engine.handle(), nullptr);

  const FrameImage photo = e2e::loadFrame(e2e::samplePath("coffee.png"));
  const FrameImage input = runner::convertFrame(photo, inFormat);
  runner::CaptureValues capture;
  capture.faces = config.faces;
  runner::FrameRecords records;
  std::string error;
  ASSERT_TRUE(records.prepare(input, outFormat, input.width, input.height, capture, &error)) << error;
  // A byte copy, padding included. The memcmp after the call uses it to show that process left the
  // record that describes the output buffer alone.
  KImageEx before;
  std::memcpy(&before, &records.out()->image, sizeof(before));

  ASSERT_EQ(api().process(engine.handle(), records.in(), records.out()), 0);
  ASSERT_TRUE(records.guardsIntact());
  EXPECT_EQ(std::memcmp(&before, &records.out()->image, sizeof(before)), 0) << "the output record was changed";
  FrameImage result;
  ASSERT_TRUE(records.readOutput(&result, &error)) << error;
  ASSERT_EQ(result.bytes.size(), runner::frameBytes(outFormat, input.width, input.height));

  const std::string name = config.file;
  // This configuration must report flag 0 and give 128 in each byte, so there is no picture to
  // compare and the test ends before the run information.
  if (name == "bypass1.xml") {
    EXPECT_EQ(records.out()->bypassFlag, 0);
    for (uint8_t v : result.bytes) ASSERT_EQ(v, 128);
    return;
  }
  EXPECT_EQ(records.out()->bypassFlag, 1);
  const FrameImage reference = e2e::bypassReference(input, outFormat);
  if (name == "bypass2.xml") {
    // One level of difference is allowed from a reference that passes through RGB and float even
    // when both formats are NV21.
    EXPECT_LE(e2e::maxAbsDiff(result, reference), 1);
  } else {
    // The two limits hold the result from both sides. Above 30 dB the mean squared error is under
    // 65025 / 1000, about 65, so the picture stays close, yet at least one byte must move by more
    // than 8, so a plain pass-through fails.
    EXPECT_GT(e2e::psnr(result, reference), 30.0);
    EXPECT_GT(e2e::maxAbsDiff(result, reference), 8) << "noise reduction and sharpening changed nothing";
  }

  // The run information is one JSON object; its length is the text's.
  PrismRunInfoText info{nullptr, 0};
  ASSERT_EQ(api().getParam(engine.handle(), KEZO_PRISM_PARAM_RUN_INFO, &info), 0);
  ASSERT_NE(info.text, nullptr);
  EXPECT_EQ(static_cast<size_t>(info.length), std::strlen(info.text));
  const nlohmann::json parsed = nlohmann::json::parse(std::string(info.text, info.length));
  EXPECT_EQ(parsed.size(), 14u);
  // The expected cause is 1 for bypass2.xml, 3 for the configuration with a face and 0 for
  // no_network.xml; bypass1.xml has returned earlier.
  EXPECT_EQ(parsed.at("c_pr_skip_cause"), name == "bypass2.xml" ? 1 : (name == "portrait_pass.xml" ? 3 : 0));
}

// Four configurations, two input formats and two output formats give 16 tests.
INSTANTIATE_TEST_SUITE_P(
    Table, ExportedFunctions,
    ::testing::Combine(::testing::Values(Config{"bypass1.xml", {}}, Config{"bypass2.xml", {}},
                                         Config{"no_network.xml", {}},
                                         Config{"portrait_pass.xml", {runner::FaceRect{200, 100, 360, 300}}}),
                       ::testing::Values(PixelFormat::kRGB888, PixelFormat::kNV21),
                       ::testing::Values(PixelFormat::kRGB888, PixelFormat::kNV21)),
    [](const ::testing::TestParamInfo<FlowCase>& info) {
      // Test names may not contain a dot, so the ending is cut: portrait_pass.xml becomes
      // portrait_pass.
      std::string name = std::get<0>(info.param).file;
      name = name.substr(0, name.find('.'));
      return name + "_" + runner::formatName(std::get<1>(info.param)) + "_to_" +
             runner::formatName(std::get<2>(info.param));
    });

// One handle, several frames: each frame gives the same output, and a frame
// of another size in between does not disturb the next.
TEST(ExportedFunctionsFrames, RepeatedFramesOnOneHandleAgree) {
  Engine engine(e2e::sampleConfig("no_network.xml"));
  ASSERT_NE(engine.handle(), nullptr);
  const FrameImage coffee = runner::rgbToNv21(e2e::loadFrame(e2e::samplePath("coffee.png")));
  const FrameImage astronaut = e2e::loadFrame(e2e::samplePath("astronaut.png"));
  // Each call builds new records, so equal results cannot come from an earlier frame's buffer. The
  // checks are EXPECT because ASSERT cannot be used where a value is returned.
  const auto process = [&](const FrameImage& in, PixelFormat outFormat, int w, int h) {
    runner::FrameRecords records;
    std::string error;
    EXPECT_TRUE(records.prepare(in, outFormat, w, h, runner::CaptureValues{}, &error)) << error;
    EXPECT_EQ(api().process(engine.handle(), records.in(), records.out()), 0);
    EXPECT_TRUE(records.guardsIntact());
    FrameImage out;
    EXPECT_TRUE(records.readOutput(&out, &error)) << error;
    return out;
  };
  const FrameImage first = process(coffee, PixelFormat::kNV21, 600, 400);
  // Size, input format and output format change together, to upset whatever the handle may keep
  // between frames.
  const FrameImage other = process(astronaut, PixelFormat::kRGB888, 256, 256);
  EXPECT_EQ(other.width, 256);
  const FrameImage again = process(coffee, PixelFormat::kNV21, 600, 400);
  EXPECT_EQ(first.bytes, again.bytes);
}

}  // namespace
