// Nearest-neighbour plane resize: each destination row copies the nearer of
// its two source rows, picked column by column through the bilinear table.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "pxlBase/pxl_log.h"
#include "pxlBase/pxl_mem.h"
#include "pxlBase/pxl_resize_planes.h"
#include "pxlBase/pxl_row.h"

namespace {

constexpr int32_t kLineNearestTable = 117;
constexpr int32_t kLineNearestBuffer0 = 119;
constexpr int32_t kLineNearestBuffer1 = 120;
constexpr int32_t kLineNearestBuffer0Failed = 121;
constexpr int32_t kLineNearestBuffer1Failed = 122;

}  // namespace

// Handles one band of destination rows per call, with a column table and two row buffers of its
// own that are freed before it returns. T only sets the element size: no arithmetic is done on
// pixel values, so a chroma pair can travel as a single uint16_t or uint32_t.
template <typename T>
int32_t pxlResizeTypeNearestTp(void* memCtx, const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd) {
  if (src == nullptr || dst == nullptr || src->data[0] == nullptr || dst->data[0] == nullptr) {
    return kPxlErrArgument;
  }
  const int32_t sw = src->width, sh = src->height, dw = dst->width, dh = dst->height;
  // Rows are addressed in bytes: a chroma plane of pairs may have any byte
  // stride, so its elements are copied as bytes, never loaded through T.
  const int32_t ss = src->stride[0];
  const int32_t ds = dst->stride[0];
  constexpr size_t kBytes = sizeof(T);
  uint16_t* table = pxlGetResizeLinerTableGeneric(memCtx, sw, dw);
  if (table == nullptr) {
    pxlLogPtr(kPxlUnitResizeTemplate, kLineNearestTable, nullptr);
    return kPxlErrAlloc;
  }
  const int32_t bufferBytes = dw * static_cast<int32_t>(sizeof(T));
  T* buffers[2];
  buffers[0] = static_cast<T*>(pxlMemAlloc(memCtx, bufferBytes, 0, 0, "pxlResizeTypeNearestTp", kLineNearestBuffer0));
  buffers[1] = static_cast<T*>(pxlMemAlloc(memCtx, bufferBytes, 0, 0, "pxlResizeTypeNearestTp", kLineNearestBuffer1));
  if (buffers[0] == nullptr || buffers[1] == nullptr) {
    pxlLogPtr(kPxlUnitResizeTemplate, buffers[0] == nullptr ? kLineNearestBuffer0Failed : kLineNearestBuffer1Failed,
              nullptr);
    pxlMemFree(memCtx, buffers[0]);
    pxlMemFree(memCtx, buffers[1]);
    pxlMemFree(memCtx, table);
    return kPxlErrAlloc;
  }
  // The table is read as three runs of dw entries: weights, left source columns, right source
  // columns. A weight below 128, half of 256, selects the left column.
  const uint16_t* weight = table;
  const uint16_t* left = table + dw;
  const uint16_t* right = table + 2 * dw;
  auto pick = [&](T* out, int32_t row) {
    const uint8_t* s = pxlRow(src->data[0], row, ss);
    for (int32_t j = 0; j < dw; ++j) {
      std::memcpy(out + j, s + kBytes * (weight[j] < 128 ? left[j] : right[j]), kBytes);
    }
  };

  const float scale = static_cast<float>(sh) / static_cast<float>(dh);
  const float lastRow = static_cast<float>(sh - 1);
  pxlRowPairCache<T> cache{buffers[0], buffers[1]};
  for (int32_t y = rowStart; y < rowEnd; ++y) {
    // Pixel centres are mapped, not corners. With sh = 4 and dh = 8 the scale is 0.5: row 3 gives
    // fy = 1.25, so t = 1, b = 2, wy = 64 and source row 1 is copied; row 4 gives fy = 1.75, wy =
    // 192 and source row 2.
    const float fy = (static_cast<float>(y) + 0.5f) * scale - 0.5f;
    const int32_t t = static_cast<int32_t>(std::min(lastRow, std::max(fy, 0.0f)));
    // Both rows are clamped separately, so past the last source row t and b are the same row and
    // the choice by wy no longer matters. Above the first row fy stays greater than -0.5, which
    // keeps wy below 128 and selects row 0.
    const int32_t b = static_cast<int32_t>(std::min(lastRow, std::max(fy + 1.0f, 0.0f)));
    const int32_t wy = static_cast<int32_t>(std::fabs(fy - static_cast<float>(t)) * 256.0f);
    cache.load(t, b, pick);
    std::memcpy(pxlRow(dst->data[0], y, ds), wy < 128 ? cache.top : cache.bottom, static_cast<size_t>(bufferBytes));
  }
  pxlMemFree(memCtx, buffers[0]);
  pxlMemFree(memCtx, buffers[1]);
  pxlMemFree(memCtx, table);
  return kPxlOk;
}

template int32_t pxlResizeTypeNearestTp<uint8_t>(void*, const pxlImage*, pxlImage*, int32_t, int32_t);
template int32_t pxlResizeTypeNearestTp<uint16_t>(void*, const pxlImage*, pxlImage*, int32_t, int32_t);
template int32_t pxlResizeTypeNearestTp<int16_t>(void*, const pxlImage*, pxlImage*, int32_t, int32_t);
template int32_t pxlResizeTypeNearestTp<uint32_t>(void*, const pxlImage*, pxlImage*, int32_t, int32_t);
