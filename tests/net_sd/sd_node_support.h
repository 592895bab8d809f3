// The diffusion node on the generated 64-pixel models, and the frame those
// models give, computed here in double from what the models are documented to
// compute (platform/kdnn/README.md): 8 x 8 block means into latent means and
// log-variances, a unet of 0.5 latent + 0.25 mean(embedding) (times the
// static weights when it has them), and a decoder that inverts the mean map.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/kezo_tilekit.h"
#include "color/kezo_color_node.h"
#include "common/kezo_heap_image.h"
#include "kezo_prism_config.h"
#include "net/kezo_sd_node.h"
#include "net/kezo_sd_step.h"

namespace sdtest {

// Gives tests what they need to run the diffusion node and to check its picture independently. A
// record and its parameters configure the node, a generated frame and an output buffer go through
// it, and afterwards the expected image is recomputed from the node's own state: its backup image,
// record and tilings. Each block is cut from the backup, put through a double-precision model of
// the networks, and its work region is pasted into the expected frame, which is then compared
// pixel by pixel. The reference therefore has to be taken after the run.
inline std::string ModelPath(const std::string& name) { return std::string(KEZO_MODEL_DIR) + "/" + name; }

// One record on the 64-pixel models, float or 16-bit ("_u16"); the caller adjusts it.
inline SDModelInfo Record(int procType, int blocksX, int blocksY, const std::string& set = "") {
  SDModelInfo m;
  m.id = 5;
  m.Encoder = ModelPath("sd_encoder_64" + set + ".kdnn");
  m.Unet = ModelPath("sd_unet_8" + set + ".kdnn");
  m.Decoder = ModelPath("sd_decoder_64" + set + ".kdnn");
  m.TimestepEmbed = ModelPath("timestep_embed.bin");
  m.condition.ProcTypeType = procType;
  m.condition.BlockXNum = blocksX;
  m.condition.BlockYNum = blocksY;
  m.condition.Overlap = 8;
  m.condition.InputMin = -1.0f;
  m.condition.InputMax = 1.0f;
  m.condition.OutputMin = -1.0f;
  m.condition.OutputMax = 1.0f;
  // The reference models no colour correction, so it has to be off for the two to agree.
  m.condition.colorFix.use = 0;
  m.EncoderScalingFactor = 0.5f;
  m.DecoderScalingFactor = 0.5f;
  m.AlphaProdT = 0.5f;
  // With a previous alpha of 1 and variance type 1 the scheduler adds no noise, which the
  // reference depends on because it has no such term.
  m.AlphaProdTPrev = 1.0f;
  m.UseEncoderSample = 1;
  m.VarianceType = 1;
  return m;
}

// sd points at the cnr and sharp members of this same object, so a copy would still point into the
// original. Keep the object in place and alive while the node uses it.
struct Params {
  _KSDParam_ sd;
  CnrParam cnr;
  SharpParam sharp;
  explicit Params(const SDModelInfo& record, int sessions = 1) {
    sd.models = {record};
    sd.sessnum = sessions;
    sd.InferenceType = 7;
    sd.cnrParam = &cnr;
    sd.sharpParam = &sharp;
  }
};

// A file that cannot be opened gives an empty vector, and bytes after the last whole float are
// dropped.
inline std::vector<float> ReadFloats(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> v(bytes.size() / 4);
  std::copy_n(bytes.data(), v.size() * 4, reinterpret_cast<char*>(v.data()));
  return v;
}

inline double EmbeddingMean() {
  const std::vector<float> e = ReadFloats(ModelPath("timestep_embed.bin"));
  double s = 0;
  for (float v : e) s += v;
  return e.empty() ? 0.0 : s / static_cast<double>(e.size());
}

// The float result of one 64 x 64 block (3 floats a pixel) for the record,
// from the block's backup pixels. staticWeights: the unet's channel factors.
inline std::vector<double> BlockReference(const std::vector<float>& block, const SDModelInfo& r,
                                          const double* staticWeights = nullptr, int T = 64, bool u16Input = false) {
  // One latent cell covers 8 x 8 pixels, so T must be a multiple of 8; 64 gives 8 x 8 cells.
  const int L = T / 8;
  const double lo = r.condition.InputMin, hi = r.condition.InputMax;
  const double at = r.AlphaProdT, ap = r.AlphaProdTPrev;
  const double bt = 1 - at, cb = 1 - at / ap;
  // Weights of the predicted clean latent and of the current one. For alphas 0.5 and 1.0, bt and
  // cb are both 0.5, so c0 = 1 and c1 = 0 and the step returns x0 alone.
  const double c0 = std::sqrt(ap) * cb / bt, c1 = (1 - ap) * std::sqrt(at / ap) / bt;
  const double embed = EmbeddingMean();
  const float* noise = prism::sd::GetSdNoiseTable();
  // Eight values a cell: four means, then four log-variances.
  std::vector<double> enc(static_cast<size_t>(L) * L * 8);
  for (int gy = 0; gy < L; ++gy)
    for (int gx = 0; gx < L; ++gx) {
      double m[3] = {0, 0, 0};
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
          for (int c = 0; c < 3; ++c) {
            const double v = block[(static_cast<size_t>(gy * 8 + y) * T + gx * 8 + x) * 3 + c];
            // A 16-bit encoder input holds the block's values at full range.
            m[c] +=
                (u16Input ? std::floor(v * 65535.0) / 65535.0 : std::min(std::max(lo + v * (hi - lo), lo), hi)) / 64.0;
          }
      double* e = &enc[static_cast<size_t>(gy * L + gx) * 8];
      const double s = m[0] + m[1] + m[2];
      const double means[4] = {m[0], m[1], m[2], s / 3};
      const double lvs[4] = {0.1 * m[0] - 6, 0.1 * m[1] - 6, 0.1 * m[2] - 6, 0.05 * s - 6};
      for (int k = 0; k < 4; ++k) {
        e[k] = means[k];
        e[4 + k] = lvs[k];
      }
    }
  std::vector<double> y(static_cast<size_t>(L) * L * 4);
  for (size_t i = 0; i < y.size(); ++i) {
    // Without sampling the latent is a plain copy of the encoder output's first elements, not the
    // means of each cell: element 4 is the first log-variance of cell 0, not the first mean of
    // cell 1.
    double x = enc[i];
    if (r.UseEncoderSample != 0) {
      const size_t g = i / 4, k = i % 4;
      // Noise is taken by latent index, i, so the order of cells and channels matters. The
      // log-variance is clamped to -30 to 20 before it becomes a deviation; -6 gives exp(-3),
      // about 0.05.
      x = enc[8 * g + k] + noise[i] * std::exp(0.5 * std::min(std::max(enc[8 * g + 4 + k], -30.0), 20.0));
    }
    x *= r.EncoderScalingFactor;
    double e = 0.5 * x + 0.25 * embed;
    if (staticWeights != nullptr) e *= staticWeights[i % 4];
    const double x0 = (x - std::sqrt(bt) * e) / std::sqrt(at);
    y[i] = (c0 * x0 + c1 * x) / r.DecoderScalingFactor;
  }
  std::vector<double> out(static_cast<size_t>(T) * T * 3);
  const double olo = r.condition.OutputMin, ohi = r.condition.OutputMax;
  for (int py = 0; py < T; ++py)
    for (int px = 0; px < T; ++px) {
      const double* l = &y[static_cast<size_t>((py / 8) * L + px / 8) * 4];
      const double s = l[0] + l[1] + l[2];
      for (int c = 0; c < 3; ++c) {
        // Undoes the encoder's fourth channel, which is a third of the sum. For means 1, 2, 3 and
        // 2, s / 12 and l[3] / 4 are both 0.5 and cancel, so the channel comes back unchanged.
        const double v = l[c] - s / 12 + l[3] / 4;
        out[(static_cast<size_t>(py) * T + px) * 3 + c] = std::min(std::max((v - olo) / (ohi - olo), 0.0), 1.0);
      }
    }
  return out;
}

// The stride is in bytes and a pixel is three floats, 12 bytes; the offset is computed in 64 bits
// so that a large image does not overflow int.
inline const float* PixelOf(const KImage& image, int x, int y) {
  return reinterpret_cast<const float*>(static_cast<const char*>(image.data[0]) + int64_t{y} * image.stride[0] +
                                        int64_t{x} * 12);
}

// The T x T block at (x, y) of a float RGB image, its last readable column
// and row repeated.
inline std::vector<float> CutBlock(const KImage& image, int x, int y, int T = 64) {
  // In an image 100 wide, a block at x = 60 reads columns 60 to 99 and then column 99 again for
  // the rest.
  std::vector<float> b(static_cast<size_t>(T) * T * 3);
  for (int j = 0; j < T; ++j)
    for (int i = 0; i < T; ++i)
      for (int c = 0; c < 3; ++c)
        b[(static_cast<size_t>(j) * T + i) * 3 + c] =
            PixelOf(image, std::min(x + i, image.width - 1), std::min(y + j, image.height - 1))[c];
  return b;
}

// A block's result colour-fixed in place, when the record asks for it, against
// the block's ring: its own input, the last readable column and row repeated.
inline void ColourFix(std::vector<double>& result, const std::vector<float>& ring, const SDModelInfo& r, int T = 64) {
  if (r.condition.colorFix.use != 1) return;
  HeapImage in(T, T, 4102), out(T, T, 4102);
  for (int j = 0; j < T; ++j)
    for (int i = 0; i < T; ++i)
      for (int c = 0; c < 3; ++c) {
        const size_t k = (static_cast<size_t>(j) * T + i) * 3 + c;
        const_cast<float*>(PixelOf(*in.get(), i, j))[c] = ring[k];
        const_cast<float*>(PixelOf(*out.get(), i, j))[c] = static_cast<float>(result[k]);
      }
  const ColorFixRecord* fix = &r.condition.colorFix;
  KColorNode color(nullptr, &fix, 1);
  EXPECT_EQ(color.Process(in.get(), out.get(), out.get()), 0);
  for (int j = 0; j < T; ++j)
    for (int i = 0; i < T; ++i)
      for (int c = 0; c < 3; ++c) result[(static_cast<size_t>(j) * T + i) * 3 + c] = PixelOf(*out.get(), i, j)[c];
}

// The network-output image the node's frame should have left, without seam
// fusion: per block the work region of its reference (colour-fixed against
// the block's ring when the record asks), from its tiling.
inline std::vector<double> FrameReference(KStableDiffusionNode& node, const double* staticWeights = nullptr) {
  const bool u16 = node.encoderIn.type == prism::sd::kTensorU16;
  const KImage& backup = node.backupImage;
  const KImage& out = node.netOutImage;
  const SDModelInfo& r = *node.record;
  std::vector<double> e(static_cast<size_t>(out.width) * out.height * 3, -9.0);
  if (node.blockMode == 0) {
    const std::vector<float> ring = CutBlock(backup, 0, 0);
    std::vector<double> b = BlockReference(ring, r, staticWeights, 64, u16);
    ColourFix(b, ring, r);
    EXPECT_EQ(out.width, 64);
    EXPECT_EQ(out.height, 64);
    std::copy(b.begin(), b.end(), e.begin());
    return e;
  }
  for (int row = 0; row < node.inHandle.blockNumY; ++row)
    for (int col = 0; col < node.inHandle.blockNumX; ++col) {
      const TileKitBlock* in = TileKitGetBlock(&node.inHandle, row, col);
      const TileKitBlock* ob = TileKitGetBlock(&node.outHandle, row, col);
      const int x = (in->offsetIn % backup.stride[0]) / 12, y = in->offsetIn / backup.stride[0];
      const std::vector<float> ring = CutBlock(backup, x, y);
      std::vector<double> b = BlockReference(ring, r, staticWeights, 64, u16);
      ColourFix(b, ring, r);
      const int ix = (ob->innerBlockOffset % (64 * 12)) / 12, iy = ob->innerBlockOffset / (64 * 12);
      const int ox = (ob->offsetOut % out.stride[0]) / 12, oy = ob->offsetOut / out.stride[0];
      for (int j = 0; j < ob->workH; ++j)
        for (int i = 0; i < ob->workW; ++i)
          for (int c = 0; c < 3; ++c)
            e[(static_cast<size_t>(oy + j) * out.width + ox + i) * 3 + c] =
                b[(static_cast<size_t>(iy + j) * 64 + ix + i) * 3 + c];
    }
  return e;
}

inline double MaxError(const KImage& image, const std::vector<double>& expected) {
  double worst = 0;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x)
      for (int c = 0; c < 3; ++c)
        worst = std::max(
            worst, std::fabs(PixelOf(image, x, y)[c] - expected[(static_cast<size_t>(y) * image.width + x) * 3 + c]));
  return worst;
}

// An RGB888 frame with structure in every block.
struct Frame {
  // image points into this object's own pixels, so a copied Frame would still refer to the
  // original's memory.
  int w, h;
  std::vector<uint8_t> pixels;
  KImage image{};
  Frame(int width, int height) : w(width), h(height), pixels(static_cast<size_t>(width) * height * 3) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c)
          pixels[(static_cast<size_t>(y) * w + x) * 3 + c] =
              static_cast<uint8_t>((x * (3 + c) + y * (5 - c) + ((x / 9 + y / 7) % 3) * 40) % 256);
    image.format = 2;
    image.width = w;
    image.height = h;
    image.data[0] = pixels.data();
    image.stride[0] = w * 3;
  }
};

// An output record over its own memory.
struct Output {
  std::vector<uint8_t> bytes;
  KImageEx record{};
  Output(int format, int w, int h) {
    const int pixelBytes = format == 4102 ? 12 : format == 4100 ? 6 : format == 2 ? 3 : 1;
    const int stride = w * pixelBytes;
    // Format 18 has a second plane of half the height behind the first, hence 3/2 of stride * h:
    // 6144 bytes for 64 x 64. The other formats take stride * h.
    bytes.assign(static_cast<size_t>(stride) * h * (format == 18 ? 3 : 2) / 2, 0x5A);
    record.image.format = format;
    record.image.width = w;
    record.image.height = h;
    record.image.data[0] = bytes.data();
    record.image.stride[0] = stride;
    if (format == 18) {
      record.image.data[1] = bytes.data() + static_cast<size_t>(stride) * h;
      record.image.stride[1] = stride;
    }
  }
};

inline int Run(KStableDiffusionNode& node, Frame& frame, Output& out) {
  return node.Process(&frame.image, &out.record, 0, 1, out.record.image.width, out.record.image.height);
}

}  // namespace sdtest
