// Frames as the sample runner holds them: tightly packed RGB888 or NV21 bytes,
// read from photographs or raw NV21 files and written as PNG or raw NV21.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace runner {

enum class PixelFormat { kRGB888, kNV21 };

const char* formatName(PixelFormat format);

struct FrameImage {
  PixelFormat format = PixelFormat::kRGB888;
  int width = 0;
  int height = 0;
  // RGB888: height rows of width * 3 bytes. NV21: height luma rows of width
  // bytes, then height / 2 rows of width bytes of V, U pairs.
  std::vector<uint8_t> bytes;
};

// Bytes of a tightly packed frame; 0 for sizes that cannot be represented.
size_t frameBytes(PixelFormat format, int width, int height);

// Largest side the engine accepts.
constexpr int kMaxSide = 32760;

// Reads a photograph (PNG, JPEG, BMP) as RGB888, or, for a name ending in
// ".nv21" or ".yuv", a raw NV21 file of `rawWidth` x `rawHeight` (0 x 0 when
// no size was given, which is an error for raw files). On failure returns
// false with a message in `error`.
bool readFrame(const std::string& path, int rawWidth, int rawHeight, FrameImage* out, std::string* error);

// True when `path` names a raw NV21 file by its extension.
bool isRawPath(const std::string& path);

// Writes a PNG of the frame (NV21 is converted to RGB888 first), or the raw
// NV21 bytes when `path` ends in ".nv21" or ".yuv" (the frame must be NV21).
bool writeFrame(const std::string& path, const FrameImage& frame, std::string* error);

// Full-range BT.601 conversions (JPEG's equations). Width and height of the
// NV21 side must be even.
FrameImage rgbToNv21(const FrameImage& rgb);
FrameImage nv21ToRgb(const FrameImage& nv21);

// Converts to `format`, or returns a copy when it already is.
FrameImage convertFrame(const FrameImage& frame, PixelFormat format);

}  // namespace runner
