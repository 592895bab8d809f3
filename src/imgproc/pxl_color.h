// The library's public 8-bit colour conversions on whole images of equal size.
// Each returns 3 when either pointer is null, else the result of its row
// routine over all rows (0, or 3 for images, formats or sizes that do not fit).
#pragma once

#include <cstdint>

#include "pxlBase/pxl_image.h"

int32_t kezoColorRGB888toNV21u8V1(const pxlImage* src, pxlImage* dst);
int32_t kezoColorBGR888toNV21u8V1(const pxlImage* src, pxlImage* dst);
int32_t kezoColorNV21toRGB888u8V1(const pxlImage* src, pxlImage* dst);
int32_t kezoColorNV12toRGB888u8V1(const pxlImage* src, pxlImage* dst);
int32_t kezoColorNV21toBGR888u8V1(const pxlImage* src, pxlImage* dst);

// Destination rows [rowStart, rowEnd) of NV21 to BGR888.
int32_t pxlColorNV21toBGR888Rows(const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd);
