// ESRGAN-slim x2 built through OpenCV's dnn module, layer by layer from the
// network's own files, as a peer of the engine's runtime in the benchmarks.
#pragma once

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/dnn.hpp>

namespace bench {

// Parses the JSON topology and the weight shard, then adds one dnn layer per listed layer and
// wires it to its producers by name. Weights are found by name through a table of offsets built
// first from the manifest, so that pass has to finish before a convolution is made. An unreadable
// model.json reads as an empty string, on which the JSON parser throws.
inline std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The same network through OpenCV's dnn module, layer by layer from the same weights.
inline cv::dnn::Net openCvEsrgan() {
  const std::string dir = std::string(KEZO_ESRGAN_DIR) + "/x2/";
  const nlohmann::json doc = nlohmann::json::parse(readWhole(dir + "model.json"));
  const std::string shard = readWhole(dir + "group1-shard1of1.bin");
  std::map<std::string, std::pair<size_t, std::vector<int>>> weights;
  // Counts floats, not bytes, in manifest order: a 3 x 3 x 3 x 32 kernel at 0 takes 864, so its
  // bias starts at 864 and the next weight at 896.
  size_t offset = 0;
  for (const auto& w : doc["weightsManifest"][0]["weights"]) {
    std::vector<int> shape = w["shape"].get<std::vector<int>>();
    size_t count = 1;
    for (int d : shape) count *= d;
    weights[w["name"]] = {offset, shape};
    offset += count;
  }
  const auto* data = reinterpret_cast<const float*>(shard.data());
  cv::dnn::Net net;
  net.setInputsNames({"LR"});
  // Id 0 is OpenCV's own input layer, so the InputLayer entry is skipped below.
  std::map<std::string, int> ids{{"LR", 0}};
  for (const auto& layer : doc["modelTopology"]["model_config"]["config"]["layers"]) {
    const std::string cls = layer["class_name"], name = layer["config"]["name"];
    if (cls == "InputLayer") continue;
    const auto& cfg = layer["config"];
    cv::dnn::LayerParams p;
    p.name = name;
    if (cls == "Conv2D") {
      const auto [koff, kshape] = weights[name + "/kernel"];
      const int kh = kshape[0], kw = kshape[1], ci = kshape[2], co = kshape[3];
      // The file stores height, width, in, out; OpenCV wants out, in, height, width. For 3 x 3 x 3
      // x 32, y=1, x=2, i=0, o=5 moves from index 485 to 140.
      cv::Mat kernel(std::vector<int>{co, ci, kh, kw}, CV_32F);
      for (int y = 0; y < kh; ++y)
        for (int x = 0; x < kw; ++x)
          for (int i = 0; i < ci; ++i)
            for (int o = 0; o < co; ++o)
              kernel.ptr<float>()[((static_cast<size_t>(o) * ci + i) * kh + y) * kw + x] =
                  data[koff + ((static_cast<size_t>(y) * kw + x) * ci + i) * co + o];
      cv::Mat bias(1, co, CV_32F);
      std::memcpy(bias.ptr<float>(), data + weights[name + "/bias"].first, co * sizeof(float));
      p.type = "Convolution";
      p.set("kernel_h", kh);
      p.set("kernel_w", kw);
      // Half the kernel keeps the image size for odd kernels: 3 gives 1.
      p.set("pad_h", kh / 2);
      p.set("pad_w", kw / 2);
      p.set("num_output", co);
      p.set("bias_term", true);
      p.blobs = {kernel, bias};
    } else if (cls == "Activation") {
      p.type = "ReLU";
    } else if (cls == "Concatenate") {
      p.type = "Concat";
      p.set("axis", 1);
    } else if (cls == "Add") {
      p.type = "Eltwise";
      p.set("operation", "sum");
    } else if (cls == "UpSampling2D") {
      p.type = "Resize";
      p.set("interpolation", "nearest");
      // The size is listed as height, width, so x takes the second entry.
      p.set("zoom_factor_x", cfg["size"][1].get<int>());
      p.set("zoom_factor_y", cfg["size"][0].get<int>());
    }
    const int id = net.addLayer(name, p.type, p);
    int input = 0;
    // Inputs are numbered in listed order, which sets the channel order of a Concat; at() throws
    // if a producer was not added earlier.
    for (const auto& ref : layer["inbound_nodes"][0]) net.connect(ids.at(ref[0].get<std::string>()), 0, id, input++);
    ids[name] = id;
  }
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  return net;
}

}  // namespace bench
