// Row-by-row box mean of an interleaved float image, shared by the sharpening
// and the chroma noise reduction.
#pragma once

#include <cstddef>
#include <memory>

namespace prism {

class BoxMean {
 public:
  // Radii above this are taken as it: the window then covers the image many
  // times over and the mean no longer changes visibly.
  static constexpr int kMaxRadius = 1 << 16;

  // The image: `height` rows of `width` pixels of `channels` floats, row y at
  // base + y * strideBytes. A negative radius is taken as 0.
  BoxMean(const void* base, ptrdiff_t strideBytes, int width, int height, int channels, int radius);
  // False when the row temporaries could not be had.
  bool ok() const { return rows_ != nullptr && padded_ != nullptr; }

  // Mean row y (width x channels floats): the vertical sums of the 2r + 1
  // window rows, then the horizontal sums of 2r + 1 pixels, times 1 / (2r + 1)^2.
  void row(int y, float* out);

  static int effectiveRadius(int radius) { return radius < 0 ? 0 : (radius > kMaxRadius ? kMaxRadius : radius); }

 private:
  const unsigned char* base_;
  ptrdiff_t stride_;
  int width_, height_, channels_, radius_;
  float scale_;
  std::unique_ptr<const float*[]> rows_;
  std::unique_ptr<float[]> padded_;
};

}  // namespace prism
