// Plane resize kernels of the in-house library, each over the row kernels of
// pxl_resize_rows.h: the separable bilinear template with its exact-ratio
// routing (pxl_resize_linear.cpp), nearest neighbour (pxl_resize_nearest.cpp)
// and Lanczos3 (pxl_resize_lanczos.cpp).
//
// Every entry here resizes plane 0 of `src` into destination rows
// [rowStart, rowEnd) of plane 0 of `dst`. The images and the band are checked
// by the caller (the resize front); these entries only refuse null images or
// planes with 3. Strides are taken from the descriptors in bytes; the bilinear
// and Lanczos3 templates use them as element counts (stride / element size,
// rounded down), while the nearest template addresses rows in bytes and copies
// its elements as bytes, so that chroma planes of pairs may have any stride.
//
// Signatures are stable; the resize dispatch and the semi-planar paths call:
//   pxlResizeBilinearTp<T>(memCtx, src, dst, rowStart, rowEnd, channels)
//       T = uint8_t, uint16_t, int16_t, int32_t, uint32_t; channels 1, 3 or 4
//       (the 16-bit template serves both the 54/55/8193/8194 and the
//       24/52/53/16387 formats: one build, identical behaviour).
//   pxlResizeBilinearU8C1 / U8C3 / U16C1 / S16C1(memCtx, src, dst, rowStart, rowEnd)
//   pxlResizeTypeNearestTp<T>(memCtx, src, dst, rowStart, rowEnd)
//       T = uint8_t (9, luma of 17/18), uint16_t (24, 41), int16_t (22),
//       uint32_t (43)
//   pxlResizeChromaNearest<Pair>(memCtx, src, dst, chromaRowStart, chromaRowEnd)
//       Pair = uint16_t (17/18), uint32_t (8193/8194)
//   pxlResizeLanczos3Generic<T>(memCtx, src, dst, rowStart, rowEnd)
//       T = uint8_t (9, luma of 17/18), uint16_t (24), int16_t (22)
// Results: 0 success, 3 null image or plane (or an unusable channel count),
// 5 allocation failure (logged with this unit's path and line).
//
// Band rules of the bilinear template at exact ratios: at 2x the band is
// rounded down to even rows, at 4x to multiples of 4. The 8-bit one-channel
// and 32-bit 2x kernels write rows u-1 .. v-2 of an aligned band [u, v) (the
// first band adds row 0, the last band the last row); their 4x kernels write
// rows u+2 .. v+1 (the first band adds rows 0 and 1). Every other path writes
// exactly the band. Contiguous aligned bands give the same image as one call.
#pragma once

#include <cstdint>

#include "pxlBase/pxl_image.h"

// The intermediate (row-buffer) type of each bilinear instance.
template <typename T>
struct pxlResizeWide;
template <>
struct pxlResizeWide<uint8_t> {
  using type = uint16_t;
};
template <>
struct pxlResizeWide<uint16_t> {
  using type = uint32_t;
};
template <>
struct pxlResizeWide<int16_t> {
  using type = int32_t;
};
template <>
struct pxlResizeWide<int32_t> {
  using type = int64_t;
};
template <>
struct pxlResizeWide<uint32_t> {
  using type = uint64_t;
};

// Per-call state of the general bilinear path. Built by
// pxlResizeBilinearGenericInit, owned by the driver, freed by
// pxlResizeBilinearGenericFree (one function for every instance).
struct pxlResizeBilinearGenericHandle {
  uint16_t* left;    // per destination column: left source column
  uint16_t* right;   // right source column
  uint16_t* weight;  // 8-bit weight of the right column
  uint16_t cachedTop;     // source rows held in the two row buffers,
  uint16_t cachedBottom;  // 65535 = none
  void* top;     // current top and bottom row buffers
  void* bottom;  // (dstWidth x channels intermediate elements each)
  void* rowBuffer[2];
  int32_t srcWidth;
  int32_t srcHeight;
  int32_t srcStride;  // in elements
  int32_t dstWidth;
  int32_t dstHeight;
  int32_t dstStride;  // in elements
  uint16_t* table;
  void* memCtx;
  float verticalScale;  // srcHeight / dstHeight
  int32_t format;
  int32_t channels;
};

// Horizontal table: 3 x dstWidth entries, weights, then left, then right
// columns. Null when the allocation fails or a width is below 1.
uint16_t* pxlGetResizeLinerTableGeneric(void* memCtx, int32_t srcWidth, int32_t dstWidth);

// Null when an allocation fails (logged) or the sizes are unusable.
template <typename T>
pxlResizeBilinearGenericHandle* pxlResizeBilinearGenericInit(void* memCtx, int32_t srcWidth, int32_t srcHeight,
                                                             int32_t srcStrideBytes, int32_t dstWidth,
                                                             int32_t dstHeight, int32_t dstStrideBytes,
                                                             int32_t format, int32_t channels);
// `dst` points at destination row rowStart. 0, or 3 for a null pointer.
template <typename T>
int32_t pxlResizeBilinearGenericRun(pxlResizeBilinearGenericHandle* handle, const T* src, T* dst, int32_t rowStart,
                                    int32_t rowEnd);
void pxlResizeBilinearGenericFree(pxlResizeBilinearGenericHandle* handle);

template <typename T>
int32_t pxlResizeBilinearTp(void* memCtx, const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd,
                            int32_t channels);

int32_t pxlResizeBilinearU8C1(void* memCtx, const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd);
int32_t pxlResizeBilinearU8C3(void* memCtx, const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd);
int32_t pxlResizeBilinearU16C1(void* memCtx, const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd);
int32_t pxlResizeBilinearS16C1(void* memCtx, const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd);

// Nearest neighbour: 0, 3 (null plane 0) or 5.
template <typename T>
int32_t pxlResizeTypeNearestTp(void* memCtx, const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd);

// The same over the chroma views of two semi-planar images, chroma rows
// [rowStart, rowEnd); Pair is the element of a chroma pair (uint16_t for 8-bit
// samples, uint32_t for 16-bit ones).
template <typename Pair>
int32_t pxlResizeChromaNearest(void* memCtx, const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd) {
  const pxlImage srcChroma = pxlImageChromaView(src);
  pxlImage dstChroma = pxlImageChromaView(dst);
  return pxlResizeTypeNearestTp<Pair>(memCtx, &srcChroma, &dstChroma, rowStart, rowEnd);
}

// Separable Lanczos3 (6 x 6 window): 0, 3 (null plane 0) or 5.
template <typename T>
int32_t pxlResizeLanczos3Generic(void* memCtx, const pxlImage* src, pxlImage* dst, int32_t rowStart,
                                 int32_t rowEnd);

// The same over rows of three interleaved 16-bit channels (width pixels of
// 3 samples per row), each channel filtered as its own plane would be.
int32_t pxlResizeLanczos3Interleaved3U16(void* memCtx, const pxlImage* src, pxlImage* dst, int32_t rowStart,
                                         int32_t rowEnd);

#define PXL_RESIZE_TEMPLATE_EXTERN(T)                                                                             \
  extern template pxlResizeBilinearGenericHandle* pxlResizeBilinearGenericInit<T>(                               \
      void*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t);                             \
  extern template int32_t pxlResizeBilinearGenericRun<T>(pxlResizeBilinearGenericHandle*, const T*, T*, int32_t,  \
                                                         int32_t);                                                \
  extern template int32_t pxlResizeBilinearTp<T>(void*, const pxlImage*, pxlImage*, int32_t, int32_t, int32_t);
PXL_RESIZE_TEMPLATE_EXTERN(uint8_t)
PXL_RESIZE_TEMPLATE_EXTERN(uint16_t)
PXL_RESIZE_TEMPLATE_EXTERN(int16_t)
PXL_RESIZE_TEMPLATE_EXTERN(int32_t)
PXL_RESIZE_TEMPLATE_EXTERN(uint32_t)
#undef PXL_RESIZE_TEMPLATE_EXTERN

extern template int32_t pxlResizeTypeNearestTp<uint8_t>(void*, const pxlImage*, pxlImage*, int32_t, int32_t);
extern template int32_t pxlResizeTypeNearestTp<uint16_t>(void*, const pxlImage*, pxlImage*, int32_t, int32_t);
extern template int32_t pxlResizeTypeNearestTp<int16_t>(void*, const pxlImage*, pxlImage*, int32_t, int32_t);
extern template int32_t pxlResizeTypeNearestTp<uint32_t>(void*, const pxlImage*, pxlImage*, int32_t, int32_t);

extern template int32_t pxlResizeLanczos3Generic<uint8_t>(void*, const pxlImage*, pxlImage*, int32_t, int32_t);
extern template int32_t pxlResizeLanczos3Generic<uint16_t>(void*, const pxlImage*, pxlImage*, int32_t, int32_t);
extern template int32_t pxlResizeLanczos3Generic<int16_t>(void*, const pxlImage*, pxlImage*, int32_t, int32_t);
