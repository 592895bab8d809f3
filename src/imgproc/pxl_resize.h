// Resize front of the in-house image library: the public entries and their
// checks (pxl_resize.cpp), the dispatcher by format pair, interpolation type
// and resize kind (pxl_resize_dispatch.cpp), the plane kernels only the
// dispatcher reaches (RGBA to BGR, corner-aligned bilinear, bicubic), and the
// row kernels under them (pxl_resize_rows.cpp).
//
// Results: 0 success, 3 invalid argument, 4 unsupported format or pair,
// 5 allocation failure; the bicubic kernels give -1000004 for an invalid image.
// Row bands are half-open ranges [rowStart, rowEnd) of destination rows.
#pragma once

#include <cstdint>

#include "pxlBase/pxl_image.h"

enum pxlResizeType : int32_t {
  kPxlResizeTypeNone = 0,  // refused for NV12/NV21, bilinear elsewhere
  kPxlResizeTypeBilinear = 2,
  kPxlResizeTypeNearest = 3,
  kPxlResizeTypeBilinearAligned = 4,
  kPxlResizeTypeBicubic = 7,
  // 5, 6 and every other value: bilinear
};

constexpr int32_t kPxlBicubicInvalidImage = -1000004;

struct pxlResizeRequest {
  const pxlImage* src;
  pxlImage* dst;
  int32_t type;  // pxlResizeType
  int32_t rowStart;
  int32_t rowEnd;
  void* memCtx;  // handed on to every allocation
};

// Public entries (whole destination).
int32_t pxlResizeBilinear(const pxlImage* src, pxlImage* dst, void* memCtx);
int32_t pxlResizeNearest(const pxlImage* src, pxlImage* dst, void* memCtx);
int32_t pxlResizeLanczos3(const pxlImage* src, pxlImage* dst, void* memCtx);
// Lanczos3 over a destination row band; disjoint bands may run in parallel.
int32_t pxlResizeLanczos3Rows(const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd, void* memCtx);
// The same for 16-bit RGB rows: src and dst are 16-bit grey (24) descriptors
// whose rows hold width pixels of three interleaved samples; each channel comes
// out exactly as pxlResizeLanczos3Rows gives it for that channel's plane.
int32_t pxlResizeLanczos3RowsRGB16(const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd,
                                   void* memCtx);

// Banded forms.
int32_t pxlResizeBilinearRows(const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd, void* memCtx);
int32_t pxlResizeRows(const pxlImage* src, pxlImage* dst, int32_t type, int32_t rowStart, int32_t rowEnd,
                      void* memCtx);
int32_t pxlResizeNearestRows(const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd, void* memCtx);

// The dispatcher, reached after the entries' checks. pxlResizeDispatch picks
// the kernel of a format pair and interpolation type; the bilinear entries'
// form first sends exact 4:1 NV12/NV21 reductions to the block-centre kernels.
int32_t pxlResizeDispatch(const pxlResizeRequest* request);
int32_t pxlResizeBilinearDispatch(const pxlResizeRequest* request);
int32_t pxlResizeNearestByFormat(void* memCtx, const pxlImage* src, pxlImage* dst, int32_t rowStart,
                                 int32_t rowEnd);
// Lanczos3 of a same-format pair: 8-bit and 16-bit planes, NV12/NV21 with
// nearest-neighbour chroma pairs; 3 for other formats.
int32_t pxlResizeLanczos3ByFormat(void* memCtx, const pxlImage* src, pxlImage* dst, int32_t rowStart,
                                  int32_t rowEnd);

// Horizontal table of the RGBA-to-BGR and corner-aligned paths: 16 x dstWidth
// entries of which rows 3 (weight), 4 (left) and 5 (right) are read, and the
// first ceil(dstWidth / 2) entries hold the even-rounded left column of every
// even column. Free with pxlMemFree. Null when the allocation fails.
uint16_t* kezoCV_3_1_38_pxlGetResizeLinerTable(void* memCtx, int32_t srcWidth, int32_t dstWidth);

// Bilinear from 4-byte RGBA (format 7) to BGR888 (format 1).
int32_t pxlResizeBilinearRGBAtoBGR(void* memCtx, const pxlImage* src, pxlImage* dst, int32_t rowStart,
                                   int32_t rowEnd);
// 8-bit plane 0 bilinear with rows mapped corner to corner (fy = y (srcH - 1) / dstH).
int32_t pxlResizeBilinearAligned(void* memCtx, const pxlImage* src, pxlImage* dst, int32_t rowStart,
                                 int32_t rowEnd);

// Bicubic (Keys, a = -0.75, 11-bit weights), results saturated to the sample range.
int32_t pxlResizeBicubicGray(void* memCtx, const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd);
int32_t pxlResizeBicubicRGB888(const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd);
int32_t pxlResizeBicubicRGB16(const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd);

// Row kernels (vector forms; pxl_scalar holds their scalar twins).
// ((256 - wy) top + wy bottom + 32768) >> 16, saturated to 8 bits.
void pxlResizeBlendRowsU8(uint8_t* dst, const uint16_t* top, const uint16_t* bottom, int32_t count, int32_t wy);
// sum = (4096 - 16 w) s[left] + 16 w s[right] per destination column.
void pxlResizeAlignedHorz(uint32_t* dst, const uint8_t* src, const uint16_t* weight, const uint16_t* left,
                          const uint16_t* right, int32_t dstWidth);
// ((4096 - wy) top + wy bottom) >> 24, saturated to 8 bits.
void pxlResizeAlignedVert(uint8_t* dst, const uint32_t* top, const uint32_t* bottom, int32_t count, int32_t wy);
// (w0 r0 + w1 r1 + w2 r2 + w3 r3) >> 22, saturated to 8 bits.
void pxlResizeBicubicVertU8(uint8_t* dst, const int32_t* const rows[4], const int32_t weights[4], int32_t count);

namespace pxl_scalar {
void pxlResizeBlendRowsU8(uint8_t* dst, const uint16_t* top, const uint16_t* bottom, int32_t count, int32_t wy);
void pxlResizeAlignedHorz(uint32_t* dst, const uint8_t* src, const uint16_t* weight, const uint16_t* left,
                          const uint16_t* right, int32_t dstWidth);
void pxlResizeAlignedVert(uint8_t* dst, const uint32_t* top, const uint32_t* bottom, int32_t count, int32_t wy);
void pxlResizeBicubicVertU8(uint8_t* dst, const int32_t* const rows[4], const int32_t weights[4], int32_t count);
}  // namespace pxl_scalar
