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
  // base + (y % ringRows) * strideBytes; a ring of fewer rows than the height
  // lets a caller fill rows just before they are needed (see ringRows). A
  // negative radius is taken as 0.
  BoxMean(const void* base, ptrdiff_t strideBytes, int width, int height, int channels, int radius, int ringRows);
  // False when the row temporaries could not be had.
  bool ok() const { return rows_ != nullptr && padded_ != nullptr; }

  // Mean row y (width x channels floats): the vertical sums of the 2r + 1
  // window rows, then the horizontal sums of 2r + 1 pixels, times 1 / (2r + 1)^2.
  // Called for rows in order, the vertical sums slide from the previous row's
  // (one row in, one out) and are summed afresh every kFreshRows rows, which
  // bounds the drift of the running sums to a few float roundings.
  void row(int y, float* out);

  static constexpr int kFreshRows = 8;

  static int effectiveRadius(int radius) { return radius < 0 ? 0 : (radius > kMaxRadius ? kMaxRadius : radius); }

  // Rows of a ring that serves every mean row y, in order, once rows up to
  // lastRowNeeded(y) have been filled: min(2r + 2, height), the window and the
  // row that leaves it.
  static int ringRows(int height, int radius) {
    const int r = effectiveRadius(radius);
    return height < 2 * r + 2 ? height : 2 * r + 2;
  }
  // The last source row that mean row y reads.
  static int lastRowNeeded(int y, int height, int radius) {
    const int last = y + effectiveRadius(radius);
    return last < height - 1 ? last : height - 1;
  }

 private:
  const unsigned char* base_;
  ptrdiff_t stride_;
  int width_, height_, channels_, radius_, ringRows_;
  float scale_;
  int lastRow_ = -2;
  std::unique_ptr<const float*[]> rows_;
  std::unique_ptr<float[]> padded_;
};

}  // namespace prism
