// Test planes and per-pixel reference models of the plane resizes, written
// from the sampling rules rather than from the row-buffered kernels.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "lanczos3_golden.h"
#include "pxlBase/pxl_image.h"

// A plane of T with `channels` interleaved channels and padding between the
// row end and the stride; the padding holds a sentinel that must survive.
template <typename T>
struct TestPlane {
  // Counted in pixels; one row holds width * channels samples.
  int32_t width = 0;
  int32_t height = 0;
  int32_t channels = 1;
  int32_t stride = 0;  // elements
  std::vector<T> buf;

  TestPlane() = default;
  // The stride is the sample count of a row plus pad, in elements: 7 pixels of 3 channels with pad
  // 5 give 26. Samples start as the sentinel too, not just the padding, which is what lets
  // rowUntouched recognise rows a kernel skipped.
  TestPlane(int32_t w, int32_t h, int32_t ch, int32_t pad = 3) : width(w), height(h), channels(ch) {
    stride = w * ch + pad;
    buf.assign(static_cast<size_t>(stride) * h, sentinel());
  }
  // The mask keeps as many low bytes as T has: 0x5A for 8 bits, 0x5A5A for 16. Their top bit is
  // clear, so the value is also representable in the signed types.
  static T sentinel() { return static_cast<T>(0x5A5A5A5A & std::numeric_limits<std::make_unsigned_t<T>>::max()); }

  // No bounds check: a column past the width lands in the padding or the next row, so callers must
  // clamp first.
  T& at(int32_t x, int32_t y, int32_t c = 0) { return buf[static_cast<size_t>(y) * stride + x * channels + c]; }
  T at(int32_t x, int32_t y, int32_t c = 0) const {
    return buf[static_cast<size_t>(y) * stride + x * channels + c];
  }
  T* row(int32_t y) { return buf.data() + static_cast<size_t>(y) * stride; }

  // The result is a view into buf and owns nothing, so the plane must outlive it and buf must not
  // be reallocated meanwhile. The stride is converted from elements to bytes here; the other
  // members start as zero.
  pxlImage image(int32_t format) {
    pxlImage img{};
    img.format = format;
    img.width = width;
    img.height = height;
    img.data[0] = buf.data();
    img.stride[0] = stride * static_cast<int32_t>(sizeof(T));
    return img;
  }

  void fillRandom(std::mt19937& rng, int64_t lo = std::numeric_limits<T>::min(),
                  int64_t hi = std::numeric_limits<T>::max()) {
    // The distribution works in 64 bits because the standard does not allow 8-bit types for it,
    // and because the full uint32_t range must fit. Both limits are inclusive. Only samples are
    // written, so the padding keeps its sentinel.
    std::uniform_int_distribution<int64_t> dist(lo, hi);
    for (int32_t y = 0; y < height; ++y)
      for (int32_t x = 0; x < width * channels; ++x) row(y)[x] = static_cast<T>(dist(rng));
  }

  bool paddingIntact() const {
    for (int32_t y = 0; y < height; ++y)
      for (int32_t x = width * channels; x < stride; ++x)
        if (buf[static_cast<size_t>(y) * stride + x] != sentinel()) return false;
    return true;
  }
  // True when no sample of the row was written.
  bool rowUntouched(int32_t y) const {
    for (int32_t x = 0; x < width * channels; ++x)
      if (buf[static_cast<size_t>(y) * stride + x] != sentinel()) return false;
    return true;
  }
  bool rowEquals(const TestPlane& other, int32_t y) const {
    // Each plane uses its own stride, so differing padding does not matter. The compared length
    // comes from this plane, so the other must have rows at least as long.
    return std::memcmp(&buf[static_cast<size_t>(y) * stride], &other.buf[static_cast<size_t>(y) * other.stride],
                       sizeof(T) * width * channels) == 0;
  }
};

namespace ref {

// Division rounding towards minus infinity, for positive b. Plain C++ division truncates towards
// zero: -2 / 4 is 0, while this gives -((2 + 3) / 4) = -1.
inline int32_t floorDiv(int32_t a, int32_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
inline int64_t floorDiv64(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

template <typename T>
T clampTo(int64_t v) {
  // The comparison happens in 64 bits before narrowing, so 300 becomes 255 for uint8_t where a
  // bare cast would give 44.
  return static_cast<T>(std::min<int64_t>(std::max<int64_t>(v, std::numeric_limits<T>::min()),
                                          std::numeric_limits<T>::max()));
}

// Half-pixel bilinear sampling with 8-bit weights, one rounding at the end.
template <typename T>
T bilinear(const TestPlane<T>& s, int32_t dw, int32_t dh, int32_t x, int32_t y, int32_t c) {
  const float sx = static_cast<float>(s.width) / static_cast<float>(dw);
  const float cx = sx * (static_cast<float>(x) + 0.5f);
  // Pixel centres sit at half positions, hence the + 0.5 before scaling and the - 0.5 after.
  // Enlarging 4 to 8 puts output 0 at 0.5 * 0.5 - 0.5 = -0.25.
  const float fx = cx - 0.5f;
  const int32_t l = static_cast<int32_t>(std::max(fx, 0.0f));
  // cx + 0.5 equals fx + 1, the right neighbour before clamping. At both ends l and r become the
  // same column, so the weight computed from an outside position has no effect there.
  const int32_t r = static_cast<int32_t>(std::min(cx + 0.5f, static_cast<float>(s.width - 1)));
  // The fraction is truncated to 1/256 steps, not rounded: 0.3 gives 76.
  const int64_t w = static_cast<int32_t>(std::fabs(fx - static_cast<float>(l)) * 256.0f);
  const float sy = static_cast<float>(s.height) / static_cast<float>(dh);
  const float fy = (static_cast<float>(y) + 0.5f) * sy - 0.5f;
  const float lastRow = static_cast<float>(s.height - 1);
  const int32_t t = static_cast<int32_t>(std::min(std::max(fy, 0.0f), lastRow));
  const int32_t b = static_cast<int32_t>(std::min(std::max(fy + 1.0f, 0.0f), lastRow));
  const int64_t wy = static_cast<int32_t>(std::fabs(fy - static_cast<float>(t)) * 256.0f);
  // Row sums keep their factor of 256 and are not rounded, so the total scale after the vertical
  // blend is 65536. A 16-bit sample then reaches 65535 * 65536, beyond int32_t, hence the 64-bit
  // terms.
  const int64_t ht = (256 - w) * static_cast<int64_t>(s.at(l, t, c)) + w * static_cast<int64_t>(s.at(r, t, c));
  const int64_t hb = (256 - w) * static_cast<int64_t>(s.at(l, b, c)) + w * static_cast<int64_t>(s.at(r, b, c));
  const int64_t v = wy * hb + (256 - wy) * ht;
  if constexpr (std::is_same_v<T, int16_t>) {
    // Negative values are mirrored before the division: v = -32768 gives -1, matching +32768
    // giving 1, whereas the shift in the other branch would give 0.
    const int64_t rounded = v >= 0 ? (v + 32768) / 65536 : -((32768 - v) / 65536);  // half away from zero
    return clampTo<int16_t>(rounded);
  } else {
    // No clamp is needed, since the non-negative weights add up to 65536 and the blend cannot
    // leave the range of its four inputs.
    return static_cast<T>((v + 32768) >> 16);
  }
}

template <typename T>
T down2(const TestPlane<T>& s, int32_t x, int32_t y, int32_t c) {
  const int64_t sum = static_cast<int64_t>(s.at(2 * x, 2 * y, c)) + s.at(2 * x + 1, 2 * y, c) +
                      s.at(2 * x, 2 * y + 1, c) + s.at(2 * x + 1, 2 * y + 1, c);
  // Adding 2 before a floor division rounds halves upwards for negative sums too: a sum of -6 is
  // -1.5 on average and gives -1.
  return static_cast<T>(floorDiv64(sum + 2, 4));
}

template <typename T>
T down4(const TestPlane<T>& s, int32_t x, int32_t y, int32_t c, bool rounded) {
  // Only the central 2x2 samples of each 4x4 block count; the outer twelve are ignored. With a sum
  // of 7 the rounded form gives 9 / 4 = 2 and the other 7 / 4 = 1.
  const int64_t sum = static_cast<int64_t>(s.at(4 * x + 1, 4 * y + 1, c)) + s.at(4 * x + 2, 4 * y + 1, c) +
                      s.at(4 * x + 1, 4 * y + 2, c) + s.at(4 * x + 2, 4 * y + 2, c);
  return static_cast<T>(floorDiv64(sum + (rounded ? 2 : 0), 4));
}

template <typename T>
T rh(T p, T q) {
  // Average with halves going up, so 3 and 4 give 4, and -3 and -2 give -2. The sum is formed in
  // 64 bits and cannot overflow T.
  return static_cast<T>(floorDiv64(static_cast<int64_t>(p) + q + 1, 2));
}

// Horizontal value of the half-add 2x kernels at destination column X of row r.
template <typename T>
T up2H(const TestPlane<T>& s, int32_t r, int32_t X, int32_t c) {
  const int32_t W = s.width;
  if (X == 0) return s.at(0, r, c);
  if (X == 2 * W - 1) return s.at(W - 1, r, c);
  // Interior outputs come in pairs between source columns i and i + 1: the odd one leans to i, the
  // even one to i + 1, each about 3/4 to 1/4. Samples 0 and 100 give m = 50, then 25 and 75. The
  // two separate roundings matter: 0 and 1 give m = 1 and then 1 at the odd column, where a single
  // rounding of 0.25 would give 0.
  const int32_t i = (X - 1) / 2;
  const T m = rh(s.at(i, r, c), s.at(i + 1, r, c));
  return (X & 1) != 0 ? rh(s.at(i, r, c), m) : rh(s.at(i + 1, r, c), m);
}

// 2x by rounded half-adds. oddEndsFromBelow: the 16-bit grey variant, whose
// odd rows copy their end pixels from the source row below.
template <typename T>
T up2(const TestPlane<T>& s, int32_t X, int32_t Y, int32_t c, bool oddEndsFromBelow) {
  const int32_t H = s.height, W = s.width;
  // The first and last rows have no second row to blend with and take the horizontal result alone.
  // Returning here also keeps farRow inside the plane below, even when the source has a single
  // row.
  if (Y == 0) return up2H(s, 0, X, c);
  if (Y == 2 * H - 1) return up2H(s, H - 1, X, c);
  // Output rows 1 and 2 both lie between source rows 0 and 1; row 1 is nearer to 0 and row 2
  // nearer to 1.
  const int32_t nearRow = (Y & 1) != 0 ? (Y - 1) / 2 : Y / 2;
  const int32_t farRow = (Y & 1) != 0 ? nearRow + 1 : nearRow - 1;
  // End columns are copied from one source row without vertical blending, unlike the interior
  // columns of the same output row.
  if (X == 0 || X == 2 * W - 1) {
    const int32_t from = ((Y & 1) != 0 && oddEndsFromBelow) ? std::min(nearRow + 1, H - 1) : nearRow;
    return s.at(X == 0 ? 0 : W - 1, from, c);
  }
  const T hn = up2H(s, nearRow, X, c);
  const T hf = up2H(s, farRow, X, c);
  return rh(hn, rh(hn, hf));
}

// Weights in eighths for the four outputs between two samples, at offsets 1/8, 3/8, 5/8 and 7/8.
// Each pair sums to 8, so equal inputs come back unchanged.
constexpr int32_t kEighths[4][2] = {{7, 1}, {5, 3}, {3, 5}, {1, 7}};

template <typename T>
T eighths(int64_t a, int64_t b, int32_t k) {
  return clampTo<T>(floorDiv64(kEighths[k][0] * a + kEighths[k][1] * b + 4, 8));
}

template <typename T>
T up4H(const TestPlane<T>& s, int32_t r, int32_t X, int32_t c) {
  const int32_t W = s.width;
  // The first two and last two outputs lie outside the outermost sample centres and repeat the end
  // sample. Between them j + 1 is at most W - 1, so no further clamp is needed.
  if (X < 2) return s.at(0, r, c);
  if (X >= 4 * W - 2) return s.at(W - 1, r, c);
  const int32_t j = (X - 2) / 4;
  return eighths<T>(s.at(j, r, c), s.at(j + 1, r, c), (X - 2) % 4);
}

// 4x in two rounded stages, horizontal first.
template <typename T>
T up4(const TestPlane<T>& s, int32_t X, int32_t Y, int32_t c) {
  const int32_t H = s.height;
  // Floor division is required for the top two rows. Y = 0 gives j = -1 and k = 2, and both rows
  // then clamp to 0; truncation would give j = 0 and k = -2, outside the weight table.
  const int32_t j = floorDiv(Y - 2, 4);
  const int32_t k = Y - 2 - 4 * j;
  const int32_t a = std::min(std::max(j, 0), H - 1);
  const int32_t b = std::min(std::max(j + 1, 0), H - 1);
  return eighths<T>(up4H(s, a, X, c), up4H(s, b, X, c), k);
}

// Nearest neighbour: the sample at the rounded position, halves going right
// or down.
template <typename T>
T nearest(const TestPlane<T>& s, int32_t dw, int32_t dh, int32_t x, int32_t y) {
  const float sx = static_cast<float>(s.width) / static_cast<float>(dw);
  // Same positions, neighbours and 8-bit weights as in bilinear, but the weight only selects one
  // sample. Going from 5 to 2 columns, output 0 is at 0.75 with weight 192 and takes column 1,
  // while output 1 is at 3.25 with weight 64 and takes column 3.
  const float cx = sx * (static_cast<float>(x) + 0.5f);
  const float fx = cx - 0.5f;
  const int32_t l = static_cast<int32_t>(std::max(fx, 0.0f));
  const int32_t r = static_cast<int32_t>(std::min(cx + 0.5f, static_cast<float>(s.width - 1)));
  const int32_t w = static_cast<int32_t>(std::fabs(fx - static_cast<float>(l)) * 256.0f);
  const float sy = static_cast<float>(s.height) / static_cast<float>(dh);
  const float fy = (static_cast<float>(y) + 0.5f) * sy - 0.5f;
  const float lastRow = static_cast<float>(s.height - 1);
  const int32_t t = static_cast<int32_t>(std::min(lastRow, std::max(fy, 0.0f)));
  const int32_t b = static_cast<int32_t>(std::min(lastRow, std::max(fy + 1.0f, 0.0f)));
  const int32_t wy = static_cast<int32_t>(std::fabs(fy - static_cast<float>(t)) * 256.0f);
  // A weight of 128 is exactly one half, and truncation keeps smaller fractions below it, so only
  // true halves and above move right or down.
  return s.at(w < 128 ? l : r, wy < 128 ? t : b);
}

// ---- Lanczos3, from the golden tables --------------------------------------------

inline float goldenSample(int32_t i) {
  float v;
  // The table stores float bit patterns as integers; memcpy reinterprets them without breaking the
  // aliasing rules.
  std::memcpy(&v, &kGoldenLanczos3SampleBits[i], sizeof(v));
  return v;
}

// One output of the float edge rule: six clamped neighbours of position d.
template <typename T, typename Get>
T lanczosEdge(float d, int32_t count, Get get) {
  // Callers pass d already clamped to 0 .. count - 1, so truncation is the floor and m is a valid
  // index.
  const int32_t m = static_cast<int32_t>(d);
  float acc = 0.0f, wsum = 0.0f;
  for (int k = 0; k < 6; ++k) {
    const int32_t at = std::min(std::max(m - 2 + k, 0), count - 1);
    // Entry 30 is distance 0 and each further entry a tenth, cut off, so distances up to 3 use
    // entries 30 to 60. The distance is measured to the clamped sample, not to the place the
    // missing neighbour would have had: at d = 0 the first sample is counted three times with the
    // weight for distance 0.
    const float w = goldenSample(30 + static_cast<int32_t>(std::fabs(d - static_cast<float>(at)) * 10.0f));
    acc += w * static_cast<float>(get(at));
    wsum += w;
  }
  // Repeated edge samples make the weights sum to something other than one, so the division is
  // what keeps flat areas flat.
  return clampTo<T>(static_cast<int64_t>(std::floor(acc / wsum + 0.5f)));
}

// One output of the fixed-point rule at position f (h = trunc(f)).
template <typename T, typename Get>
T lanczosInner(float f, Get get) {
  const int32_t h = static_cast<int32_t>(f);
  const int32_t di = static_cast<int32_t>(std::fabs(f - static_cast<float>(h)) * 10.0f);
  // Both distances are truncated to tenths on their own and need not add up to 10, which is why
  // the table has two indices. Position 4.25 gives 2 and 7, so row 2 * 11 + 7 = 29; position 4.5
  // gives 5 and 5, row 60.
  const int32_t dj = static_cast<int32_t>(std::fabs(f - static_cast<float>(h + 1)) * 10.0f);
  const int16_t* tap = kGoldenLanczos3Taps[di * 11 + dj];
  int64_t acc = 0;
  // There is no clamping of the index here: lanczosIsInner must hold for the position, which keeps
  // h - 2 at 0 or more and h + 3 at most n - 2.
  for (int k = 0; k < 6; ++k) acc += tap[k] * static_cast<int64_t>(get(h - 2 + k));
  return clampTo<T>(floorDiv64(acc + 4096, 8192));
}

// Position of output i on a source axis of n samples; inner when its clamped
// position is past the first two samples and its window ends before the last.
inline float lanczosPos(int32_t i, float scale) { return (static_cast<float>(i) + 0.5f) * scale - 0.5f; }
inline bool lanczosIsInner(float pos, int32_t n) {
  const float clamped = std::min(std::max(pos, 0.0f), static_cast<float>(n - 1));
  // On 64 samples halved, output 1 at 2.5 and output 29 at 58.5 are inner, while output 30 at 60.5
  // fails 60 < 60 and goes to the edge rule. Fewer than seven samples leave no inner position at
  // all.
  return static_cast<int32_t>(clamped) > 1 && static_cast<int32_t>(pos) < n - 4;
}

template <typename T>
std::vector<T> lanczos3(const TestPlane<T>& s, int32_t dw, int32_t dh) {
  const int32_t sw = s.width, sh = s.height;
  const float sx = static_cast<float>(sw) / static_cast<float>(dw);
  const float sy = static_cast<float>(sh) / static_cast<float>(dh);
  // The horizontal result is kept for all source rows as T, so it is rounded and saturated before
  // the vertical pass. Holding it at higher precision, or swapping the passes, would change the
  // output.
  std::vector<T> mid(static_cast<size_t>(sh) * dw);
  for (int32_t r = 0; r < sh; ++r) {
    auto get = [&](int32_t col) { return s.at(col, r); };
    for (int32_t c = 0; c < dw; ++c) {
      const float pos = lanczosPos(c, sx);
      mid[static_cast<size_t>(r) * dw + c] =
          lanczosIsInner(pos, sw)
              ? lanczosInner<T>(pos, get)
              : lanczosEdge<T>(std::min(std::max(pos, 0.0f), static_cast<float>(sw - 1)), sw, get);
    }
  }
  std::vector<T> out(static_cast<size_t>(dh) * dw);
  for (int32_t y = 0; y < dh; ++y) {
    // The vertical position depends on y alone, so a whole output row uses either the fixed-point
    // rule or the edge rule.
    const float pos = lanczosPos(y, sy);
    for (int32_t x = 0; x < dw; ++x) {
      // The same two rules now run down a column of mid, with the row index in place of the column
      // and sh as the axis length.
      auto get = [&](int32_t row) { return mid[static_cast<size_t>(row) * dw + x]; };
      out[static_cast<size_t>(y) * dw + x] =
          lanczosIsInner(pos, sh)
              ? lanczosInner<T>(pos, get)
              : lanczosEdge<T>(std::min(std::max(pos, 0.0f), static_cast<float>(sh - 1)), sh, get);
    }
  }
  return out;
}

}  // namespace ref
