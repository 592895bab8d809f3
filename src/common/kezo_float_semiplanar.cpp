/*
 * Converts in two steps, the source into an RGB888 temporary of dst's size and that into dst taken
 * as NV21, then swaps the bytes of each chroma pair when dst is NV12.
 */
#include "common/kezo_float_semiplanar.h"

#include <cstddef>
#include <cstdint>

#include "common/kezo_convert.h"
#include "common/kezo_image.h"
#include "util/memory_allocator.h"

int kezoFloatToSemiPlanar(const KImage* src, KImage* dst, const char* function, int line) {
  const int64_t bytes = static_cast<int64_t>(dst->width) * dst->height * 3;
  const prism::DmaBuffer block = prism::allocateDmaBuffer(bytes, function, line);
  if (block == nullptr) return 5;
  KImage rgb{};
  kezoImageAttach(&rgb, dst->width, dst->height, kKImageFormatRGB888, block.get());
  int st = kezoConvertImage(src, &rgb, 4, 2);
  if (st != 0) return st;
  KImage nv21 = *dst;
  nv21.format = kKImageFormatNV21;
  st = kezoConvertImage(&rgb, &nv21, 4, 2);
  if (st != 0 || dst->format != kKImageFormatNV12) return st;
  // nv21 copies the descriptor, not the pixels, so the chroma is already in dst's own plane and
  // can be reordered there.
  for (int y = 0; y < dst->height / 2; ++y) {
    uint8_t* row = static_cast<uint8_t*>(dst->data[1]) + static_cast<ptrdiff_t>(y) * dst->stride[1];
    for (int x = 0; x + 1 < dst->width; x += 2) {
      const uint8_t v = row[x];
      row[x] = row[x + 1];
      row[x + 1] = v;
    }
  }
  return 0;
}
