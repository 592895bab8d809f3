// Bilinear from 4-byte RGBA to BGR888: each source row interpolated once, each
// destination row blended from the two it lies between.
#include <algorithm>
#include <cmath>

#include "imgproc/pxl_resize.h"
#include "imgproc/pxl_resize_row_pairs.h"
#include "pxlBase/pxl_row.h"

namespace {

constexpr int kLineRgbaTable = 426;
constexpr int kLineRgbaBufTop = 437;
constexpr int kLineRgbaBufBottom = 438;

}  // namespace

int32_t pxlResizeBilinearRGBAtoBGR(void* memCtx, const pxlImage* src, pxlImage* dst, int32_t rowStart,
                                   int32_t rowEnd) {
  if (src == nullptr || dst == nullptr || src->data[0] == nullptr || dst->data[0] == nullptr) return kPxlErrArgument;
  const int srcW = src->width, srcH = src->height, dstW = dst->width, dstH = dst->height;
  const int count = 3 * dstW;
  pxlRowPairBuffers<uint16_t> buffers(memCtx);
  const int32_t allocated = buffers.allocate(srcW, dstW, count, kLineRgbaTable, kLineRgbaBufTop, kLineRgbaBufBottom);
  if (allocated != kPxlOk) return allocated;
  const uint16_t* weight = buffers.weights(dstW);
  const uint16_t* left = buffers.lefts(dstW);
  const uint16_t* right = buffers.rights(dstW);
  auto interpolate = [&](uint16_t* out, int row) {
    const uint8_t* s = pxlRow(src->data[0], row, src->stride[0]);
    for (int i = 0; i < dstW; ++i) {
      const int w = weight[i];
      const uint8_t* pl = s + 4 * left[i];
      const uint8_t* pr = s + 4 * right[i];
      for (int c = 0; c < 3; ++c) out[3 * i + c] = static_cast<uint16_t>((256 - w) * pl[2 - c] + w * pr[2 - c]);
    }
  };

  // Rows one at a time: a band of any length, one row included, writes only
  // its own rows, and the cache makes each source row interpolated once.
  pxlRowPairCache<uint16_t> cache{buffers.top, buffers.bottom};
  const float scale = static_cast<float>(srcH) / static_cast<float>(dstH);
  for (int y = rowStart; y < rowEnd; ++y) {
    const float fy = (static_cast<float>(y) + 0.5f) * scale - 0.5f;
    const int top = std::min(static_cast<int>(fy), srcH - 1);
    const int bottom = std::min(static_cast<int>(fy + 1.0f), srcH - 1);
    const int wy = static_cast<int>(std::fabs(fy - static_cast<float>(top)) * 256.0f);
    cache.load(top, bottom, interpolate);
    pxlResizeBlendRowsU8(pxlRow(dst->data[0], y, dst->stride[0]), cache.top, cache.bottom, count, wy);
  }
  return kPxlOk;
}
