// The common image unit's own conversion and resize family, used by the dump
// writers. Every routine addresses rows through the plane strides, returns 0
// unless stated and leaves the destination unchanged (with a warning) for a
// pair it does not handle. Debug lines need logLevel 4, warnings 2.
#pragma once

#include "common/kezo_image.h"

namespace TalaCommon {
// Copy, same-size conversion, resize, or resize followed by conversion.
int kezoConvertImage(const KImage* src, KImage* dst, int logLevel, int interpolation);
// Same-size conversion between formats.
int kezoImageOnlyConvert(const KImage* src, KImage* dst, int logLevel);
// Resize between images of one format (0 bilinear, 1 nearest, 2 Lanczos3 for 16-bit colour planes).
int kezoResize(const KImage* src, KImage* dst, int interpolation, int logLevel);
// De-interleave into / interleave from three GRAY16 planes.
int kezoSplitToRGBU16(const KImage* src, KImage* plane0, KImage* plane1, KImage* plane2);
int kezoMergeRGBU16(const KImage* plane0, const KImage* plane1, const KImage* plane2, KImage* dst);
}  // namespace TalaCommon

int kezoCopy(const KImage* src, KImage* dst, int logLevel);

int kezoRGBConvert(const KImage* src, KImage* dst, int logLevel);
int kezoRGBConvertFloatIn(const KImage* src, KImage* dst, int logLevel);
int kezoRGBConvertFloatOut(const KImage* src, KImage* dst, int logLevel);
int kezoRGBConvertU8In(const KImage* src, KImage* dst, int logLevel);
int kezoRGBConvertU8Out(const KImage* src, KImage* dst, int logLevel);
int kezoRGBConvertShort(const KImage* src, KImage* dst, int logLevel);

// Between NV12, NV21 and the 16-bit semi-planar formats (which keep U first).
int kezoYUVConvert(const KImage* src, KImage* dst, int logLevel);

int kezoGrayConvert(const KImage* src, KImage* dst, int logLevel);
int kezoGrayConvertIn(const KImage* src, KImage* dst, int logLevel);
int kezoGrayConvertOut(const KImage* src, KImage* dst, int logLevel);

// 16-bit RGB with `bits` significant bits to 16-bit semi-planar 4:2:0 (U then V).
int kezoRGBU16toP016(const void* src, int width, int height, int srcStride, int bits, KImage* dst, int logLevel);

int kezoResizeRGBU16BySplit(const KImage* src, KImage* dst, int interpolation, int logLevel);
int kezoResizeFloatBilinear(const KImage* src, KImage* dst, int interpolation);
int kezoResizeFloatBilinearAligned(const KImage* src, KImage* dst);
int kezoResizePlaneLanczos3(const KImage* src, KImage* dst, void* memCtx);
