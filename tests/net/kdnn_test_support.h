// Running a model file on the host runtime, and a plain double-precision
// reference of the layers models these tests use.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kdnn.h"
#include "kdnn_host.h"
#include "kdnn_model.h"

namespace kdnntest {

// Builds small layers models in code, with weights from a fixed sequence.
class ModelBuilder {
 public:
  // Leaves batch, height and width null, so the document fixes just the channel count; concrete
  // sizes reach the packer through the boundaries.
  void input(const std::string& name, int c) {
    add("InputLayer", name, {}, {{"batch_input_shape", {nullptr, nullptr, nullptr, c}}});
  }
  // `config` adds to or replaces filters, kernel_size, padding, activation.
  void conv(const std::string& name, const std::string& from, int cin, int filters, int k,
            nlohmann::json config = nlohmann::json::object()) {
    nlohmann::json c = {{"filters", filters}, {"kernel_size", {k, k}}, {"padding", "same"},
                        {"activation", "linear"}, {"use_bias", true}};
    // Caller settings win over the defaults: passing a kernel_size of {1, 3} replaces the {k, k}
    // entry.
    c.update(config);
    // Reads the kernel size back from the merged config, not from k, so the weight shape follows
    // an override.
    const int kh = c["kernel_size"][0], kw = c["kernel_size"][1];
    add("Conv2D", name, {from}, c);
    weight(name + "/kernel", {kh, kw, cin, filters});
    // The bias follows its kernel in both the manifest and the flat weight vector, and a layer
    // without bias must add neither entry.
    if (c["use_bias"].get<bool>()) weight(name + "/bias", {filters});
  }
  void add(const std::string& cls, const std::string& name, const std::vector<std::string>& from,
           nlohmann::json config) {
    config["name"] = name;
    nlohmann::json node = nlohmann::json::array();
    // Each input becomes [name, 0, 0, {}]; Reference::run reads just the name.
    for (const std::string& f : from) node.push_back({f, 0, 0, nlohmann::json::object()});
    nlohmann::json layer = {{"class_name", cls}, {"name", name}, {"config", config}};
    // All inputs go into a single node, giving [[[a, 0, 0, {}], [b, 0, 0, {}]]] for a two-input
    // layer. A layer with no inputs gets an empty list, not a list holding an empty node.
    layer["inbound_nodes"] = from.empty() ? nlohmann::json::array() : nlohmann::json::array({node});
    layers_.push_back(layer);
  }
  // Appends one manifest entry and its values together. The values carry no offsets, so the order
  // of calls is what ties a name to its slice of weights_.
  void weight(const std::string& name, const std::vector<int>& shape) {
    size_t count = 1;
    for (int d : shape) count *= static_cast<size_t>(d);
    manifest_.push_back({{"name", name}, {"shape", shape}, {"dtype", "float32"}});
    for (size_t i = 0; i < count; ++i) {
      // Unsigned arithmetic wraps modulo 2^32, so the same sequence of calls gives the same
      // weights on every run. Adding a layer early in a model shifts the values of all later ones.
      seed_ = seed_ * 1103515245u + 12345u;
      // Maps 16 bits of the state to the range -0.3 to 0.3. From seed 7 the first state is
      // 3429651764, its bits give 27733, and the weight is about -0.046.
      weights_.push_back((static_cast<float>((seed_ >> 8) & 0xffff) / 65535.f - 0.5f) * 0.6f);
    }
  }
  // Assembles the JSON afresh from the layers and manifest added so far, with every weight in one
  // group. The numbers themselves are not in it, so it has to be paired with weights().
  nlohmann::json document() const {
    return {{"format", "layers-model"},
            {"modelTopology", {{"model_config", {{"class_name", "Functional"}, {"config", {{"layers", layers_}}}}}}},
            {"weightsManifest", {{{"paths", {"w.bin"}}, {"weights", manifest_}}}}};
  }
  const std::vector<float>& weights() const { return weights_; }
  std::vector<uint8_t> pack(const std::vector<kdnn::Boundary>& inputs, const std::vector<kdnn::Boundary>& outputs) const {
    return kdnn::packModel(document().dump(), weights_, inputs, outputs);
  }

 private:
  nlohmann::json layers_ = nlohmann::json::array();
  nlohmann::json manifest_ = nlohmann::json::array();
  // Holds all tensors back to back, in the order of manifest_.
  std::vector<float> weights_;
  uint32_t seed_ = 7;
};

inline kdnn::Boundary boundary(const std::string& layer, int h, int w, int c, int type = 8, float scale = 1.f,
                               int zeroPoint = 0) {
  kdnn::Boundary b;
  b.layer = layer;
  b.h = h;
  b.w = w;
  b.c = c;
  b.type = type;
  b.scale = scale;
  b.zeroPoint = zeroPoint;
  return b;
}

// Binary mode keeps newline bytes in the model from being translated on platforms that do so.
inline void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Returns the raw bytes, embedded zeros included; a file that cannot be opened gives an empty
// string.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One network with `sessions` warmed-up sessions, over `threads` threads.
struct Network {
  kdnn_net net = nullptr;
  std::vector<kdnn_session> sessions;
  // The thread count and output allocation are set before the model is loaded and before any
  // session exists. The EXPECT checks record a failure without stopping, so construction goes on
  // after a failed load.
  Network(const std::string& path, int sessionCount, int threads, bool allocateOutput = true) {
    net = kdnnNetCreate();
    kdnnNetSetThreadsNum(net, threads);
    kdnnNetSetAllocateOutput(net, allocateOutput);
    EXPECT_EQ(kdnnNetLoadModelFromPath(net, path.c_str()), 0) << path;
    for (int i = 0; i < sessionCount; ++i) {
      const std::string name = "s" + std::to_string(i);
      kdnn_session s = kdnnNetCreateSession(net, name.c_str());
      EXPECT_NE(s, nullptr);
      EXPECT_EQ(kdnnSessionWarmup(s), 0);
      sessions.push_back(s);
    }
  }
  // Destroys just the net; the session handles are not released one by one and must not be used
  // afterwards.
  ~Network() { kdnnNetDestroy(net); }
  // A copy would hold the same net handle and destroy it a second time.
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Runs session `index` on raw input buffers (the runtime tensors' types),
  // returning the raw output bytes.
  std::vector<std::vector<uint8_t>> run(const std::vector<const void*>& inputs, int index = 0) {
    kdnn_session s = sessions[index];
    std::vector<kdnn_tensor> hosts;
    for (size_t i = 0; i < inputs.size(); ++i) {
      kdnn_tensor t = kdnnSessionGetInputTensorByIndex(s, static_cast<int>(i));
      // Mirrors the session tensor's size and type, so the caller's buffer must already be laid
      // out that way.
      kdnn_tensor h = kdnnTensorCreate(1, kdnnTensorGetHeight(t), kdnnTensorGetWidth(t), kdnnTensorGetChannel(t), 1,
                                       kdnnTensorGetType(t), false);
      // No length comes with the caller's pointer: the buffer must hold at least the byte size of
      // this tensor. The const_cast is there because the setter takes a mutable pointer.
      EXPECT_EQ(kdnnTensorSetHostBuffer(h, const_cast<void*>(inputs[i]), kdnnTensorGetSizeInBytes(h)), 0);
      EXPECT_EQ(kdnnTensorUpload(t, h), 0);
      hosts.push_back(h);
    }
    int outputs = 0;
    kdnnSessionGetNumOutputs(s, &outputs);
    EXPECT_EQ(kdnnSessionRun(s), 0);
    std::vector<std::vector<uint8_t>> results;
    for (int i = 0; i < outputs; ++i) {
      kdnn_tensor t = kdnnSessionGetOutputTensorByIndex(s, i);
      kdnn_tensor h = kdnnTensorCreate(1, kdnnTensorGetHeight(t), kdnnTensorGetWidth(t), kdnnTensorGetChannel(t), 1,
                                       kdnnTensorGetType(t), true);
      EXPECT_EQ(kdnnTensorDownload(t, h), 0);
      const auto* data = static_cast<const uint8_t*>(kdnnTensorGetHostBuffer(h));
      // Copies the bytes out, since the host tensor is destroyed before the function returns.
      results.emplace_back(data, data + kdnnTensorGetSizeInBytes(h));
      hosts.push_back(h);
    }
    // Input and output host tensors are released together, after the run and after the results are
    // copied.
    for (kdnn_tensor h : hosts) kdnnTensorDestroy(h);
    return results;
  }
};

// Fits outputs made of 32-bit floats. Copying avoids reading a byte buffer through a float
// pointer; leftover bytes are dropped, so 10 bytes give 2 floats.
inline std::vector<float> asFloats(const std::vector<uint8_t>& bytes) {
  std::vector<float> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

// NHWC image of doubles.
struct Image {
  int h = 0, w = 0, c = 0;
  std::vector<double> v;
  // Channels vary fastest, then x, then y. In a 2x3x4 image, at(1, 2, 3) is (1 * 3 + 2) * 4 + 3 =
  // 23, the last of 24 values. Indices are not checked.
  double& at(int y, int x, int ch) { return v[(static_cast<size_t>(y) * w + x) * c + ch]; }
  double at(int y, int x, int ch) const { return v[(static_cast<size_t>(y) * w + x) * c + ch]; }
};

inline Image makeImage(int h, int w, int c) {
  Image im;
  im.h = h;
  im.w = w;
  im.c = c;
  im.v.assign(static_cast<size_t>(h) * w * c, 0.0);
  return im;
}

// Evaluates a layers model written with the layers these tests use, by
// direct loops in double.
class Reference {
 public:
  // Copies what it needs, so neither argument has to outlive the object. Weights are cut from the
  // flat vector in manifest order: a 3x3x2x4 kernel takes values 0 to 71 and a 4-filter bias after
  // it takes 72 to 75.
  Reference(const nlohmann::json& doc, const std::vector<float>& weights) {
    size_t offset = 0;
    for (const auto& group : doc["weightsManifest"])
      for (const auto& w : group["weights"]) {
        size_t count = 1;
        for (const auto& d : w["shape"]) count *= d.get<size_t>();
        weights_[w["name"].get<std::string>()] = std::vector<double>(weights.begin() + offset,
                                                                     weights.begin() + offset + count);
        // The offset runs on across groups, so all groups share one flat vector.
        offset += count;
      }
    const auto& topology = doc["modelTopology"];
    // Accepts the layer config either nested under model_config or directly in the topology.
    config_ = topology.contains("model_config") ? topology["model_config"]["config"] : topology["config"];
  }

  // Evaluates layers in listed order and returns the value of every layer, not just the final
  // ones, so intermediate results can be compared too. The inputs must be keyed by the names of
  // their InputLayer entries. A layer listed before one of its inputs makes at() throw.
  std::map<std::string, Image> run(const std::map<std::string, Image>& inputs) const {
    std::map<std::string, Image> values = inputs;
    for (const auto& layer : config_["layers"]) {
      const std::string cls = layer["class_name"];
      const auto& cfg = layer["config"];
      const std::string name = layer.contains("name") ? layer["name"].get<std::string>() : cfg["name"].get<std::string>();
      std::vector<const Image*> in;
      if (layer.contains("inbound_nodes") && !layer["inbound_nodes"].empty())
        for (const auto& ref : layer["inbound_nodes"][0]) in.push_back(&values.at(ref[0].get<std::string>()));
      // The caller's image is already stored under this name and must not be overwritten.
      if (cls == "InputLayer") continue;
      Image out;
      if (cls == "Conv2D") {
        out = conv(*in[0], cfg, name);
        act(&out, cfg.value("activation", std::string("linear")), 0.0);
      } else if (cls == "Activation") {
        out = *in[0];
        act(&out, cfg["activation"].get<std::string>(), 0.0);
      } else if (cls == "LeakyReLU") {
        out = *in[0];
        // The fallback slope of 0.3 is the Keras default for this layer.
        act(&out, "leaky", cfg.value("alpha", 0.3));
      } else if (cls == "Add" || cls == "Multiply") {
        // The result takes the shape of the first input, so only the second can be broadcast.
        out = *in[0];
        const Image& b = *in[1];
        for (int y = 0; y < out.h; ++y)
          for (int x = 0; x < out.w; ++x)
            for (int ch = 0; ch < out.c; ++ch) {
              // A 1x1 second input is spread over all positions, channel by channel, as when
              // global average pooling feeds a Multiply. Otherwise it needs the first input's
              // size.
              const double o = b.h == 1 && b.w == 1 ? b.at(0, 0, ch) : b.at(y, x, ch);
              out.at(y, x, ch) = cls == "Add" ? out.at(y, x, ch) + o : out.at(y, x, ch) * o;
            }
      } else if (cls == "Concatenate") {
        int c = 0;
        for (const Image* p : in) c += p->c;
        out = makeImage(in[0]->h, in[0]->w, c);
        // First output channel of the current input: after an 8-channel input, a 4-channel one
        // fills channels 8 to 11. Height and width come from the first input and must agree for
        // all.
        int base = 0;
        for (const Image* p : in) {
          for (int y = 0; y < out.h; ++y)
            for (int x = 0; x < out.w; ++x)
              for (int ch = 0; ch < p->c; ++ch) out.at(y, x, base + ch) = p->at(y, x, ch);
          base += p->c;
        }
      } else if (cls == "UpSampling2D") {
        out = upsample(*in[0], cfg["size"][0].get<int>(), cfg["size"][1].get<int>(),
                       cfg.value("interpolation", std::string("nearest")) == "bilinear");
      } else if (cls == "AveragePooling2D") {
        const int ph = cfg["pool_size"][0], pw = cfg["pool_size"][1];
        const Image& a = *in[0];
        // The stride equals the pool size and nothing is padded, so a partial window at the edge
        // is dropped: height 7 with pool 2 gives 5 / 2 + 1 = 3 rows.
        out = makeImage((a.h - ph) / ph + 1, (a.w - pw) / pw + 1, a.c);
        for (int y = 0; y < out.h; ++y)
          for (int x = 0; x < out.w; ++x)
            for (int ch = 0; ch < a.c; ++ch) {
              double s = 0;
              for (int i = 0; i < ph; ++i)
                for (int j = 0; j < pw; ++j) s += a.at(y * ph + i, x * pw + j, ch);
              out.at(y, x, ch) = s / (ph * pw);
            }
      } else if (cls == "GlobalAveragePooling2D") {
        const Image& a = *in[0];
        // Keeps height and width as 1 instead of dropping them, which is the shape the broadcast
        // in Add and Multiply looks for.
        out = makeImage(1, 1, a.c);
        for (int ch = 0; ch < a.c; ++ch) {
          double s = 0;
          for (int y = 0; y < a.h; ++y)
            for (int x = 0; x < a.w; ++x) s += a.at(y, x, ch);
          out.at(0, 0, ch) = s / (a.h * a.w);
        }
      } else if (cls == "SpaceToDepth" || cls == "DepthToSpace") {
        const int b = cfg["block_size"];
        const Image& a = *in[0];
        const bool toDepth = cls == "SpaceToDepth";
        out = toDepth ? makeImage(a.h / b, a.w / b, a.c * b * b) : makeImage(a.h * b, a.w * b, a.c / (b * b));
        // Naming the two sides by shape lets one loop serve both directions; only the direction of
        // the assignment differs.
        const Image& deep = toDepth ? out : a;
        const Image& wide = toDepth ? a : out;
        for (int y = 0; y < deep.h; ++y)
          for (int x = 0; x < deep.w; ++x)
            for (int i = 0; i < b; ++i)
              for (int j = 0; j < b; ++j)
                for (int ch = 0; ch < wide.c; ++ch) {
                  // Each b x b block becomes one deep pixel, block position first and channel
                  // fastest. With b = 2 and 3 wide channels, row 1, column 0, channel 1 lands in
                  // deep channel (1 * 2 + 0) * 3 + 1 = 7. The casts merely select the
                  // reference-returning at(); writes go to out alone.
                  double& d = const_cast<Image&>(deep).at(y, x, (i * b + j) * wide.c + ch);
                  double& s = const_cast<Image&>(wide).at(y * b + i, x * b + j, ch);
                  if (toDepth)
                    d = s;
                  else
                    s = d;
                }
      } else {
        // Marks the test as failed but does not stop it; an empty image is stored under the
        // layer's name.
        ADD_FAILURE() << "reference lacks " << cls;
      }
      values[name] = std::move(out);
    }
    return values;
  }

 private:
  // Works in place. A name that matches no branch, such as "linear", leaves the values unchanged,
  // and alpha matters only for "leaky".
  static void act(Image* im, const std::string& name, double alpha) {
    for (double& v : im->v) {
      if (name == "relu") v = v > 0 ? v : 0;
      if (name == "leaky") v = v > 0 ? v : alpha * v;
      if (name == "sigmoid") v = 1.0 / (1.0 + std::exp(-v));
      if (name == "tanh") v = std::tanh(v);
    }
  }

  Image conv(const Image& in, const nlohmann::json& cfg, const std::string& name) const {
    const int kh = cfg["kernel_size"][0], kw = cfg["kernel_size"][1];
    const int sh = cfg.value("strides", std::vector<int>{1, 1})[0], sw = cfg.value("strides", std::vector<int>{1, 1})[1];
    const auto dil = cfg.value("dilation_rate", std::vector<int>{1, 1});
    const int dh = dil[0], dw = dil[1];
    const int filters = cfg["filters"];
    const bool same = cfg.value("padding", std::string("valid")) == "same";
    int oh, ow, pt = 0, pl = 0;
    if (same) {
      oh = (in.h + sh - 1) / sh;
      ow = (in.w + sw - 1) / sw;
      // Padding before the image is half the total, rounded down, so an odd row goes to the
      // bottom. Height 8, kernel 3, stride 2 gives 4 rows and a total of 3 * 2 + 3 - 8 = 1, hence
      // pt = 0.
      pt = std::max(0, (oh - 1) * sh + (kh - 1) * dh + 1 - in.h) / 2;
      pl = std::max(0, (ow - 1) * sw + (kw - 1) * dw + 1 - in.w) / 2;
    } else {
      // A dilated kernel spans (kh - 1) * dh + 1 rows: height 7, kernel 3, dilation 2 and stride 1
      // leave (7 - 4 - 1) / 1 + 1 = 3 rows.
      oh = (in.h - (kh - 1) * dh - 1) / sh + 1;
      ow = (in.w - (kw - 1) * dw - 1) / sw + 1;
    }
    const std::vector<double>& k = weights_.at(name + "/kernel");
    const bool bias = cfg.value("use_bias", true);
    Image out = makeImage(oh, ow, filters);
    for (int y = 0; y < oh; ++y)
      for (int x = 0; x < ow; ++x)
        for (int f = 0; f < filters; ++f) {
          // The bias is looked up only when used, since at() throws for a layer that has none.
          double s = bias ? weights_.at(name + "/bias")[f] : 0.0;
          for (int i = 0; i < kh; ++i) {
            const int yy = y * sh + i * dh - pt;
            // Skipping taps outside the image equals padding with zeros, and covers the bottom and
            // right edges without computing their padding.
            if (yy < 0 || yy >= in.h) continue;
            for (int j = 0; j < kw; ++j) {
              const int xx = x * sw + j * dw - pl;
              if (xx < 0 || xx >= in.w) continue;
              for (int ch = 0; ch < in.c; ++ch)
                s += in.at(yy, xx, ch) * k[((static_cast<size_t>(i) * kw + j) * in.c + ch) * filters + f];
            }
          }
          out.at(y, x, f) = s;
        }
    return out;
  }

  static Image upsample(const Image& in, int fy, int fx, bool bilinear) {
    Image out = makeImage(in.h * fy, in.w * fx, in.c);
    for (int y = 0; y < out.h; ++y)
      for (int x = 0; x < out.w; ++x)
        for (int ch = 0; ch < in.c; ++ch) {
          if (!bilinear) {
            // Integer division repeats each source pixel fy times down and fx times across.
            out.at(y, x, ch) = in.at(y / fy, x / fx, ch);
            continue;
          }
          // Half-pixel centres, edges clamped.
          const double sy = std::min(std::max((y + 0.5) / fy - 0.5, 0.0), in.h - 1.0);
          const double sx = std::min(std::max((x + 0.5) / fx - 0.5, 0.0), in.w - 1.0);
          // The clamp keeps sy and sx from going negative, so truncation is a floor. Doubling a
          // height of 4, y = 1 gives sy = 0.25, a mix of 0.75 of row 0 and 0.25 of row 1.
          const int y0 = static_cast<int>(sy), x0 = static_cast<int>(sx);
          // On the last row or column both neighbours are the same pixel, which keeps the read
          // inside the image.
          const int y1 = std::min(y0 + 1, in.h - 1), x1 = std::min(x0 + 1, in.w - 1);
          const double ty = sy - y0, tx = sx - x0;
          out.at(y, x, ch) = (1 - ty) * ((1 - tx) * in.at(y0, x0, ch) + tx * in.at(y0, x1, ch)) +
                             ty * ((1 - tx) * in.at(y1, x0, ch) + tx * in.at(y1, x1, ch));
        }
    return out;
  }

  // Keyed by full manifest name, such as a layer's name followed by "/kernel".
  std::map<std::string, std::vector<double>> weights_;
  nlohmann::json config_;
};

}  // namespace kdnntest
