// Row kernels of the conversions and of the resize node.
//
// Each kernel works on one row: counts are samples unless the name says
// pixels (three samples each). The plain name is the vector form (NEON, or its
// SIMDe translation on x86-64); the ...Scalar twin computes the same values one
// sample at a time and is what the tests hold the vector form against.
// Source and destination may be the same buffer where noted.
#pragma once

#include <cstdint>

namespace prism {
namespace px {

// Keeps a shift amount inside 0..16, the only range a 16-bit sample allows.
inline int clampShift16(int shift) { return shift < 0 ? 0 : (shift > 16 ? 16 : shift); }

// Bytes 0 and 2 of every 3-byte pixel exchanged (may run in place).
void swapRB8(const uint8_t* src, uint8_t* dst, int pixels);
void swapRB8Scalar(const uint8_t* src, uint8_t* dst, int pixels);

// v >> 8.
void highByte16(const uint16_t* src, uint8_t* dst, int samples);
void highByte16Scalar(const uint16_t* src, uint8_t* dst, int samples);

// v >> 8 with samples 0 and 2 of every pixel exchanged.
void highByte16SwapRB(const uint16_t* src, uint8_t* dst, int pixels);
void highByte16SwapRBScalar(const uint16_t* src, uint8_t* dst, int pixels);

// Low 8 bits of (v >> shift), shift kept in 0..16.
void shiftToU8(const uint16_t* src, uint8_t* dst, int samples, int shift);
void shiftToU8Scalar(const uint16_t* src, uint8_t* dst, int samples, int shift);

// v / 255 in single precision.
void u8ToF32Div(const uint8_t* src, float* dst, int samples);
void u8ToF32DivScalar(const uint8_t* src, float* dst, int samples);

// v * 0.003921569f: the resize node's form, which differs from v / 255 in the
// last bit for some values.
void u8ToF32Mul(const uint8_t* src, float* dst, int samples);
void u8ToF32MulScalar(const uint8_t* src, float* dst, int samples);

// v / 65535 in single precision.
void u16ToF32(const uint16_t* src, float* dst, int samples);
void u16ToF32Scalar(const uint16_t* src, float* dst, int samples);

// trunc(clamp(255 v, 0, 255)); NaN gives 0.
void f32ToU8(const float* src, uint8_t* dst, int samples);
void f32ToU8Scalar(const float* src, uint8_t* dst, int samples);

// As f32ToU8 with samples 0 and 2 of every pixel exchanged.
void f32ToU8SwapRB(const float* src, uint8_t* dst, int pixels);
void f32ToU8SwapRBScalar(const float* src, uint8_t* dst, int pixels);

// trunc(clamp(65535 v, 0, 65535)) >> shift, shift kept in 0..16; NaN gives 0.
void f32ToU16(const float* src, uint16_t* dst, int samples, int shift);
void f32ToU16Scalar(const float* src, uint16_t* dst, int samples, int shift);

// min(maxValue, (v << leftShift) >> rightShift) in 32 bits, both shifts kept in
// 0..16 (may run in place).
void shiftClampU16(const uint16_t* src, uint16_t* dst, int samples, int leftShift, int rightShift, uint16_t maxValue);
void shiftClampU16Scalar(const uint16_t* src, uint16_t* dst, int samples, int leftShift, int rightShift,
                         uint16_t maxValue);

// Interleaved 3-channel row to three 16-bit plane rows. 8-bit and 16-bit
// sources are shifted left by `leftShift` or right by `rightShift` (one of them
// is 0; both kept in 0..16; bits shifted out of 16 are lost). Float sources give
// trunc(clamp(v * scale, 0, 65535)) with NaN as 0.
void splitU8(const uint8_t* src, uint16_t* p0, uint16_t* p1, uint16_t* p2, int pixels, int leftShift, int rightShift);
void splitU8Scalar(const uint8_t* src, uint16_t* p0, uint16_t* p1, uint16_t* p2, int pixels, int leftShift,
                   int rightShift);
void splitU16(const uint16_t* src, uint16_t* p0, uint16_t* p1, uint16_t* p2, int pixels, int leftShift,
              int rightShift);
void splitU16Scalar(const uint16_t* src, uint16_t* p0, uint16_t* p1, uint16_t* p2, int pixels, int leftShift,
                    int rightShift);
void splitF32(const float* src, uint16_t* p0, uint16_t* p1, uint16_t* p2, int pixels, float scale);
void splitF32Scalar(const float* src, uint16_t* p0, uint16_t* p1, uint16_t* p2, int pixels, float scale);

// Three 16-bit plane rows to one interleaved float row: min(v / 65535, 1).
void mergeF32(const uint16_t* p0, const uint16_t* p1, const uint16_t* p2, float* dst, int pixels);
void mergeF32Scalar(const uint16_t* p0, const uint16_t* p1, const uint16_t* p2, float* dst, int pixels);

// a + b or a - b, clamped to [lo, hi] (a NaN stays NaN); out may alias a or b.
void addF32(const float* a, const float* b, float* out, int samples, float lo, float hi);
void addF32Scalar(const float* a, const float* b, float* out, int samples, float lo, float hi);
void subF32(const float* a, const float* b, float* out, int samples, float lo, float hi);
void subF32Scalar(const float* a, const float* b, float* out, int samples, float lo, float hi);

// One row of 16-bit RGB samples to 16-bit luma and, when `chroma` is not null,
// to `pairs` chroma pairs taken from the even columns (element 2k + crSlot and
// 2k + cbSlot of the chroma row). Double precision, BT.601 full range, each
// result truncated and clamped to [0, maxValue]. rIndex, gIndex and bIndex
// pick the channels of a pixel (0..2); crSlot and cbSlot are 0 or 1.
struct Yuv16Layout {
  int rIndex, gIndex, bIndex;
  int crSlot, cbSlot;
  int maxValue;  // 2^bits - 1
  int half;      // (maxValue + 1) / 2
};
void rgb16ToYuv16Row(const uint16_t* rgb, uint16_t* luma, uint16_t* chroma, int width, int pairs,
                     const Yuv16Layout& layout);
void rgb16ToYuv16RowScalar(const uint16_t* rgb, uint16_t* luma, uint16_t* chroma, int width, int pairs,
                           const Yuv16Layout& layout);

// One row of 16-bit luma and interleaved (Cr, Cb) pairs with the offset 32768
// to 16-bit RGB: R = Y + 1.402 V', G = Y - 0.71414 V' - 0.34413 U',
// B = Y + 1.772 U' as fused chains in double precision, truncated and clamped.
// Pixel x takes pair min(x / 2, pairs - 1); with no pairs (null chroma or
// pairs 0) the chroma is neutral.
void yuv16ToRgb16Row(const uint16_t* luma, const uint16_t* chroma, uint16_t* rgb, int width, int pairs);
void yuv16ToRgb16RowScalar(const uint16_t* luma, const uint16_t* chroma, uint16_t* rgb, int width, int pairs);

}  // namespace px
}  // namespace prism
