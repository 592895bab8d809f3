// The separable bilinear plane template over its row kernels: horizontal
// table, per-call handle with its two-row cache, the exact-ratio routing and
// the driver of every instance.
#include "pxlBase/pxl_resize_planes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "pxlBase/pxl_log.h"
#include "pxlBase/pxl_mem.h"
#include "pxlBase/pxl_resize_rows.h"
#include "pxlBase/pxl_row.h"

namespace {

// Source lines named in this unit's allocation tags and failure lines.
constexpr int32_t kLineTableAlloc = 1064;
constexpr int32_t kLineHandleAlloc = 1188;
constexpr int32_t kLineInitTable = 1203;
constexpr int32_t kLineInitRowBuffer0 = 1210;
constexpr int32_t kLineInitRowBuffer1 = 1216;

// Both cached row numbers start at this value, so a fresh handle claims no source row as already
// blended.
constexpr uint16_t kNoRow = 65535;

// Images in these formats skip the exact-ratio kernels of pxlResizeBilinearGenericRun; unless the
// sizes are equal, they take the general path.
bool isLumaOfSemiPlanar(int32_t format) { return format == kPxlFormatNV12 || format == kPxlFormatNV21; }
bool isU16Quad(int32_t format) { return format == 52 || format == 53 || format == 16387; }
constexpr int32_t kFormatS16 = 22;

}  // namespace

// Builds three arrays of dstWidth entries in one block owned by the caller: weights, left columns,
// right columns. Output pixel centres are mapped back to the source: enlarging 4 columns to 8
// gives scale 0.5, so x = 1 lands at s = 0.75, fx = 0.25, hence left 0, right 1, weight 64 of 256.
// Null means a rejected size or a failed allocation.
uint16_t* pxlGetResizeLinerTableGeneric(void* memCtx, int32_t srcWidth, int32_t dstWidth) {
  if (srcWidth < 1 || dstWidth < 1 || dstWidth > kPxlMaxDimension) return nullptr;
  auto* table = static_cast<uint16_t*>(pxlMemAlloc(memCtx, 3 * dstWidth * static_cast<int32_t>(sizeof(uint16_t)), 0,
                                                   0, "pxlGetResizeLinerTableGeneric", kLineTableAlloc));
  if (table == nullptr) return nullptr;
  uint16_t* weight = table;
  uint16_t* left = table + dstWidth;
  uint16_t* right = table + 2 * dstWidth;
  const float scale = static_cast<float>(srcWidth) / static_cast<float>(dstWidth);
  const float lastColumn = static_cast<float>(srcWidth - 1);
  for (int32_t x = 0; x < dstWidth; ++x) {
    const float s = scale * (static_cast<float>(x) + 0.5f);
    const float fx = s - 0.5f;
    // Outside the outermost source centres both columns coincide and the weight has no effect. For
    // 4 to 8 columns, x = 0 has fx = -0.25 and gives left 0, right 0; x = 7 gives left 3 and a
    // right column of 4.25 held to 3.
    const int32_t l = static_cast<int32_t>(std::max(fx, 0.0f));
    const int32_t r = static_cast<int32_t>(std::min(s + 0.5f, lastColumn));
    // The kernels take the left weight as 256 minus this one, so the two add up to exactly 256 and
    // a flat area keeps its value.
    weight[x] = static_cast<uint16_t>(static_cast<int32_t>(std::fabs(fx - static_cast<float>(l)) * 256.0f));
    left[x] = static_cast<uint16_t>(l);
    right[x] = static_cast<uint16_t>(r);
  }
  return table;
}

// Also releases a half-built handle: Init calls it after a failed allocation, with the members not
// yet set still null from its memset. Weight, left, right, top and bottom only point into the
// table and row buffers, so they are not freed. The context is copied out first because it is
// stored in the handle itself.
void pxlResizeBilinearGenericFree(pxlResizeBilinearGenericHandle* handle) {
  if (handle == nullptr) return;
  void* memCtx = handle->memCtx;
  pxlMemFree(memCtx, handle->table);
  pxlMemFree(memCtx, handle->rowBuffer[0]);
  pxlMemFree(memCtx, handle->rowBuffer[1]);
  pxlMemFree(memCtx, handle);
}

// Prepares the state for one pair of image sizes. The handle must later be run with the same T,
// since strides and buffers are already measured in that type. Null stands for a rejected size or
// channel count as well as for a failed allocation.
template <typename T>
pxlResizeBilinearGenericHandle* pxlResizeBilinearGenericInit(void* memCtx, int32_t srcWidth, int32_t srcHeight,
                                                             int32_t srcStrideBytes, int32_t dstWidth,
                                                             int32_t dstHeight, int32_t dstStrideBytes,
                                                             int32_t format, int32_t channels) {
  using W = typename pxlResizeWide<T>::type;
  if (srcWidth < 1 || srcHeight < 1 || dstWidth < 1 || dstHeight < 1 || channels < 1 || channels > 4 ||
      dstWidth > kPxlMaxDimension || srcWidth > kPxlMaxDimension) {
    return nullptr;
  }
  auto* h = static_cast<pxlResizeBilinearGenericHandle*>(pxlMemAlloc(
      memCtx, static_cast<int32_t>(sizeof(pxlResizeBilinearGenericHandle)), 0, 0, "pxlResizeBilinearGenericInit",
      kLineHandleAlloc));
  if (h == nullptr) return nullptr;
  std::memset(h, 0, sizeof(*h));
  h->srcWidth = srcWidth;
  h->srcHeight = srcHeight;
  // Strides are kept in samples: 128 bytes of uint16_t become 64. The byte stride has to be a
  // multiple of sizeof(T), as the division drops any remainder.
  h->srcStride = srcStrideBytes / static_cast<int32_t>(sizeof(T));
  h->dstWidth = dstWidth;
  h->dstHeight = dstHeight;
  h->dstStride = dstStrideBytes / static_cast<int32_t>(sizeof(T));
  h->memCtx = memCtx;
  h->verticalScale = static_cast<float>(srcHeight) / static_cast<float>(dstHeight);
  h->format = format;
  h->channels = channels;

  h->table = pxlGetResizeLinerTableGeneric(memCtx, srcWidth, dstWidth);
  if (h->table == nullptr) {
    pxlLogPtr(kPxlUnitResizeTemplate, kLineInitTable, nullptr);
    pxlResizeBilinearGenericFree(h);
    return nullptr;
  }
  // Room for a destination row of horizontally blended samples, or a source
  // row of vertically blended ones (reductions).
  // Reductions also keep the pair table in the second buffer; both have a few
  // samples of slack for the vector reads past a row's last pixel.
  const int32_t bufferBytes =
      2 * (std::max(dstWidth, srcWidth) * channels + 16) * static_cast<int32_t>(sizeof(W));
  // The doubled size is what makes room for the pair table, which takes one index and up to four
  // weights per output column. For uint8_t with three channels that is 10 x dstWidth bytes,
  // against 12 x max(dstWidth, srcWidth) + 64 available.
  h->rowBuffer[0] = pxlMemAlloc(memCtx, bufferBytes, 0, 0, "pxlResizeBilinearGenericInit", kLineInitRowBuffer0 - 1);
  if (h->rowBuffer[0] == nullptr) {
    pxlLogPtr(kPxlUnitResizeTemplate, kLineInitRowBuffer0, nullptr);
    pxlResizeBilinearGenericFree(h);
    return nullptr;
  }
  h->rowBuffer[1] = pxlMemAlloc(memCtx, bufferBytes, 0, 0, "pxlResizeBilinearGenericInit", kLineInitRowBuffer1 - 1);
  if (h->rowBuffer[1] == nullptr) {
    pxlLogPtr(kPxlUnitResizeTemplate, kLineInitRowBuffer1, nullptr);
    pxlResizeBilinearGenericFree(h);
    return nullptr;
  }
  h->weight = h->table;
  h->left = h->table + dstWidth;
  h->right = h->table + 2 * dstWidth;
  h->top = h->rowBuffer[0];
  h->bottom = h->rowBuffer[1];
  h->cachedTop = kNoRow;
  h->cachedBottom = kNoRow;
  return h;
}

namespace {

// Reductions: each destination row blends its two source rows vertically
// over the whole source width, then horizontally. Rows are rarely shared when
// the image shrinks, so this halves the gathered samples of the row cache.
template <typename T>
void generalPathVerticalFirst(pxlResizeBilinearGenericHandle* h, const T* src, T* dst, int32_t rowStart,
                              int32_t rowEnd) {
  using W = typename pxlResizeWide<T>::type;
  const int32_t ch = h->channels;
  const float lastRow = static_cast<float>(h->srcHeight - 1);
  // The first row buffer is scratch space for one blended source row, so the cached row numbers
  // play no part here. Since a run writes into its handle, concurrent row ranges need a handle
  // each.
  W* blended = static_cast<W*>(h->rowBuffer[0]);
  // The vector reads may run a few samples past the row: keep them defined.
  std::memset(blended + static_cast<ptrdiff_t>(h->srcWidth) * ch, 0, 16 * sizeof(W));
  bool pairs = false;
  const uint16_t* pair = nullptr;
  const uint16_t* laneWeight = nullptr;
  if constexpr (std::is_same_v<T, uint8_t>) {
    // The vector form reads each column's two samples as a pair.
    if ((ch == 1 && h->dstWidth >= 8) || ((ch == 3 || ch == 4) && h->dstWidth >= 2)) {
      // Indices fill the first dstWidth entries and the weights follow. The width limits above
      // come from the kernels, which finish a row by stepping back eight columns, or two pixels
      // with three or four channels.
      auto* pairs16 = static_cast<uint16_t*>(h->rowBuffer[1]);
      uint16_t* weights = pairs16 + h->dstWidth;
      pairs = pxlLinearPairTable(h->left, h->right, h->weight, h->srcWidth, h->dstWidth, pairs16, weights);
      if (pairs && ch != 1) {
        // The multi-channel kernel loads one weight per lane, so each weight is spread over four
        // entries in place. The downward order is required: x = 1 fills entries 4 to 7, then x = 0
        // fills 0 to 3. An upward pass would overwrite weights[1] before reading it.
        for (int32_t x = h->dstWidth - 1; x >= 0; --x) {
          const uint16_t w = weights[x];
          for (int k = 0; k < 4; ++k) weights[4 * x + k] = w;
        }
      }
      pair = pairs16;
      laneWeight = weights;
    }
  }
  for (int32_t y = rowStart; y < rowEnd; ++y) {
    // Same centre mapping as for the columns. Reducing 9 rows to 6 gives scale 1.5, and y = 1
    // lands at 1.5 x 1.5 - 0.5 = 1.75: top row 1, bottom row 2, wy 192.
    const float fy = (static_cast<float>(y) + 0.5f) * h->verticalScale - 0.5f;
    const int32_t top = static_cast<int32_t>(std::min(std::max(fy, 0.0f), lastRow));
    const int32_t bottom = static_cast<int32_t>(std::min(std::max(fy + 1.0f, 0.0f), lastRow));
    const int32_t wy = static_cast<int32_t>(std::fabs(fy - static_cast<float>(top)) * 256.0f);
    if constexpr (std::is_same_v<T, uint8_t>) {
      // One channel goes straight from the two source rows to the output; the blended buffer is
      // not filled, and only the columns named by the pair table are read.
      if (pairs && ch == 1) {
        pxlLinearPairRowsU8C1_NEON(src + static_cast<ptrdiff_t>(top) * h->srcStride,
                                   src + static_cast<ptrdiff_t>(bottom) * h->srcStride, wy,
                                   dst + static_cast<ptrdiff_t>(y - rowStart) * h->dstStride, pair, laneWeight,
                                   h->dstWidth);
        continue;
      }
    }
    pxlLinearColsVTp<T, W>(src + static_cast<ptrdiff_t>(top) * h->srcStride,
                           src + static_cast<ptrdiff_t>(bottom) * h->srcStride, wy, blended, h->srcWidth * ch);
    T* out = dst + static_cast<ptrdiff_t>(y - rowStart) * h->dstStride;
    if constexpr (std::is_same_v<T, uint8_t>) {
      if (pairs) {
        pxlLinearPairRowHU8_NEON(blended, out, pair, laneWeight, h->dstWidth, ch);
        continue;
      }
    }
    // Taken by the other sample types, by two-channel images, by destinations too narrow for the
    // vector form and when pxlLinearPairTable refuses the columns.
    pxlLinearRowHRoundTp<T, W>(blended, out, h->left, h->right, h->weight, h->dstWidth, ch);
  }
}

// Handles any size ratio. When the height does not shrink, neighbouring output rows share
// horizontally blended rows: enlarging 4 rows to 8, y = 1 and y = 2 both use source rows 0 and 1
// and differ only in wy, 64 and 192.
template <typename T>
void generalPath(pxlResizeBilinearGenericHandle* h, const T* src, T* dst, int32_t rowStart, int32_t rowEnd) {
  using W = typename pxlResizeWide<T>::type;
  if (h->srcHeight > h->dstHeight) {
    generalPathVerticalFirst<T>(h, src, dst, rowStart, rowEnd);
    return;
  }
  const int32_t ch = h->channels;
  const int32_t count = h->dstWidth * ch;
  const float lastRow = static_cast<float>(h->srcHeight - 1);
  // Fills one cache buffer with a source row blended to dstWidth columns. The values stay scaled
  // by 256, so rounding happens once, in the vertical pass.
  auto interpolate = [&](void* buffer, int32_t row) {
    pxlLinearRowHTp<T, W>(src + static_cast<ptrdiff_t>(row) * h->srcStride, static_cast<W*>(buffer), h->left,
                          h->right, h->weight, h->dstWidth, ch);
  };
  for (int32_t y = rowStart; y < rowEnd; ++y) {
    const float fy = (static_cast<float>(y) + 0.5f) * h->verticalScale - 0.5f;
    const int32_t top = static_cast<int32_t>(std::min(std::max(fy, 0.0f), lastRow));
    const int32_t bottom = static_cast<int32_t>(std::min(std::max(fy + 1.0f, 0.0f), lastRow));
    const int32_t wy = static_cast<int32_t>(std::fabs(fy - static_cast<float>(top)) * 256.0f);
    // The row pointers and numbers live in the handle and outlast this call without being reset,
    // so a handle has to stay with one source image whose pixels do not change.
    pxlLoadRowPair(h->top, h->bottom, h->cachedTop, h->cachedBottom, top, bottom, interpolate);
    pxlLinearRowsVTp<T, W>(static_cast<const W*>(h->top), static_cast<const W*>(h->bottom), wy,
                           dst + static_cast<ptrdiff_t>(y - rowStart) * h->dstStride, count);
  }
}

}  // namespace

// Produces output rows rowStart up to, but not including, rowEnd by the first route that fits:
// plain copy, exact-ratio kernel or generalPath. src is the start of the source plane, whereas dst
// points at row rowStart.
template <typename T>
int32_t pxlResizeBilinearGenericRun(pxlResizeBilinearGenericHandle* h, const T* src, T* dst, int32_t rowStart,
                                    int32_t rowEnd) {
  if (h == nullptr || src == nullptr || dst == nullptr) return kPxlErrArgument;
  const int32_t sw = h->srcWidth, sh = h->srcHeight, dw = h->dstWidth, dh = h->dstHeight;
  const int32_t ch = h->channels;
  const ptrdiff_t ss = h->srcStride, ds = h->dstStride;
  // dst points at row rowStart; the exact kernels address the whole plane.
  T* const dstPlane = dst - static_cast<ptrdiff_t>(rowStart) * ds;
  if (rowStart >= rowEnd) return kPxlOk;

  if (sw == dw && sh == dh) {
    for (int32_t y = rowStart; y < rowEnd; ++y) {
      std::memcpy(dstPlane + y * ds, src + y * ss, sizeof(T) * static_cast<size_t>(sw) * ch);
    }
    return kPxlOk;
  }

  if (!isLumaOfSemiPlanar(h->format)) {
    if (sh == 2 * dh && sw == 2 * dw && sw >= 16) {
      // The source advances two rows per output row, so rowStart 3 begins at source row 6. Any
      // result other than kPxlOk falls through to generalPath.
      if (pxlDownScale2Tp<T>(src + 2 * rowStart * ss, ss, dstPlane + rowStart * ds, ds, dw, rowEnd - rowStart,
                             ch) == kPxlOk) {
        return kPxlOk;
      }
    } else if (sh == 4 * dh && sw == 4 * dw && sw >= 16) {
      if (pxlDownScale4Tp<T>(src + 4 * rowStart * ss, ss, dstPlane + rowStart * ds, ds, dw, rowEnd - rowStart,
                             ch) == kPxlOk) {
        return kPxlOk;
      }
    } else if (dh == 2 * sh && dw == 2 * sw && sw >= 8) {
      // Ranges are aligned to row pairs. Rounding both ends down lets adjoining ranges still meet:
      // 0 to 5 and 5 to 8 become 0 to 4 and 4 to 8. dstPlane was derived from the unrounded
      // rowStart and still marks row 0. A range such as 2 to 3 becomes empty and succeeds without
      // writing.
      rowStart &= ~1;
      rowEnd &= ~1;
      if (rowStart >= rowEnd) return kPxlOk;
      // int16_t has no doubling kernel in this chain, and uint8_t has one for a single channel
      // only; the rest continue to generalPath with the rounded range.
      if constexpr (std::is_same_v<T, uint16_t>) {
        if (isU16Quad(h->format) && ch == 4) {
          UpScale2U16C4_NEON(src, ss, sw, sh, dstPlane, ds, rowStart, rowEnd);
          return kPxlOk;
        }
        if (h->format == kPxlFormatGray16 && ch == 1) {
          UpScale2U16C1_NEON(src, ss, sw, sh, dstPlane, ds, rowStart, rowEnd);
          return kPxlOk;
        }
      } else if constexpr (std::is_same_v<T, uint8_t>) {
        if (ch == 1) {
          pxlUpScale2Tp<T>(src, ss, sw, sh, dstPlane, ds, rowStart, rowEnd, ch);
          return kPxlOk;
        }
      } else if constexpr (sizeof(T) == 4) {
        pxlUpScale2Tp<T>(src, ss, sw, sh, dstPlane, ds, rowStart, rowEnd, ch);
        return kPxlOk;
      }
    } else if (dh == 4 * sh && dw == 4 * sw && sw >= 8) {
      // Same alignment in groups of four: 0 to 6 and 6 to 16 become 0 to 4 and 4 to 16.
      rowStart &= ~3;
      rowEnd &= ~3;
      if (rowStart >= rowEnd) return kPxlOk;
      if constexpr (std::is_same_v<T, uint16_t>) {
        if (h->format == kPxlFormatGray16 && ch == 1) {
          UpScale4U16C1_NEON(src, ss, sw, sh, dstPlane, ds, rowStart, rowEnd);
          return kPxlOk;
        }
      } else if constexpr (std::is_same_v<T, int16_t>) {
        if (h->format == kFormatS16 && ch == 1) {
          UpScale4S16C1_NEON(src, ss, sw, sh, dstPlane, ds, rowStart, rowEnd);
          return kPxlOk;
        }
      } else if constexpr (std::is_same_v<T, uint8_t>) {
        if (ch == 1) {
          pxlUpScale4Tp<T>(src, ss, sw, sh, dstPlane, ds, rowStart, rowEnd, ch);
          return kPxlOk;
        }
      } else if constexpr (sizeof(T) == 4) {
        pxlUpScale4Tp<T>(src, ss, sw, sh, dstPlane, ds, rowStart, rowEnd, ch);
        return kPxlOk;
      }
    }
  }

  // The pointer is rebuilt from dstPlane because rowStart may have been rounded down since entry.
  generalPath<T>(h, src, dstPlane + static_cast<ptrdiff_t>(rowStart) * ds, rowStart, rowEnd);
  return kPxlOk;
}

// Builds, runs and releases a handle within one call, so separate row ranges of an image can be
// handled by separate calls, each with its own buffers.
template <typename T>
int32_t pxlResizeBilinearTp(void* memCtx, const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd,
                            int32_t channels) {
  if (src == nullptr || dst == nullptr || src->data[0] == nullptr || dst->data[0] == nullptr) {
    return kPxlErrArgument;
  }
  if (channels < 1 || channels > 4) return kPxlErrArgument;
  const int32_t sw = src->width, sh = src->height, dw = dst->width, dh = dst->height;
  // The callers' image checks guarantee these; an unusable size is not an allocation failure.
  if (sw < 1 || sh < 1 || dw < 1 || dh < 1 || sw > kPxlMaxDimension || dw > kPxlMaxDimension) {
    return kPxlErrArgument;
  }
  // The rounding of the run is repeated here because dstRow must be computed from the rounded
  // start; the run then finds nothing left to round.
  if (dw == 2 * sw && dh == 2 * sh && sw >= 8) {
    rowStart &= ~1;
    rowEnd &= ~1;
  } else if (dw == 4 * sw && dh == 4 * sh && sw >= 8) {
    rowStart &= ~3;
    rowEnd &= ~3;
  }
  pxlResizeBilinearGenericHandle* h = pxlResizeBilinearGenericInit<T>(
      memCtx, sw, sh, src->stride[0], dw, dh, dst->stride[0], src->format, channels);
  // Sizes and channel count were checked above, so a null handle can only come from a failed
  // allocation.
  if (h == nullptr) return kPxlErrAlloc;
  T* dstRow = static_cast<T*>(dst->data[0]) + static_cast<ptrdiff_t>(rowStart) * h->dstStride;
  const int32_t result =
      pxlResizeBilinearGenericRun<T>(h, static_cast<const T*>(src->data[0]), dstRow, rowStart, rowEnd);
  pxlResizeBilinearGenericFree(h);
  return result;
}

int32_t pxlResizeBilinearU8C1(void* memCtx, const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd) {
  return pxlResizeBilinearTp<uint8_t>(memCtx, src, dst, rowStart, rowEnd, 1);
}

int32_t pxlResizeBilinearU8C3(void* memCtx, const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd) {
  return pxlResizeBilinearTp<uint8_t>(memCtx, src, dst, rowStart, rowEnd, 3);
}

int32_t pxlResizeBilinearU16C1(void* memCtx, const pxlImage* src, pxlImage* dst, int32_t rowStart,
                               int32_t rowEnd) {
  return pxlResizeBilinearTp<uint16_t>(memCtx, src, dst, rowStart, rowEnd, 1);
}

int32_t pxlResizeBilinearS16C1(void* memCtx, const pxlImage* src, pxlImage* dst, int32_t rowStart,
                               int32_t rowEnd) {
  return pxlResizeBilinearTp<int16_t>(memCtx, src, dst, rowStart, rowEnd, 1);
}

// The templates are defined in this unit, so other units can link only against the five sample
// types listed here. A further type also needs a pxlResizeWide entry and instances of the row
// kernels.
#define PXL_RESIZE_TEMPLATE_INSTANCE(T)                                                                  \
  template pxlResizeBilinearGenericHandle* pxlResizeBilinearGenericInit<T>(                              \
      void*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t);                    \
  template int32_t pxlResizeBilinearGenericRun<T>(pxlResizeBilinearGenericHandle*, const T*, T*, int32_t, \
                                                  int32_t);                                              \
  template int32_t pxlResizeBilinearTp<T>(void*, const pxlImage*, pxlImage*, int32_t, int32_t, int32_t);
PXL_RESIZE_TEMPLATE_INSTANCE(uint8_t)
PXL_RESIZE_TEMPLATE_INSTANCE(uint16_t)
PXL_RESIZE_TEMPLATE_INSTANCE(int16_t)
PXL_RESIZE_TEMPLATE_INSTANCE(int32_t)
PXL_RESIZE_TEMPLATE_INSTANCE(uint32_t)
#undef PXL_RESIZE_TEMPLATE_INSTANCE
