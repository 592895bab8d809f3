// Bilinear resize of the semi-planar 4:2:0 formats (NV12/NV21 and the two
// 16-bit semi-planar codes; pxl_resize_nv.cpp) and the exact-ratio row kernels
// behind it (pxl_resize_nv_rows.cpp).
#pragma once

#include <cstdint>

#include "pxlBase/pxl_image.h"

// Same-format bilinear resize of formats 17/18 over destination luma rows
// [rowStart, rowEnd). 0; 3 for a null plane or an odd size; 5 when the 2x or 4x
// chroma temporaries cannot be allocated; the general path returns the OR of
// its luma and chroma results.
int pxlResizeBilinearNV(void* memCtx, const pxlImage* src, pxlImage* dst, int rowStart, int rowEnd);

// Same-format bilinear resize of formats 8193/8194: luma by the 16-bit template,
// chroma pairs by nearest neighbour; the OR of both results.
int pxlResizeBilinearNV16(void* memCtx, const pxlImage* src, pxlImage* dst, int rowStart, int rowEnd);

// Exact-ratio kernels. dst and src point at the first row of the band, strides
// are in bytes. srcWidth counts pixels for the luma (Y) kernels and interleaved
// chroma pairs for the UV kernels. For the reductions rows counts destination
// rows; for the upscales it counts the source rows of the band.
//
// The upscales work on the destination rows that lie between two source rows:
// a 2x band that is not the first also writes the row above it (reading the
// source row above the band) and leaves its own last row to the next band; a 4x
// band writes two rows past its end (reading the first source row of the next
// band) and leaves its first two rows to the band before. The first band adds
// the top rows, the last band the bottom rows.
void DownScale2Y_NEON(uint8_t* dst, const uint8_t* src, int srcWidth, int rows, int dstStride, int srcStride);
void DownScale2UV_NEON(uint8_t* dst, const uint8_t* src, int srcWidth, int rows, int dstStride, int srcStride);
void DownScale4Y_NEON(uint8_t* dst, const uint8_t* src, int srcWidth, int rows, int dstStride, int srcStride);
void DownScale4UV_NEON(uint8_t* dst, const uint8_t* src, int srcWidth, int rows, int dstStride, int srcStride);
void UpScale2Y_NEON(uint8_t* dst, const uint8_t* src, int srcWidth, int rows, int dstStride, int srcStride,
                    bool firstBand, bool lastBand);
// Returns 0, or 5 when its temporaries cannot be allocated (nothing written then).
int UpScale2UV_NEON_POS(void* memCtx, uint8_t* dst, const uint8_t* src, int srcWidth, int rows, int dstStride,
                        int srcStride, bool firstBand, bool lastBand);
void UpScale4Y_NEON(uint8_t* dst, const uint8_t* src, int srcWidth, int rows, int dstStride, int srcStride,
                    bool firstBand, bool lastBand);
// Returns 0, or 5 when its temporaries cannot be allocated (nothing written then).
int UpScale4UV_NEON(uint8_t* dst, const uint8_t* src, int srcWidth, int rows, int dstStride, int srcStride,
                    bool firstBand, bool lastBand);

// Row helpers of the 2x kernels (W source samples, 2W outputs).
// UpScale2Block_NEON: the two rows between source rows a and b (first nearer a).
// UpScale2BlockTail_NEON: one row interpolated horizontally only.
// UpScale2Plane_NEON: the chroma form of UpScale2Block_NEON, rounded once.
void UpScale2Block_NEON(uint8_t* nearA, uint8_t* nearB, const uint8_t* a, const uint8_t* b, int srcWidth);
void UpScale2BlockTail_NEON(uint8_t* out, const uint8_t* s, int srcWidth);
void UpScale2Plane_NEON(uint8_t* nearA, uint8_t* nearB, const uint8_t* a, const uint8_t* b, int srcWidth);

// Scalar twins: the same values, one sample at a time.
namespace pxl_scalar {
void DownScale2Y(uint8_t* dst, const uint8_t* src, int srcWidth, int rows, int dstStride, int srcStride);
void DownScale2UV(uint8_t* dst, const uint8_t* src, int srcWidth, int rows, int dstStride, int srcStride);
void DownScale4Y(uint8_t* dst, const uint8_t* src, int srcWidth, int rows, int dstStride, int srcStride);
void DownScale4UV(uint8_t* dst, const uint8_t* src, int srcWidth, int rows, int dstStride, int srcStride);
void UpScale2Block(uint8_t* nearA, uint8_t* nearB, const uint8_t* a, const uint8_t* b, int srcWidth);
void UpScale2BlockTail(uint8_t* out, const uint8_t* s, int srcWidth);
void UpScale2Plane(uint8_t* nearA, uint8_t* nearB, const uint8_t* a, const uint8_t* b, int srcWidth);
// 4x: one row horizontally (4W outputs) and the four rows between rows a and b.
void UpScale4Row(uint8_t* out, const uint8_t* s, int srcWidth);
void UpScale4Rows(uint8_t* out, int outStride, const uint8_t* a, const uint8_t* b, int srcWidth);
}  // namespace pxl_scalar

void UpScale4Rows_NEON(uint8_t* out, int outStride, const uint8_t* a, const uint8_t* b, int srcWidth);
