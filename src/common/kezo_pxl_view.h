// KImage and the in-house library's pxlImage share one layout; calls into the
// library take a copy of the descriptor rather than a cast pointer.
#pragma once

#include <cstring>

#include "common/kezo_image.h"
#include "pxlBase/pxl_image.h"

static_assert(sizeof(KImage) == sizeof(pxlImage), "KImage and pxlImage share one layout");

inline pxlImage kezoToPxl(const KImage& image) {
  pxlImage out;
  std::memcpy(&out, &image, sizeof(out));
  return out;
}

// Row y of plane `plane`, as a pointer to T.
template <typename T>
inline T* kezoRow(const KImage& image, int plane, int y) {
  return reinterpret_cast<T*>(static_cast<uint8_t*>(image.data[plane]) +
                              static_cast<ptrdiff_t>(y) * image.stride[plane]);
}
