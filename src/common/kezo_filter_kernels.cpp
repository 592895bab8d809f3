/*
 * Computes rows of float samples for window sums, unsharp masking and conversion between RGB and
 * Y, Cr, Cb. Most vector loops take blocks of 16, 8 or 4 samples and leave the remainder to scalar
 * code that adds in the same order, since regrouping float additions can change the rounding. The
 * unsharp mask and the forward colour conversion depend on fused multiply-add and choose their
 * implementation at run time on x86-64. The only state kept between calls is the cached processor
 * check.
 */
#include "common/kezo_filter_kernels.h"

#include <cmath>

#include "pxlBase/pxl_neon.h"

namespace prism {
namespace fk {

#if defined(__x86_64__)
namespace withfma {
// These two may be called only after hostHasFma() has returned true, as the dispatchers below do.
void usmF32(const float* s, const float* m, float* d, int samples, float alpha, float beta, float gamma);
void rgbToYCrCbF32(const float* rgb, float* y, float* crcb, int pixels);
}  // namespace withfma
#endif

namespace {

// The included text takes its fused step, acc + a * b, from this macro, so the definition must
// come before the include. Being inside the unnamed namespace, what it defines stays local to this
// translation unit.
#define FK_FUSED(acc, a, b) pxlNeonFmaF32((acc), (a), (b))
#include "common/kezo_filter_fused.inc"
#undef FK_FUSED

#if defined(__x86_64__) && !defined(__FMA__)
bool hostHasFma() {
  // The comma operator runs __builtin_cpu_init before the feature query. The static is initialised
  // once, even with several threads, and later calls only read it.
  static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("fma") != 0);
  return has;
}
#endif

inline float32x4_t clampUnit4(float32x4_t v) { return pxlNeonClampF32(v, vdupq_n_f32(0.0f), vdupq_n_f32(1.0f)); }

}  // namespace

// ---- box sums ---------------------------------------------------------------

void sumRowsF32(const float* const* rows, int count, float* out, int samples) {
  // count must be at least 1, because rows[0] is read unconditionally. For 23 samples the loops
  // take one block of 16, one of 4 and three single values.
  int k = 0;
  for (; k + 16 <= samples; k += 16) {
    const float* r = rows[0] + k;
    float32x4_t a = vld1q_f32(r), b = vld1q_f32(r + 4), c = vld1q_f32(r + 8), d = vld1q_f32(r + 12);
    for (int t = 1; t < count; ++t) {
      r = rows[t] + k;
      a = vaddq_f32(a, vld1q_f32(r));
      b = vaddq_f32(b, vld1q_f32(r + 4));
      c = vaddq_f32(c, vld1q_f32(r + 8));
      d = vaddq_f32(d, vld1q_f32(r + 12));
    }
    vst1q_f32(out + k, a);
    vst1q_f32(out + k + 4, b);
    vst1q_f32(out + k + 8, c);
    vst1q_f32(out + k + 12, d);
  }
  for (; k + 4 <= samples; k += 4) {
    float32x4_t a = vld1q_f32(rows[0] + k);
    for (int t = 1; t < count; ++t) a = vaddq_f32(a, vld1q_f32(rows[t] + k));
    vst1q_f32(out + k, a);
  }
  for (; k < samples; ++k) {
    float a = rows[0][k];
    for (int t = 1; t < count; ++t) a += rows[t][k];
    out[k] = a;
  }
}

void sumRowsF32Scalar(const float* const* rows, int count, float* out, int samples) {
  for (int k = 0; k < samples; ++k) {
    float a = rows[0][k];
    for (int t = 1; t < count; ++t) a += rows[t][k];
    out[k] = a;
  }
}

void slideRowsF32(float* acc, const float* in, const float* out, int samples) {
  int k = 0;
  for (; k + 8 <= samples; k += 8) {
    // The incoming row is added before the outgoing one is subtracted, exactly as in the scalar
    // twin. acc is updated in place, so any rounding error stays in the running sum as the window
    // moves on.
    const float32x4_t a = vsubq_f32(vaddq_f32(vld1q_f32(acc + k), vld1q_f32(in + k)), vld1q_f32(out + k));
    const float32x4_t b = vsubq_f32(vaddq_f32(vld1q_f32(acc + k + 4), vld1q_f32(in + k + 4)), vld1q_f32(out + k + 4));
    vst1q_f32(acc + k, a);
    vst1q_f32(acc + k + 4, b);
  }
  slideRowsF32Scalar(acc + k, in + k, out + k, samples - k);
}

void slideRowsF32Scalar(float* acc, const float* in, const float* out, int samples) {
  for (int k = 0; k < samples; ++k) acc[k] = (acc[k] + in[k]) - out[k];
}

// Reads in[0] to in[samples - 1 + (taps - 1) * step], so the input must be longer than the output.
// With 6 samples, step 3 and 3 taps it reads 12 values, and out[0] is (in[0] + in[3] + in[6]) *
// scale.
void windowSumF32(const float* in, float* out, int samples, int step, int taps, float scale) {
  const float32x4_t vs = vdupq_n_f32(scale);
  int k = 0;
  for (; k + 16 <= samples; k += 16) {
    const float* r = in + k;
    float32x4_t a = vld1q_f32(r), b = vld1q_f32(r + 4), c = vld1q_f32(r + 8), d = vld1q_f32(r + 12);
    for (int t = 1; t < taps; ++t) {
      // Advancing by a whole pixel keeps each lane on its own channel, although the 16 lanes span
      // several pixels.
      r += step;
      a = vaddq_f32(a, vld1q_f32(r));
      b = vaddq_f32(b, vld1q_f32(r + 4));
      c = vaddq_f32(c, vld1q_f32(r + 8));
      d = vaddq_f32(d, vld1q_f32(r + 12));
    }
    vst1q_f32(out + k, vmulq_f32(a, vs));
    vst1q_f32(out + k + 4, vmulq_f32(b, vs));
    vst1q_f32(out + k + 8, vmulq_f32(c, vs));
    vst1q_f32(out + k + 12, vmulq_f32(d, vs));
  }
  for (; k + 4 <= samples; k += 4) {
    const float* r = in + k;
    float32x4_t a = vld1q_f32(r);
    for (int t = 1; t < taps; ++t) a = vaddq_f32(a, vld1q_f32(r += step));
    vst1q_f32(out + k, vmulq_f32(a, vs));
  }
  windowSumF32Scalar(in + k, out + k, samples - k, step, taps, scale);
}

void windowSumF32Scalar(const float* in, float* out, int samples, int step, int taps, float scale) {
  for (int k = 0; k < samples; ++k) {
    float a = in[k];
    for (int t = 1; t < taps; ++t) a += in[k + t * step];
    out[k] = a * scale;
  }
}

// ---- unsharp mask -----------------------------------------------------------

void usmF32(const float* s, const float* m, float* d, int samples, float alpha, float beta, float gamma) {
#if defined(__x86_64__) && !defined(__FMA__)
  // Builds that already target FMA, and Arm builds, leave this branch out. A processor without FMA
  // falls through to the fused form below, which has to give the same rounding.
  if (hostHasFma()) {
    withfma::usmF32(s, m, d, samples, alpha, beta, gamma);
    return;
  }
#endif
  usmF32Fused(s, m, d, samples, alpha, beta, gamma);
}

void usmF32Scalar(const float* s, const float* m, float* d, int samples, float alpha, float beta, float gamma) {
  // beta * m is rounded first, then s * alpha is added with a single rounding, then gamma. With
  // alpha 1.5, beta -0.5 and gamma 0, s = 0.8 over m = 0.6 gives 0.9, while s = 0.9 over m = 0.5
  // gives 1.1 and is clamped to 1.
  for (int k = 0; k < samples; ++k) d[k] = clampUnit(std::fma(s[k], alpha, beta * m[k]) + gamma);
}

// ---- colour space of the chroma noise reduction ------------------------------

void rgbToYCrCbF32(const float* rgb, float* y, float* crcb, int pixels) {
#if defined(__x86_64__) && !defined(__FMA__)
  if (hostHasFma()) {
    withfma::rgbToYCrCbF32(rgb, y, crcb, pixels);
    return;
  }
#endif
  rgbToYCrCbF32Fused(rgb, y, crcb, pixels);
}

void rgbToYCrCbF32Scalar(const float* rgb, float* y, float* crcb, int pixels) {
  for (int x = 0; x < pixels; ++x) {
    const float r = rgb[3 * x], g = rgb[3 * x + 1], b = rgb[3 * x + 2];
    // Green is multiplied and rounded first, then red and blue are fused in; another order could
    // change the last bit. The chroma lines use the clamped luma. Pure red gives Y = 0.299, Cr
    // about 0.9998 and Cb about 0.3314.
    const float l = clampUnit(std::fma(b, 0.114f, std::fma(r, 0.299f, g * 0.587f)));
    y[x] = l;
    crcb[2 * x] = clampUnit((r - l) * 0.713f + 0.5f);
    crcb[2 * x + 1] = clampUnit((b - l) * 0.564f + 0.5f);
  }
}

// Has no processor dispatch, because its multiplications and additions are written as separate
// steps. Feeding back the values of pure red (0.299, 0.9998, 0.3314) gives red just above 1, which
// is clamped, and green and blue close to 0.
void yCrCbToRgbF32(const float* y, const float* crcb, float* rgb, int pixels) {
  const float32x4_t half = vdupq_n_f32(0.5f);
  int x = 0;
  for (; x + 4 <= pixels; x += 4) {
    const float32x4_t l = vld1q_f32(y + x);
    const float32x4x2_t c = load2(crcb + 2 * x);
    const float32x4_t cr = vsubq_f32(c.val[0], half), cb = vsubq_f32(c.val[1], half);
    float32x4x3_t p;
    p.val[0] = clampUnit4(vaddq_f32(l, vmulq_f32(vdupq_n_f32(1.403f), cr)));
    p.val[1] = clampUnit4(vsubq_f32(vsubq_f32(l, vmulq_f32(vdupq_n_f32(0.714f), cr)),
                                    vmulq_f32(vdupq_n_f32(0.344f), cb)));
    p.val[2] = clampUnit4(vaddq_f32(l, vmulq_f32(vdupq_n_f32(1.773f), cb)));
    store3(rgb + 3 * x, p);
  }
  // The three pointers advance at different rates per pixel: one luma sample, two chroma samples
  // and three colour samples. At most three pixels are left here.
  yCrCbToRgbF32Scalar(y + x, crcb + 2 * x, rgb + 3 * x, pixels - x);
}

void yCrCbToRgbF32Scalar(const float* y, const float* crcb, float* rgb, int pixels) {
  for (int x = 0; x < pixels; ++x) {
    const float l = y[x], cr = crcb[2 * x] - 0.5f, cb = crcb[2 * x + 1] - 0.5f;
    rgb[3 * x] = clampUnit(l + 1.403f * cr);
    rgb[3 * x + 1] = clampUnit(l - 0.714f * cr - 0.344f * cb);
    rgb[3 * x + 2] = clampUnit(l + 1.773f * cb);
  }
}

}  // namespace fk
}  // namespace prism
