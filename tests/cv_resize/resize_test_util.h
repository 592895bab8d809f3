// Test images for the resize tests: every plane owned, rows padded with a
// sentinel so that writes outside a row show up, and helpers that read the
// planes back as integer samples.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kezo_log.h"
#include "pxlBase/pxl_image.h"

namespace rt {

// Random samples can have this value too, so it shows untouched bytes only in padding and in rows
// that were never filled.
constexpr uint8_t kSentinel = 0xA5;

// Bytes per element of plane 0 for the formats the tests build.
inline int bytesPerElement(int format) {
  // Formats not listed count as one byte per element. That covers the planar ones in planeShapes
  // except 8193 and 8194, whose samples take two bytes.
  switch (format) {
    case 1: case 2: return 3;
    case 4: case 6: case 7: case 21: case 23: case 43: return 4;
    case 22: case 24: case 41: case 8193: case 8194: return 2;
    case 38: return 12;
    case 39: return 16;
    case 52: case 53: case 16387: return 8;
    case 54: case 55: return 6;
    default: return 1;
  }
}

struct PlaneShape {
  int widthBytes;
  int rows;
};

// Plane layouts: 4:2:0 semi-planar (17, 18, 8193, 8194), three-plane 4:2:0 (20),
// three full planes (19), else one plane.
inline std::vector<PlaneShape> planeShapes(int format, int width, int height) {
  // Format 17 at 6 by 4 gives 6 bytes by 4 rows and then 6 bytes by 2 rows, since a chroma row
  // holds half as many pairs. Format 20 gives 3 bytes by 2 rows for each chroma plane. Odd sizes
  // round down.
  const int rowBytes = width * bytesPerElement(format);
  if (format == 17 || format == 18 || format == 8193 || format == 8194) return {{rowBytes, height}, {rowBytes, height / 2}};
  if (format == 20) return {{rowBytes, height}, {rowBytes / 2, height / 2}, {rowBytes / 2, height / 2}};
  if (format == 19) return {{rowBytes, height}, {rowBytes, height}, {rowBytes, height}};
  return {{rowBytes, height}};
}

class Image {
 public:
  Image(int format, int width, int height, int pad = 0) {
    image_.format = format;
    image_.width = width;
    image_.height = height;
    shapes_ = planeShapes(format, width, height);
    for (size_t p = 0; p < shapes_.size(); ++p) {
      // Planes of samples wider than a byte keep whole samples per row: the
      // plane kernels count strides in samples.
      const int unit = (bytesPerElement(format) > 1 || p > 0) ? 4 : 1;
      // Rounds pad up to a multiple of unit: a pad of 5 adds 5 bytes with unit 1 and 8 bytes with
      // unit 4.
      image_.stride[p] = shapes_[p].widthBytes + (pad + unit - 1) / unit * unit;
      // The extra byte lies after the last row and catches an overrun even when there is no
      // padding. The data pointer stays valid as planes_ grows, because the inner vectors are
      // moved and keep their heap blocks.
      planes_.emplace_back(static_cast<size_t>(image_.stride[p]) * shapes_[p].rows + 1, kSentinel);
      image_.data[p] = planes_[p].data();
    }
  }
  // Planes with the given byte strides, whatever their alignment.
  Image(int format, int width, int height, const std::vector<int>& strides) {
    image_.format = format;
    image_.width = width;
    image_.height = height;
    shapes_ = planeShapes(format, width, height);
    for (size_t p = 0; p < shapes_.size(); ++p) {
      // There must be a stride for each plane, none smaller than the row width. The buffer is
      // sized from stride times rows, so with a smaller one the last row could run past its end.
      image_.stride[p] = strides[p];
      planes_.emplace_back(static_cast<size_t>(image_.stride[p]) * shapes_[p].rows + 1, kSentinel);
      image_.data[p] = planes_[p].data();
    }
  }
  // image_.data points into planes_, so a copied Image would point into the source's buffers.
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  pxlImage* get() { return &image_; }
  const pxlImage* get() const { return &image_; }
  int planes() const { return static_cast<int>(shapes_.size()); }
  int rowBytes(int p) const { return shapes_[p].widthBytes; }
  int rows(int p) const { return shapes_[p].rows; }
  uint8_t* row(int p, int r) { return planes_[p].data() + static_cast<size_t>(r) * image_.stride[p]; }
  const uint8_t* row(int p, int r) const {
    return planes_[p].data() + static_cast<size_t>(r) * image_.stride[p];
  }
  const std::vector<uint8_t>& bytes(int p) const { return planes_[p]; }

  // One random number is drawn per row byte and none for padding, so images of the same format and
  // size get equal samples from the same seed, whatever their strides.
  void fillRandom(uint32_t seed) {
    std::mt19937 rng(seed);
    for (int p = 0; p < planes(); ++p) {
      for (int r = 0; r < rows(p); ++r) {
        for (int x = 0; x < rowBytes(p); ++x) row(p, r)[x] = static_cast<uint8_t>(rng());
      }
    }
  }

  // True when every byte between a row's end and its stride still holds the sentinel.
  bool paddingIntact() const {
    for (int p = 0; p < planes(); ++p) {
      for (int r = 0; r < rows(p); ++r) {
        for (int x = rowBytes(p); x < image_.stride[p]; ++x) {
          if (row(p, r)[x] != kSentinel) return false;
        }
      }
      // When the stride equals the row width the loops above check nothing, and this byte is the
      // only guard.
      if (planes_[p].back() != kSentinel) return false;
    }
    return true;
  }

  // A write that happens to store the sentinel value goes unnoticed, and padding is left to
  // paddingIntact.
  bool rowUntouched(int p, int r) const {
    for (int x = 0; x < rowBytes(p); ++x) {
      if (row(p, r)[x] != kSentinel) return false;
    }
    return true;
  }

  bool planeUntouched(int p) const {
    for (int r = 0; r < rows(p); ++r) {
      if (!rowUntouched(p, r)) return false;
    }
    return true;
  }

  // The same samples in every row, whatever the strides.
  bool sameRows(const Image& other) const {
    if (planes() != other.planes()) return false;
    for (int p = 0; p < planes(); ++p) {
      if (rowBytes(p) != other.rowBytes(p) || rows(p) != other.rows(p)) return false;
      for (int r = 0; r < rows(p); ++r) {
        if (std::memcmp(row(p, r), other.row(p, r), static_cast<size_t>(rowBytes(p))) != 0) return false;
      }
    }
    return true;
  }

  // Shapes are not compared first. The other image needs at least as many planes and rows, with
  // rows at least as long, or the copy reads outside its buffers.
  void copyRowsFrom(const Image& other) {
    for (int p = 0; p < planes(); ++p) {
      for (int r = 0; r < rows(p); ++r) std::memcpy(row(p, r), other.row(p, r), static_cast<size_t>(rowBytes(p)));
    }
  }

  // Compares the whole buffers with their padding, so images with equal samples but different
  // strides count as different; sameRows is the test for those.
  bool samePlanes(const Image& other) const {
    if (planes() != other.planes()) return false;
    for (int p = 0; p < planes(); ++p) {
      if (planes_[p] != other.planes_[p]) return false;
    }
    return true;
  }

 private:
  pxlImage image_{};
  std::vector<PlaneShape> shapes_;
  std::vector<std::vector<uint8_t>> planes_;
};

// One channel of a plane as integers: element size `bytes` (1 or 2), `stepBytes`
// between neighbours and `offset` bytes into each element group.
struct Plane {
  int width = 0;
  int height = 0;
  // Rows follow one another without padding: with width 4, sample (1, 2) is at index 2 * 4 + 1 =
  // 9.
  std::vector<int> v;
  Plane() = default;
  Plane(int w, int h, int fill = 0) : width(w), height(h), v(static_cast<size_t>(w) * h, fill) {}
  int& at(int x, int y) { return v[static_cast<size_t>(y) * width + x]; }
  int at(int x, int y) const { return v[static_cast<size_t>(y) * width + x]; }
  bool operator==(const Plane& o) const { return width == o.width && height == o.height && v == o.v; }
};

inline Plane readChannel(const Image& im, int plane, int width, int height, int channels, int channel,
                         int sampleBytes = 1) {
  // The size counts samples of this channel and not of the image: the chroma plane of format 17 at
  // 6 by 4 is read with width 3, height 2 and 2 channels.
  Plane out(width, height);
  for (int y = 0; y < height; ++y) {
    const uint8_t* r = im.row(plane, y);
    for (int x = 0; x < width; ++x) {
      // With 2 channels, channel 1 and 2-byte samples, x = 3 starts at byte (3 * 2 + 1) * 2 = 14.
      const uint8_t* s = r + (static_cast<size_t>(x) * channels + channel) * sampleBytes;
      // Wider samples are put together low byte first, so the result depends on neither alignment
      // nor the host's byte order.
      out.at(x, y) = sampleBytes == 1 ? s[0] : static_cast<int>(s[0] | (s[1] << 8));
    }
  }
  return out;
}

inline void writeChannel(Image& im, int plane, const Plane& in, int channels, int channel, int sampleBytes = 1) {
  for (int y = 0; y < in.height; ++y) {
    uint8_t* r = im.row(plane, y);
    for (int x = 0; x < in.width; ++x) {
      uint8_t* s = r + (static_cast<size_t>(x) * channels + channel) * sampleBytes;
      // Only the low 8 bits go into a byte, so 300 is stored as 44 in a one-byte sample. Other
      // channels of the group keep their values.
      s[0] = static_cast<uint8_t>(in.at(x, y));
      if (sampleBytes == 2) s[1] = static_cast<uint8_t>(in.at(x, y) >> 8);
    }
  }
}

// Returns an empty string for equal planes, so a test can compare with "" and have the first wrong
// sample, in row order, as its failure message.
inline std::string firstDifference(const Plane& got, const Plane& want) {
  if (got.width != want.width || got.height != want.height) return "size differs";
  for (int y = 0; y < got.height; ++y) {
    for (int x = 0; x < got.width; ++x) {
      if (got.at(x, y) != want.at(x, y)) {
        return "(" + std::to_string(x) + "," + std::to_string(y) + ") got " + std::to_string(got.at(x, y)) +
               " want " + std::to_string(want.at(x, y));
      }
    }
  }
  return "";
}

// Collects the library's platform-log lines and standard output of a scope.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds this address until finish removes it, so the object must stay in place while
    // it captures. GoogleTest allows one capture of standard output at a time, so two of these
    // must not overlap.
    kezoLogHostSetSink(&LogCapture::sink, this);
    testing::internal::CaptureStdout();
  }
  ~LogCapture() {
    if (!finished_) finish();
  }
  // Stops capturing; returns standard output.
  const std::string& finish() {
    // The capture can be fetched only once. Later calls, and the destructor after an explicit
    // finish, rely on this flag and the stored text.
    if (!finished_) {
      stdout_ = testing::internal::GetCapturedStdout();
      kezoLogHostSetSink(nullptr, nullptr);
      finished_ = true;
    }
    return stdout_;
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  static void sink(int priority, const char* tag, const char* text, void* user) {
    auto* self = static_cast<LogCapture*>(user);
    if (priority == 6 && std::strcmp(tag, "LOG_DBG") == 0) self->lines_.emplace_back(text);
  }
  std::vector<std::string> lines_;
  std::string stdout_;
  bool finished_ = false;
};

}  // namespace rt
