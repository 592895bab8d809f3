// A one-plane interleaved image (8-bit, 16-bit or float samples) with padded
// rows for the filter and GPU node tests. The padding is filled with a marker,
// so a test can tell that nothing outside the described samples was written.
// With `shared` the buffer comes from the process-wide allocator (a cachable
// share buffer, which the GPU node can view), else from the heap.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "common/kezo_image.h"
#include "util/memory_allocator.h"

class FilterImage {
 public:
  static constexpr uint8_t kFill = 0xA7;

  FilterImage(int format, int width, int height, int padBytes = 20, bool shared = false)
      : channels_(kezoFormatChannels(static_cast<uint32_t>(format))),
        bytes_(kezoFormatBytesPerElement(static_cast<uint32_t>(format))) {
    image_ = KImage{};
    image_.format = format;
    image_.width = width;
    image_.height = height;
    image_.stride[0] = width * channels_ * bytes_ + padBytes;
    size_ = static_cast<size_t>(image_.stride[0]) * height;
    if (shared) {
      shared_ = prism::MemoryAllocator::getInstance(nullptr)->allocate(static_cast<int>(size_), prism::DMA, 1,
                                                                       nullptr);
      data_ = static_cast<uint8_t*>(shared_);
    } else {
      heap_.resize(size_);
      data_ = heap_.data();
    }
    std::memset(data_, kFill, size_);
    image_.data[0] = data_;
  }
  ~FilterImage() {
    if (shared_ != nullptr) prism::freeBuffer(shared_);
  }
  FilterImage(const FilterImage&) = delete;
  FilterImage& operator=(const FilterImage&) = delete;

  KImage* get() { return &image_; }
  const KImage* get() const { return &image_; }
  int width() const { return image_.width; }
  int height() const { return image_.height; }
  int channels() const { return channels_; }
  void* buffer() { return data_; }

  // Sample c of pixel (x, y) as a double (integers as they are).
  double at(int y, int x, int c) const {
    const uint8_t* p = data_ + static_cast<size_t>(y) * image_.stride[0] + (static_cast<size_t>(x) * channels_ + c) * bytes_;
    if (bytes_ == 1) return *p;
    if (bytes_ == 2) {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    float v;
    std::memcpy(&v, p, 4);
    return v;
  }
  void put(int y, int x, int c, double v) {
    uint8_t* p = data_ + static_cast<size_t>(y) * image_.stride[0] + (static_cast<size_t>(x) * channels_ + c) * bytes_;
    if (bytes_ == 1) {
      *p = static_cast<uint8_t>(v);
    } else if (bytes_ == 2) {
      const uint16_t s = static_cast<uint16_t>(v);
      std::memcpy(p, &s, 2);
    } else {
      const float f = static_cast<float>(v);
      std::memcpy(p, &f, 4);
    }
  }
  float f(int y, int x, int c) const { return static_cast<float>(at(y, x, c)); }

  // Uniform random samples over the format's range (floats in [0, 1]).
  void fillRandom(uint32_t seed) {
    std::mt19937 rng(seed);
    const double top = bytes_ == 1 ? 255.0 : (bytes_ == 2 ? 65535.0 : 1.0);
    std::uniform_real_distribution<double> dist(0.0, 1.0);
    for (int y = 0; y < image_.height; ++y)
      for (int x = 0; x < image_.width; ++x)
        for (int c = 0; c < channels_; ++c) {
          const double v = dist(rng) * top;
          put(y, x, c, bytes_ == 4 ? v : std::floor(v));
        }
  }
  // A smooth picture: slow waves in each channel, values in [0.1, 0.9] of the range.
  void fillSmooth(double period = 17.0) {
    const double top = bytes_ == 1 ? 255.0 : (bytes_ == 2 ? 65535.0 : 1.0);
    for (int y = 0; y < image_.height; ++y)
      for (int x = 0; x < image_.width; ++x)
        for (int c = 0; c < channels_; ++c) {
          const double v = 0.5 + 0.4 * std::sin((x + 3.0 * c) / period) * std::cos((y - 2.0 * c) / (1.3 * period));
          put(y, x, c, bytes_ == 4 ? v * top : std::floor(v * top));
        }
  }
  void fillConstant(double v) {
    for (int y = 0; y < image_.height; ++y)
      for (int x = 0; x < image_.width; ++x)
        for (int c = 0; c < channels_; ++c) put(y, x, c, v);
  }
  void copyFrom(const FilterImage& other) {
    for (int y = 0; y < image_.height; ++y)
      for (int x = 0; x < image_.width; ++x)
        for (int c = 0; c < channels_; ++c) put(y, x, c, other.at(y, x, c));
  }

  // Every padding byte still holds the marker.
  bool paddingIntact() const {
    const size_t rowBytes = static_cast<size_t>(image_.width) * channels_ * bytes_;
    for (int y = 0; y < image_.height; ++y) {
      const uint8_t* row = data_ + static_cast<size_t>(y) * image_.stride[0];
      for (size_t b = rowBytes; b < static_cast<size_t>(image_.stride[0]); ++b)
        if (row[b] != kFill) return false;
    }
    return true;
  }
  // The described samples of both images are equal byte for byte.
  bool samplesEqual(const FilterImage& other) const {
    const size_t rowBytes = static_cast<size_t>(image_.width) * channels_ * bytes_;
    for (int y = 0; y < image_.height; ++y)
      if (std::memcmp(data_ + static_cast<size_t>(y) * image_.stride[0],
                      other.data_ + static_cast<size_t>(y) * other.image_.stride[0], rowBytes) != 0)
        return false;
    return true;
  }
  double maxAbsDiff(const FilterImage& other) const {
    double worst = 0.0;
    for (int y = 0; y < image_.height; ++y)
      for (int x = 0; x < image_.width; ++x)
        for (int c = 0; c < channels_; ++c) worst = std::fmax(worst, std::fabs(at(y, x, c) - other.at(y, x, c)));
    return worst;
  }

 private:
  KImage image_;
  int channels_;
  int bytes_;
  size_t size_ = 0;
  std::vector<uint8_t> heap_;
  void* shared_ = nullptr;
  uint8_t* data_ = nullptr;
};
