// The conversion entry of every node and the converters behind it that keep
// the size. Rows are addressed through each plane's byte stride; only the
// buffers the descriptors point at are read or written, and the descriptors
// themselves are left as they were. logLevel is the caller's own level and
// gates only the "not support" warnings (written when it is above 1).
#pragma once

#include <cstdint>

#include "common/kezo_image.h"

// Resize when the sizes differ (the format may change too), same-size
// conversion when only the formats differ, plain copy otherwise. A pair that
// is not handled leaves dst unchanged and returns 0.
int kezoConvertImage(const KImage* src, KImage* dst, int logLevel, int interpolation);

// Whether kezoConvertImage converts src into dst, rather than logging the pair
// and leaving dst as it was.
bool kezoConvertHasPair(const KImage* src, const KImage* dst);

// Same-size conversion between two formats: 0, 5 when the temporary of the
// 16-bit RGB to NV21 path cannot be had, or the in-house library's status for
// the 8-bit colour pairs (3 for an odd-sized or otherwise unfit image).
int kezoImageOnlyConvert(const KImage* src, KImage* dst, int logLevel);

// Same-size, same-format row copy; 0.
int kezoImageCopy(const KImage* src, KImage* dst, int logLevel);

// 16-bit interleaved RGB to a 16-bit luma plane and an interleaved chroma plane
// at half resolution (BT.601 full range, chroma from the top-left pixel of each
// 2x2 block, written to elements 2k + crSlot and 2k + cbSlot of its row).
// Strides are in bytes; bits is kept within 0..16. Only whole 2x2 blocks get a
// chroma pair: height / 2 chroma rows of width / 2 pairs. Returns 0.
int kezoRGBU16ToYUV16(const uint16_t* rgb, int rgbStride, uint16_t* y, int yStride, uint8_t* chroma,
                      int chromaStride, int width, int height, int rIndex, int gIndex, int bIndex, int crSlot,
                      int cbSlot, int bits);

// out = a + b (or a - b) over out's width x 3 samples by out's height, clamped
// to [0, 1] when clampToUnit is non-zero, else to [-9999999, 9999999]. All
// three must be float RGB; out may be a or b. Returns 0.
int kezoImageAddF32(const KImage* a, const KImage* b, KImage* out, int clampToUnit, int logLevel);
int kezoImageSubF32(const KImage* a, const KImage* b, KImage* out, int clampToUnit, int logLevel);

// 16-bit RGB to 8-bit: low 8 bits of v >> (srcBits - dstBits), the shift kept
// within 0..16. Returns 0.
int kezoRGBU16ToU8(const KImage* src, KImage* dst, int srcBits, int dstBits);

// Brings full-scale 16-bit RGB down to `bits` in place: nothing at 16 or more,
// all zero at 0 or less, and nothing for other formats.
void kezoShiftRGBU16(KImage* image, int bits);
