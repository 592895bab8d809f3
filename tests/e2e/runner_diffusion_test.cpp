// The diffusion sample configuration through the sample runner, on the models
// the build generates: the run succeeds on the network, reports the unet's
// name, and gives the same photograph on every run and in every output format.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dot_free_path.h"
#include "e2e_support.h"

namespace {

using runner::FrameImage;
using runner::PixelFormat;

struct SampleRun {
  e2e::ProcessResult result;
  FrameImage image;
};

SampleRun runDiffusion(const std::string& dir, const std::string& name, const std::vector<std::string>& extra,
                       bool nv21) {
  static const std::string cache = e2e::makeTempDir("cache");
  const std::string out = dir + "/" + name + (nv21 ? ".nv21" : ".png");
  std::vector<std::string> args = {
      "--config", e2e::sampleConfig("diffusion.xml"), "--models", kezotest::DotFreePath(KEZO_MODEL_DIR), "--cache-dir", cache, "-o", out};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(e2e::samplePath("coffee.png"));
  SampleRun run{e2e::runRunner(args), {}};
  if (run.result.exitCode == 0) run.image = nv21 ? e2e::loadFrame(out, 600, 400) : e2e::loadFrame(out);
  return run;
}

TEST(DiffusionSample, RunsTheGeneratedModels) {
  const std::string dir = e2e::makeTempDir("diffusion");
  const SampleRun first = runDiffusion(dir, "first", {}, false);
  ASSERT_EQ(first.result.exitCode, 0) << first.result.out << first.result.err;
  EXPECT_NE(first.result.out.find("status 0 (success), bypass flag 0"), std::string::npos) << first.result.out;
  const nlohmann::json info = nlohmann::json::parse(e2e::lastRunInfo(first.result.out));
  EXPECT_EQ(info.at("c_pr_model"), "sd_unet_64");
  EXPECT_EQ(info.at("c_pr_skip_cause"), 0);

  const FrameImage photo = e2e::loadFrame(e2e::samplePath("coffee.png"));
  ASSERT_EQ(first.image.width, 600);
  ASSERT_EQ(first.image.height, 400);
  // The 8 x 8 mosaic of the untrained models, its detail partly restored by
  // the colour fix: clearly changed, still the photograph.
  const double db = e2e::psnr(first.image, photo);
  EXPECT_GT(db, 18.0);
  EXPECT_LT(db, 40.0);

  // The scheduler's noise term is 0 at the configured alpha products.
  const SampleRun again = runDiffusion(dir, "again", {}, false);
  ASSERT_EQ(again.result.exitCode, 0) << again.result.err;
  EXPECT_EQ(again.image.bytes, first.image.bytes);

  const SampleRun nv21 = runDiffusion(dir, "nv21", {"--out-format", "nv21"}, true);
  ASSERT_EQ(nv21.result.exitCode, 0) << nv21.result.out << nv21.result.err;
  EXPECT_LE(e2e::maxAbsDiff(nv21.image, e2e::referenceToNv21(first.image)), 2);
}

}  // namespace
