// ESRGAN-slim on the host runtime: the float network against a plain
// double-precision evaluation of the same weights, the signed 16-bit network
// against the float one, and two sessions in flight at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "kdnn_run_hook.h"
#include "kdnn_test_support.h"
#include "latch.h"

namespace {
using kdnntest::Network;

// The side of the square input tile, which has to match the 64 in the model file names below.
constexpr int kTile = 64;
const std::string kModels = KEZO_MODEL_DIR;

// Fills an interleaved RGB tile in the 0 to 255 range; the same seed gives the same tile. In each
// pixel exactly one channel satisfies the modulo test and is random, and which one changes from
// one 8 x 8 cell to the next. At x = 8, y = 0 channels 0 and 1 take the ramp values 16 and 56 and
// channel 2 is random.
std::vector<float> randomTile(uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(0.f, 255.f);
  std::vector<float> v(kTile * kTile * 3);
  // Smooth areas and edges, as a photograph has, rather than pure noise.
  for (int y = 0; y < kTile; ++y)
    for (int x = 0; x < kTile; ++x)
      for (int c = 0; c < 3; ++c)
        v[(y * kTile + x) * 3 + c] = ((x / 8 + y / 8 + c) % 3 == 0) ? value(rng) : 40.f * c + 2.f * x;
  return v;
}

bool haveModels() { return KEZO_HAVE_ESRGAN != 0; }

TEST(Esrgan, FloatNetworksMatchDoubleReference) {
  if (!haveModels()) GTEST_SKIP() << "ESRGAN-slim not fetched: run scripts/setup.sh";
  for (int scale : {2, 4}) {
    SCOPED_TRACE("x" + std::to_string(scale));
    const std::string dir = std::string(KEZO_ESRGAN_DIR) + "/x" + std::to_string(scale) + "/";
    const nlohmann::json doc = nlohmann::json::parse(kdnntest::readFile(dir + "model.json"));
    const std::string shard = kdnntest::readFile(dir + "group1-shard1of1.bin");
    std::vector<float> weights(shard.size() / 4);
    std::memcpy(weights.data(), shard.data(), shard.size());

    const std::vector<float> input = randomTile(scale);
    kdnntest::Image image = kdnntest::makeImage(kTile, kTile, 3);
    std::copy(input.begin(), input.end(), image.v.begin());
    const auto values = kdnntest::Reference(doc, weights).run({{"LR", image}});
    const kdnntest::Image& expected = values.at("SR");
    ASSERT_EQ(expected.h, scale * kTile);

    Network network(kModels + "/esrgan_slim_x" + std::to_string(scale) + "_64_f32.kdnn", 1, 2);
    const std::vector<float> out = kdnntest::asFloats(network.run({input.data()})[0]);
    ASSERT_EQ(out.size(), expected.v.size());
    double worst = 0;
    // Pixel values run to 255, so the limit of 1e-3 on the largest error is about four millionths
    // of full scale.
    for (size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::abs(out[i] - expected.v[i]));
    EXPECT_LE(worst, 1e-3);
  }
}

TEST(Esrgan, QuantisedNetworkAgreesWithFloatWithinTwoSteps) {
  if (!haveModels()) GTEST_SKIP() << "ESRGAN-slim not fetched: run scripts/setup.sh";
  const float scale = 255.f / 32767.f;
  const std::vector<float> input = randomTile(5);
  std::vector<int16_t> q(input.size());
  std::vector<float> dequantised(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    q[i] = static_cast<int16_t>(std::lround(input[i] / scale));
    // The float network gets the rounded input, not the original, so input quantisation adds
    // nothing to the difference measured below. An input of 128 becomes 16448 and goes back as
    // about 128.002.
    dequantised[i] = q[i] * scale;
  }
  Network floats(kModels + "/esrgan_slim_x2_64_f32.kdnn", 1, 2);
  Network shorts(kModels + "/esrgan_slim_x2_64_s16.kdnn", 1, 2);
  float s = 0;
  // Starts at a wrong value, so a getter that reports success without writing is caught.
  int32_t zero = -1;
  ASSERT_EQ(kdnnTensorGetScale(kdnnSessionGetOutputTensorByIndex(shorts.sessions[0], 0), &s), 0);
  ASSERT_EQ(kdnnTensorGetZeroPoint(kdnnSessionGetOutputTensorByIndex(shorts.sessions[0], 0), &zero), 0);
  EXPECT_FLOAT_EQ(s, scale);
  EXPECT_EQ(zero, 0);

  const std::vector<float> want = kdnntest::asFloats(floats.run({dequantised.data()})[0]);
  const std::vector<uint8_t> raw = shorts.run({q.data()})[0];
  ASSERT_EQ(raw.size(), want.size() * 2);
  bool negative = false;
  for (size_t i = 0; i < want.size(); ++i) {
    int16_t v;
    std::memcpy(&v, raw.data() + 2 * i, 2);
    // The 16-bit output cannot leave the range from about -255.008 to 255, so the float result is
    // clipped to it before the comparison.
    const float clipped = std::min(std::max(want[i], -32768 * scale), 32767 * scale);
    ASSERT_NEAR(v * scale, clipped, 2 * scale) << "element " << i;
    negative = negative || v < 0;
  }
  // The network undershoots near edges: negative values survive the boundary.
  EXPECT_TRUE(negative);
}

TEST(Esrgan, TwoSessionsAtOnceGiveWhatEachGivesAlone) {
  if (!haveModels()) GTEST_SKIP() << "ESRGAN-slim not fetched: run scripts/setup.sh";
  Network network(kModels + "/esrgan_slim_x2_64_f32.kdnn", 2, 2);
  EXPECT_EQ(kdnnHostSessionThreads(network.sessions[0]), 1);
  EXPECT_EQ(kdnnHostSessionThreads(network.sessions[1]), 1);
  const std::vector<float> a = randomTile(3), b = randomTile(4);
  const auto aloneA = network.run({a.data()}, 0);
  const auto aloneB = network.run({b.data()}, 1);
  std::vector<std::vector<uint8_t>> togetherA, togetherB;
  {
    // Each run waits at its start until the other has started too.
    kezotest::Latch both(2);
    // The hook holds the latch by reference and is declared after it, so it is destroyed first.
    // Both threads are joined before either goes away.
    kezotest::ScopedRunHook hook([&](void*) { both.arriveAndWait("a run"); });
    std::thread first([&] { togetherA = network.run({a.data()}, 0); });
    std::thread second([&] { togetherB = network.run({b.data()}, 1); });
    first.join();
    second.join();
  }
  // The runs made alone came one after the other, so within this test a maximum of 2 comes from
  // the threaded pair.
  EXPECT_EQ(kdnnHostMaxConcurrentRuns(), 2);
  EXPECT_EQ(togetherA, aloneA);
  EXPECT_EQ(togetherB, aloneB);
  // Without this, sessions that ignored their input would pass the two checks above.
  EXPECT_NE(aloneA, aloneB);
}

}  // namespace
