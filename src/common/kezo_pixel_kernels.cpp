/*
 * Converts rows of samples between 8-bit, 16-bit and float, reorders, splits and merges channels,
 * adds and subtracts float rows, and turns 16-bit RGB into YUV and back. A typical kernel runs a
 * vector loop over whole blocks and leaves the remaining samples to a scalar function, so a change
 * of rounding, clamping or NaN handling has to be made in both, or the result would depend on a
 * sample's place in the row. The helpers at the top hold the shared shifts, clamps and narrowings,
 * and several of them rely on the caller for the range of their input. No state is kept between
 * calls.
 */
#include "common/kezo_pixel_kernels.h"

#include <cmath>

#include "pxlBase/pxl_neon.h"

namespace prism {
namespace px {
namespace {

// Helpers SIMDe would translate lane by lane on x86-64: shifts by one
// run-time amount for all lanes. NEON shifts by 16 or more give 0; the
// SSE2 shifts do the same.
#if !defined(__aarch64__) && defined(SIMDE_X86_SSE2_NATIVE)
#define KEZO_SSE2_HELPERS 1
#endif

// Bits pushed out at the top of a 16-bit lane are lost. The kernels that get here have passed
// their shift through clampShift16 first.
inline uint16x8_t shiftLeftU16(uint16x8_t v, int n) {
#if defined(KEZO_SSE2_HELPERS)
  return simde_uint16x8_from_m128i(_mm_sll_epi16(simde_uint16x8_to_m128i(v), _mm_cvtsi32_si128(n)));
#else
  return vshlq_u16(v, vdupq_n_s16(static_cast<int16_t>(n)));
#endif
}

inline uint16x8_t shiftRightU16(uint16x8_t v, int n) {
#if defined(KEZO_SSE2_HELPERS)
  return simde_uint16x8_from_m128i(_mm_srl_epi16(simde_uint16x8_to_m128i(v), _mm_cvtsi32_si128(n)));
#else
  // NEON shifts right by a run-time amount through a left shift with a negative count.
  return vshlq_u16(v, vdupq_n_s16(static_cast<int16_t>(-n)));
#endif
}

// The 32-bit form serves samples widened from 16 bits, whose high bits then survive a left shift
// that would drop them in a 16-bit lane.
inline uint32x4_t shiftLeftU32(uint32x4_t v, int n) {
#if defined(KEZO_SSE2_HELPERS)
  return simde_uint32x4_from_m128i(_mm_sll_epi32(simde_uint32x4_to_m128i(v), _mm_cvtsi32_si128(n)));
#else
  return vshlq_u32(v, vdupq_n_s32(n));
#endif
}

inline uint32x4_t shiftRightU32(uint32x4_t v, int n) {
#if defined(KEZO_SSE2_HELPERS)
  return simde_uint32x4_from_m128i(_mm_srl_epi32(simde_uint32x4_to_m128i(v), _mm_cvtsi32_si128(n)));
#else
  return vshlq_u32(v, vdupq_n_s32(-n));
#endif
}

// Conversions whose SIMDe translation handles ranges these kernels never
// produce; here the values are known to fit.
// Unsigned lanes below 2^31 to float.
inline float32x4_t smallU32ToF32(uint32x4_t v) {
#if defined(KEZO_SSE2_HELPERS)
  // The instruction reads the lanes as signed, so a lane of 2^31 or more would come out negative.
  return simde_float32x4_from_m128(_mm_cvtepi32_ps(simde_uint32x4_to_m128i(v)));
#else
  return vcvtq_f32_u32(v);
#endif
}

// Floats already inside [0, 65535] to unsigned lanes, truncating.
inline uint32x4_t inRangeF32ToU32(float32x4_t v) {
#if defined(KEZO_SSE2_HELPERS)
  return simde_uint32x4_from_m128i(_mm_cvttps_epi32(simde_float32x4_to_m128(v)));
#else
  return vcvtq_u32_f32(v);
#endif
}

// Eight lanes of at most 65535 to 16 bits.
inline uint16x8_t narrowToU16(uint32x4_t lo, uint32x4_t hi) {
#if defined(KEZO_SSE2_HELPERS)
  // SSE2 packs 32-bit lanes to 16 bits with signed saturation only, so the range is moved down by
  // 32768 first and the top bit flipped back afterwards. 40000 becomes 7232, fits, and the flip
  // restores 40000; without the bias it would saturate at 32767.
  const __m128i bias = _mm_set1_epi32(32768);
  const __m128i a = _mm_sub_epi32(simde_uint32x4_to_m128i(lo), bias);
  const __m128i b = _mm_sub_epi32(simde_uint32x4_to_m128i(hi), bias);
  return simde_uint16x8_from_m128i(_mm_xor_si128(_mm_packs_epi32(a, b), _mm_set1_epi16(-32768)));
#else
  // This narrowing drops the high half instead of saturating, so beyond 65535 the two branches
  // would disagree.
  return vcombine_u16(vmovn_u32(lo), vmovn_u32(hi));
#endif
}

// v / kDivisor in single precision for integer lanes below 2^24.
template <int kDivisor>
inline float32x4_t exactQuotient(uint32x4_t v) {
  // Below 2^24 each integer has an exact float, so the conversion ahead of the division loses
  // nothing.
  return pxlNeonDivF32(smallU32ToF32(v), vdupq_n_f32(static_cast<float>(kDivisor)));
}

// Four 16-bit samples as two pairs of doubles (exact: u16 fits a float).
inline void toF64(uint16x4_t v, float64x2_t& lo, float64x2_t& hi) {
  // Samples 0 and 1 end up in lo, 2 and 3 in hi; fromF64 expects the same order.
  const float32x4_t f = smallU32ToF32(vmovl_u16(v));
  lo = vcvt_f64_f32(vget_low_f32(f));
  hi = vcvt_f64_f32(vget_high_f32(f));
}

// Two pairs of doubles already inside [0, 65535] to four 16-bit samples
// (the conversion truncates toward zero).
inline uint16x4_t fromF64(float64x2_t lo, float64x2_t hi) {
  // The narrowings keep the low bits only, so 65536 would turn into 0. That is why the callers
  // clamp first.
  const uint32x2_t a = vmovn_u64(vcvtq_u64_f64(lo));
  const uint32x2_t b = vmovn_u64(vcvtq_u64_f64(hi));
  return vmovn_u32(vcombine_u32(a, b));
}

// The lower bound is applied first, then hi. Chroma sums can fall below 0, which an unsigned
// conversion cannot hold.
inline float64x2_t clampF64(float64x2_t v, float64x2_t hi) { return vminq_f64(vmaxq_f64(v, vdupq_n_f64(0.0)), hi); }

// clamp(v, 0, hi) with NaN as 0; hi is not NaN.
inline float32x4_t clampNonNegative(float32x4_t v, float32x4_t hi) {
#if defined(KEZO_SSE2_HELPERS)
  // maxps returns its second operand when the first is NaN.
  const __m128 x = _mm_max_ps(simde_float32x4_to_m128(v), _mm_setzero_ps());
  return simde_float32x4_from_m128(_mm_min_ps(x, simde_float32x4_to_m128(hi)));
#else
  // vmaxnmq returns the number when the other operand is a quiet NaN, which makes it 0 here; vmaxq
  // would pass the NaN on.
  return vminq_f32(vmaxnmq_f32(v, vdupq_n_f32(0.0f)), hi);
#endif
}

// trunc(clamp(v * scale, 0, maxValue)) with NaN as 0, as 32-bit lanes.
inline uint32x4_t scaleToU32(float32x4_t v, float32x4_t scale, float32x4_t maxValue) {
  // The clamp has to come before the conversion, which requires values inside [0, 65535]. With
  // scale and maxValue 65535, 0.5 gives 32767.5 and so 32767, and 1.5 gives 65535.
  return inRangeF32ToU32(clampNonNegative(vmulq_f32(v, scale), maxValue));
}

inline uint8_t scaleToU8Scalar(float v) {
  const float x = v * 255.0f;
  if (!(x > 0.0f)) return 0;  // also NaN
  // Compared before the cast, because casting a float outside the target's range is undefined. 0.5
  // gives 127.5 and is cut to 127.
  return x < 255.0f ? static_cast<uint8_t>(x) : 255;
}

// The cap is 65535 whatever the scale is: with scale 1023, 0.5 gives 511, but 2.0 gives 2046 and
// not 1023.
inline uint32_t scaleToU16Scalar(float v, float scale) {
  const float x = v * scale;
  if (!(x > 0.0f)) return 0;  // also NaN
  return x < 65535.0f ? static_cast<uint32_t>(x) : 65535u;
}

inline uint16_t truncClampScalar(double v, int64_t maxValue) {
  // Truncating before the clamp ends at the same value as the vector path, which clamps first:
  // -0.7 becomes 0 and 65535.6 becomes 65535 either way.
  const int64_t t = static_cast<int64_t>(v);
  return static_cast<uint16_t>(t < 0 ? 0 : (t > maxValue ? maxValue : t));
}

inline float clampScalar(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

// clampScalar in four lanes, by comparisons and selects: a NaN or a -0 passes
// through with its bits, where min and max may give another NaN or +0. Not
// pxlNeonClampF32: both bounds test v itself, so lo above hi gives lo for v
// below lo, as clampScalar does.
inline float32x4_t clampF32(float32x4_t v, float32x4_t lo, float32x4_t hi) {
  // The outer select decides last, so the lower bound takes precedence, like the first test of
  // clampScalar.
  return vbslq_f32(vcltq_f32(v, lo), lo, vbslq_f32(vcgtq_f32(v, hi), hi, v));
}

// Both shifts stay within 16 bits, so the left one also removes high bits: 0x1234 shifted left by
// 4 is 0x2340, and right by 8 then 0x23.
inline uint16x8_t shiftU16(uint16x8_t v, int leftShift, int rightShift) {
  return shiftRightU16(shiftLeftU16(v, leftShift), rightShift);
}

inline uint16_t shiftU16Scalar(uint32_t v, int leftShift, int rightShift) {
  // The mask drops what a 16-bit lane would lose. Without it, 0x1234 with shifts 4 and 8 would
  // give 0x123 instead of 0x23.
  return static_cast<uint16_t>(((v << leftShift) & 0xFFFFu) >> rightShift);
}

}  // namespace

// ---- channel swap -------------------------------------------------------

void swapRB8(const uint8_t* src, uint8_t* dst, int pixels) {
  int x = 0;
  for (; x + 16 <= pixels; x += 16) {
    const uint8x16x3_t v = vld3q_u8(src + 3 * x);
    uint8x16x3_t out;
    out.val[0] = v.val[2];
    out.val[1] = v.val[1];
    out.val[2] = v.val[0];
    vst3q_u8(dst + 3 * x, out);
  }
  // The tail holds 0 to 15 pixels, and both pointers move by 3 * x since the data is interleaved.
  // Of 20 pixels, 16 go through the block and 4 come here.
  swapRB8Scalar(src + 3 * x, dst + 3 * x, pixels - x);
}

void swapRB8Scalar(const uint8_t* src, uint8_t* dst, int pixels) {
  for (int x = 0; x < pixels; ++x) {
    // All three samples are read before the first is written, so dst may be src itself.
    const uint8_t a = src[3 * x], b = src[3 * x + 1], c = src[3 * x + 2];
    dst[3 * x] = c;
    dst[3 * x + 1] = b;
    dst[3 * x + 2] = a;
  }
}

// ---- 16-bit to 8-bit ------------------------------------------------------

void highByte16(const uint16_t* src, uint8_t* dst, int samples) {
  int i = 0;
  for (; i + 16 <= samples; i += 16) {
    // The narrowing shift keeps the upper byte without rounding: 0xABCD gives 0xAB, as does
    // 0xABFF.
    const uint8x8_t a = vshrn_n_u16(vld1q_u16(src + i), 8);
    const uint8x8_t b = vshrn_n_u16(vld1q_u16(src + i + 8), 8);
    vst1q_u8(dst + i, vcombine_u8(a, b));
  }
  highByte16Scalar(src + i, dst + i, samples - i);
}

void highByte16Scalar(const uint16_t* src, uint8_t* dst, int samples) {
  for (int i = 0; i < samples; ++i) dst[i] = static_cast<uint8_t>(src[i] >> 8);
}

// Narrows and reorders in one pass. A block is 8 pixels, as one register holds eight 16-bit
// samples of a channel.
void highByte16SwapRB(const uint16_t* src, uint8_t* dst, int pixels) {
  int x = 0;
  for (; x + 8 <= pixels; x += 8) {
    const uint16x8x3_t v = vld3q_u16(src + 3 * x);
    uint8x8x3_t out;
    out.val[0] = vshrn_n_u16(v.val[2], 8);
    out.val[1] = vshrn_n_u16(v.val[1], 8);
    out.val[2] = vshrn_n_u16(v.val[0], 8);
    vst3_u8(dst + 3 * x, out);
  }
  highByte16SwapRBScalar(src + 3 * x, dst + 3 * x, pixels - x);
}

void highByte16SwapRBScalar(const uint16_t* src, uint8_t* dst, int pixels) {
  for (int x = 0; x < pixels; ++x) {
    dst[3 * x] = static_cast<uint8_t>(src[3 * x + 2] >> 8);
    dst[3 * x + 1] = static_cast<uint8_t>(src[3 * x + 1] >> 8);
    dst[3 * x + 2] = static_cast<uint8_t>(src[3 * x] >> 8);
  }
}

// The result is the low byte of the shifted sample, without saturation, so the shift has to bring
// the data down to 8 bits. A sample of 1000 shifted by 2 gives 250; shifted by 1 it is 500 and
// wraps to 244.
void shiftToU8(const uint16_t* src, uint8_t* dst, int samples, int shift) {
  shift = clampShift16(shift);
  int i = 0;
  for (; i + 16 <= samples; i += 16) {
    const uint8x8_t a = vmovn_u16(shiftRightU16(vld1q_u16(src + i), shift));
    const uint8x8_t b = vmovn_u16(shiftRightU16(vld1q_u16(src + i + 8), shift));
    vst1q_u8(dst + i, vcombine_u8(a, b));
  }
  shiftToU8Scalar(src + i, dst + i, samples - i, shift);
}

void shiftToU8Scalar(const uint16_t* src, uint8_t* dst, int samples, int shift) {
  shift = clampShift16(shift);
  for (int i = 0; i < samples; ++i) dst[i] = static_cast<uint8_t>(static_cast<uint32_t>(src[i]) >> shift);
}

// ---- integer to float -------------------------------------------------------

namespace {
// kDivide selects between dividing by 255 and multiplying by a rounded reciprocal. The two may
// differ in the last bit, so the block and the tail have to use the same one.
template <bool kDivide>
void u8ToF32Vector(const uint8_t* src, float* dst, int samples) {
  const float32x4_t k = vdupq_n_f32(0.003921569f);
  int i = 0;
  for (; i + 16 <= samples; i += 16) {
    const uint8x16_t v = vld1q_u8(src + i);
    const uint16x8_t lo = vmovl_u8(vget_low_u8(v));
    const uint16x8_t hi = vmovl_u8(vget_high_u8(v));
    // Bytes are widened twice because the float conversion takes 32-bit lanes. v0 to v3 hold
    // samples 0-3, 4-7, 8-11 and 12-15, the order in which they are stored.
    const uint32x4_t v0 = vmovl_u16(vget_low_u16(lo)), v1 = vmovl_u16(vget_high_u16(lo));
    const uint32x4_t v2 = vmovl_u16(vget_low_u16(hi)), v3 = vmovl_u16(vget_high_u16(hi));
    if (kDivide) {
      vst1q_f32(dst + i, exactQuotient<255>(v0));
      vst1q_f32(dst + i + 4, exactQuotient<255>(v1));
      vst1q_f32(dst + i + 8, exactQuotient<255>(v2));
      vst1q_f32(dst + i + 12, exactQuotient<255>(v3));
    } else {
      vst1q_f32(dst + i, vmulq_f32(smallU32ToF32(v0), k));
      vst1q_f32(dst + i + 4, vmulq_f32(smallU32ToF32(v1), k));
      vst1q_f32(dst + i + 8, vmulq_f32(smallU32ToF32(v2), k));
      vst1q_f32(dst + i + 12, vmulq_f32(smallU32ToF32(v3), k));
    }
  }
  if (kDivide) {
    u8ToF32DivScalar(src + i, dst + i, samples - i);
  } else {
    u8ToF32MulScalar(src + i, dst + i, samples - i);
  }
}
}  // namespace

void u8ToF32Div(const uint8_t* src, float* dst, int samples) { u8ToF32Vector<true>(src, dst, samples); }

void u8ToF32DivScalar(const uint8_t* src, float* dst, int samples) {
  // The quotient is rounded once, so 255 gives exactly 1 and 51 the float nearest to 0.2.
  for (int i = 0; i < samples; ++i) dst[i] = static_cast<float>(src[i]) / 255.0f;
}

void u8ToF32Mul(const uint8_t* src, float* dst, int samples) { u8ToF32Vector<false>(src, dst, samples); }

void u8ToF32MulScalar(const uint8_t* src, float* dst, int samples) {
  for (int i = 0; i < samples; ++i) dst[i] = static_cast<float>(src[i]) * 0.003921569f;
}

void u16ToF32(const uint16_t* src, float* dst, int samples) {
  int i = 0;
  for (; i + 8 <= samples; i += 8) {
    const uint16x8_t v = vld1q_u16(src + i);
    // Each half of the eight samples fills one register of four floats, which is why the second
    // store goes to i + 4.
    vst1q_f32(dst + i, exactQuotient<65535>(vmovl_u16(vget_low_u16(v))));
    vst1q_f32(dst + i + 4, exactQuotient<65535>(vmovl_u16(vget_high_u16(v))));
  }
  u16ToF32Scalar(src + i, dst + i, samples - i);
}

void u16ToF32Scalar(const uint16_t* src, float* dst, int samples) {
  for (int i = 0; i < samples; ++i) dst[i] = static_cast<float>(src[i]) / 65535.0f;
}

// ---- float to integer -------------------------------------------------------

namespace {
// Eight consecutive floats, scaled, clamped and truncated. maxValue must not exceed 65535, or the
// conversion and the narrowing leave their range.
inline uint16x8_t f32x8ToU16(const float* src, float32x4_t scale, float32x4_t maxValue) {
  return narrowToU16(scaleToU32(vld1q_f32(src), scale, maxValue), scaleToU32(vld1q_f32(src + 4), scale, maxValue));
}
}  // namespace

void f32ToU8(const float* src, uint8_t* dst, int samples) {
  const float32x4_t scale = vdupq_n_f32(255.0f);
  int i = 0;
  for (; i + 16 <= samples; i += 16) {
    // Lanes of at most 255: the saturating narrowing keeps them as they are.
    vst1q_u8(dst + i, pxlNeonNarrowSat(vreinterpretq_s16_u16(f32x8ToU16(src + i, scale, scale)),
                                       vreinterpretq_s16_u16(f32x8ToU16(src + i + 8, scale, scale))));
  }
  f32ToU8Scalar(src + i, dst + i, samples - i);
}

void f32ToU8Scalar(const float* src, uint8_t* dst, int samples) {
  for (int i = 0; i < samples; ++i) dst[i] = scaleToU8Scalar(src[i]);
}

void f32ToU8SwapRB(const float* src, uint8_t* dst, int pixels) {
  const float32x4_t scale = vdupq_n_f32(255.0f);
  int x = 0;
  for (; x + 8 <= pixels; x += 8) {
    const float32x4x3_t a = vld3q_f32(src + 3 * x);
    // The second load starts four pixels, that is 12 floats, further on; a and b together make one
    // block of 8 pixels.
    const float32x4x3_t b = vld3q_f32(src + 3 * x + 12);
    uint8x8x3_t out;
    for (int c = 0; c < 3; ++c) {
      // Slot 2 - c exchanges the first and third channel and leaves the middle one. Dropping the
      // high byte loses nothing, as each lane was limited to 255.
      out.val[2 - c] = vmovn_u16(narrowToU16(scaleToU32(a.val[c], scale, scale), scaleToU32(b.val[c], scale, scale)));
    }
    vst3_u8(dst + 3 * x, out);
  }
  f32ToU8SwapRBScalar(src + 3 * x, dst + 3 * x, pixels - x);
}

void f32ToU8SwapRBScalar(const float* src, uint8_t* dst, int pixels) {
  for (int x = 0; x < pixels; ++x) {
    const uint8_t r = scaleToU8Scalar(src[3 * x]);
    const uint8_t g = scaleToU8Scalar(src[3 * x + 1]);
    const uint8_t b = scaleToU8Scalar(src[3 * x + 2]);
    dst[3 * x] = b;
    dst[3 * x + 1] = g;
    dst[3 * x + 2] = r;
  }
}

// Scales to the full 16 bits first and shifts afterwards, so the low bits are cut off, not
// rounded. With shift 6, 0.5 becomes 32767 and then 511, a 10-bit value.
void f32ToU16(const float* src, uint16_t* dst, int samples, int shift) {
  shift = clampShift16(shift);
  const float32x4_t scale = vdupq_n_f32(65535.0f);
  int i = 0;
  // Without a shift the lanes are narrowed as they are, in blocks of 16 samples rather than 8.
  if (shift == 0) {
    for (; i + 16 <= samples; i += 16) {
      vst1q_u16(dst + i, narrowToU16(scaleToU32(vld1q_f32(src + i), scale, scale),
                                     scaleToU32(vld1q_f32(src + i + 4), scale, scale)));
      vst1q_u16(dst + i + 8, narrowToU16(scaleToU32(vld1q_f32(src + i + 8), scale, scale),
                                         scaleToU32(vld1q_f32(src + i + 12), scale, scale)));
    }
  } else {
    for (; i + 8 <= samples; i += 8) {
      // The shift is done while the lanes still have 32 bits; narrowing afterwards cannot
      // overflow, since the values only got smaller.
      const uint32x4_t a = shiftRightU32(scaleToU32(vld1q_f32(src + i), scale, scale), shift);
      const uint32x4_t b = shiftRightU32(scaleToU32(vld1q_f32(src + i + 4), scale, scale), shift);
      vst1q_u16(dst + i, narrowToU16(a, b));
    }
  }
  f32ToU16Scalar(src + i, dst + i, samples - i, shift);
}

void f32ToU16Scalar(const float* src, uint16_t* dst, int samples, int shift) {
  shift = clampShift16(shift);
  for (int i = 0; i < samples; ++i) dst[i] = static_cast<uint16_t>(scaleToU16Scalar(src[i], 65535.0f) >> shift);
}

// Unlike the shifts of the split kernels, these work on 32 bits and keep the high bits: 0x1234
// with shifts 4 and 8 gives 0x123, or 291, which a maxValue of 255 then reduces to 255.
void shiftClampU16(const uint16_t* src, uint16_t* dst, int samples, int leftShift, int rightShift,
                   uint16_t maxValue) {
  leftShift = clampShift16(leftShift);
  rightShift = clampShift16(rightShift);
  const uint32x4_t top = vdupq_n_u32(maxValue);
  int i = 0;
  for (; i + 8 <= samples; i += 8) {
    const uint16x8_t v = vld1q_u16(src + i);
    // The minimum is taken before narrowing, because a left shift can leave more than 16 bits in a
    // lane. As top comes from a 16-bit value, the result fits.
    const uint32x4_t a =
        vminq_u32(shiftRightU32(shiftLeftU32(vmovl_u16(vget_low_u16(v)), leftShift), rightShift), top);
    const uint32x4_t b =
        vminq_u32(shiftRightU32(shiftLeftU32(vmovl_u16(vget_high_u16(v)), leftShift), rightShift), top);
    vst1q_u16(dst + i, narrowToU16(a, b));
  }
  shiftClampU16Scalar(src + i, dst + i, samples - i, leftShift, rightShift, maxValue);
}

void shiftClampU16Scalar(const uint16_t* src, uint16_t* dst, int samples, int leftShift, int rightShift,
                         uint16_t maxValue) {
  leftShift = clampShift16(leftShift);
  rightShift = clampShift16(rightShift);
  for (int i = 0; i < samples; ++i) {
    // The cast to 32 bits comes before the left shift, so that this matches the widened lanes.
    const uint32_t v = (static_cast<uint32_t>(src[i]) << leftShift) >> rightShift;
    dst[i] = static_cast<uint16_t>(v < maxValue ? v : maxValue);
  }
}

// ---- split and merge ------------------------------------------------------

void splitU8(const uint8_t* src, uint16_t* p0, uint16_t* p1, uint16_t* p2, int pixels, int leftShift,
             int rightShift) {
  leftShift = clampShift16(leftShift);
  rightShift = clampShift16(rightShift);
  uint16_t* planes[3] = {p0, p1, p2};
  int x = 0;
  for (; x + 16 <= pixels; x += 16) {
    const uint8x16x3_t v = vld3q_u8(src + 3 * x);
    for (int c = 0; c < 3; ++c) {
      // Sixteen bytes per channel widen into two registers, so each plane gets two stores of 8
      // samples.
      vst1q_u16(planes[c] + x, shiftU16(vmovl_u8(vget_low_u8(v.val[c])), leftShift, rightShift));
      vst1q_u16(planes[c] + x + 8, shiftU16(vmovl_u8(vget_high_u8(v.val[c])), leftShift, rightShift));
    }
  }
  // The interleaved source moves on by 3 * x and each plane by x; mixing the two up would shift
  // the tail against the block.
  splitU8Scalar(src + 3 * x, p0 + x, p1 + x, p2 + x, pixels - x, leftShift, rightShift);
}

void splitU8Scalar(const uint8_t* src, uint16_t* p0, uint16_t* p1, uint16_t* p2, int pixels, int leftShift,
                   int rightShift) {
  leftShift = clampShift16(leftShift);
  rightShift = clampShift16(rightShift);
  for (int x = 0; x < pixels; ++x) {
    p0[x] = shiftU16Scalar(src[3 * x], leftShift, rightShift);
    p1[x] = shiftU16Scalar(src[3 * x + 1], leftShift, rightShift);
    p2[x] = shiftU16Scalar(src[3 * x + 2], leftShift, rightShift);
  }
}

void splitU16(const uint16_t* src, uint16_t* p0, uint16_t* p1, uint16_t* p2, int pixels, int leftShift,
              int rightShift) {
  leftShift = clampShift16(leftShift);
  rightShift = clampShift16(rightShift);
  int x = 0;
  // With both shifts 0 the lanes are stored as loaded, which gives what the other loop would with
  // less work.
  if (leftShift == 0 && rightShift == 0) {
    for (; x + 8 <= pixels; x += 8) {
      const uint16x8x3_t v = vld3q_u16(src + 3 * x);
      vst1q_u16(p0 + x, v.val[0]);
      vst1q_u16(p1 + x, v.val[1]);
      vst1q_u16(p2 + x, v.val[2]);
    }
  } else {
    for (; x + 8 <= pixels; x += 8) {
      const uint16x8x3_t v = vld3q_u16(src + 3 * x);
      vst1q_u16(p0 + x, shiftU16(v.val[0], leftShift, rightShift));
      vst1q_u16(p1 + x, shiftU16(v.val[1], leftShift, rightShift));
      vst1q_u16(p2 + x, shiftU16(v.val[2], leftShift, rightShift));
    }
  }
  splitU16Scalar(src + 3 * x, p0 + x, p1 + x, p2 + x, pixels - x, leftShift, rightShift);
}

void splitU16Scalar(const uint16_t* src, uint16_t* p0, uint16_t* p1, uint16_t* p2, int pixels, int leftShift,
                    int rightShift) {
  leftShift = clampShift16(leftShift);
  rightShift = clampShift16(rightShift);
  for (int x = 0; x < pixels; ++x) {
    p0[x] = shiftU16Scalar(src[3 * x], leftShift, rightShift);
    p1[x] = shiftU16Scalar(src[3 * x + 1], leftShift, rightShift);
    p2[x] = shiftU16Scalar(src[3 * x + 2], leftShift, rightShift);
  }
}

void splitF32(const float* src, uint16_t* p0, uint16_t* p1, uint16_t* p2, int pixels, float scale) {
  const float32x4_t k = vdupq_n_f32(scale);
  // The upper bound is that of the 16-bit plane and not of scale, so input above 1 can exceed the
  // value that 1.0 maps to.
  const float32x4_t top = vdupq_n_f32(65535.0f);
  uint16_t* planes[3] = {p0, p1, p2};
  int x = 0;
  for (; x + 8 <= pixels; x += 8) {
    const float32x4x3_t a = vld3q_f32(src + 3 * x);
    const float32x4x3_t b = vld3q_f32(src + 3 * x + 12);
    for (int c = 0; c < 3; ++c) {
      // Both groups of four pixels are narrowed together, so that one store fills 8 samples of the
      // plane.
      vst1q_u16(planes[c] + x, narrowToU16(scaleToU32(a.val[c], k, top), scaleToU32(b.val[c], k, top)));
    }
  }
  splitF32Scalar(src + 3 * x, p0 + x, p1 + x, p2 + x, pixels - x, scale);
}

void splitF32Scalar(const float* src, uint16_t* p0, uint16_t* p1, uint16_t* p2, int pixels, float scale) {
  for (int x = 0; x < pixels; ++x) {
    p0[x] = static_cast<uint16_t>(scaleToU16Scalar(src[3 * x], scale));
    p1[x] = static_cast<uint16_t>(scaleToU16Scalar(src[3 * x + 1], scale));
    p2[x] = static_cast<uint16_t>(scaleToU16Scalar(src[3 * x + 2], scale));
  }
}

// Puts three planes back into interleaved float, reading the samples as full-range 16-bit: 65535
// is 1, whatever depth a split produced before.
void mergeF32(const uint16_t* p0, const uint16_t* p1, const uint16_t* p2, float* dst, int pixels) {
  const float32x4_t one = vdupq_n_f32(1.0f);
  const uint16_t* planes[3] = {p0, p1, p2};
  int x = 0;
  for (; x + 4 <= pixels; x += 4) {
    float32x4x3_t v;
    for (int c = 0; c < 3; ++c) {
      // A block here is four pixels, one float register per channel. The cap at 1 is the bound the
      // scalar loop applies by comparison.
      v.val[c] = vminq_f32(exactQuotient<65535>(vmovl_u16(vld1_u16(planes[c] + x))), one);
    }
    vst3q_f32(dst + 3 * x, v);
  }
  mergeF32Scalar(p0 + x, p1 + x, p2 + x, dst + 3 * x, pixels - x);
}

void mergeF32Scalar(const uint16_t* p0, const uint16_t* p1, const uint16_t* p2, float* dst, int pixels) {
  for (int x = 0; x < pixels; ++x) {
    const float r = static_cast<float>(p0[x]) / 65535.0f;
    const float g = static_cast<float>(p1[x]) / 65535.0f;
    const float b = static_cast<float>(p2[x]) / 65535.0f;
    dst[3 * x] = r < 1.0f ? r : 1.0f;
    dst[3 * x + 1] = g < 1.0f ? g : 1.0f;
    dst[3 * x + 2] = b < 1.0f ? b : 1.0f;
  }
}

// ---- float arithmetic -------------------------------------------------------

void addF32(const float* a, const float* b, float* out, int samples, float lo, float hi) {
  const float32x4_t l = vdupq_n_f32(lo), h = vdupq_n_f32(hi);
  int i = 0;
  for (; i + 4 <= samples; i += 4) {
    // The bounds apply to the sum and not to the inputs: 0.75 + 0.5 within 0 and 1 gives 1. Both
    // inputs are loaded before the store, so out may be a or b itself.
    vst1q_f32(out + i, clampF32(vaddq_f32(vld1q_f32(a + i), vld1q_f32(b + i)), l, h));
  }
  addF32Scalar(a + i, b + i, out + i, samples - i, lo, hi);
}

void addF32Scalar(const float* a, const float* b, float* out, int samples, float lo, float hi) {
  for (int i = 0; i < samples; ++i) out[i] = clampScalar(a[i] + b[i], lo, hi);
}

void subF32(const float* a, const float* b, float* out, int samples, float lo, float hi) {
  const float32x4_t l = vdupq_n_f32(lo), h = vdupq_n_f32(hi);
  int i = 0;
  for (; i + 4 <= samples; i += 4) {
    // A negative difference survives if lo allows it: 0.25 - 0.5 stays -0.25 with lo at -1 and
    // becomes 0 with lo at 0.
    vst1q_f32(out + i, clampF32(vsubq_f32(vld1q_f32(a + i), vld1q_f32(b + i)), l, h));
  }
  subF32Scalar(a + i, b + i, out + i, samples - i, lo, hi);
}

void subF32Scalar(const float* a, const float* b, float* out, int samples, float lo, float hi) {
  for (int i = 0; i < samples; ++i) out[i] = clampScalar(a[i] - b[i], lo, hi);
}

// ---- 16-bit RGB and 16-bit YUV ------------------------------------------

namespace {
// The three values index the registers of a three-channel load, so each has to lie in 0..2, and
// the three have to differ.
inline bool isPermutation3(int a, int b, int c) {
  return a >= 0 && a < 3 && b >= 0 && b < 3 && c >= 0 && c < 3 && a != b && b != c && a != c;
}

// Luma for every pixel, chroma only when pair is given. With maxValue 65535 and half 32768, a
// pixel of pure red at 65535 gives luma 19594, Cr 65535 (65535.5 before the cut) and Cb 21708.
inline void yuvPixelScalar(const uint16_t* px, uint16_t* luma, uint16_t* pair, const Yuv16Layout& l) {
  const double r = px[l.rIndex], g = px[l.gIndex], b = px[l.bIndex];
  *luma = truncClampScalar(0.299 * r + 0.587 * g + 0.114 * b, l.maxValue);
  if (pair != nullptr) {
    pair[l.crSlot] = truncClampScalar(0.5 * r - 0.41869 * g - 0.08131 * b + l.half, l.maxValue);
    pair[l.cbSlot] = truncClampScalar(-0.16875 * r - 0.33126 * g + 0.5 * b + l.half, l.maxValue);
  }
}
}  // namespace

void rgb16ToYuv16RowScalar(const uint16_t* rgb, uint16_t* luma, uint16_t* chroma, int width, int pairs,
                           const Yuv16Layout& layout) {
  for (int x = 0; x < width; ++x) {
    uint16_t* pair = nullptr;
    // Chroma is taken from the even columns without averaging. A pair fills two samples, so the
    // pair of column x starts at chroma + x; columns past the last pair still get their luma.
    if (chroma != nullptr && (x & 1) == 0 && x / 2 < pairs) pair = chroma + x;
    yuvPixelScalar(rgb + 3 * x, luma + x, pair, layout);
  }
}

void rgb16ToYuv16Row(const uint16_t* rgb, uint16_t* luma, uint16_t* chroma, int width, int pairs,
                     const Yuv16Layout& layout) {
  const bool slotsOk = (layout.crSlot == 0 && layout.cbSlot == 1) || (layout.crSlot == 1 && layout.cbSlot == 0);
  // The indices pick registers in the vector loop, so other layouts go to the scalar row, which
  // uses them as offsets into memory.
  if (!isPermutation3(layout.rIndex, layout.gIndex, layout.bIndex) || !slotsOk) {
    rgb16ToYuv16RowScalar(rgb, luma, chroma, width, pairs, layout);
    return;
  }
  const float64x2_t top = vdupq_n_f64(static_cast<double>(layout.maxValue));
  const float64x2_t half = vdupq_n_f64(static_cast<double>(layout.half));
  const float64x2_t kYr = vdupq_n_f64(0.299), kYg = vdupq_n_f64(0.587), kYb = vdupq_n_f64(0.114);
  const float64x2_t kVr = vdupq_n_f64(0.5), kVg = vdupq_n_f64(0.41869), kVb = vdupq_n_f64(0.08131);
  // kUr carries its minus sign, whereas kUg, like kVg and kVb, is positive and subtracted below.
  // Signs and operations have to be changed together.
  const float64x2_t kUr = vdupq_n_f64(-0.16875), kUg = vdupq_n_f64(0.33126), kUb = vdupq_n_f64(0.5);
  int x = 0;
  // A block stores four chroma pairs, so it runs only while all four fit. With width 16 and 6
  // pairs, the first 8 columns go through here and the other 8, with 2 pairs left, through the
  // scalar row.
  for (; x + 8 <= width && (chroma == nullptr || x / 2 + 4 <= pairs); x += 8) {
    const uint16x8x3_t v = vld3q_u16(rgb + 3 * x);
    const uint16x8_t R = v.val[layout.rIndex], G = v.val[layout.gIndex], B = v.val[layout.bIndex];
    uint16x4_t out[2];
    // A double register holds two lanes, so the eight pixels are worked off in two halves of four.
    for (int h = 0; h < 2; ++h) {
      float64x2_t r[2], g[2], b[2];
      toF64(h == 0 ? vget_low_u16(R) : vget_high_u16(R), r[0], r[1]);
      toF64(h == 0 ? vget_low_u16(G) : vget_high_u16(G), g[0], g[1]);
      toF64(h == 0 ? vget_low_u16(B) : vget_high_u16(B), b[0], b[1]);
      float64x2_t y[2];
      for (int k = 0; k < 2; ++k) {
        // The terms are added in the order of the scalar formula, as another order could round to
        // a different double and change the truncated sample.
        y[k] = vaddq_f64(vaddq_f64(vmulq_f64(r[k], kYr), vmulq_f64(g[k], kYg)), vmulq_f64(b[k], kYb));
        y[k] = clampF64(y[k], top);
      }
      out[h] = fromF64(y[0], y[1]);
    }
    vst1q_u16(luma + x, vcombine_u16(out[0], out[1]));
    if (chroma != nullptr) {
      // The even columns: the low half of every 32-bit pair of samples.
      float64x2_t r[2], g[2], b[2];
      toF64(vmovn_u32(vreinterpretq_u32_u16(R)), r[0], r[1]);
      toF64(vmovn_u32(vreinterpretq_u32_u16(G)), g[0], g[1]);
      toF64(vmovn_u32(vreinterpretq_u32_u16(B)), b[0], b[1]);
      float64x2_t cr[2], cb[2];
      for (int k = 0; k < 2; ++k) {
        cr[k] = vsubq_f64(vsubq_f64(vmulq_f64(r[k], kVr), vmulq_f64(g[k], kVg)), vmulq_f64(b[k], kVb));
        // The offset is added before the clamp; the other way round, every negative chroma value
        // would be cut to neutral.
        cr[k] = clampF64(vaddq_f64(cr[k], half), top);
        cb[k] = vaddq_f64(vsubq_f64(vmulq_f64(r[k], kUr), vmulq_f64(g[k], kUg)), vmulq_f64(b[k], kUb));
        cb[k] = clampF64(vaddq_f64(cb[k], half), top);
      }
      uint16x4x2_t pairsOut;
      pairsOut.val[layout.crSlot] = fromF64(cr[0], cr[1]);
      pairsOut.val[layout.cbSlot] = fromF64(cb[0], cb[1]);
      vst2_u16(chroma + x, pairsOut);
    }
  }
  // Pointers and counts are all moved to column x, so the pairs already written are taken off. As
  // x is a multiple of 8, even columns stay even for the scalar row.
  rgb16ToYuv16RowScalar(rgb + 3 * x, luma + x, chroma != nullptr ? chroma + x : nullptr, width - x, pairs - x / 2,
                        layout);
}

namespace {
// Columns [first, width) with absolute pair indices, so that a tail after the
// vector loop still finds the last pair.
void yuvToRgbColumns(const uint16_t* luma, const uint16_t* chroma, uint16_t* rgb, int first, int width, int pairs) {
  // Without chroma both differences stay 0, so all three channels take the luma and the row comes
  // out grey.
  const bool neutral = chroma == nullptr || pairs <= 0;
  for (int x = first; x < width; ++x) {
    double v = 0.0, u = 0.0;
    if (!neutral) {
      // Columns beyond the last pair reuse it: with width 5 and 2 pairs, column 4 would need pair
      // 2 and gets pair 1.
      const int k = x / 2 < pairs ? x / 2 : pairs - 1;
      v = static_cast<double>(chroma[2 * k]) - 32768.0;
      u = static_cast<double>(chroma[2 * k + 1]) - 32768.0;
    }
    const double y = luma[x];
    // Chroma is stored V first, with 32768 as neutral. Luma 30000 with V at 42768 and U at 32768
    // gives v = 10000 and u = 0, hence R 44020, G 22858 (from 22858.6) and B 30000.
    rgb[3 * x] = truncClampScalar(std::fma(1.402, v, y), 65535);
    rgb[3 * x + 1] = truncClampScalar(std::fma(-0.34413, u, std::fma(-0.71414, v, y)), 65535);
    rgb[3 * x + 2] = truncClampScalar(std::fma(1.772, u, y), 65535);
  }
}
}  // namespace

void yuv16ToRgb16RowScalar(const uint16_t* luma, const uint16_t* chroma, uint16_t* rgb, int width, int pairs) {
  yuvToRgbColumns(luma, chroma, rgb, 0, width, pairs);
}

void yuv16ToRgb16Row(const uint16_t* luma, const uint16_t* chroma, uint16_t* rgb, int width, int pairs) {
  // The vector loop loads from chroma, so a row without it has to leave before that.
  if (chroma == nullptr || pairs <= 0) {
    yuv16ToRgb16RowScalar(luma, chroma, rgb, width, pairs);
    return;
  }
  const float64x2_t top = vdupq_n_f64(65535.0);
  const float64x2_t offset = vdupq_n_f64(32768.0);
  const float64x2_t kRv = vdupq_n_f64(1.402), kGv = vdupq_n_f64(-0.71414), kGu = vdupq_n_f64(-0.34413);
  const float64x2_t kBu = vdupq_n_f64(1.772);
  int x = 0;
  // Each block loads four whole pairs. Once fewer are left, the remaining columns go to the scalar
  // loop, which can repeat the last pair.
  for (; x + 8 <= width && x / 2 + 4 <= pairs; x += 8) {
    const uint16x8_t Y = vld1q_u16(luma + x);
    const uint16x4x2_t vu = vld2_u16(chroma + x);
    // One pair serves two neighbouring pixels.
    const uint16x4x2_t vd = vzip_u16(vu.val[0], vu.val[0]);
    const uint16x4x2_t ud = vzip_u16(vu.val[1], vu.val[1]);
    uint16x4_t outR[2], outG[2], outB[2];
    for (int h = 0; h < 2; ++h) {
      float64x2_t y[2], v[2], u[2];
      toF64(h == 0 ? vget_low_u16(Y) : vget_high_u16(Y), y[0], y[1]);
      // After the zip, half h holds the chroma of its own four columns: V0 V0 V1 V1 in the first,
      // V2 V2 V3 V3 in the second.
      toF64(vd.val[h], v[0], v[1]);
      toF64(ud.val[h], u[0], u[1]);
      float64x2_t r[2], g[2], b[2];
      for (int k = 0; k < 2; ++k) {
        v[k] = vsubq_f64(v[k], offset);
        u[k] = vsubq_f64(u[k], offset);
        // Fused, so that each chain rounds once like its scalar twin.
        r[k] = clampF64(pxlNeonFmaF64(y[k], kRv, v[k]), top);
        // The V term goes in first and the U term second, the nesting of the scalar formula;
        // swapping them could change the rounding.
        g[k] = clampF64(pxlNeonFmaF64(pxlNeonFmaF64(y[k], kGv, v[k]), kGu, u[k]), top);
        b[k] = clampF64(pxlNeonFmaF64(y[k], kBu, u[k]), top);
      }
      outR[h] = fromF64(r[0], r[1]);
      outG[h] = fromF64(g[0], g[1]);
      outB[h] = fromF64(b[0], b[1]);
    }
    uint16x8x3_t out;
    out.val[0] = vcombine_u16(outR[0], outR[1]);
    out.val[1] = vcombine_u16(outG[0], outG[1]);
    out.val[2] = vcombine_u16(outB[0], outB[1]);
    vst3q_u16(rgb + 3 * x, out);
  }
  // The pointers are passed unmoved and x as the first column, unlike the other tails, which
  // advance their pointers.
  yuvToRgbColumns(luma, chroma, rgb, x, width, pairs);
}

}  // namespace px
}  // namespace prism
