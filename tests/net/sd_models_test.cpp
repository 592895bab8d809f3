// The generated latent-diffusion models compute what their description says,
// worked out here independently of the generator.
#include <gtest/gtest.h>

#include <random>

#include "kdnn_test_support.h"

namespace {
using kdnntest::Network;

const std::string kModels = KEZO_MODEL_DIR;
constexpr int kTile = 64, kLatent = 8;

// Reads the whole file and copies its bytes into floats in host byte order. The count is size / 4
// rounded down, so 1 to 3 trailing bytes are dropped and an empty file gives an empty vector; the
// callers check the size before they index.
std::vector<float> readFloats(const std::string& path) {
  const std::string bytes = kdnntest::readFile(path);
  std::vector<float> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

TEST(SdModels, EncoderUnetDecoderFollowTheirFormulas) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> value(-1.f, 1.f);
  std::vector<float> image(kTile * kTile * 3);
  for (float& v : image) v = value(rng);

  Network encoder(kModels + "/sd_encoder_64.kdnn", 1, 1);
  const std::vector<float> moments = kdnntest::asFloats(encoder.run({image.data()})[0]);
  ASSERT_EQ(moments.size(), static_cast<size_t>(kLatent * kLatent * 8));
  std::vector<float> means(kLatent * kLatent * 4);
  for (int by = 0; by < kLatent; ++by)
    for (int bx = 0; bx < kLatent; ++bx) {
      // One latent cell covers an 8 x 8 pixel block, so dividing each of the 64 samples by 64
      // makes the running sum the block mean. Cell bx = 2, by = 1 starts at float (8 * 64 + 16) *
      // 3 = 1584.
      double rgb[3] = {};
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
          for (int c = 0; c < 3; ++c) rgb[c] += image[((by * 8 + y) * kTile + bx * 8 + x) * 3 + c] / 64.0;
      const double grey = (rgb[0] + rgb[1] + rgb[2]) / 3;
      const double want[8] = {rgb[0], rgb[1], rgb[2], grey, 0.1 * rgb[0] - 6, 0.1 * rgb[1] - 6, 0.1 * rgb[2] - 6,
                              0.05 * (rgb[0] + rgb[1] + rgb[2]) - 6};
      const float* got = &moments[(by * kLatent + bx) * 8];
      for (int k = 0; k < 8; ++k) ASSERT_NEAR(got[k], want[k], 1e-5) << k;
      // The encoder's own output, not the expected values, feeds the later models, and just the
      // first four of its eight channels.
      for (int k = 0; k < 4; ++k) means[(by * kLatent + bx) * 4 + k] = got[k];
    }

  const std::vector<float> embedding = readFloats(kModels + "/timestep_embed.bin");
  ASSERT_EQ(embedding.size(), 320u);
  double mean = 0;
  for (float e : embedding) mean += e / 320.0;
  Network unet(kModels + "/sd_unet_8.kdnn", 1, 1);
  const std::vector<float> noise = kdnntest::asFloats(unet.run({means.data(), embedding.data()})[0]);
  // A latent value of 0.4 with an embedding mean of 0.2 must give 0.2 + 0.05 = 0.25.
  for (size_t i = 0; i < noise.size(); ++i) ASSERT_NEAR(noise[i], 0.5 * means[i] + 0.25 * mean, 1e-5);
  // Another embedding gives another result.
  std::vector<float> zeros(320, 0.f);
  EXPECT_NE(kdnntest::asFloats(unet.run({means.data(), zeros.data()})[0]), noise);

  const std::vector<float> weights = readFloats(kModels + "/sd_unet_static_weights.bin");
  ASSERT_EQ(weights.size(), 4u);
  Network withStatic(kModels + "/sd_unet_static_8.kdnn", 1, 1);
  const std::vector<float> weighted =
      kdnntest::asFloats(withStatic.run({means.data(), embedding.data(), weights.data()})[0]);
  // Channels are interleaved, so i % 4 is the channel and selects its weight.
  for (size_t i = 0; i < weighted.size(); ++i) ASSERT_NEAR(weighted[i], noise[i] * weights[i % 4], 1e-5);

  // Decoding the means gives back each block's mean colour.
  Network decoder(kModels + "/sd_decoder_64.kdnn", 1, 1);
  const std::vector<float> decoded = kdnntest::asFloats(decoder.run({means.data()})[0]);
  // Integer division maps a pixel to its cell: x = 17, y = 9 reads cell (2, 1), which starts at
  // means[40]. The fourth channel, grey, is not compared.
  for (int y = 0; y < kTile; ++y)
    for (int x = 0; x < kTile; ++x)
      for (int c = 0; c < 3; ++c)
        ASSERT_NEAR(decoded[(y * kTile + x) * 3 + c], means[((y / 8) * kLatent + x / 8) * 4 + c], 1e-5);
}

}  // namespace
