// Model files for the GAN tests: a per-pixel linear network y = a x + b
// (optionally repeated k x k for a super-resolution shape) in any tensor
// type, and ESRGAN-slim wrapped at any input size.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kdnn_model.h"

namespace gantest {

struct TensorSpec {
  int type = 8;
  float scale = 1.0f;
  int zeroPoint = 0;
};

inline kdnn::Boundary boundaryOf(const std::string& layer, int w, int h, int c, const TensorSpec& t) {
  kdnn::Boundary b;
  b.layer = layer;
  b.w = w;
  b.h = h;
  b.c = c;
  b.type = t.type;
  b.scale = t.scale;
  b.zeroPoint = t.zeroPoint;
  return b;
}

inline nlohmann::json layerOf(const std::string& cls, const std::string& name, const std::string& from,
                              nlohmann::json config) {
  config["name"] = name;
  nlohmann::json inbound = nlohmann::json::array();
  if (!from.empty()) inbound.push_back(nlohmann::json::array({{from, 0, 0, nlohmann::json::object()}}));
  return {{"class_name", cls}, {"name", name}, {"config", config}, {"inbound_nodes", inbound}};
}

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// y = a x + b on each of `c` channels of a w x h input; the output is
// (k w) x (k h), each input pixel repeated over a k x k block (k below -1:
// every -k-th pixel of each row and column is kept). `outChannels`
// channels out (the extra ones repeat channel 0 with the same map).
inline void writeLinearModel(const std::string& path, int w, int h, int c, const TensorSpec& in,
                             const TensorSpec& out, float a, float b, int k = 1, int outChannels = 3) {
  nlohmann::json layers = nlohmann::json::array();
  layers.push_back(layerOf("InputLayer", "in", "", {{"batch_input_shape", {nullptr, nullptr, nullptr, c}}}));
  const int stride = k < -1 ? -k : 1;
  layers.push_back(layerOf("Conv2D", "lin", "in",
                           {{"filters", outChannels}, {"kernel_size", {1, 1}}, {"strides", {stride, stride}},
                            {"padding", "same"}, {"activation", "linear"}, {"use_bias", true}}));
  std::string last = "lin";
  if (k > 1) {
    layers.push_back(layerOf("UpSampling2D", "up", "lin", {{"size", {k, k}}, {"interpolation", "nearest"}}));
    last = "up";
  }
  std::vector<float> weights;
  for (int i = 0; i < c; ++i) {
    for (int o = 0; o < outChannels; ++o) weights.push_back(o == i || (o >= c && i == 0) ? a : 0.0f);
  }
  for (int o = 0; o < outChannels; ++o) weights.push_back(b);
  nlohmann::json manifest = {{{"name", "lin/kernel"}, {"shape", {1, 1, c, outChannels}}, {"dtype", "float32"}},
                             {{"name", "lin/bias"}, {"shape", {outChannels}}, {"dtype", "float32"}}};
  const nlohmann::json doc = {
      {"format", "layers-model"},
      {"modelTopology", {{"model_config", {{"class_name", "Functional"}, {"config", {{"layers", layers}}}}}}},
      {"weightsManifest", {{{"paths", {"w.bin"}}, {"weights", manifest}}}}};
  writeBytes(path, kdnn::packModel(doc.dump(), weights, {boundaryOf("in", w, h, c, in)},
                                   {boundaryOf(last, k > 0 ? k * w : w / stride, k > 0 ? k * h : h / stride,
                                               outChannels, out)}));
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ESRGAN-slim x`scale` with float tensors of a w x h input; false when the
// network's files are missing.
inline bool writeEsrgan(const std::string& esrganDir, const std::string& path, int w, int h, int scale) {
  const std::string dir = esrganDir + "/x" + std::to_string(scale);
  const std::string layers = readText(dir + "/model.json");
  const std::string shard = readText(dir + "/group1-shard1of1.bin");
  if (layers.empty() || shard.empty()) return false;
  const nlohmann::json doc = nlohmann::json::parse(layers);
  const auto& config = doc["modelTopology"]["model_config"]["config"];
  std::vector<float> weights(shard.size() / sizeof(float));
  std::copy(shard.begin(), shard.begin() + static_cast<std::ptrdiff_t>(weights.size() * sizeof(float)),
            reinterpret_cast<char*>(weights.data()));
  const TensorSpec f32;
  writeBytes(path, kdnn::packModel(layers, weights,
                                   {boundaryOf(config["input_layers"][0][0].get<std::string>(), w, h, 3, f32)},
                                   {boundaryOf(config["output_layers"][0][0].get<std::string>(), scale * w,
                                               scale * h, 3, f32)}));
  return true;
}

}  // namespace gantest
