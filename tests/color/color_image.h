// Float RGB test images for the colour node, over the filter tests' images: in
// the allocator's share buffers (which the GPU can view), dense or with padded
// rows, or on the heap; the padding holds a marker.
#pragma once

#include <stb/stb_image.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "color_reference.h"
#include "filter_test_image.h"

class ColorImage {
 public:
  enum Memory { kShared, kHeap };

  ColorImage(int width, int height, int padBytes = 0, Memory memory = kShared)
      : image_(kKImageFormatRGBF32, width, height, padBytes, memory == kShared) {}
  ColorImage(const colorref::Image& ref, int padBytes = 0, Memory memory = kShared)
      : ColorImage(ref.w, ref.h, padBytes, memory) {
    set(ref);
  }

  KImage* get() { return image_.get(); }

  void set(const colorref::Image& ref) {
    for (int y = 0; y < ref.h; ++y)
      for (int x = 0; x < ref.w; ++x)
        for (int c = 0; c < 3; ++c) image_.put(y, x, c, ref.at(x, y, c));
  }
  colorref::Image read() const {
    colorref::Image out(image_.width(), image_.height());
    for (int y = 0; y < out.h; ++y)
      for (int x = 0; x < out.w; ++x)
        for (int c = 0; c < 3; ++c) out.at(x, y, c) = image_.at(y, x, c);
    return out;
  }
  // Every byte, padding included.
  std::vector<uint8_t> bytes() {
    const uint8_t* data = static_cast<const uint8_t*>(image_.buffer());
    return std::vector<uint8_t>(data, data + size_t(get()->stride[0]) * image_.height());
  }
  bool paddingIntact() const { return image_.paddingIntact(); }

 private:
  FilterImage image_;
};

inline double maxDiff(const colorref::Image& a, const colorref::Image& b) {
  double worst = a.v.size() == b.v.size() ? 0.0 : 1e9;
  for (size_t i = 0; i < a.v.size() && i < b.v.size(); ++i) worst = std::max(worst, std::fabs(a.v[i] - b.v[i]));
  return worst;
}

// The sample photograph as float RGB in [0, 1] (empty when it cannot be read);
// `scale` 2 repeats every pixel into a 2 x 2 block.
inline colorref::Image photo(const std::string& name, int scale = 1) {
  const std::string path = std::string(KEZO_SAMPLES_DIR) + "/" + name;
  int w = 0, h = 0, channels = 0;
  stbi_uc* pixels = stbi_load(path.c_str(), &w, &h, &channels, 3);
  if (pixels == nullptr) return colorref::Image();
  colorref::Image out(w * scale, h * scale);
  for (int y = 0; y < out.h; ++y)
    for (int x = 0; x < out.w; ++x)
      for (int c = 0; c < 3; ++c)
        out.at(x, y, c) = float(pixels[(size_t(y / scale) * w + x / scale) * 3 + c] / 255.0f);
  stbi_image_free(pixels);
  return out;
}

// What a network makes of a tile: sharpened against a 3 x 3 box and tinted.
inline colorref::Image sharpenedAndTinted(const colorref::Image& in) {
  const double tint[3] = {1.08, 0.95, 1.02};
  colorref::Image out(in.w, in.h);
  for (int y = 0; y < in.h; ++y)
    for (int x = 0; x < in.w; ++x)
      for (int c = 0; c < 3; ++c) {
        double box = 0;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) box += in.at(colorref::inside(x + dx, in.w), colorref::inside(y + dy, in.h), c);
        const double v = (in.at(x, y, c) + 0.6 * (in.at(x, y, c) - box / 9)) * tint[c] + 0.01;
        out.at(x, y, c) = float(std::min(std::max(v, 0.0), 1.0));
      }
  return out;
}
