// Owned test images with optional row padding, filled with a sentinel so that
// writes outside the intended area show up.
#pragma once

#include <cstdint>
#include <vector>

#include "pxlBase/pxl_image.h"

struct TestImage {
  std::vector<uint8_t> plane0;
  std::vector<uint8_t> plane1;
  pxlImage image{};

  // Packed (1, 2, 9 or 41) or semi-planar (17, 18) image with `pad` spare bytes per row.
  TestImage(int32_t format, int32_t width, int32_t height, int32_t pad = 0, uint8_t fill = 0xCD) {
    image.format = format;
    image.width = width;
    image.height = height;
    const int32_t b = (format == 1 || format == 2) ? 3 : (format == 41 ? 2 : 1);
    image.stride[0] = width * b + pad;
    plane0.assign(static_cast<size_t>(image.stride[0]) * height, fill);
    image.data[0] = plane0.data();
    if (format == 17 || format == 18) {
      image.stride[1] = width + pad;
      plane1.assign(static_cast<size_t>(image.stride[1]) * ((height + 1) / 2), fill);
      image.data[1] = plane1.data();
    }
  }
  TestImage(const TestImage&) = delete;
  TestImage& operator=(const TestImage&) = delete;

  uint8_t* row(int plane, int r) {
    return (plane == 0 ? plane0.data() : plane1.data()) + static_cast<size_t>(r) * image.stride[plane];
  }
  pxlImage* operator&() { return &image; }
};
