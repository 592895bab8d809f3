/*
 * Builds a mean row in two passes, vertical sums into the middle of a padded line and then a
 * sliding horizontal sum over it. The vertical sums stay in that line between calls, so rows asked
 * for in order cost one row in and one out. A jump to another row is summed in full.
 */
#include "common/kezo_box_mean.h"

#include <new>

#include "common/kezo_filter_kernels.h"

namespace prism {

BoxMean::BoxMean(const void* base, ptrdiff_t strideBytes, int width, int height, int channels, int radius,
                 int ringRows)
    : base_(static_cast<const unsigned char*>(base)),
      stride_(strideBytes),
      width_(width),
      height_(height),
      channels_(channels),
      radius_(effectiveRadius(radius)),
      ringRows_(ringRows < 1 ? 1 : ringRows) {
  const double taps = 2.0 * radius_ + 1.0;
  scale_ = static_cast<float>(1.0 / (taps * taps));
  rows_.reset(new (std::nothrow) const float*[2 * static_cast<size_t>(radius_) + 1]);
  padded_.reset(new (std::nothrow) float[(static_cast<size_t>(width_) + 2 * static_cast<size_t>(radius_)) *
                                         static_cast<size_t>(channels_)]);
}

void BoxMean::row(int y, float* out) {
  const int r = radius_, c = channels_, w = width_;
  const int taps = 2 * r + 1;
  auto rowAt = [this](int v) {
    // The index is reflected into the image first and only then mapped to a ring slot.
    const int row = fk::reflectIndex(v, height_) % ringRows_;
    return reinterpret_cast<const float*>(base_ + row * stride_);
  };
  float* centre = padded_.get() + static_cast<ptrdiff_t>(r) * c;
  // With r = 2, row 5 adds row 7 and drops row 2, so the ring must still hold row 2.
  if (r > 0 && y == lastRow_ + 1 && y % kFreshRows != 0) {
    fk::slideRowsF32(centre, rowAt(y + r), rowAt(y - r - 1), w * c);
  } else {
    for (int t = 0; t < taps; ++t) rows_[t] = rowAt(y - r + t);
    fk::sumRowsF32(rows_.get(), taps, centre, w * c);
  }
  lastRow_ = y;
  // Writes only outside the centre, leaving the sums intact for the next slide.
  for (int j = 1; j <= r; ++j) {
    const float* left = centre + static_cast<ptrdiff_t>(fk::reflectIndex(-j, w)) * c;
    const float* right = centre + static_cast<ptrdiff_t>(fk::reflectIndex(w - 1 + j, w)) * c;
    float* padLeft = centre - static_cast<ptrdiff_t>(j) * c;
    float* padRight = centre + static_cast<ptrdiff_t>(w - 1 + j) * c;
    for (int k = 0; k < c; ++k) {
      padLeft[k] = left[k];
      padRight[k] = right[k];
    }
  }
  fk::windowSumF32(padded_.get(), out, w * c, c, taps, scale_);
}

}  // namespace prism
