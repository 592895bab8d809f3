/*
 * Moves frames between files and packed byte vectors, and between RGB888 and NV21. Reading and
 * writing both choose the raw or the picture route from the file name, and the PNG route passes
 * through convertFrame. Buffer sizes come from frameBytes, so its plane arithmetic has to agree
 * with the offsets used in the conversion loops. File functions report failure by returning false
 * with a message in the caller's string.
 */
#include "frame_image.h"

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace runner {
namespace {

// Only the text is lowered, so the suffix must be given in lower case: "A.NV21" matches ".nv21",
// but a suffix with capitals could not match.
bool endsWith(const std::string& text, const char* suffix) {
  const size_t n = std::strlen(suffix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[text.size() - n + i];
    // The cast matters because tolower is undefined for negative char values, which non-ASCII file
    // names can contain.
    if (std::tolower(static_cast<unsigned char>(c)) != suffix[i]) return false;
  }
  return true;
}

uint8_t clampByte(double v) {
  // Written as a negated comparison so that NaN also becomes 0; converting NaN to an integer would
  // be undefined.
  if (!(v > 0.0)) return 0;
  if (v >= 255.0) return 255;
  // Adding a half rounds to nearest, so 76.245 gives 76 and 254.7 gives 255. The test above keeps
  // the sum below 255.5.
  return static_cast<uint8_t>(v + 0.5);
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Reads errno when called, so it must directly follow the call that failed.
std::string systemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

const char* formatName(PixelFormat format) { return format == PixelFormat::kNV21 ? "NV21" : "RGB888"; }

// The side limit bounds the product: 32760 x 32760 x 3 is 3219652800, which still fits an unsigned
// 32-bit size. NV21 multiplies before dividing; 640x480 gives 307200 * 3 / 2 = 460800.
size_t frameBytes(PixelFormat format, int width, int height) {
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return 0;
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  return format == PixelFormat::kNV21 ? pixels * 3 / 2 : pixels * 3;
}

bool isRawPath(const std::string& path) { return endsWith(path, ".nv21") || endsWith(path, ".yuv"); }

bool readFrame(const std::string& path, int rawWidth, int rawHeight, FrameImage* out, std::string* error) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    *error = systemError("cannot open input file", path);
    return false;
  }
  if (isRawPath(path)) {
    if (rawWidth <= 0 || rawHeight <= 0) {
      *error = "raw NV21 input " + path + " needs its size: --size WIDTHxHEIGHT";
      return false;
    }
    const size_t expected = frameBytes(PixelFormat::kNV21, rawWidth, rawHeight);
    if (std::fseek(file.get(), 0, SEEK_END) != 0) {
      *error = systemError("cannot read input file", path);
      return false;
    }
    const long size = std::ftell(file.get());
    std::rewind(file.get());
    // The length must match exactly, as a raw file has no header to reveal a wrong size. A
    // negative ftell result is caught before the cast could turn it into a huge number.
    if (size < 0 || static_cast<size_t>(size) != expected) {
      *error = "raw NV21 input " + path + " holds " + std::to_string(size) + " bytes; " + std::to_string(rawWidth) +
               "x" + std::to_string(rawHeight) + " needs " + std::to_string(expected);
      return false;
    }
    out->format = PixelFormat::kNV21;
    out->width = rawWidth;
    out->height = rawHeight;
    out->bytes.resize(expected);
    if (std::fread(out->bytes.data(), 1, expected, file.get()) != expected) {
      *error = systemError("cannot read input file", path);
      return false;
    }
    return true;
  }
  int w = 0, h = 0, channels = 0;
  // The final 3 makes stb deliver three channels whatever the file stores; the file's own count
  // lands in `channels` and is not used.
  stbi_uc* pixels = stbi_load_from_file(file.get(), &w, &h, &channels, 3);
  if (pixels == nullptr) {
    *error = "cannot decode " + path + " as a PNG, JPEG or BMP photograph: " + stbi_failure_reason();
    return false;
  }
  // Frees the decoded pixels on the early return below as well as after the copy.
  std::unique_ptr<stbi_uc, void (*)(void*)> owner(pixels, stbi_image_free);
  if (w > kMaxSide || h > kMaxSide) {
    *error = path + " is " + std::to_string(w) + "x" + std::to_string(h) + "; the engine takes at most " +
             std::to_string(kMaxSide) + " pixels a side";
    return false;
  }
  out->format = PixelFormat::kRGB888;
  out->width = w;
  out->height = h;
  out->bytes.assign(pixels, pixels + frameBytes(PixelFormat::kRGB888, w, h));
  return true;
}

bool writeFrame(const std::string& path, const FrameImage& frame, std::string* error) {
  if (isRawPath(path)) {
    // Tested before fopen, because mode "wb" would empty an existing file even when the frame is
    // refused.
    if (frame.format != PixelFormat::kNV21) {
      *error = "raw output " + path + " needs an NV21 output record (--out-format nv21)";
      return false;
    }
    File file(std::fopen(path.c_str(), "wb"));
    if (!file) {
      *error = systemError("cannot create output file", path);
      return false;
    }
    // The flush brings out errors of buffered writes, such as a full disk, while they can still be
    // reported; FileCloser ignores the result of fclose.
    if (std::fwrite(frame.bytes.data(), 1, frame.bytes.size(), file.get()) != frame.bytes.size() ||
        std::fflush(file.get()) != 0) {
      *error = systemError("cannot write output file", path);
      return false;
    }
    return true;
  }
  const FrameImage rgb = convertFrame(frame, PixelFormat::kRGB888);
  // stb reports failure without a reason; check that the file can be created first.
  {
    // The inner scope closes this handle before stb opens the same path. The probe leaves an empty
    // file behind if encoding then fails.
    File probe(std::fopen(path.c_str(), "wb"));
    if (!probe) {
      *error = systemError("cannot create output file", path);
      return false;
    }
  }
  if (stbi_write_png(path.c_str(), rgb.width, rgb.height, 3, rgb.bytes.data(), rgb.width * 3) == 0) {
    *error = "cannot write PNG file " + path;
    return false;
  }
  return true;
}

FrameImage rgbToNv21(const FrameImage& rgb) {
  FrameImage out;
  out.format = PixelFormat::kNV21;
  out.width = rgb.width;
  out.height = rgb.height;
  const int w = rgb.width, h = rgb.height;
  out.bytes.resize(frameBytes(PixelFormat::kNV21, w, h));
  uint8_t* luma = out.bytes.data();
  uint8_t* chroma = luma + static_cast<size_t>(w) * h;
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = rgb.bytes.data() + static_cast<size_t>(y) * w * 3;
    for (int x = 0; x < w; ++x) {
      const double r = row[3 * x], g = row[3 * x + 1], b = row[3 * x + 2];
      // The weights sum to 1, so greys keep their value; pure red gives 0.299 * 255 = 76.245,
      // stored as 76.
      luma[static_cast<size_t>(y) * w + x] = clampByte(0.299 * r + 0.587 * g + 0.114 * b);
    }
  }
  // One V, U pair per 2 x 2 block, from the block's mean colour.
  for (int y = 0; y + 1 < h; y += 2) {
    for (int x = 0; x + 1 < w; x += 2) {
      double r = 0, g = 0, b = 0;
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          const uint8_t* p = rgb.bytes.data() + (static_cast<size_t>(y + dy) * w + x + dx) * 3;
          r += p[0];
          g += p[1];
          b += p[2];
        }
      }
      r /= 4;
      g /= 4;
      b /= 4;
      // x is even here, so it is also the byte offset of the pair: the block at x = 6, y = 4 goes
      // to chroma row 2, byte 6.
      uint8_t* pair = chroma + static_cast<size_t>(y / 2) * w + x;
      // V comes before U in NV21. Each set of weights sums to 0, so grey yields 128 in both; pure
      // red yields V = 255.5, clamped to 255, and U = 85.
      pair[0] = clampByte(0.5 * r - 0.418688 * g - 0.081312 * b + 128.0);
      pair[1] = clampByte(-0.168736 * r - 0.331264 * g + 0.5 * b + 128.0);
    }
  }
  return out;
}

FrameImage nv21ToRgb(const FrameImage& nv21) {
  FrameImage out;
  out.format = PixelFormat::kRGB888;
  out.width = nv21.width;
  out.height = nv21.height;
  const int w = nv21.width, h = nv21.height;
  out.bytes.resize(frameBytes(PixelFormat::kRGB888, w, h));
  const uint8_t* luma = nv21.bytes.data();
  const uint8_t* chroma = luma + static_cast<size_t>(w) * h;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Four pixels share one pair: x = 5, y = 3 reads chroma row 1, byte 4. With even sides the
      // min calls change nothing.
      const uint8_t* pair = chroma + static_cast<size_t>(std::min(y / 2, h / 2 - 1)) * w + std::min(x / 2 * 2, w - 2);
      const double yy = luma[static_cast<size_t>(y) * w + x];
      const double v = pair[0] - 128.0, u = pair[1] - 128.0;
      uint8_t* p = out.bytes.data() + (static_cast<size_t>(y) * w + x) * 3;
      // Rounding makes the round trip inexact: red stored as Y 76, V 255, U 85 comes back as 254,
      // 0, 0.
      p[0] = clampByte(yy + 1.402 * v);
      p[1] = clampByte(yy - 0.344136 * u - 0.714136 * v);
      p[2] = clampByte(yy + 1.772 * u);
    }
  }
  return out;
}

// A matching format skips the conversion and so avoids its rounding and chroma averaging.
FrameImage convertFrame(const FrameImage& frame, PixelFormat format) {
  if (frame.format == format) return frame;
  return format == PixelFormat::kNV21 ? rgbToNv21(frame) : nv21ToRgb(frame);
}

}  // namespace runner
