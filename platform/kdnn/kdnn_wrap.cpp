// Wraps a layers model (model.json and its weight shard) into a ".kdnn" file
// with fixed boundary tensors:
//   kdnn_wrap MODEL_JSON SHARD OUT TILE UPSCALE TYPE
// The single input is TILE x TILE x 3 and the single output (TILE x UPSCALE)
// squared x 3. TYPE 8 keeps float tensors; 3 makes both signed 16-bit with
// scale 255/32767 and zero point 0, so that 0..32767 spans the network's 0..255.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kdnn_model.h"

namespace {
std::string readText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s MODEL_JSON SHARD OUT TILE UPSCALE TYPE\n", argv[0]);
    return 2;
  }
  const std::string layers = readText(argv[1]);
  const std::string shard = readText(argv[2]);
  const int tile = std::atoi(argv[4]);
  const int upscale = std::atoi(argv[5]);
  const int type = std::atoi(argv[6]);
  if (layers.empty() || shard.size() % sizeof(float) != 0 || tile < 1 || upscale < 1 || (type != 3 && type != 8)) {
    std::fprintf(stderr, "kdnn_wrap: bad arguments or inputs\n");
    return 2;
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(layers);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kdnn_wrap: %s: %s\n", argv[1], e.what());
    return 1;
  }
  const auto& config = doc["modelTopology"]["model_config"]["config"];
  kdnn::Boundary in, out;
  in.layer = config["input_layers"][0][0].get<std::string>();
  out.layer = config["output_layers"][0][0].get<std::string>();
  in.h = in.w = tile;
  out.h = out.w = tile * upscale;
  in.c = out.c = 3;
  in.type = out.type = type;
  if (type == 3) in.scale = out.scale = 255.0f / 32767.0f;
  std::vector<float> weights(shard.size() / sizeof(float));
  std::copy(shard.begin(), shard.end(), reinterpret_cast<char*>(weights.data()));
  const std::vector<uint8_t> file = kdnn::packModel(layers, weights, {in}, {out});
  std::string error;
  if (kdnn::parseModel(file.data(), file.size(), &error) == nullptr) {
    std::fprintf(stderr, "kdnn_wrap: the wrapped model does not load: %s\n", error.c_str());
    return 1;
  }
  std::ofstream o(argv[3], std::ios::binary);
  o.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  return o ? 0 : 1;
}
