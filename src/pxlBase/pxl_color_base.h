// Row routines of the 8-bit colour conversions between packed RGB/BGR and
// semi-planar 4:2:0 (full-range BT.601, 6 fractional bits), and the row-pair
// kernels they run. Each kernel has a vector and a scalar form that give the
// same bytes.
#pragma once

#include <cstdint>

#include "pxlBase/pxl_image.h"

// Destination rows [rowStart, rowEnd) (taken to even rows); 0, or 3 for images,
// formats, sizes or bands that do not fit. Check failures are logged.
int32_t pxlColorRGB888toNV21Rows(const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd);
int32_t pxlColorBGR888toNV21Rows(const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd);
int32_t pxlColorNV21toRGB888Rows(const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd);
// Logs nothing.
int32_t pxlColorNV12toRGB888Rows(const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd);

enum pxlKernelForm : int32_t { kPxlKernelScalar = 0, kPxlKernelVector = 1 };

// One pair of packed rows (RGB, or BGR when bgr is set) into two luma rows and
// one interleaved V/U row; width even.
void pxlColorPackedToNV21Pair(const uint8_t* src0, const uint8_t* src1, uint8_t* y0, uint8_t* y1, uint8_t* vu,
                              int32_t width, int32_t bgr, int32_t form);
// Two luma rows and one chroma row (V first, or U first when uFirst is set)
// into two packed rows (RGB, or BGR when bgr is set); width even.
void pxlColorSemiPlanarToPackedPair(const uint8_t* y0, const uint8_t* y1, const uint8_t* chroma, uint8_t* dst0,
                                    uint8_t* dst1, int32_t width, int32_t uFirst, int32_t bgr, int32_t form);

// The body of the semi-planar to packed row routines: destination check at
// `line`, source at line + 1, band at line + 2 (all logged under `unit`), or
// the same checks without logging when unit is null.
int32_t pxlColorSemiPlanarToPackedRows(const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd,
                                       int32_t srcFormat, int32_t dstFormat, const char* unit, int32_t line);
