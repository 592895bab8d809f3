// Real photographs from samples/ as frame images.
#pragma once

#include <stb/stb_image.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "prism_loader.h"

// RGB888 of a sample photograph, cropped to an even size; empty on failure.
inline FrameImage LoadPhoto(const std::string& name, int padding = 0) {
  const std::string path = std::string(KEZO_SAMPLES_DIR) + "/" + name;
  int w = 0, h = 0, channels = 0;
  stbi_uc* pixels = stbi_load(path.c_str(), &w, &h, &channels, 3);
  if (pixels == nullptr) return FrameImage();
  const int ew = w & ~1, eh = h & ~1;
  FrameImage image(2, ew, eh, ew * 3 + padding, 0, 0xEE);
  for (int y = 0; y < eh; ++y) std::copy_n(pixels + static_cast<size_t>(y) * w * 3, ew * 3, image.plane0() + y * image.stride0);
  stbi_image_free(pixels);
  return image;
}

// NV21 (BT.601 full range) of an RGB888 image of even size.
inline FrameImage ToNV21(FrameImage& rgb) {
  FrameImage out(18, rgb.width, rgb.height, rgb.width, rgb.width, 0);
  auto clamp = [](float v) { return static_cast<uint8_t>(std::min(255.0f, std::max(0.0f, v + 0.5f))); };
  for (int y = 0; y < rgb.height; ++y) {
    for (int x = 0; x < rgb.width; ++x) {
      const uint8_t* p = rgb.plane0() + y * rgb.stride0 + 3 * x;
      const float r = p[0], g = p[1], b = p[2];
      out.plane0()[y * out.stride0 + x] = clamp(0.299f * r + 0.587f * g + 0.114f * b);
      if ((y & 1) == 0 && (x & 1) == 0) {
        uint8_t* c = out.plane1() + (y / 2) * out.stride1 + x;
        c[0] = clamp(0.5f * r - 0.418688f * g - 0.081312f * b + 128.0f);  // V
        c[1] = clamp(-0.168736f * r - 0.331264f * g + 0.5f * b + 128.0f);  // U
      }
    }
  }
  return out;
}

// A 16-bit semi-planar frame (V first, offset 32768) from a photograph, with
// the chroma of each 2 x 2 block taken from its top-left pixel; rows padded by
// `pad` bytes.
inline FrameImage SemiPlanar16(FrameImage& rgb, int32_t format, int pad) {
  const int w = rgb.width, h = rgb.height;
  FrameImage out(format, w, h, w * 2 + pad, w * 2 + pad, 0);
  auto put = [](uint8_t* at, double v) {
    const auto s = static_cast<uint16_t>(std::min(65535.0, std::max(0.0, v)));
    std::memcpy(at, &s, 2);
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = rgb.plane0() + y * rgb.stride0 + 3 * x;
      const double r = p[0] * 257.0, g = p[1] * 257.0, b = p[2] * 257.0;
      put(out.plane0() + y * out.stride0 + 2 * x, 0.299 * r + 0.587 * g + 0.114 * b);
      if ((x | y) % 2 == 0) {
        uint8_t* c = out.plane1() + (y / 2) * out.stride1 + 2 * x;
        put(c, 0.5 * r - 0.41869 * g - 0.08131 * b + 32768.0);
        put(c + 2, -0.16875 * r - 0.33126 * g + 0.5 * b + 32768.0);
      }
    }
  }
  return out;
}
