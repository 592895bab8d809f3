// Exact 4:1 reduction of NV12/NV21 planes by the centre of each 4 x 4 block.
#pragma once

#include <cstdint>

#include "pxlBase/pxl_image.h"

// Format 9 source and destination, destination exactly a quarter of the source
// in both directions; destination rows [rowStart, rowEnd). 0 or 3.
int pxlResizeBilinearV1Gray(const pxlImage* src, pxlImage* dst, int rowStart, int rowEnd);
// The same for format 41 chroma-pair views, U and V separately.
int pxlResizeBilinearV1UV(const pxlImage* src, pxlImage* dst, int rowStart, int rowEnd);

// out = (s[4y+1][4x+1] + s[4y+1][4x+2] + s[4y+2][4x+1] + s[4y+2][4x+2]) >> 2.
// dst and src at the first row of the band; srcWidth in pixels (pairs for UV),
// rows counts destination rows, strides in bytes.
void DownScale4CentreY_V1(uint8_t* dst, const uint8_t* src, int srcWidth, int rows, int dstStride, int srcStride);
void DownScale4CentreUV_V1(uint8_t* dst, const uint8_t* src, int srcWidth, int rows, int dstStride, int srcStride);

namespace pxl_scalar {
void DownScale4CentreY(uint8_t* dst, const uint8_t* src, int srcWidth, int rows, int dstStride, int srcStride);
void DownScale4CentreUV(uint8_t* dst, const uint8_t* src, int srcWidth, int rows, int dstStride, int srcStride);
}  // namespace pxl_scalar
