// 8-bit plane bilinear with rows mapped corner to corner (fy = y (srcH - 1) / dstH)
// and columns through the front's horizontal table.
#include <algorithm>
#include <cmath>

#include "imgproc/pxl_resize.h"
#include "imgproc/pxl_resize_row_pairs.h"
#include "pxlBase/pxl_row.h"

namespace {

// Resizes plane 0 in two passes: a horizontal pass turns a source row into dstW 32-bit values, and
// a vertical pass blends two such rows into one output row. The weights and left and right columns
// are held in buffers, which must be allocated before they are fetched. The row-pair cache
// supplies the two filtered rows for each output row.
constexpr int kLineAlignedTable = 1488;
constexpr int kLineAlignedBufTop = 1507;
constexpr int kLineAlignedBufBottom = 1508;

}  // namespace

int32_t pxlResizeBilinearAligned(void* memCtx, const pxlImage* src, pxlImage* dst, int32_t rowStart,
                                 int32_t rowEnd) {
  if (src == nullptr || dst == nullptr || src->data[0] == nullptr || dst->data[0] == nullptr) return kPxlErrArgument;
  const int srcW = src->width, srcH = src->height, dstW = dst->width, dstH = dst->height;
  pxlRowPairBuffers<uint32_t> buffers(memCtx);
  const int32_t allocated =
      buffers.allocate(srcW, dstW, dstW, kLineAlignedTable, kLineAlignedBufTop, kLineAlignedBufBottom);
  if (allocated != kPxlOk) return allocated;
  const uint16_t* weight = buffers.weights(dstW);
  const uint16_t* left = buffers.lefts(dstW);
  const uint16_t* right = buffers.rights(dstW);
  auto interpolate = [&](uint32_t* out, int row) {
    pxlResizeAlignedHorz(out, pxlRow(src->data[0], row, src->stride[0]), weight, left, right, dstW);
  };

  pxlRowPairCache<uint32_t> cache{buffers.top, buffers.bottom};
  for (int y = rowStart; y < rowEnd; ++y) {
    // With srcH = 5, dstH = 8 and y = 3, fy = 3 * 4 / 8 = 1.5, so rows 1 and 2 are blended with wy
    // = 2048, half of the 4096 scale.
    const float fy = static_cast<float>(y) * static_cast<float>(srcH - 1) / static_cast<float>(dstH);
    const int top = std::min(static_cast<int>(fy) & 0xFFFF, srcH - 1);
    // The clamp matters for a one-row source: fy is 0, both indices become 0 and the row blends
    // with itself.
    const int bottom = std::min(static_cast<int>(fy + 1.0f) & 0xFFFF, srcH - 1);
    const int wy = static_cast<int>(std::fabs(fy - static_cast<float>(top)) * 4096.0f);
    cache.load(top, bottom, interpolate);
    pxlResizeAlignedVert(pxlRow(dst->data[0], y, dst->stride[0]), cache.top, cache.bottom, dstW, wy);
  }
  return kPxlOk;
}
