// The horizontal table and the two row buffers of the resize front's row-pair
// paths (RGBA to BGR, corner-aligned), released together whichever way a path
// ends.
#pragma once

#include <cstdint>

#include "imgproc/pxl_resize.h"
#include "pxlBase/pxl_log.h"
#include "pxlBase/pxl_mem.h"

template <typename Buf>
struct pxlRowPairBuffers {
  void* memCtx;
  uint16_t* table = nullptr;
  Buf* top = nullptr;
  Buf* bottom = nullptr;

  explicit pxlRowPairBuffers(void* ctx) : memCtx(ctx) {}
  ~pxlRowPairBuffers() {
    pxlGuardedFree(top);
    pxlGuardedFree(bottom);
    if (table != nullptr) pxlMemFree(memCtx, table);
  }
  pxlRowPairBuffers(const pxlRowPairBuffers&) = delete;
  pxlRowPairBuffers& operator=(const pxlRowPairBuffers&) = delete;

  // 0, or 5 after logging each allocation that failed at its line: the table
  // first (nothing else is tried without it), then the two row buffers.
  int32_t allocate(int srcW, int dstW, int rowElements, int lineTable, int lineTop, int lineBottom) {
    table = kezoCV_3_1_38_pxlGetResizeLinerTable(memCtx, srcW, dstW);
    if (table == nullptr) {
      pxlLogPtr(kPxlUnitResize, lineTable, nullptr);
      return kPxlErrAlloc;
    }
    const auto bytes = rowElements * static_cast<int32_t>(sizeof(Buf));
    top = static_cast<Buf*>(pxlGuardedMalloc(bytes));
    bottom = static_cast<Buf*>(pxlGuardedMalloc(bytes));
    if (top == nullptr) pxlLogPtr(kPxlUnitResize, lineTop, nullptr);
    if (bottom == nullptr) pxlLogPtr(kPxlUnitResize, lineBottom, nullptr);
    return top != nullptr && bottom != nullptr ? kPxlOk : kPxlErrAlloc;
  }
  const uint16_t* weights(int dstW) const { return table + 3 * dstW; }
  const uint16_t* lefts(int dstW) const { return table + 4 * dstW; }
  const uint16_t* rights(int dstW) const { return table + 5 * dstW; }
};
