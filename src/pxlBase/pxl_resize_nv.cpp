// Same-format bilinear resize of the semi-planar 4:2:0 formats: the exact
// ratios through the semi-planar row kernels, any other ratio through the
// plane templates (bilinear luma, nearest-neighbour chroma pairs).
#include "pxlBase/pxl_resize_nv.h"

#include "pxlBase/pxl_resize_planes.h"
#include "pxlBase/pxl_row.h"

int pxlResizeBilinearNV(void* memCtx, const pxlImage* src, pxlImage* dst, int rowStart, int rowEnd) {
  if (src == nullptr || dst == nullptr || src->data[0] == nullptr || src->data[1] == nullptr ||
      dst->data[0] == nullptr || dst->data[1] == nullptr) {
    return kPxlErrArgument;
  }
  const int W = src->width, H = src->height, w = dst->width, h = dst->height;
  if (((W | H | w | h) & 1) != 0) return kPxlErrArgument;

  const auto* sY = static_cast<const uint8_t*>(src->data[0]);
  const auto* sC = static_cast<const uint8_t*>(src->data[1]);
  auto* dY = static_cast<uint8_t*>(dst->data[0]);
  auto* dC = static_cast<uint8_t*>(dst->data[1]);
  const int sS0 = src->stride[0], sS1 = src->stride[1], dS0 = dst->stride[0], dS1 = dst->stride[1];

  // Exact reduction by `factor`: the band rounded down to even luma rows and
  // the chroma rows of its halves.
  using RowsKernel = void (*)(uint8_t*, const uint8_t*, int, int, int, int);
  const auto downScale = [&](int factor, RowsKernel yKernel, RowsKernel uvKernel) {
    const int y0 = rowStart & ~1, y1 = rowEnd & ~1;
    yKernel(pxlRow(dY, y0, dS0), pxlRow(sY, factor * y0, sS0), W, y1 - y0, dS0, sS0);
    const int c0 = rowStart >> 1, c1 = rowEnd / 2;
    uvKernel(pxlRow(dC, c0, dS1), pxlRow(sC, factor * c0, sS1), W / 2, c1 - c0, dS1, sS1);
  };
  if (H == 4 * h && W == 4 * w && w >= 16) {
    downScale(4, DownScale4Y_NEON, DownScale4UV_NEON);
    return kPxlOk;
  }
  if (H == 2 * h && W == 2 * w && w >= 16) {
    downScale(2, DownScale2Y_NEON, DownScale2UV_NEON);
    return kPxlOk;
  }
  if (h == 2 * H && w == 2 * W && W >= 16) {
    // Bands of whole 4-row groups, so the chroma rows stay paired with theirs.
    const int u = rowStart & ~3, v = rowEnd & ~3;
    const bool first = rowStart < 4, last = v == h;
    UpScale2Y_NEON(pxlRow(dY, u, dS0), pxlRow(sY, u / 2, sS0), W, (v - u) / 2, dS0, sS0, first, last);
    return UpScale2UV_NEON_POS(memCtx, pxlRow(dC, u / 2, dS1), pxlRow(sC, u / 4, sS1), W / 2, (v - u) / 4, dS1, sS1,
                               first, last);
  }
  if (h == 4 * H && w == 4 * W && W >= 16) {
    const int u = rowStart & ~7, v = rowEnd & ~7;
    const bool first = rowStart < 8, last = v == h;
    UpScale4Y_NEON(pxlRow(dY, u, dS0), pxlRow(sY, u / 4, sS0), W, (v - u) / 4, dS0, sS0, first, last);
    return UpScale4UV_NEON(pxlRow(dC, u / 2, dS1), pxlRow(sC, u / 8, sS1), W / 2, (v - u) / 8, dS1, sS1, first, last);
  }

  // Any other ratio: bilinear luma (the template keeps NV luma planes on its
  // general path), nearest-neighbour chroma pairs.
  const int lumaResult = pxlResizeBilinearTp<uint8_t>(memCtx, src, dst, rowStart & ~1, rowEnd & ~1, 1);
  const int chromaResult = pxlResizeChromaNearest<uint16_t>(memCtx, src, dst, rowStart >> 1, rowEnd / 2);
  return lumaResult | chromaResult;
}

int pxlResizeBilinearNV16(void* memCtx, const pxlImage* src, pxlImage* dst, int rowStart, int rowEnd) {
  if (src == nullptr || dst == nullptr) return kPxlErrArgument;
  const int lumaResult = pxlResizeBilinearTp<uint16_t>(memCtx, src, dst, rowStart, rowEnd, 1);
  const int chromaResult = pxlResizeChromaNearest<uint32_t>(memCtx, src, dst, rowStart >> 1, rowEnd >> 1);
  return lumaResult | chromaResult;
}
