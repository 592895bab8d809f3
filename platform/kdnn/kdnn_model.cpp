/*
 * Turns the bytes of a model file into a checked Model, and packs such a file from its parts. Data
 * passes through the header check, a JSON parse with bounded nesting, and then a build that reads
 * the boundary tensors, the weight manifest and the layers in that order, since layers look up
 * what the earlier stages collected. A broken rule throws, and the two public checkers turn that
 * into a false or null result with the reason as text. Layers must be listed after the ones they
 * read, which makes list order a valid execution order.
 */
#include "kdnn_model.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace kdnn {
namespace {
using nlohmann::json;

// Bytes 0 to 7 of a file. After them come the document size (4 bytes at 8), four bytes the reader
// does not look at, the weight size (8 bytes at 16), the document from 24 on, and the weights
// directly behind it.
constexpr char kMagic[8] = {'K', 'D', 'N', 'N', 'M', 'D', 'L', '1'};

// Its own type, so that checkModelHeader can catch a refused file and let other exceptions, such
// as a failed allocation, pass through.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Being noreturn lets functions such as activation end in a call of it without a return value.
[[noreturn]] void fail(const std::string& why) { throw Failure(why); }

int positive(const json& v, const char* what) {
  // A number written with a fraction, such as 3.0, is not an integer to the JSON library and is
  // refused. An unsigned value above the signed 64-bit range converts to a negative one and fails
  // the lower bound.
  if (!v.is_number_integer() || v.get<long long>() < 1 || v.get<long long>() > kMaxSide) fail(std::string("bad ") + what);
  return v.get<int>();
}

// Any integer of int range; a fraction or a larger number is refused rather
// than converted.
int integer(const json& v, const char* what) {
  // Unsigned values are compared as unsigned: read as signed, 2^64 - 1 would become -1 and pass
  // for a valid int.
  const bool fits = v.is_number_unsigned() ? v.get<unsigned long long>() <= INT_MAX
                                           : v.is_number_integer() && v.get<long long>() >= INT_MIN &&
                                                 v.get<long long>() <= INT_MAX;
  if (!fits) fail(std::string("bad ") + what);
  return v.get<int>();
}

// The fallback stands in only for an absent key; a key that is present but null is refused.
int integer(const json& config, const char* key, int fallback) {
  return config.contains(key) ? integer(config[key], key) : fallback;
}

// Reads a setting that is either one number for both axes or a [height, width] array. An array of
// another length falls through to positive, which refuses it.
std::pair<int, int> pair(const json& config, const char* key, int fallback) {
  if (!config.contains(key)) return {fallback, fallback};
  const json& v = config[key];
  if (v.is_array() && v.size() == 2) return {positive(v[0], key), positive(v[1], key)};
  return {positive(v, key), positive(v, key)};
}

Act activation(const json& v) {
  // A value that is not a string matches none of the names and ends in the error. Act::Leaky has
  // no name here; only a LeakyReLU layer sets it.
  const std::string name = v.is_string() ? v.get<std::string>() : "";
  if (name == "linear") return Act::None;
  if (name == "relu") return Act::Relu;
  if (name == "sigmoid") return Act::Sigmoid;
  if (name == "tanh") return Act::Tanh;
  fail("unsupported activation " + v.dump());
}

// The layer names a layer's first inbound node refers to.
std::vector<std::string> inbound(const json& layer) {
  std::vector<std::string> names;
  // No inbound nodes gives an empty list, which suits an InputLayer; the other layer types then
  // fail their input count.
  if (!layer.contains("inbound_nodes") || !layer["inbound_nodes"].is_array() || layer["inbound_nodes"].empty())
    return names;
  const json& node = layer["inbound_nodes"][0];
  if (!node.is_array()) fail("bad inbound nodes of " + layer.value("name", std::string("?")));
  // Each reference is itself an array that opens with the layer name; what follows the name is not
  // used.
  for (const json& ref : node) {
    if (!ref.is_array() || ref.empty() || !ref[0].is_string()) fail("bad inbound reference");
    names.push_back(ref[0].get<std::string>());
  }
  return names;
}

// A shape while it is computed: 64 bits, so that no product wraps before
// the bounds are checked.
struct Extent {
  int64_t h = 0, w = 0, c = 0;
  Extent() = default;
  Extent(int64_t height, int64_t width, int64_t channels) : h(height), w(width), c(channels) {}
  // Not explicit, so that a layer which keeps its input's shape can simply assign in[0] to its
  // output extent.
  Extent(const Shape& s) : h(s.h), w(s.w), c(s.c) {}
};

Shape bounded(const Extent& e, const std::string& layer) {
  if (e.h < 1 || e.w < 1 || e.c < 1) fail("layer " + layer + " has an empty output");
  // The sides are tested before the product, so the product is at most 2^48 and fits 64 bits.
  // 65536 x 65536 x 1 passes the side test and is refused for its 2^32 elements.
  if (e.h > kMaxSide || e.w > kMaxSide || e.c > kMaxSide || e.h * e.w * e.c > kMaxElements)
    fail("layer " + layer + " is " + std::to_string(e.h) + "x" + std::to_string(e.w) + "x" + std::to_string(e.c) +
         ", beyond " + std::to_string(kMaxSide) + " a side or " + std::to_string(kMaxElements) + " elements");
  return {static_cast<int>(e.h), static_cast<int>(e.w), static_cast<int>(e.c)};
}

// What a dilated kernel covers along one axis; beyond a tensor side it could
// only ever read padding.
int64_t kernelSpan(int k, int d, const std::string& layer) {
  // A kernel of 3 with dilation 2 covers (3 - 1) * 2 + 1 = 5 positions. Both factors are at most
  // 65536, so the 64-bit product cannot wrap.
  const int64_t span = (int64_t{k} - 1) * d + 1;
  if (span > kMaxSide)
    fail("layer " + layer + ": the dilated kernel spans " + std::to_string(span) + ", beyond " +
         std::to_string(kMaxSide));
  return span;
}

// "same" padding of one axis as the layers model computes it; the output side.
int64_t samePadding(int64_t in, int64_t span, int64_t s, int* before, int* after) {
  // The input divided by the stride, rounded up. For in 6, span 3 and stride 2, out is 3 and total
  // is 2 * 2 + 3 - 6 = 1, giving 0 before and 1 after: an odd total puts the extra one at the end.
  const int64_t out = (in + s - 1) / s;
  // The maximum matters when the stride exceeds the span: in 6, span 1, stride 3 gives out 2 and 3
  // + 1 - 6 = -2, which means no padding.
  const int64_t total = std::max<int64_t>(0, (out - 1) * s + span - in);  // below span
  *before = static_cast<int>(total / 2);
  *after = static_cast<int>(total - total / 2);
  return out;
}

// Appends the described tensors to `into`, leaving Boundary::value unset: the layers are not known
// yet, and build fills it in at its end.
void parseBoundaries(const json& list, std::vector<Boundary>* into, const char* what) {
  if (!list.is_array() || list.empty()) fail(std::string("no ") + what);
  for (const json& b : list) {
    Boundary t;
    t.layer = b.at("layer").get<std::string>();
    t.n = positive(b.at("n"), "n");
    t.h = positive(b.at("h"), "h");
    t.w = positive(b.at("w"), "w");
    t.c = positive(b.at("c"), "c");
    t.type = integer(b.at("type"), "type");
    // NaN has no JSON form: it arrives as null, which is refused like any non-number.
    if (b.contains("scale") && !b["scale"].is_number()) fail(std::string(what) + " " + t.layer + ": bad scale");
    t.scale = b.value("scale", 1.0f);
    t.zeroPoint = integer(b, "zero_point", 0);
    if (t.n != 1) fail(std::string(what) + " " + t.layer + ": batch must be 1");
    // Of the accepted codes, the runtime's Tensor counts two bytes an element for 3 and 4 and four
    // bytes for 8.
    if (t.type != 3 && t.type != 4 && t.type != 8) fail(std::string(what) + " " + t.layer + ": unsupported type");
    // Checked after the conversion to float, since a tiny JSON number can become 0 there. The
    // runtime divides by the scale when it stores quantised outputs, so it must be above zero.
    if (!std::isfinite(t.scale) || t.scale <= 0.f) fail(std::string(what) + " " + t.layer + ": bad scale");
    into->push_back(t);
  }
}

// Throws on anything missing or inconsistent, either through fail or from the JSON library's own
// at() and get(). Expects weightSize to be a multiple of four, which header has checked.
std::shared_ptr<Model> build(const json& doc, const uint8_t* weightBytes, size_t weightSize) {
  auto model = std::make_shared<Model>();
  parseBoundaries(doc.at("inputs"), &model->inputs, "input");
  parseBoundaries(doc.at("outputs"), &model->outputs, "output");

  // Weights in manifest order. The file's floats bound every count before it
  // is multiplied further, so none wraps.
  std::map<std::string, std::pair<size_t, std::vector<int>>> weights;
  // header has capped this at 2^31 floats, which keeps the products below small.
  const uint64_t available = weightSize / sizeof(float);
  uint64_t floats = 0;
  for (const json& group : doc.at("weightsManifest")) {
    for (const json& w : group.at("weights")) {
      if (w.value("dtype", std::string("float32")) != "float32" || w.contains("quantization"))
        fail("weight " + w.value("name", std::string("?")) + " is not float32");
      const std::string name = w.at("name").get<std::string>();
      const auto beyond = [&] {
        fail("weight count " + std::to_string(available) + " does not match the manifest, which needs more from " +
             name + " on");
      };
      std::vector<int> shape;
      // Starts at 1, so an empty shape counts as one float. Testing after each dimension keeps
      // count within `available` before the next multiplication by at most 65536.
      uint64_t count = 1;
      for (const json& d : w.at("shape")) {
        shape.push_back(positive(d, "weight dimension"));
        count *= static_cast<uint64_t>(shape.back());
        if (count > available) beyond();
      }
      // floats never exceeds available, so the subtraction cannot wrap. With 100 available and 90
      // taken, a weight of 12 is refused because only 10 are left.
      if (count > available - floats) beyond();
      // The offset counts floats, not bytes, from the start of the weight block, and comes purely
      // from manifest order.
      weights[name] = {floats, shape};
      floats += count;
    }
  }
  // Catches the opposite case as well: floats in the file that no manifest entry claims.
  if (floats * sizeof(float) != weightSize)
    fail("weight count " + std::to_string(weightSize / sizeof(float)) + " does not match the manifest's " +
         std::to_string(floats));
  model->weights.resize(floats);
  // Copied as bytes, because the weights start right after text of any length and may be unaligned
  // for float. An empty block is skipped, so memcpy gets no null pointer.
  if (weightSize != 0) std::memcpy(model->weights.data(), weightBytes, weightSize);
  for (float v : model->weights)
    if (!std::isfinite(v)) fail("weights hold a value that is not finite");

  const json& topology = doc.at("modelTopology");
  // The layer list sits either under model_config or directly in the topology.
  const json& config = topology.contains("model_config") ? topology["model_config"].at("config") : topology.at("config");
  // Layer name to value id. A name is entered only once its layer is finished, so a layer can
  // refer neither to itself nor to a later one, and the graph has no cycles.
  std::map<std::string, int> valueOf;
  // Looks up a weight by its full name and returns its float offset; the shape must match
  // dimension by dimension, not just in element count.
  auto weight = [&](const std::string& name, const std::vector<int>& shape) -> size_t {
    auto it = weights.find(name);
    if (it == weights.end()) fail("missing weight " + name);
    if (it->second.second != shape) fail("weight " + name + " has the wrong shape");
    return it->second.first;
  };

  for (const json& entry : config.at("layers")) {
    const std::string cls = entry.at("class_name").get<std::string>();
    const json& cfg = entry.at("config");
    Layer layer;
    layer.name = entry.contains("name") ? entry["name"].get<std::string>() : cfg.at("name").get<std::string>();
    if (valueOf.count(layer.name)) fail("layer " + layer.name + " appears twice");
    // The input shapes in inbound order, which Concatenate, Add and Multiply depend on.
    std::vector<Shape> in;
    for (const std::string& ref : inbound(entry)) {
      auto it = valueOf.find(ref);
      if (it == valueOf.end()) fail("layer " + layer.name + " reads " + ref + " before it is made");
      layer.inputs.push_back(it->second);
      in.push_back(model->values[it->second]);
    }
    auto need = [&](size_t count) {
      if (in.size() != count) fail("layer " + layer.name + " has " + std::to_string(in.size()) + " inputs");
    };
    Extent out;
    if (cls == "InputLayer") {
      need(0);
      const Boundary* b = nullptr;
      for (const Boundary& t : model->inputs)
        if (t.layer == layer.name) b = &t;
      if (b == nullptr) fail("input layer " + layer.name + " has no boundary description");
      const json& shape = cfg.contains("batch_input_shape") ? cfg["batch_input_shape"] : cfg.value("batch_shape", json());
      // The input's size comes from its boundary description. The layer's own shape is consulted
      // only for its channel count, and only where that is given as an integer.
      if (shape.is_array() && shape.size() == 4 && shape[3].is_number_integer() && shape[3].get<int>() != b->c)
        fail("input " + layer.name + " has " + std::to_string(b->c) + " channels, the layer " + shape[3].dump());
      layer.op = Op::Input;
      out = {b->h, b->w, b->c};
    } else if (cls == "Conv2D") {
      need(1);
      if (cfg.value("data_format", std::string("channels_last")) != "channels_last") fail("Conv2D must be channels_last");
      if (integer(cfg, "groups", 1) != 1) fail("grouped Conv2D is not supported");
      layer.op = Op::Conv;
      layer.filters = positive(cfg.at("filters"), "filters");
      std::tie(layer.kh, layer.kw) = pair(cfg, "kernel_size", 1);
      std::tie(layer.sh, layer.sw) = pair(cfg, "strides", 1);
      std::tie(layer.dh, layer.dw) = pair(cfg, "dilation_rate", 1);
      const std::string padding = cfg.value("padding", std::string("valid"));
      layer.act = activation(cfg.value("activation", json("linear")));
      out.c = layer.filters;
      // From here on a dilated kernel is treated as a solid one of this span, both for padding and
      // for output size.
      const int64_t spanH = kernelSpan(layer.kh, layer.dh, layer.name);
      const int64_t spanW = kernelSpan(layer.kw, layer.dw, layer.name);
      if (padding == "same") {
        out.h = samePadding(in[0].h, spanH, layer.sh, &layer.padTop, &layer.padBottom);
        out.w = samePadding(in[0].w, spanW, layer.sw, &layer.padLeft, &layer.padRight);
      } else if (padding == "valid") {
        if (in[0].h < spanH || in[0].w < spanW) fail("layer " + layer.name + ": the kernel is larger than its input");
        // Counts the positions where the whole kernel fits: in 7, span 3, stride 2 gives (7 - 3) /
        // 2 + 1 = 3.
        out.h = (in[0].h - spanH) / layer.sh + 1;
        out.w = (in[0].w - spanW) / layer.sw + 1;
      } else {
        fail("layer " + layer.name + ": unsupported padding " + padding);
      }
      // Weights are found by layer name, so renaming a layer in the topology means renaming its
      // manifest entries too.
      layer.kernelOffset = weight(layer.name + "/kernel", {layer.kh, layer.kw, in[0].c, layer.filters});
      // Bias is on unless switched off, and a layer that has it must find a bias weight of one
      // float per filter.
      layer.hasBias = cfg.value("use_bias", true);
      if (layer.hasBias) layer.biasOffset = weight(layer.name + "/bias", {layer.filters});
    } else if (cls == "Activation" || cls == "ReLU" || cls == "LeakyReLU") {
      need(1);
      layer.op = Op::Eltwise;
      if (cls == "Activation") {
        layer.act = activation(cfg.at("activation"));
      } else if (cls == "ReLU") {
        layer.act = Act::Relu;
      } else {
        layer.act = Act::Leaky;
        // alpha wins over negative_slope, and 0.3 applies when neither key is present.
        layer.alpha = cfg.value("alpha", cfg.value("negative_slope", 0.3f));
        if (!std::isfinite(layer.alpha)) fail("layer " + layer.name + ": bad alpha");
      }
      out = in[0];
    } else if (cls == "Add" || cls == "Multiply") {
      if (in.size() != 2) fail("layer " + layer.name + " must have two inputs");
      layer.op = cls == "Add" ? Op::Add : Op::Mul;
      // One side may be a 1 x 1 broadcast of the other's channels.
      const bool same = in[0] == in[1];
      // Only the second input may be the 1 x 1 one: 32x32x8 with 1x1x8 passes, the reverse order
      // does not. The output therefore takes the first input's shape.
      const bool broadcast = in[1].h == 1 && in[1].w == 1 && in[1].c == in[0].c;
      if (!same && !broadcast) fail("layer " + layer.name + ": the shapes of its inputs do not match");
      out = in[0];
    } else if (cls == "Concatenate") {
      if (in.size() < 2) fail("layer " + layer.name + " must have two inputs or more");
      const int axis = integer(cfg, "axis", -1);
      // In the height, width, channel layout with a batch in front, axis 3 and axis -1 are both
      // the channels.
      if (axis != -1 && axis != 3) fail("layer " + layer.name + ": only channel concatenation is supported");
      layer.op = Op::Concat;
      // Channels start at 0 and are summed in 64 bits; bounded judges the total afterwards.
      out = {in[0].h, in[0].w, 0};
      for (const Shape& s : in) {
        if (s.h != out.h || s.w != out.w) fail("layer " + layer.name + ": the shapes of its inputs do not match");
        out.c += s.c;
      }
    } else if (cls == "UpSampling2D") {
      need(1);
      layer.op = Op::Upsample;
      std::tie(layer.fy, layer.fx) = pair(cfg, "size", 2);
      const std::string interpolation = cfg.value("interpolation", std::string("nearest"));
      if (interpolation != "nearest" && interpolation != "bilinear")
        fail("layer " + layer.name + ": unsupported interpolation " + interpolation);
      layer.bilinear = interpolation == "bilinear";
      // Widened before multiplying, since 65536 * 65536 does not fit an int.
      out = {int64_t{in[0].h} * layer.fy, int64_t{in[0].w} * layer.fx, in[0].c};
    } else if (cls == "AveragePooling2D") {
      need(1);
      layer.op = Op::AvgPool;
      std::tie(layer.poolH, layer.poolW) = pair(cfg, "pool_size", 2);
      // Absent or null strides mean windows that touch without overlapping: the stride equals the
      // pool size.
      if (cfg.contains("strides") && !cfg["strides"].is_null()) {
        std::tie(layer.poolSH, layer.poolSW) = pair(cfg, "strides", 1);
      } else {
        layer.poolSH = layer.poolH;
        layer.poolSW = layer.poolW;
      }
      if (cfg.value("padding", std::string("valid")) != "valid") fail("layer " + layer.name + ": only valid pooling");
      if (in[0].h < layer.poolH || in[0].w < layer.poolW) fail("layer " + layer.name + ": pool larger than input");
      // Rows or columns that do not fill a window are left out: height 7 with pool 2 and stride 2
      // gives 3, and the last row is not read.
      out = {(in[0].h - layer.poolH) / layer.poolSH + 1, (in[0].w - layer.poolW) / layer.poolSW + 1, in[0].c};
    } else if (cls == "GlobalAveragePooling2D") {
      need(1);
      // The result keeps its two unit sides, so it can serve directly as the 1 x 1 second input of
      // an Add or Multiply.
      if (!cfg.value("keepdims", true)) fail("layer " + layer.name + ": keepdims must be true");
      layer.op = Op::GlobalAvgPool;
      out = {1, 1, in[0].c};
    } else if (cls == "SpaceToDepth" || cls == "DepthToSpace") {
      need(1);
      layer.block = positive(cfg.at("block_size"), "block_size");
      // In 64 bits because b * b can reach 2^32. With a block of 2, 8x8x3 becomes 4x4x12 by
      // SpaceToDepth, and DepthToSpace turns it back.
      const int64_t b = layer.block;
      if (cls == "SpaceToDepth") {
        if (in[0].h % b || in[0].w % b) fail("layer " + layer.name + ": size not a multiple of the block");
        layer.op = Op::SpaceToDepth;
        out = {in[0].h / b, in[0].w / b, in[0].c * b * b};
      } else {
        if (in[0].c % (b * b)) fail("layer " + layer.name + ": channels not a multiple of the block area");
        layer.op = Op::DepthToSpace;
        out = {in[0].h * b, in[0].w * b, in[0].c / (b * b)};
      }
    } else {
      fail("unsupported layer " + cls + " (" + layer.name + ")");
    }
    // Each layer adds exactly one value, so a value id is also the index of the layer that makes
    // it. The input check after the loops relies on that.
    layer.output = static_cast<int>(model->values.size());
    // The one place where an extent becomes a Shape, so no layer's output escapes the size bounds.
    model->values.push_back(bounded(out, layer.name));
    valueOf[layer.name] = layer.output;
    model->layers.push_back(layer);
  }

  // Ties the boundary tensors to values by layer name. An output may name any layer, while an
  // input must also be an InputLayer.
  for (auto* list : {&model->inputs, &model->outputs}) {
    for (Boundary& b : *list) {
      auto it = valueOf.find(b.layer);
      if (it == valueOf.end()) fail("boundary tensor " + b.layer + " names no layer");
      b.value = it->second;
      const Shape& s = model->values[b.value];
      if (s.h != b.h || s.w != b.w || s.c != b.c)
        fail("tensor " + b.layer + " is " + std::to_string(s.h) + "x" + std::to_string(s.w) + "x" +
             std::to_string(s.c) + ", not the declared " + std::to_string(b.h) + "x" + std::to_string(b.w) + "x" +
             std::to_string(b.c));
    }
  }
  for (const Boundary& b : model->inputs)
    if (model->layers[b.value].op != Op::Input) fail("input " + b.layer + " is not an input layer");
  return model;
}

uint64_t readLe(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  // Goes from the last byte to the first, so the result does not depend on the host's byte order:
  // bytes 01 02 read as 0x0201, or 513.
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The inverse of readLe: lowest byte first, with bits beyond `bytes` bytes dropped.
void writeLe(std::vector<uint8_t>* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The header's document and weight sizes, once they fit the file exactly.
std::pair<uint64_t, uint64_t> header(const uint8_t* data, size_t headerSize, uint64_t fileSize) {
  // headerSize is what the caller has in memory and fileSize what the file holds; both must cover
  // the header before fields are read or sizes subtracted.
  if (data == nullptr || headerSize < kModelHeaderBytes || fileSize < kModelHeaderBytes ||
      std::memcmp(data, kMagic, sizeof(kMagic)) != 0)
    fail("not a kdnn model file");
  const uint64_t jsonBytes = readLe(data + 8, 4);
  const uint64_t weightBytes = readLe(data + 16, 8);
  // The first comparison keeps the subtraction in the second from wrapping. A 100-byte file has 76
  // bytes after the header, so a 60-byte document demands exactly 16 bytes of weights.
  if (jsonBytes > fileSize - kModelHeaderBytes || weightBytes != fileSize - kModelHeaderBytes - jsonBytes)
    fail("truncated or padded model file (" + std::to_string(fileSize) + " bytes)");
  if (weightBytes % sizeof(float) != 0) fail("weight bytes are not whole floats");
  if (weightBytes / sizeof(float) > kMaxWeightFloats)
    fail("the weights hold " + std::to_string(weightBytes / sizeof(float)) + " floats, beyond " +
         std::to_string(kMaxWeightFloats));
  return {jsonBytes, weightBytes};
}
}  // namespace

// Needs only the first bytes, which lets a caller judge a file before reading the rest. `error`
// may be null.
bool checkModelHeader(const uint8_t* data, size_t headerSize, uint64_t fileSize, std::string* error) {
  try {
    header(data, headerSize, fileSize);
    return true;
  } catch (const Failure& e) {
    if (error != nullptr) *error = e.what();
    return false;
  }
}

std::shared_ptr<const Model> parseModel(const uint8_t* data, size_t size, std::string* error) {
  try {
    const auto [jsonBytes, weightBytes] = header(data, size, size);
    // The callback runs during the parse, so a document nested too deeply is given up at once; the
    // exception it throws travels out through json::parse to the handlers below.
    const json doc = json::parse(data + kModelHeaderBytes, data + kModelHeaderBytes + jsonBytes,
                                 [](int depth, json::parse_event_t, json&) {
                                   if (depth > kMaxDocumentDepth)
                                     fail("the document nests deeper than " + std::to_string(kMaxDocumentDepth));
                                   return true;
                                 });
    // The model copies its weights and strings, so the caller may release `data` on return.
    return build(doc, data + kModelHeaderBytes + jsonBytes, weightBytes);
  } catch (const std::bad_alloc&) {
    throw;  // the caller's to report: the file may be sound
  } catch (const std::exception& e) {
    // Takes in Failure, JSON syntax errors and missing or mistyped keys alike.
    if (error != nullptr) *error = e.what();
    return nullptr;
  }
}

// Does not compare the weights with the manifest; a mismatch shows when parseModel reads the
// result. Throws if layersJson is not valid JSON.
std::vector<uint8_t> packModel(const std::string& layersJson, const std::vector<float>& weights,
                               const std::vector<Boundary>& inputs, const std::vector<Boundary>& outputs) {
  json doc = json::parse(layersJson);
  json in = json::array(), out = json::array();
  for (auto [list, target] : {std::pair{&inputs, &in}, std::pair{&outputs, &out}}) {
    // Boundary::value is left out, since build derives it from the layer name.
    for (const Boundary& b : *list)
      target->push_back({{"layer", b.layer}, {"n", b.n}, {"h", b.h}, {"w", b.w}, {"c", b.c}, {"type", b.type},
                         {"scale", b.scale}, {"zero_point", b.zeroPoint}});
  }
  doc["inputs"] = in;
  doc["outputs"] = out;
  // The weights travel in the same file, so the manifest needs no file paths.
  for (json& group : doc["weightsManifest"]) group.erase("paths");
  const std::string text = doc.dump();
  std::vector<uint8_t> file(kMagic, kMagic + sizeof(kMagic));
  writeLe(&file, text.size(), 4);
  // Four zero bytes, which bring the 8-byte weight size to offset 16, where header reads it.
  writeLe(&file, 0, 4);
  writeLe(&file, weights.size() * sizeof(float), 8);
  file.insert(file.end(), text.begin(), text.end());
  // The floats go out in the host's own representation, matching the plain memcpy that reads them
  // back.
  const auto* bytes = reinterpret_cast<const uint8_t*>(weights.data());
  file.insert(file.end(), bytes, bytes + weights.size() * sizeof(float));
  return file;
}

}  // namespace kdnn
