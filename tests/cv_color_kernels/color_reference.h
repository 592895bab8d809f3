// Plain double-precision references of the colour fixes, written from their
// definitions: the dilated 3 x 3 binomial blur with its one-off reflections
// (kept inside the image), the wavelet levels, the clamped sum, and the mean
// and deviation transfer.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace colorref {

// Dense interleaved RGB.
struct Image {
  int w = 0, h = 0;
  std::vector<double> v;
  Image() = default;
  Image(int width, int height, double fill = 0.0) : w(width), h(height), v(size_t(width) * height * 3, fill) {}
  double& at(int x, int y, int c) { return v[(size_t(y) * w + x) * 3 + c]; }
  double at(int x, int y, int c) const { return v[(size_t(y) * w + x) * 3 + c]; }
};

inline int inside(int v, int n) { return std::min(std::max(v, 0), n - 1); }

inline Image blur(const Image& s, int r) {
  Image out(s.w, s.h);
  for (int y = 0; y < s.h; ++y) {
    const int up = inside(y <= r ? y + r : y - r, s.h);
    const int down = inside(y + r >= s.h - 1 ? y - r : y + r, s.h);
    for (int x = 0; x < s.w; ++x) {
      const int left = inside(x < r ? x + r : x - r, s.w);
      const int right = inside(x >= s.w - r ? x - r : x + r, s.w);
      for (int c = 0; c < 3; ++c) {
        out.at(x, y, c) = (s.at(left, up, c) + s.at(right, up, c) + s.at(left, down, c) + s.at(right, down, c)) / 16 +
                          (s.at(x, up, c) + s.at(left, y, c) + s.at(right, y, c) + s.at(x, down, c)) / 8 +
                          s.at(x, y, c) / 4;
      }
    }
  }
  return out;
}

inline double clampHigh(double v) { return std::min(std::max(v, -9999999.0), 9999999.0); }

// high := image minus its low-pass after `levels` levels (radius 1, 2, 4, ...).
inline void decompose(const Image& image, int levels, Image* high, Image* low) {
  Image cur = image;
  *high = Image(image.w, image.h);
  for (int level = 0; level < levels; ++level) {
    Image next = blur(cur, 1 << level);
    for (size_t i = 0; i < cur.v.size(); ++i) high->v[i] = clampHigh(clampHigh(high->v[i] + cur.v[i]) - next.v[i]);
    cur = std::move(next);
  }
  *low = levels > 0 ? cur : Image(image.w, image.h);
}

// clamp(H(result) + Low(in), 0, 1).
inline Image waveletFix(const Image& in, const Image& result, int levels) {
  Image hr, lr, hi, li;
  decompose(result, levels, &hr, &lr);
  decompose(in, levels, &hi, &li);
  Image out(in.w, in.h);
  for (size_t i = 0; i < out.v.size(); ++i) out.v[i] = std::min(std::max(hr.v[i] + li.v[i], 0.0), 1.0);
  return out;
}

struct Stats {
  double mean[3];
  double dev[3];
};

inline Stats stats(const Image& image) {
  Stats s = {};
  const double n = double(image.w) * image.h;
  for (size_t i = 0; i < image.v.size(); ++i) s.mean[i % 3] += image.v[i];
  for (double& m : s.mean) m /= n;
  for (size_t i = 0; i < image.v.size(); ++i) s.dev[i % 3] += (image.v[i] - s.mean[i % 3]) * (image.v[i] - s.mean[i % 3]);
  for (double& d : s.dev) d = std::sqrt(d / n);
  return s;
}

// Moves the result's statistics onto those of `in`; a channel without
// deviation takes the input mean.
inline Image transfer(const Image& in, const Image& result) {
  const Stats a = stats(in), b = stats(result);
  Image out(result.w, result.h);
  for (size_t i = 0; i < out.v.size(); ++i) {
    const int c = i % 3;
    const double v = b.dev[c] == 0 ? a.mean[c] : (result.v[i] - b.mean[c]) / b.dev[c] * a.dev[c] + a.mean[c];
    out.v[i] = std::min(std::max(v, 0.0), 1.0);
  }
  return out;
}

// Smooth structure plus noise, in [0, 1].
inline Image pattern(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> noise(-0.15, 0.15);
  Image out(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        const double v = 0.5 + 0.3 * std::sin(0.11 * x + 0.7 * c) * std::cos(0.07 * y) + noise(rng);
        out.at(x, y, c) = float(std::min(std::max(v, 0.0), 1.0));
      }
  return out;
}

}  // namespace colorref
