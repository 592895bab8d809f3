// Writes the small deterministic latent-diffusion models and their data:
//   kdnn_sd_models OUT_DIR TILE [--data]
// sd_encoder_TILE.kdnn, sd_unet_L.kdnn, sd_unet_static_L.kdnn and
// sd_decoder_TILE.kdnn (L = TILE / 8); with --data also timestep_embed.bin
// and sd_unet_static_weights.bin. README.md gives the functions they compute.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kdnn_model.h"

namespace {
using nlohmann::json;

// Latent means from block-mean RGB, and the log-variances.
constexpr double kMean[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1.0 / 3, 1.0 / 3, 1.0 / 3}};
// At colours (1, 1, 1), rows 0 to 2 give 0.1 - 6 = -5.9 and row 3 gives 0.15 - 6 = -5.85 once the
// bias is added.
constexpr double kLogVar[4][3] = {{0.1, 0, 0}, {0, 0.1, 0}, {0, 0, 0.1}, {0.05, 0.05, 0.05}};
constexpr double kLogVarBias = -6.0;
// Denoiser: a x latent + b x mean(embedding), times the static weights when given.
constexpr double kLatentGain = 0.5;
constexpr double kEmbeddingGain = 0.25;
constexpr int kEmbedH = 16, kEmbedW = 20;  // 320 values
// Per-channel factors that go only into the data file; the static model takes them as an input
// rather than as weights.
constexpr float kStatic[4] = {1.0f, 0.5f, 2.0f, -1.0f};

// Collects a model layer by layer, then packs it. The manifest and the flat weight list must grow
// in the same order, because an entry carries only a name, shape and type, and its values are
// found by position.
class Model {
 public:
  void layer(const std::string& cls, const std::string& name, const std::vector<std::string>& from, json config) {
    config["name"] = name;
    json node = json::array();
    // Each source becomes [layer, node 0, output 0, no extra arguments]. All sources share one
    // node, so a two-input layer such as Add is applied once to both.
    for (const std::string& f : from) node.push_back({f, 0, 0, json::object()});
    layers_.push_back({{"class_name", cls}, {"name", name}, {"config", config},
                       {"inbound_nodes", from.empty() ? json::array() : json::array({node})}});
  }
  // Batch, height and width stay null here; the fixed sizes come from the boundaries passed to
  // write().
  void input(const std::string& name, int c) {
    layer("InputLayer", name, {}, {{"batch_input_shape", {nullptr, nullptr, nullptr, c}}});
  }
  // A 1 x 1 convolution; kernel[in][out], optional bias.
  void conv1x1(const std::string& name, const std::string& from, const std::vector<std::vector<double>>& kernel,
               const std::vector<double>& bias) {
    // The kernel must have at least one row, and every row the length of the first, or the shape
    // would disagree with the number of weights.
    const int in = static_cast<int>(kernel.size()), out = static_cast<int>(kernel[0].size());
    layer("Conv2D", name, {from},
          {{"filters", out}, {"kernel_size", {1, 1}}, {"padding", "valid"}, {"activation", "linear"},
           {"use_bias", !bias.empty()}});
    manifest_.push_back({{"name", name + "/kernel"}, {"shape", {1, 1, in, out}}, {"dtype", "float32"}});
    // The output index runs fastest, as the shape 1, 1, in, out requires: in a 3 x 8 kernel, input
    // 1 and output 2 land at offset 1 * 8 + 2 = 10.
    for (const auto& row : kernel)
      for (double v : row) weights_.push_back(static_cast<float>(v));
    if (!bias.empty()) {
      manifest_.push_back({{"name", name + "/bias"}, {"shape", {out}}, {"dtype", "float32"}});
      for (double v : bias) weights_.push_back(static_cast<float>(v));
    }
  }
  bool write(const std::string& path, const std::vector<kdnn::Boundary>& in, const std::vector<kdnn::Boundary>& out) {
    const json doc = {{"format", "layers-model"},
                      {"modelTopology", {{"model_config", {{"class_name", "Functional"}, {"config", {{"layers", layers_}}}}}}},
                      {"weightsManifest", {{{"paths", {"weights.bin"}}, {"weights", manifest_}}}}};
    const std::vector<uint8_t> file = kdnn::packModel(doc.dump(), weights_, in, out);
    std::string error;
    // Parsing the packed bytes back before the file is opened means that a model the loader
    // rejects never replaces an existing file.
    if (kdnn::parseModel(file.data(), file.size(), &error) == nullptr) {
      std::fprintf(stderr, "kdnn_sd_models: %s does not load: %s\n", path.c_str(), error.c_str());
      return false;
    }
    std::ofstream o(path, std::ios::binary);
    o.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    return static_cast<bool>(o);
  }

 private:
  json layers_ = json::array();
  json manifest_ = json::array();
  std::vector<float> weights_;
};

// The remaining boundary fields keep their defaults.
kdnn::Boundary tensor(const std::string& layer, int h, int w, int c) {
  kdnn::Boundary b;
  b.layer = layer;
  b.h = h;
  b.w = w;
  b.c = c;
  return b;
}

// The left inverse of kMean: (M^T M)^-1 M^T, 3 x 4.
std::vector<std::vector<double>> decoderKernel() {
  // M^T M has 10/9 on the diagonal and 1/9 elsewhere, so its determinant is 4/3 and the division
  // below is defined.
  double a[3][3] = {};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 4; ++k) a[i][j] += kMean[k][i] * kMean[k][j];
  const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                     a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                     a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  double inv[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      // Cyclic indices give each cofactor its sign without a separate factor, and taking rows from
      // j and columns from i transposes them into the adjugate. The result has 11/12 on the
      // diagonal and -1/12 elsewhere.
      const int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
      inv[i][j] = (a[r0][c0] * a[r1][c1] - a[r0][c1] * a[r1][c0]) / det;
    }
  // kernel[in = latent channel k][out = colour i]
  std::vector<std::vector<double>> kernel(4, std::vector<double>(3, 0.0));
  // Latents 0 to 2 weigh 11/12 for their own colour and -1/12 for the others, and latent 3 weighs
  // 1/4 for each. Red (1, 0, 0) encodes to means (1, 0, 0, 1/3) and decodes to red 11/12 + 1/12 =
  // 1, green -1/12 + 1/12 = 0.
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) kernel[k][i] += inv[i][j] * kMean[k][j];
  return kernel;
}

bool writeFloats(const std::string& path, const std::vector<float>& values) {
  std::ofstream o(path, std::ios::binary);
  o.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
  return static_cast<bool>(o);
}
}  // namespace

int main(int argc, char** argv) {
  const bool data = argc == 4 && std::string(argv[3]) == "--data";
  // The argument count is tested first, so argv[2] is read only when present. Text that is not a
  // number becomes 0 and is refused as below 8.
  if ((argc != 3 && !data) || std::atoi(argv[2]) < 8 || std::atoi(argv[2]) % 8 != 0) {
    std::fprintf(stderr, "usage: %s OUT_DIR TILE (a multiple of 8) [--data]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const int tile = std::atoi(argv[2]);
  const int latent = tile / 8;
  const std::string t = std::to_string(tile), l = std::to_string(latent);
  bool ok = true;

  Model encoder;
  encoder.input("image", 3);
  encoder.layer("AveragePooling2D", "blocks", {"image"}, {{"pool_size", {8, 8}}, {"padding", "valid"}});
  std::vector<std::vector<double>> ek(3, std::vector<double>(8));
  std::vector<double> eb(8, 0.0);
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 4; ++k) {
      // The tables are indexed latent first and the kernel colour first, hence the swap. Outputs 0
      // to 3 are the means and 4 to 7 the log-variances; only the latter get a bias.
      ek[c][k] = kMean[k][c];
      ek[c][4 + k] = kLogVar[k][c];
    }
  for (int k = 4; k < 8; ++k) eb[k] = kLogVarBias;
  encoder.conv1x1("moments", "blocks", ek, eb);
  // Accumulating with &= lets the later files be attempted after a failure, which still ends in
  // exit status 1.
  ok &= encoder.write(dir + "/sd_encoder_" + t + ".kdnn", {tensor("image", tile, tile, 3)},
                      {tensor("moments", latent, latent, 8)});

  for (bool withStatic : {false, true}) {
    Model unet;
    unet.input("latent", 4);
    unet.input("embedding", 1);
    std::vector<std::vector<double>> gain(4, std::vector<double>(4, 0.0));
    for (int k = 0; k < 4; ++k) gain[k][k] = kLatentGain;
    unet.conv1x1("scaled", "latent", gain, {});
    // Keeping the dimensions leaves a 1 x 1 x 1 tensor, which the convolution below needs as an
    // image. Its 1 x 1 x 4 result is then broadcast over the latent grid by Add.
    unet.layer("GlobalAveragePooling2D", "embedding_mean", {"embedding"}, {{"keepdims", true}});
    unet.conv1x1("embedding_term", "embedding_mean", {std::vector<double>(4, kEmbeddingGain)}, {});
    unet.layer("Add", "noise", {"scaled", "embedding_term"}, json::object());
    std::vector<kdnn::Boundary> inputs = {tensor("latent", latent, latent, 4), tensor("embedding", kEmbedH, kEmbedW, 1)};
    std::string out = "noise";
    if (withStatic) {
      unet.input("static", 4);
      // With latent 1 and embedding mean 0.3, noise is 0.5 + 0.075 = 0.575; a static factor of -1
      // turns that into -0.575.
      unet.layer("Multiply", "weighted", {"noise", "static"}, json::object());
      inputs.push_back(tensor("static", 1, 1, 4));
      out = "weighted";
    }
    ok &= unet.write(dir + (withStatic ? "/sd_unet_static_" : "/sd_unet_") + l + ".kdnn", inputs,
                     {tensor(out, latent, latent, 4)});
  }

  Model decoder;
  decoder.input("latent", 4);
  // Colours are mixed at latent size, then each pixel is repeated over its 8 x 8 block, so
  // decoding the means returns block averages, not the original detail.
  decoder.conv1x1("colours", "latent", decoderKernel(), {});
  decoder.layer("UpSampling2D", "image", {"colours"}, {{"size", {8, 8}}, {"interpolation", "nearest"}});
  ok &= decoder.write(dir + "/sd_decoder_" + t + ".kdnn", {tensor("latent", latent, latent, 4)},
                      {tensor("image", tile, tile, 3)});

  if (!data) return ok ? 0 : 1;
  std::vector<float> embedding(kEmbedH * kEmbedW);
  // A fixed sine between -0.2 and 0.8, starting at 0.3, so each run writes the same values.
  for (size_t i = 0; i < embedding.size(); ++i) embedding[i] = static_cast<float>(0.3 + 0.5 * std::sin(0.1 * i));
  ok &= writeFloats(dir + "/timestep_embed.bin", embedding);
  ok &= writeFloats(dir + "/sd_unet_static_weights.bin", std::vector<float>(kStatic, kStatic + 4));
  return ok ? 0 : 1;
}
