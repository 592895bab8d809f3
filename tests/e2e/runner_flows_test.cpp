// Every sample configuration through the sample runner on the sample
// photographs: output shape, values against the input, run information.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stb/stb_image_write.h>

#include "e2e_support.h"

namespace {

using e2e::loadFrame;
using e2e::runRunner;
using e2e::sampleConfig;
using e2e::samplePath;
using runner::FrameImage;
using runner::PixelFormat;

// Runs the sample configurations on real photographs and compares what comes out with the input,
// with reference conversions or with expected run information. The tests build their arguments and
// pass them through one helper that adds the configuration, the models and a shared kernel cache.
// Results are then read back from the written files, where raw NV21 needs its size supplied
// because the file holds pixels alone. Two tables cover output shape and closeness to the input;
// the single tests cover bypassing, skip causes, several inputs, file formats and dumps.
const std::string kModels = KEZO_SAMPLES_DIR;

// One program-binary cache for the whole executable keeps the runs short.
const std::string& sharedCache() {
  // Created on the first call and kept for the life of the process, so later runs can load the
  // programs that an earlier run compiled.
  static const std::string dir = e2e::makeTempDir("cache");
  return dir;
}

// Returns the result unchecked, because some callers expect a failure. An input path has to be
// part of `extra`.
e2e::ProcessResult runSample(const std::string& config, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--config", sampleConfig(config), "--models", kModels, "--cache-dir", sharedCache()};
  args.insert(args.end(), extra.begin(), extra.end());
  return runRunner(args);
}

// Writes the pixel bytes with no header, so whoever reads the file must be told its width and
// height. The stream closes, and flushes, on return.
void writeRaw(const std::string& path, const FrameImage& frame) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(frame.bytes.data()), static_cast<std::streamsize>(frame.bytes.size()));
}

// Call it after a successful run. An empty text is reported first with the runner's whole output,
// and the parse that follows then throws, which ends the test.
nlohmann::json parseRunInfo(const e2e::ProcessResult& r) {
  const std::string text = e2e::lastRunInfo(r.out);
  EXPECT_FALSE(text.empty()) << r.out;
  return nlohmann::json::parse(text);  // throws on anything that is not JSON
}

// The width, height and format are those expected of the output, not of the input. The flag is the
// number the runner must print after its status.
struct ShapeCase {
  const char* name;
  const char* config;
  const char* input;
  std::vector<std::string> args;
  PixelFormat outFormat;
  int width, height;
  int bypassFlag;
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class SampleConfigShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(SampleConfigShape, WritesOutputOfTheRecordsSizeAndFormat) {
  const ShapeCase& c = GetParam();
  const std::string dir = e2e::makeTempDir(c.name);
  // The file extension has to agree with the output format: a raw .nv21 file is refused for an RGB
  // output record.
  const std::string out = dir + (c.outFormat == PixelFormat::kNV21 ? "/out.nv21" : "/out.png");
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"--output", out, samplePath(c.input)});
  const e2e::ProcessResult r = runSample(c.config, args);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("status 0 (success), bypass flag " + std::to_string(c.bypassFlag)), std::string::npos) << r.out;
  // The raw file is opened with the size the case expects, while a PNG brings its own size, so for
  // PNG the two checks below compare independent values.
  const FrameImage result = c.outFormat == PixelFormat::kNV21 ? loadFrame(out, c.width, c.height) : loadFrame(out);
  EXPECT_EQ(result.width, c.width);
  EXPECT_EQ(result.height, c.height);
  // RGB888 takes three bytes a pixel and NV21 one and a half: 600x400 gives 720000 and 360000
  // bytes.
  EXPECT_EQ(result.bytes.size(), runner::frameBytes(c.outFormat, c.width, c.height));
}

// Two opposite corners, so the face is 140 wide and 180 high. That lies within the size range of
// the pass rule in portrait_pass.xml, which then skips the network.
const std::vector<std::string> kFace = {"--face", "180,70,320,250"};

// Without "--out-format" the output takes the input's format, as the no_network_nv21 row shows.
// The 451 pixel wide chelsea.png appears with RGB888 alone, since NV21 needs even sizes. The
// bypass flag is 0 in the bypass1 row and 1 in the others.
INSTANTIATE_TEST_SUITE_P(
    Table, SampleConfigShape,
    ::testing::Values(
        ShapeCase{"bypass1_rgb", "bypass1.xml", "coffee.png", {}, PixelFormat::kRGB888, 600, 400, 0},
        ShapeCase{"bypass2_rgb", "bypass2.xml", "coffee.png", {}, PixelFormat::kRGB888, 600, 400, 1},
        ShapeCase{"bypass2_to_nv21", "bypass2.xml", "coffee.png", {"--out-format", "nv21"}, PixelFormat::kNV21, 600,
                  400, 1},
        ShapeCase{"bypass2_smaller", "bypass2.xml", "coffee.png", {"--out-size", "300x200"}, PixelFormat::kRGB888, 300,
                  200, 1},
        ShapeCase{"bypass2_odd_rgb", "bypass2.xml", "chelsea.png", {}, PixelFormat::kRGB888, 451, 300, 1},
        ShapeCase{"no_network_rgb", "no_network.xml", "coffee.png", {}, PixelFormat::kRGB888, 600, 400, 1},
        ShapeCase{"no_network_odd_rgb", "no_network.xml", "chelsea.png", {}, PixelFormat::kRGB888, 451, 300, 1},
        ShapeCase{"no_network_nv21", "no_network.xml", "astronaut.png", {"--in-format", "nv21"}, PixelFormat::kNV21,
                  512, 512, 1},
        ShapeCase{"no_network_nv21_to_rgb", "no_network.xml", "astronaut.png", {"--in-format", "nv21", "--out-format",
                  "rgb"}, PixelFormat::kRGB888, 512, 512, 1},
        ShapeCase{"no_network_larger", "no_network.xml", "chelsea.png", {"--out-size", "640x426"},
                  PixelFormat::kRGB888, 640, 426, 1},
        ShapeCase{"portrait_pass_rgb", "portrait_pass.xml", "astronaut.png", kFace, PixelFormat::kRGB888, 512, 512, 1},
        ShapeCase{"portrait_pass_nv21", "portrait_pass.xml", "astronaut.png",
                  {"--face", "180,70,320,250", "--in-format", "nv21"}, PixelFormat::kNV21, 512, 512, 1}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

// The run must succeed and still write a file, although the engine puts nothing in it. PNG is
// lossless, so the grey fill comes back exactly.
TEST(SampleRuns, Bypass1LeavesTheOutputBufferUntouched) {
  const std::string out = e2e::makeTempDir("bypass1") + "/out.png";
  const e2e::ProcessResult r = runSample("bypass1.xml", {"--output", out, samplePath("coffee.png")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const FrameImage result = loadFrame(out);
  for (uint8_t v : result.bytes) ASSERT_EQ(v, 128) << "the runner fills its output buffer mid-grey";
}

TEST(SampleRuns, Bypass2IsTheInputConvertedToTheOutputFormat) {
  const std::string dir = e2e::makeTempDir("bypass2");
  const FrameImage photo = loadFrame(samplePath("coffee.png"));
  // Serves twice: as the raw input of the last run below and as the source of that run's
  // reference.
  const FrameImage nv21 = runner::rgbToNv21(photo);
  writeRaw(dir + "/in.nv21", nv21);

  // RGB888 in and out: the float round trip loses at most one level.
  ASSERT_EQ(runSample("bypass2.xml", {"-o", dir + "/rgb.png", samplePath("coffee.png")}).exitCode, 0);
  const FrameImage rgb = loadFrame(dir + "/rgb.png");
  // The first check bounds the loss against the photograph itself, the second the distance from
  // the reference conversion.
  EXPECT_LE(e2e::maxAbsDiff(rgb, photo), 1);
  EXPECT_LE(e2e::maxAbsDiff(rgb, e2e::bypassReference(photo, PixelFormat::kRGB888)), 1);

  // RGB888 in, NV21 out.
  ASSERT_EQ(runSample("bypass2.xml", {"--out-format", "nv21", "-o", dir + "/rgb_nv21.nv21", samplePath("coffee.png")})
                .exitCode,
            0);
  // Compared with the reference and not with the photograph, whose bytes are in another format and
  // layout.
  EXPECT_LE(e2e::maxAbsDiff(loadFrame(dir + "/rgb_nv21.nv21", 600, 400), e2e::bypassReference(photo, PixelFormat::kNV21)),
            1);

  // NV21 in and out, from a raw file.
  const e2e::ProcessResult r = runSample("bypass2.xml", {"--size", "600x400", "-o", dir + "/nv21.nv21", dir + "/in.nv21"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // No output format was given, so this line confirms that a raw NV21 input keeps its format and
  // size.
  EXPECT_NE(r.out.find("600x400 NV21 -> 600x400 NV21"), std::string::npos) << r.out;
  EXPECT_LE(e2e::maxAbsDiff(loadFrame(dir + "/nv21.nv21", 600, 400), e2e::bypassReference(nv21, PixelFormat::kNV21)),
            1);

  // Cause 1 is what the "ByPass" 2 configuration reports; a normal run reports 0 and the face rule
  // 3.
  const nlohmann::json info = parseRunInfo(r);
  EXPECT_EQ(info.at("c_pr_skip_cause"), 1);
}

// `input` names a PNG in both kinds of case. With `nv21` set, the test converts it and hands the
// runner a raw file.
struct CloseCase {
  const char* name;
  const char* config;
  const char* input;
  std::vector<std::string> args;
  bool nv21;
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class FlowWithoutNetwork : public ::testing::TestWithParam<CloseCase> {};

// Noise reduction and sharpening change the photograph but keep it close.
TEST_P(FlowWithoutNetwork, ChangesTheImageButKeepsItClose) {
  const CloseCase& c = GetParam();
  const std::string dir = e2e::makeTempDir(c.name);
  FrameImage input = loadFrame(samplePath(c.input));
  std::vector<std::string> args = c.args;
  std::string out = dir + "/out.png";
  if (c.nv21) {
    // The converted frame replaces the photograph as the basis of comparison, so the conversion's
    // own loss does not count against the engine.
    input = runner::rgbToNv21(input);
    writeRaw(dir + "/in.nv21", input);
    out = dir + "/out.nv21";
    args.insert(args.end(), {"--size", std::to_string(input.width) + "x" + std::to_string(input.height), "-o", out,
                             dir + "/in.nv21"});
  } else {
    args.insert(args.end(), {"-o", out, samplePath(c.input)});
  }
  const e2e::ProcessResult r = runSample(c.config, args);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const FrameImage result = c.nv21 ? loadFrame(out, input.width, input.height) : loadFrame(out);
  const double db = e2e::psnr(result, input);
  // This bound alone would accept an output identical to the input; the count of changed bytes
  // below rules that out.
  EXPECT_GT(db, 30.0);
  size_t changed = 0;
  // Each differing byte adds one. Both frames must have the same size and format, as the result's
  // index is used for the input too.
  for (size_t i = 0; i < result.bytes.size(); ++i) changed += result.bytes[i] != input.bytes[i];
  // More than a tenth must differ: for 600x400 RGB888 that is over 72000 of 720000 bytes.
  EXPECT_GT(changed, result.bytes.size() / 10) << "PSNR " << db << " dB";
  // Stores the measured value in GoogleTest's XML or JSON report, where a slow drift towards the
  // bound can be seen before the test fails.
  RecordProperty("psnr_db", std::to_string(db));
}

// The portrait row belongs here because its face triggers the pass rule, so that run goes without
// the network too.
INSTANTIATE_TEST_SUITE_P(
    Table, FlowWithoutNetwork,
    ::testing::Values(CloseCase{"coffee_rgb", "no_network.xml", "coffee.png", {}, false},
                      CloseCase{"astronaut_rgb", "no_network.xml", "astronaut.png", {}, false},
                      CloseCase{"chelsea_rgb", "no_network.xml", "chelsea.png", {}, false},
                      CloseCase{"coffee_nv21", "no_network.xml", "coffee.png", {}, true},
                      CloseCase{"astronaut_zoom_nv21", "no_network.xml", "astronaut.png", {"--zoom", "4"}, true},
                      CloseCase{"portrait_pass_rgb", "portrait_pass.xml", "astronaut.png", kFace, false}),
    [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

TEST(SampleRuns, RunInfoParsesAsJson) {
  const std::string out = e2e::makeTempDir("json") + "/out.png";
  const e2e::ProcessResult r = runSample("no_network.xml", {"-o", out, samplePath("chelsea.png")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const nlohmann::json info = parseRunInfo(r);
  ASSERT_TRUE(info.is_object());
  // The size together with the 14 names below fixes the key set exactly: an added key fails here,
  // a renamed one in the loop.
  EXPECT_EQ(info.size(), 14u);
  for (const char* key : {"c_pr_model", "c_pr_skip_cause", "c_pr_spe_model", "c_pr_spe_noterremoon_conf",
                          "c_pr_spe_openset_flag", "c_pr_spe_opensetbin_flag", "c_pr_spe_portrait_ratio",
                          "c_pr_spe_sun_conf", "c_pr_spe_terremoon_conf", "c_pr_spe_top5cls", "c_pr_spe_top5conf",
                          "c_pr_spe_tourist_conf", "c_pr_spe_water_ratio", "c_pr_spe_word_conf"}) {
    EXPECT_TRUE(info.contains(key)) << key;
  }
  EXPECT_TRUE(info.at("c_pr_model").is_string());
  EXPECT_EQ(info.at("c_pr_skip_cause"), 0);
}

// Both runs use the same configuration and photograph, so the face rectangle alone decides the
// outcome.
TEST(SampleRuns, PassRuleSkipsTheNetworkOnlyForAFace) {
  const std::string dir = e2e::makeTempDir("pass");
  const e2e::ProcessResult withFace =
      runSample("portrait_pass.xml", {"--face", "180,70,320,250", "-o", dir + "/face.png", samplePath("astronaut.png")});
  ASSERT_EQ(withFace.exitCode, 0) << withFace.err;
  EXPECT_EQ(parseRunInfo(withFace).at("c_pr_skip_cause"), 3);

  // A face outside the rule's size range: the zoom table picks the GAN flow,
  // whose network cannot be set up on this host.
  const e2e::ProcessResult small =
      runSample("portrait_pass.xml", {"--face", "10,10,40,40", "-o", dir + "/small.png", samplePath("astronaut.png")});
  // A failed frame gives code 1 and must leave no file behind, so the error cannot be mistaken for
  // a result.
  EXPECT_EQ(small.exitCode, 1);
  EXPECT_NE(small.err.find("kezoPrismProcess returned status 6"), std::string::npos) << small.err;
  EXPECT_FALSE(e2e::fileExists(dir + "/small.png"));
}

TEST(SampleRuns, SeveralInputsAndRepeatedFrames) {
  const std::string dir = e2e::makeTempDir("many");
  // Two inputs repeated twice make the four frames whose progress lines are checked next.
  const e2e::ProcessResult r = runSample(
      "no_network.xml", {"--output-dir", dir, "--repeat", "2", samplePath("coffee.png"), samplePath("chelsea.png")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const char* line : {"frame 1 of 4: ", "frame 2 of 4: ", "frame 3 of 4: ", "frame 4 of 4: "}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  }
  // With an output folder, a file takes the input's base name. The widths 600 and 451 show that
  // the two photographs were not mixed up.
  EXPECT_EQ(loadFrame(dir + "/coffee.png").width, 600);
  EXPECT_EQ(loadFrame(dir + "/chelsea.png").width, 451);

  // The same folder is used again, now with NV21, and the extension follows the format:
  // astronaut.png becomes astronaut.nv21.
  const e2e::ProcessResult nv21 =
      runSample("no_network.xml", {"--output-dir", dir, "--in-format", "nv21", samplePath("astronaut.png")});
  ASSERT_EQ(nv21.exitCode, 0) << nv21.err;
  // 512 * 512 * 3 / 2 = 393216 bytes.
  EXPECT_EQ(loadFrame(dir + "/astronaut.nv21", 512, 512).bytes.size(), 512u * 512u * 3u / 2u);
}

// JPEG and BMP photographs are read like PNG ones: "ByPass" 2 gives back the
// decoded photograph within the float round trip.
TEST(SampleRuns, ReadsJpegAndBmpPhotographs) {
  const std::string dir = e2e::makeTempDir("formats");
  const FrameImage photo = loadFrame(samplePath("chelsea.png"));
  // The stb writers return 0 on failure, so a missing input file shows up here and not as a runner
  // error.
  ASSERT_NE(stbi_write_bmp((dir + "/in.bmp").c_str(), photo.width, photo.height, 3, photo.bytes.data()), 0);
  ASSERT_NE(stbi_write_jpg((dir + "/in.jpg").c_str(), photo.width, photo.height, 3, photo.bytes.data(), 90), 0);
  for (const char* name : {"in.bmp", "in.jpg"}) {
    // Appending ".png" keeps the two outputs apart, as in.bmp.png and in.jpg.png, and makes both
    // lossless.
    const std::string in = dir + "/" + name, out = dir + "/" + name + ".png";
    const e2e::ProcessResult r = runSample("bypass2.xml", {"-o", out, in});
    ASSERT_EQ(r.exitCode, 0) << name << ": " << r.err;
    // The reference is the decoded input file, not the original photograph, because JPEG at
    // quality 90 has already changed the pixels.
    EXPECT_LE(e2e::maxAbsDiff(loadFrame(out), loadFrame(in)), 1) << name;
  }
  // BMP stores the pixels without loss, so reading it back must match the photograph exactly.
  EXPECT_EQ(e2e::maxAbsDiff(loadFrame(dir + "/in.bmp"), photo), 0);
}

// The dump folder and name reach the engine: with the dump property on, the
// input dump carries the name as its prefix.
TEST(SampleRuns, DumpFolderAndName) {
  const std::string dir = e2e::makeTempDir("dump");
  // Set before the run because the runner inherits it, and cleared before the first assertion: a
  // failing ASSERT returns at once and would leave dumping on for the tests that follow.
  setenv("camera.pxl.TalaPrism.dump", "4", 1);
  const e2e::ProcessResult r = runSample("no_network.xml", {"--dump-dir", dir + "/dumps", "--dump-name", "sample",
                                                            "-o", dir + "/out.png", samplePath("chelsea.png")});
  unsetenv("camera.pxl.TalaPrism.dump");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The given name "sample" comes first, followed by the engine's own "_prism__input_begin.bmp".
  EXPECT_TRUE(e2e::fileExists(dir + "/dumps/sample_prism__input_begin.bmp"));
}

}  // namespace
