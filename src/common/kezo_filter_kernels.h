// Row kernels of the sharpening and of the chroma noise reduction.
//
// Counts are samples unless the name says pixels. The plain name is the vector
// form (NEON, or its SIMDe translation on x86-64); the ...Scalar twin computes
// the same values one sample at a time and is what the tests hold the vector
// form against. The fused forms round once, as the Arm build does: on an
// x86-64 host they use the FMA instruction when the processor has it, else
// std::fma lane by lane.
#pragma once

#include <cstdint>

namespace prism {
namespace fk {

// Index v folded into [0, n): mirrored about the first and last index without
// repeating them (-k -> k, n - 1 + k -> n - 1 - k), and again as often as needed
// for windows wider than the image. n of 1 gives 0.
inline int reflectIndex(int v, int n) {
  if (n <= 1) return 0;
  const int64_t period = 2 * static_cast<int64_t>(n) - 2;
  int64_t d = v < 0 ? -static_cast<int64_t>(v) : v;
  d %= period;
  if (d > n - 1) d = period - d;
  return static_cast<int>(d);
}

// Clamp to [0, 1] that keeps a NaN: 0 when v < 0, 1 when v > 1, else v.
inline float clampUnit(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

// out[k] = rows[0][k] + rows[1][k] + ... + rows[count - 1][k], added in that order.
void sumRowsF32(const float* const* rows, int count, float* out, int samples);
void sumRowsF32Scalar(const float* const* rows, int count, float* out, int samples);

// acc[k] = (acc[k] + in[k]) - out[k]: moves a vertical window sum down one row.
void slideRowsF32(float* acc, const float* in, const float* out, int samples);
void slideRowsF32Scalar(float* acc, const float* in, const float* out, int samples);

// out[k] = (in[k] + in[k + step] + ... + in[k + (taps - 1) step]) * scale, added
// in that order: the horizontal window sums of an interleaved row whose pixels
// have `step` samples, read from a row padded by the window's half width.
void windowSumF32(const float* in, float* out, int samples, int step, int taps, float scale);
void windowSumF32Scalar(const float* in, float* out, int samples, int step, int taps, float scale);

// Unsharp mask: d = clampUnit(fma(s, alpha, beta * m) + gamma); d may be s.
void usmF32(const float* s, const float* m, float* d, int samples, float alpha, float beta, float gamma);
void usmF32Scalar(const float* s, const float* m, float* d, int samples, float alpha, float beta, float gamma);

// Float RGB pixels to a luma row and an interleaved (Cr, Cb) row:
// Y = clampUnit(fma(B, 0.114, fma(R, 0.299, G * 0.587))),
// Cr = clampUnit((R - Y) * 0.713 + 0.5), Cb = clampUnit((B - Y) * 0.564 + 0.5).
void rgbToYCrCbF32(const float* rgb, float* y, float* crcb, int pixels);
void rgbToYCrCbF32Scalar(const float* rgb, float* y, float* crcb, int pixels);

// Back to float RGB: R = clampUnit(Y + 1.403 (Cr - 0.5)),
// G = clampUnit(Y - 0.714 (Cr - 0.5) - 0.344 (Cb - 0.5)), B = clampUnit(Y + 1.773 (Cb - 0.5)).
void yCrCbToRgbF32(const float* y, const float* crcb, float* rgb, int pixels);
void yCrCbToRgbF32Scalar(const float* y, const float* crcb, float* rgb, int pixels);

}  // namespace fk
}  // namespace prism
