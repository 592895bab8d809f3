/*
 * Supplies the per-element arithmetic around the networks: a latent is drawn from encoder means
 * and log-variances, rescaled, moved one scheduler step, and decoder values are normalised, while
 * the upload functions fill network inputs from float RGB. Functions work on buffers the caller
 * owns and keep no state, apart from the C library generator behind ProcessRandNoise. makeSchedule
 * must run before a scheduler step, which takes its constants. Vector loops and their scalar twins
 * share the same order of operations and the same NaN handling, so a change to one has to be made
 * in the other.
 */
#include "net/kezo_sd_step.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "pxlBase/pxl_neon.h"

namespace prism {
namespace sd {
namespace {

// The explicit size makes too many entries a compile error, but too few would silently leave
// zeros, and a zero entry reduces its latent element to the plain mean.
const float kNoiseTable[kNoiseCount] = {
#include "net/kezo_sd_noise_table.inc"
};

// Clamps that keep a NaN, lane for lane as vmaxq_f32 and vminq_f32 do (a
// signed zero against a zero bound gives +0 on both).
inline float maxKeepNan(float a, float b) { return (a != a || a > b) ? a : b; }
inline float minKeepNan(float a, float b) { return (a != a || a < b) ? a : b; }

// exp(x) = 2^n p(r): n = x log2 e rounded to an integer, r = x - n ln 2 in two
// parts, p the degree-7 minimax polynomial of the classic single-precision
// form. |x| is kept to 87 so that 2^n stays a normal number.
constexpr float kLog2e = 1.44269504088896341f;
// This is 355/512, so few significant bits that n x kLn2Hi is exact for each n the clamp lets
// through; kLn2Lo then supplies the remainder of ln 2.
constexpr float kLn2Hi = 0.693359375f;
constexpr float kLn2Lo = -2.12194440e-4f;
constexpr float kExpP0 = 1.9875691500e-4f;
constexpr float kExpP1 = 1.3981999507e-3f;
constexpr float kExpP2 = 8.3334519073e-3f;
constexpr float kExpP3 = 4.1665795894e-2f;
constexpr float kExpP4 = 1.6666665459e-1f;
constexpr float kExpP5 = 5.0000001201e-1f;
constexpr float kExpLimit = 87.0f;
constexpr float kRoundShift = 12582912.0f;  // 1.5 x 2^23
// The bit pattern of kRoundShift. Floats of this size are spaced 1 apart, so adding n = 3 gives
// 0x4B400003, and an integer subtraction recovers n, negative values included.
constexpr int32_t kRoundShiftBits = 0x4B400000;

// Multiplies and adds are kept apart as in expApprox; fusing them in only one of the two forms
// would round once instead of twice and break their agreement.
inline float32x4_t expApproxQ(float32x4_t x) {
  x = vminq_f32(vmaxq_f32(x, vdupq_n_f32(-kExpLimit)), vdupq_n_f32(kExpLimit));
  // Adding 1.5 x 2^23 rounds x log2 e to an integer n held in the low bits.
  const float32x4_t shifted = vaddq_f32(vmulq_f32(x, vdupq_n_f32(kLog2e)), vdupq_n_f32(kRoundShift));
  // For x = 1 the scaled value 1.4427 rounds to n = 1, leaving r = 1 - 0.6931 = 0.3069 for the
  // polynomial.
  const float32x4_t n = vsubq_f32(shifted, vdupq_n_f32(kRoundShift));
  float32x4_t r = vsubq_f32(x, vmulq_f32(n, vdupq_n_f32(kLn2Hi)));
  r = vsubq_f32(r, vmulq_f32(n, vdupq_n_f32(kLn2Lo)));
  const float32x4_t z = vmulq_f32(r, r);
  float32x4_t p = vdupq_n_f32(kExpP0);
  p = vaddq_f32(vmulq_f32(p, r), vdupq_n_f32(kExpP1));
  p = vaddq_f32(vmulq_f32(p, r), vdupq_n_f32(kExpP2));
  p = vaddq_f32(vmulq_f32(p, r), vdupq_n_f32(kExpP3));
  p = vaddq_f32(vmulq_f32(p, r), vdupq_n_f32(kExpP4));
  p = vaddq_f32(vmulq_f32(p, r), vdupq_n_f32(kExpP5));
  const float32x4_t y = vaddq_f32(vaddq_f32(vmulq_f32(p, z), r), vdupq_n_f32(1.0f));
  // 2^n from n's bits; a NaN lane stays NaN through the polynomial.
  const int32x4_t ni = vsubq_s32(vreinterpretq_s32_f32(shifted), vdupq_n_s32(kRoundShiftBits));
  // n lies in -126 .. 126, so the biased exponent is 1 .. 253 and never reaches the fields for
  // subnormals (0) or infinity (255).
  const int32x4_t bits = vshlq_n_s32(vaddq_s32(ni, vdupq_n_s32(127)), 23);
  return vmulq_f32(y, vreinterpretq_f32_s32(bits));
}

// The clamp bounds the noise factor to exp(-15) .. exp(10), about 3e-7 to 22026, far inside the
// range of expApproxQ. A log-variance of 0 gives factor 1.
inline float32x4_t halfExpClamped(float32x4_t lv) {
  lv = vminq_f32(vmaxq_f32(lv, vdupq_n_f32(-30.0f)), vdupq_n_f32(20.0f));
  return expApproxQ(vmulq_f32(lv, vdupq_n_f32(0.5f)));
}

inline float halfExpClamped(float lv) { return expApprox(0.5f * minKeepNan(maxKeepNan(lv, -30.0f), 20.0f)); }

// clamp(t, 0, 1) as vmaxq_f32 and vminq_f32 give it: NaN kept, -0 as +0.
// SIMDe spells each of those out in several instructions on x86, whose max and
// min return their second operand for a NaN; adding +0 first makes -0 +0.
inline float32x4_t clampUnitQ(float32x4_t t) {
#if !PXL_NEON_NATIVE && defined(SIMDE_X86_SSE_NATIVE)
  const __m128 zero = _mm_setzero_ps();
  const __m128 x = _mm_add_ps(simde_float32x4_to_m128(t), zero);
  // The value has to remain the second argument of both calls: swapped in the max, a NaN would
  // come out as 0.
  return simde_float32x4_from_m128(_mm_min_ps(_mm_set1_ps(1.0f), _mm_max_ps(zero, x)));
#else
  return vminq_f32(vmaxq_f32(t, vdupq_n_f32(0.0f)), vdupq_n_f32(1.0f));
#endif
}

// Takes the reciprocal of the range because the scalar form multiplies too; a division here could
// differ in the last bit. With lo = -1 and inv = 0.5, v = 0.5 gives 0.75.
inline float32x4_t clipQ(float32x4_t v, float32x4_t lo, float32x4_t inv) {
  return clampUnitQ(vmulq_f32(vsubq_f32(v, lo), inv));
}

inline float clip(float v, float lo, float inv) { return minKeepNan(maxKeepNan((v - lo) * inv, 0.0f), 1.0f); }

inline float dequant(uint16_t q, Quant quant) {
  return (static_cast<float>(q) - static_cast<float>(quant.zeroPoint)) * quant.scale;
}

// x / scale + zeroPoint rounded to the nearest step.
inline uint16_t requant(double y, Quant quant) { return saturateU16(y / quant.scale + quant.zeroPoint + 0.5); }

// First estimates the noise-free value x0, then blends it with x: sqrtAt = 0.8, sqrtBt = 0.6, x =
// 1 and e = 0.5 give x0 = 0.7 / 0.8 = 0.875. One noise value is consumed per call even when
// noiseScale is 0, so the sequence depends only on element order.
inline double scheduledValue(const Schedule& s, double x, double e, UniformNoise& noise) {
  const double x0 = (x - s.sqrtBt * e) / s.sqrtAt;
  const double y = s.c0 * x0 + s.c1 * x;
  return y + s.noiseScale * noise.next();
}

// Runs `store(dstPixel, srcPixel)` over ow x oh destination pixels, reading
// the source with its last column and row repeated.
template <typename Out, typename Store>
void forEachBlockPixel(const BlockSource& src, Out* dst, int ow, int oh, int os, Store store) {
  // Without a readable pixel there is no edge to repeat, and the clamped index below would become
  // -1.
  if (src.data == nullptr || dst == nullptr || src.sw < 1 || src.sh < 1) return;
  for (int y = 0; y < oh; ++y) {
    // With sh = 3 and oh = 5 the source rows read are 0, 1, 2, 2, 2.
    const int sy = y < src.sh ? y : src.sh - 1;
    const auto* srcRow = reinterpret_cast<const float*>(static_cast<const char*>(src.data) +
                                                        static_cast<long>(sy) * src.ss);
    auto* dstRow = reinterpret_cast<Out*>(reinterpret_cast<char*>(dst) + static_cast<long>(y) * os);
    for (int x = 0; x < ow; ++x) {
      const int sx = x < src.sw ? x : src.sw - 1;
      // With equal sizes and strides each pixel is read just before it is overwritten, which
      // permits in-place use. A smaller source in place would have its edge pixels converted again
      // from already converted values.
      store(dstRow + 3 * x, srcRow + 3 * sx);
    }
  }
}

}  // namespace

const float* GetSdNoiseTable() { return kNoiseTable; }

uint16_t saturateU16(double v) {
  // Written as a negated comparison so that NaN, which fails every ordering test, also lands here.
  if (!(v > 0.0)) return 0;
  // Tested before the cast because converting an out-of-range double to uint16_t is undefined.
  if (v >= 65535.0) return 65535;
  return static_cast<uint16_t>(v);
}

float expApprox(float x) {
  // Leaves early so that a NaN's bits never enter the exponent shift below.
  if (x != x) return x;
  x = minKeepNan(maxKeepNan(x, -kExpLimit), kExpLimit);
  const float shifted = x * kLog2e + kRoundShift;
  // The rounding lives in this add and subtract pair; compiler options that let floating-point
  // terms be reassociated could cancel it and leave n unrounded.
  const float n = shifted - kRoundShift;
  float r = x - n * kLn2Hi;
  r = r - n * kLn2Lo;
  const float z = r * r;
  float p = kExpP0;
  p = p * r + kExpP1;
  p = p * r + kExpP2;
  p = p * r + kExpP3;
  p = p * r + kExpP4;
  p = p * r + kExpP5;
  const float y = p * z + r + 1.0f;
  int32_t shiftedBits;
  std::memcpy(&shiftedBits, &shifted, sizeof(shiftedBits));
  const int32_t bits = (shiftedBits - kRoundShiftBits + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof(scale));
  return y * scale;
}

// Each group takes eight encoder values, means in the first vector and log-variances in the
// second, and yields four latent values, so no remainder loop is needed.
void drawLatentF32(const float* encoderOut, const float* noise, float* latent, int groups) {
  for (int g = 0; g < groups; ++g) {
    const float32x4_t mean = vld1q_f32(encoderOut + 8 * g);
    const float32x4_t lv = vld1q_f32(encoderOut + 8 * g + 4);
    const float32x4_t n = vld1q_f32(noise + 4 * g);
    vst1q_f32(latent + 4 * g, vaddq_f32(mean, vmulq_f32(n, halfExpClamped(lv))));
  }
}

void drawLatentF32Scalar(const float* encoderOut, const float* noise, float* latent, int groups) {
  for (int g = 0; g < groups; ++g) {
    for (int k = 0; k < 4; ++k) {
      const float mean = encoderOut[8 * g + k];
      const float lv = encoderOut[8 * g + 4 + k];
      latent[4 * g + k] = mean + noise[4 * g + k] * halfExpClamped(lv);
    }
  }
}

void drawLatentU16(const uint16_t* encoderOut, Quant q, const float* noise, uint16_t* latent, int groups) {
  for (int g = 0; g < groups; ++g) {
    for (int k = 0; k < 4; ++k) {
      const float mean = dequant(encoderOut[8 * g + k], q);
      const float lv = dequant(encoderOut[8 * g + 4 + k], q);
      // With zero point 100 and scale 0.5, codes 104 and 100 mean 2 and log-variance 0; noise 1
      // gives 3, which is stored as trunc(106.5) = 106.
      latent[4 * g + k] = requant(mean + noise[4 * g + k] * halfExpClamped(lv), q);
    }
  }
}

void scaleLatentF32(float* latent, int count, float factor) {
  const float32x4_t f = vdupq_n_f32(factor);
  int i = 0;
  for (; i + 4 <= count; i += 4) vst1q_f32(latent + i, vmulq_f32(vld1q_f32(latent + i), f));
  // Finishes the last 0 to 3 elements.
  scaleLatentF32Scalar(latent + i, count - i, factor);
}

void scaleLatentF32Scalar(float* latent, int count, float factor) {
  for (int i = 0; i < count; ++i) latent[i] *= factor;
}

void scaleLatentU16(uint16_t* latent, int count, int32_t zeroPoint, float factor, float scale) {
  const float zp = static_cast<float>(zeroPoint);
  for (int i = 0; i < count; ++i) {
    // Subtracting in 64 bits cannot overflow, whatever the zero point.
    const float centred = static_cast<float>(static_cast<int64_t>(latent[i]) - zeroPoint);
    // Unlike requant, this adds no half, so fractions are dropped: code 103 with zero point 100,
    // factor 0.5 and scale 1 gives 101.5, stored as 101.
    latent[i] = saturateU16(centred * factor * scale / scale + zp);
  }
}

void ProcessRandNoise::begin() { std::srand(static_cast<unsigned>(std::time(nullptr))); }

// The factor is 2^-31, which keeps the result below 1 where RAND_MAX is 2^31 - 1.
double ProcessRandNoise::next() { return std::rand() * (1.0 / 2147483648.0); }

Schedule makeSchedule(float alphaProdT, float alphaProdTPrev, int varianceType) {
  const double at = alphaProdT, ap = alphaProdTPrev;
  const double bt = 1.0 - at;
  const double cb = 1.0 - at / ap;
  // At ap = 1 the product is 0; the floor keeps the logarithm in type 2 finite, and the noise
  // scale becomes a negligible 2^-63.
  const double v = std::fmax((1.0 - ap) / bt * cb, std::ldexp(1.0, -126));
  Schedule s;
  s.sqrtAt = std::sqrt(at);
  s.sqrtBt = std::sqrt(bt);
  s.c0 = std::sqrt(ap) * cb / bt;
  s.c1 = (1.0 - ap) * std::sqrt(at / ap) / bt;
  switch (varianceType) {
    case 1:
      s.noiseScale = std::sqrt(v);
      break;
    case 2:
      // Mathematically equal to sqrt(v), so types 1 and 2 differ only by rounding.
      s.noiseScale = std::exp(0.5 * std::log(v));
      break;
    case 3:
      s.noiseScale = std::sqrt(cb);
      break;
    case 4:
      // The log of the beta is a log-variance: its square root is no scale.
      s.noiseScale = std::exp(0.5 * std::log(cb));
      break;
    default:
      s.noiseScale = std::sqrt(v);
      s.supported = false;
      break;
  }
  return s;
}

void schedulerStepF32(const Schedule& s, const float* latent, const float* predicted, float* out, int count,
                      UniformNoise& noise) {
  // Must precede the loop: restarting the generator per element could hand the same value to each
  // of them.
  noise.begin();
  for (int i = 0; i < count; ++i) out[i] = static_cast<float>(scheduledValue(s, latent[i], predicted[i], noise));
}

void schedulerStepU16(const Schedule& s, const uint16_t* latent, Quant latentQ, const uint16_t* predicted,
                      Quant predictedQ, uint16_t* out, Quant outQ, int count, UniformNoise& noise) {
  noise.begin();
  for (int i = 0; i < count; ++i) {
    const double x = dequant(latent[i], latentQ);
    const double e = dequant(predicted[i], predictedQ);
    // Both inputs are already dequantised into locals, so writing over either one at the same
    // index is harmless.
    out[i] = requant(scheduledValue(s, x, e, noise), outQ);
  }
}

void clipF32(const float* decoderOut, float* result, int count, float lo, float hi) {
  // hi must differ from lo, or the reciprocal is infinite.
  const float inv = 1.0f / (hi - lo);
  const float32x4_t loQ = vdupq_n_f32(lo), invQ = vdupq_n_f32(inv);
  int i = 0;
  for (; i + 4 <= count; i += 4) vst1q_f32(result + i, clipQ(vld1q_f32(decoderOut + i), loQ, invQ));
  for (; i < count; ++i) result[i] = clip(decoderOut[i], lo, inv);
}

void clipF32Scalar(const float* decoderOut, float* result, int count, float lo, float hi) {
  const float inv = 1.0f / (hi - lo);
  for (int i = 0; i < count; ++i) result[i] = clip(decoderOut[i], lo, inv);
}

void clipU16(const uint16_t* decoderOut, Quant q, float* result, int count, float lo, float hi) {
  const float inv = 1.0f / (hi - lo);
  const float32x4_t loQ = vdupq_n_f32(lo), invQ = vdupq_n_f32(inv);
  const float32x4_t zp = vdupq_n_f32(static_cast<float>(q.zeroPoint)), scale = vdupq_n_f32(q.scale);
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    const uint16x8_t raw = vld1q_u16(decoderOut + i);
    // Widened 16-bit values fit the signed conversion, which every target has.
    const float32x4_t a = vcvtq_f32_s32(vreinterpretq_s32_u32(vmovl_u16(vget_low_u16(raw))));
    const float32x4_t b = vcvtq_f32_s32(vreinterpretq_s32_u32(vmovl_u16(vget_high_u16(raw))));
    vst1q_f32(result + i, clipQ(vmulq_f32(vsubq_f32(a, zp), scale), loQ, invQ));
    vst1q_f32(result + i + 4, clipQ(vmulq_f32(vsubq_f32(b, zp), scale), loQ, invQ));
  }
  // The tail of up to 7 values subtracts the zero point and then multiplies by the scale, in the
  // same order as the vector lanes.
  for (; i < count; ++i) result[i] = clip(dequant(decoderOut[i], q), lo, inv);
}

void clipU16Scalar(const uint16_t* decoderOut, Quant q, float* result, int count, float lo, float hi) {
  const float inv = 1.0f / (hi - lo);
  for (int i = 0; i < count; ++i) result[i] = clip(dequant(decoderOut[i], q), lo, inv);
}

void uploadMapF32(const BlockSource& src, float* dst, int ow, int oh, int os, float lo, float hi) {
  const float range = hi - lo;
  forEachBlockPixel(src, dst, ow, oh, os, [=](float* d, const float* s) {
    // fmax returns its other operand for a NaN, hence lo, whereas clip lets a NaN through. With lo
    // = -1 and hi = 1, 0.25 maps to -0.5.
    for (int c = 0; c < 3; ++c) d[c] = std::fmin(std::fmax(std::fma(s[c], range, lo), lo), hi);
  });
}

void uploadQuantU16(const BlockSource& src, uint16_t* dst, int ow, int oh, int os, float scale, float zeroPoint) {
  forEachBlockPixel(src, dst, ow, oh, os, [=](uint16_t* d, const float* s) {
    // The fraction is cut, not rounded: 0.3 with scale 0.25 and zero point 10 gives 11.2, stored
    // as 11.
    for (int c = 0; c < 3; ++c) d[c] = saturateU16(s[c] / scale + zeroPoint);
  });
}

void uploadFullRangeU16(const BlockSource& src, uint16_t* dst, int ow, int oh, int os) {
  forEachBlockPixel(src, dst, ow, oh, os, [](uint16_t* d, const float* s) {
    // 0.5 becomes 32767.5 and is stored as 32767; values above 1 saturate at 65535, and negative
    // values and NaN become 0.
    for (int c = 0; c < 3; ++c) d[c] = saturateU16(65535.0f * s[c]);
  });
}

}  // namespace sd
}  // namespace prism
