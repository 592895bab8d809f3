// A parsed ".kdnn" model: the layer graph with shapes checked end to end, the
// float weights, and the boundary description of each input and output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kdnn {

enum class Op { Input, Conv, Eltwise, Add, Mul, Concat, Upsample, AvgPool, GlobalAvgPool, SpaceToDepth, DepthToSpace };

enum class Act { None, Relu, Sigmoid, Tanh, Leaky };

struct Shape {
  int h = 0, w = 0, c = 0;
  bool operator==(const Shape& o) const { return h == o.h && w == o.w && c == o.c; }
  size_t elements() const { return static_cast<size_t>(h) * w * c; }
};

struct Layer {
  std::string name;
  Op op = Op::Input;
  std::vector<int> inputs;  // value ids
  int output = -1;          // value id
  // Conv2D
  int kh = 1, kw = 1, sh = 1, sw = 1, dh = 1, dw = 1;
  int padTop = 0, padLeft = 0, padBottom = 0, padRight = 0;
  int filters = 0;
  size_t kernelOffset = 0;  // floats into the weights, [kh][kw][cin][filters]
  size_t biasOffset = 0;
  bool hasBias = false;
  // Conv2D activation or an Activation / LeakyReLU layer
  Act act = Act::None;
  float alpha = 0.f;
  // UpSampling2D, pooling, space/depth
  int fy = 1, fx = 1;
  bool bilinear = false;
  int poolH = 1, poolW = 1, poolSH = 1, poolSW = 1;
  int block = 1;
};

struct Boundary {
  std::string layer;
  int value = -1;
  int n = 1, h = 0, w = 0, c = 0;
  int type = 8;
  float scale = 1.f;
  int32_t zeroPoint = 0;
};

struct Model {
  std::vector<Layer> layers;  // in execution order
  std::vector<Shape> values;
  std::vector<Boundary> inputs, outputs;
  std::vector<float> weights;
};

// Bounds on what a model may ask for: each side and channel count of a
// tensor, the elements of a tensor, the floats of the weight shard, and the
// nesting of the document (its values are copied and printed recursively).
constexpr int64_t kMaxSide = 65536;
constexpr int64_t kMaxElements = int64_t{1} << 31;
constexpr uint64_t kMaxWeightFloats = uint64_t{1} << 31;
constexpr int kMaxDocumentDepth = 64;

// The fixed header that opens a model file.
constexpr size_t kModelHeaderBytes = 24;

// Checks a header against the size of the whole file: true when the file
// holds exactly the document and weights the header announces.
bool checkModelHeader(const uint8_t* header, size_t headerSize, uint64_t fileSize, std::string* error);

// Parses and checks a model file's bytes. On failure returns null and puts
// the reason into `error`.
std::shared_ptr<const Model> parseModel(const uint8_t* data, size_t size, std::string* error);

// Writes a model file from a layers-model JSON text (topology and weights
// manifest), the weights in manifest order, and the boundary tensors.
std::vector<uint8_t> packModel(const std::string& layersJson, const std::vector<float>& weights,
                               const std::vector<Boundary>& inputs, const std::vector<Boundary>& outputs);

}  // namespace kdnn
