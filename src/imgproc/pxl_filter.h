// Rotation of 8-bit semi-planar 4:2:0 images (NV21, and NV12 alike) by 90, 180
// or 270 degrees, on the calling thread or on a worker pool of its own.
#pragma once

#include <cstdint>

#include "pxlBase/pxl_color_base.h"
#include "pxlBase/pxl_image.h"

// Rotates the luma plane and the interleaved chroma plane of src into dst
// (width and height swapped for 90 and 270). Angles 90, 180, 270 and -90,
// -180, -270. With a core mask (maskLength 1 to 128 bytes, non-zero bytes
// selecting cores) the rows run in bands on one worker per selected core.
// 0; 5 for a null image; 3 for a bad mask, angle, size or image; 4 for formats
// outside 8, 9, 17, 18, 19; -2 OR-ed in when the luma formats differ.
int32_t pxlRotateNV21(const pxlImage* src, pxlImage* dst, int32_t angle, const unsigned char* coreMask,
                      int32_t maskLength);

// Destination luma rows [rowStart, rowEnd).
int32_t pxlRotatePlaneRows(const pxlImage* src, pxlImage* dst, int32_t angle, int32_t rowStart, int32_t rowEnd);
// Destination chroma rows [rowStart, rowEnd) of two format 41 views.
int32_t pxlRotateUVRows(const pxlImage* srcView, pxlImage* dstView, int32_t angle, int32_t rowStart,
                        int32_t rowEnd);

// Kernels on plane 0: one byte per sample, or two (chroma pairs). Angles 90,
// 180, 270 and their negatives.
int32_t pxlRotatePlaneU8(pxlImage* dst, const pxlImage* src, int32_t angle, int32_t rowStart, int32_t rowEnd);
int32_t pxlRotatePlaneU8Quarter(pxlImage* dst, const pxlImage* src, int32_t angle, int32_t rowStart,
                                int32_t rowEnd);
int32_t pxlRotatePlaneUV(pxlImage* dstView, const pxlImage* srcView, int32_t angle, int32_t rowStart,
                         int32_t rowEnd);

// The same kernels in vector or scalar form; the tests compare the two.
int32_t pxlRotatePlaneU8Form(pxlImage* dst, const pxlImage* src, int32_t angle, int32_t rowStart, int32_t rowEnd,
                             int32_t form);
int32_t pxlRotatePlaneUVForm(pxlImage* dstView, const pxlImage* srcView, int32_t angle, int32_t rowStart,
                             int32_t rowEnd, int32_t form);

// One band of the pooled rotation: luma rows [i Hd / N, (i + 1) Hd / N) and the
// matching chroma rows.
struct RotateBandTask {
  int32_t index;
  int32_t count;
  const pxlImage* src;
  pxlImage* dst;
  int32_t angle;
  pxlImage srcView;
  pxlImage dstView;
};

int32_t pxlRotateBand(RotateBandTask task);
