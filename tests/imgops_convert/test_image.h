// A KImage over a padded buffer for the conversion and resize tests: every
// row has padding bytes after its samples and every plane one spare row after
// its last, all filled with kFill, so a test can tell that nothing outside the
// described samples was written.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/kezo_image.h"

class TestImage {
 public:
  static constexpr uint8_t kFill = 0xCD;

  TestImage(int format, int width, int height, int padBytes = 12) : width_(width), height_(height) {
    image_ = KImage{};
    image_.format = format;
    image_.width = width;
    image_.height = height;
    const uint32_t f = static_cast<uint32_t>(format);
    bytes_ = kezoFormatBytesPerElement(f);
    isFloat_ = kezoFormatIsFloat(f) != 0;
    semiPlanar_ = kezoFormatIsSemiPlanar420(f) != 0;
    const int planes = semiPlanar_ ? 2 : 1;
    for (int p = 0; p < planes; ++p) {
      rowSamples_[p] = semiPlanar_ ? width : width * kezoFormatChannels(f);
      rows_[p] = p == 0 ? height : height / 2;
      image_.stride[p] = rowSamples_[p] * bytes_ + padBytes;
      buffers_[p].assign(static_cast<size_t>(image_.stride[p]) * (rows_[p] + 1), kFill);
      image_.data[p] = buffers_[p].data();
    }
  }

  KImage* get() { return &image_; }
  const KImage* get() const { return &image_; }

  int rowSamples(int plane) const { return rowSamples_[plane]; }
  int rows(int plane) const { return rows_[plane]; }

  // Row-major samples of a plane (rows(plane) rows of rowSamples(plane)).
  void set(int plane, const std::vector<double>& samples) {
    size_t i = 0;
    for (int y = 0; y < rows_[plane]; ++y)
      for (int x = 0; x < rowSamples_[plane] && i < samples.size(); ++x) write(plane, y, x, samples[i++]);
  }

  std::vector<double> get(int plane) const {
    std::vector<double> out;
    for (int y = 0; y < rows_[plane]; ++y)
      for (int x = 0; x < rowSamples_[plane]; ++x) out.push_back(read(plane, y, x));
    return out;
  }

  double at(int plane, int y, int x) const { return read(plane, y, x); }
  void put(int plane, int y, int x, double v) { write(plane, y, x, v); }

  // Every byte outside the described samples still holds kFill.
  bool paddingIntact() const {
    for (int p = 0; p < 2; ++p) {
      if (buffers_[p].empty()) continue;
      const int rowBytes = rowSamples_[p] * bytes_;
      for (int y = 0; y <= rows_[p]; ++y) {
        const uint8_t* row = buffers_[p].data() + static_cast<size_t>(y) * image_.stride[p];
        const int from = y < rows_[p] ? rowBytes : 0;
        for (int b = from; b < image_.stride[p]; ++b)
          if (row[b] != kFill) return false;
      }
    }
    return true;
  }

  // Nothing at all was written.
  bool untouched() const {
    for (int p = 0; p < 2; ++p)
      for (uint8_t b : buffers_[p])
        if (b != kFill) return false;
    return true;
  }

 private:
  uint8_t* addr(int plane, int y, int x) const {
    return const_cast<uint8_t*>(buffers_[plane].data()) + static_cast<size_t>(y) * image_.stride[plane] +
           static_cast<size_t>(x) * bytes_;
  }
  void write(int plane, int y, int x, double v) const {
    uint8_t* p = addr(plane, y, x);
    if (isFloat_) {
      const float f = static_cast<float>(v);
      std::memcpy(p, &f, 4);
    } else if (bytes_ == 2) {
      const uint16_t s = static_cast<uint16_t>(v);
      std::memcpy(p, &s, 2);
    } else {
      *p = static_cast<uint8_t>(v);
    }
  }
  double read(int plane, int y, int x) const {
    const uint8_t* p = addr(plane, y, x);
    if (isFloat_) {
      float f;
      std::memcpy(&f, p, 4);
      return f;
    }
    if (bytes_ == 2) {
      uint16_t s;
      std::memcpy(&s, p, 2);
      return s;
    }
    return *p;
  }

  KImage image_;
  int width_, height_;
  int bytes_ = 1;
  bool isFloat_ = false;
  bool semiPlanar_ = false;
  int rowSamples_[2] = {0, 0};
  int rows_[2] = {0, 0};
  std::vector<uint8_t> buffers_[2];
};

// Element-wise equality that also treats two NaNs as equal.
inline bool samplesEqual(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    if (a[i] != b[i]) return false;
  }
  return true;
}
