// Row kernels of the Lanczos3 resize: the kernel and tap tables, the inner
// columns and rows in fixed point and in their exact single-precision vector
// forms, the 2:1 columns and the three-channel interleaving.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

// Every float here is an exact integer well inside the 32-bit range, never a
// NaN, so the translation layer may skip its range and NaN fix-ups (no effect
// with native NEON).
#define SIMDE_FAST_CONVERSION_RANGE
#define SIMDE_FAST_NANS
#include "pxlBase/pxl_neon.h"
#include "pxlBase/pxl_resize_planes.h"
#include "pxlBase/pxl_resize_rows.h"
#include "pxlBase/pxl_row.h"

// ---- Lanczos3 tables -------------------------------------------------------------

void pxlLanczos3KernelSamples(float samples[kPxlLanczos3Samples]) {
  const double pi = 3.141592653589793;
  const double pi2 = 9.869604401089358;
  samples[30] = 1.0f;
  for (int n = 1; n <= 30; ++n) {
    const double x = static_cast<double>(static_cast<float>(n) / 10.0f);
    const double v = 3.0 * std::sin(pi * x) * std::sin(pi * x / 3.0) / (pi2 * x * x);
    samples[30 + n] = samples[30 - n] = static_cast<float>(v);
  }
}

void pxlLanczos3TapTable(const float samples[kPxlLanczos3Samples], int16_t taps[kPxlLanczos3TapEntries]) {
  for (int di = 0; di <= 10; ++di) {
    for (int dj = 0; dj <= 10; ++dj) {
      const float w[6] = {samples[50 + di], samples[40 + di], samples[30 + di],
                          samples[30 + dj], samples[40 + dj], samples[50 + dj]};
      float sum = 0.0f;
      for (float v : w) sum += v;
      int16_t* entry = taps + (di * 11 + dj) * 6;
      for (int k = 0; k < 6; ++k) entry[k] = static_cast<int16_t>(static_cast<int32_t>(8192.0f * w[k] / sum));
    }
  }
}

void pxlLanczos3ColumnTable(int32_t srcWidth, int32_t dstWidth, uint16_t* table) {
  const float sx = static_cast<float>(srcWidth) / static_cast<float>(dstWidth);
  uint16_t* left = table;
  uint16_t* di = table + dstWidth;
  uint16_t* dj = table + 2 * dstWidth;
  for (int32_t j = 0; j < dstWidth; ++j) {
    const float fx = (static_cast<float>(j) + 0.5f) * sx - 0.5f;
    const int32_t l = static_cast<int32_t>(fx);  // toward zero; fx >= -0.5
    const int32_t a = static_cast<int32_t>(std::fabs(fx - static_cast<float>(l)) * 10.0f);
    const int32_t b = static_cast<int32_t>(std::fabs(fx - static_cast<float>(l + 1)) * 10.0f);
    left[j] = static_cast<uint16_t>(std::max(l, 0));
    // Only inner columns read the distances, and theirs lie in 0..10; the
    // clamp keeps the edge columns' entries inside the tap table as well.
    di[j] = static_cast<uint16_t>(std::min(a, 10));
    dj[j] = static_cast<uint16_t>(std::min(b, 10));
  }
}

// ---- Lanczos3 inner samples ------------------------------------------------------

template <typename T>
void pxlLanczos3InnerColsScalar(const T* s, T* out, int32_t c0, int32_t c1, const uint16_t* table,
                                int32_t dstWidth, const int16_t* taps) {
  const uint16_t* left = table;
  const uint16_t* di = table + dstWidth;
  const uint16_t* dj = table + 2 * dstWidth;
  for (int32_t c = c0; c < c1; ++c) {
    const int16_t* t = taps + (di[c] * 11 + dj[c]) * 6;
    const T* p = s + left[c] - 2;
    int32_t acc = 4096;
    for (int k = 0; k < 6; ++k) acc += t[k] * static_cast<int32_t>(p[k]);
    out[c] = pxlSaturate<T>(acc >> 13);
  }
}

void pxlLanczos3ColumnOffsets(const uint16_t* table, int32_t dstWidth, int32_t* srcOffset, int32_t* tapEntry) {
  const uint16_t* left = table;
  const uint16_t* di = table + dstWidth;
  const uint16_t* dj = table + 2 * dstWidth;
  for (int32_t c = 0; c < dstWidth; ++c) {
    srcOffset[c] = static_cast<int32_t>(left[c]) - 2;
    tapEntry[c] = di[c] * 11 + dj[c];
  }
}

template <typename T>
void pxlLanczos3InnerColsTp(const T* s, T* out, int32_t c0, int32_t c1, const int32_t* srcOffset,
                            const int32_t* tapEntry, const int16_t* taps) {
  for (int32_t c = c0; c < c1; ++c) {
    const int16_t* t = taps + tapEntry[c] * 6;
    const T* p = s + srcOffset[c];
    const int32_t acc = 4096 + t[0] * static_cast<int32_t>(p[0]) + t[1] * static_cast<int32_t>(p[1]) +
                        t[2] * static_cast<int32_t>(p[2]) + t[3] * static_cast<int32_t>(p[3]) +
                        t[4] * static_cast<int32_t>(p[4]) + t[5] * static_cast<int32_t>(p[5]);
    out[c] = pxlSaturate<T>(acc >> 13);
  }
}

template <typename T>
void pxlLanczos3InnerRowScalar(const T* const rows[6], const int16_t* tap, T* out, int32_t count) {
  for (int32_t x = 0; x < count; ++x) {
    int32_t acc = 4096;
    for (int k = 0; k < 6; ++k) acc += tap[k] * static_cast<int32_t>(rows[k][x]);
    out[x] = pxlSaturate<T>(acc >> 13);
  }
}

// ---- exact single-precision form of the fixed-point sums -------------------------
//
// Both passes can run in single precision without changing a result: every
// product and partial sum is an integer below 2^24. 8-bit samples take the
// taps whole (sum |t| x 255 < 2^24); 16-bit samples split each tap as
// t = 64 th + tl with tl in -32..31, so that sum |th| x 65536 and
// sum |tl| x 65536 stay below 2^24, and the two sums are joined in 32-bit
// integers. This holds for every entry that a position can reach (di + dj of
// 9 or 10); other entries take the integer loops.

void pxlLanczos3SplitTap(const int16_t* tap, float high[6], float low[6]) {
  for (int k = 0; k < 6; ++k) {
    const int32_t th = (tap[k] + 32) >> 6;
    high[k] = static_cast<float>(th);
    low[k] = static_cast<float>(tap[k] - 64 * th);
  }
}

template <typename T>
bool pxlLanczos3TapIsExact(const int16_t* tap) {
  float high[6], low[6];
  pxlLanczos3SplitTap(tap, high, low);
  float sumWhole = 0.0f, sumHigh = 0.0f, sumLow = 0.0f;
  for (int k = 0; k < 6; ++k) {
    sumWhole += std::fabs(static_cast<float>(tap[k]));
    sumHigh += std::fabs(high[k]);
    sumLow += std::fabs(low[k]);
  }
  if constexpr (std::is_same_v<T, uint8_t>) return sumWhole * 255.0f < 16777216.0f;
  return sumHigh * 65536.0f < 16777216.0f && sumLow * 65536.0f < 16777216.0f;
}

void pxlLanczos3SplitTable(const int16_t* taps, float* split) {
  for (int e = 0; e < 121; ++e) {
    float* out = split + e * kPxlLanczos3SplitFloats;
    pxlLanczos3SplitTap(taps + e * 6, out, out + 6);
    for (int k = 0; k < 6; ++k) out[12 + k] = static_cast<float>(taps[e * 6 + k]);
  }
}

namespace {

template <typename T>
inline float32x4_t clampToType(float32x4_t v) {
  constexpr float lo = static_cast<float>(std::numeric_limits<T>::min());
  constexpr float hi = static_cast<float>(std::numeric_limits<T>::max());
  return vminq_f32(vmaxq_f32(v, vdupq_n_f32(lo)), vdupq_n_f32(hi));
}

// (whole + 4096) >> 13 of an exact single-precision sum, saturated to T, as
// a float.
template <typename T>
inline float32x4_t roundWhole(float32x4_t whole) {
  const int32x4_t acc = vaddq_s32(vcvtq_s32_f32(whole), vdupq_n_s32(4096));
  return clampToType<T>(vcvtq_f32_s32(vshrq_n_s32(acc, 13)));
}

// (64 high + low + 4096) >> 13, saturated to T, as a float.
template <typename T>
inline float32x4_t roundSplit(float32x4_t high, float32x4_t low) {
  const int32x4_t acc = vaddq_s32(vaddq_s32(vshlq_n_s32(vcvtq_s32_f32(high), 6), vcvtq_s32_f32(low)),
                                  vdupq_n_s32(4096));
  return clampToType<T>(vcvtq_f32_s32(vshrq_n_s32(acc, 13)));
}

// Eight values already inside T's range into T.
template <typename T>
inline void storeFloats(T* out, float32x4_t lo, float32x4_t hi) {
  const int32x4_t a = vcvtq_s32_f32(lo), b = vcvtq_s32_f32(hi);
  if constexpr (std::is_same_v<T, uint8_t>) {
    vst1_u8(out, vmovn_u16(vcombine_u16(vmovn_u32(vreinterpretq_u32_s32(a)), vmovn_u32(vreinterpretq_u32_s32(b)))));
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    // The low halves of the 32-bit lanes: narrowing without its element-wise
    // translation.
    vst1q_u16(out, vuzp1q_u16(vreinterpretq_u16_s32(a), vreinterpretq_u16_s32(b)));
  } else {
    vst1q_s16(out, vcombine_s16(vmovn_s32(a), vmovn_s32(b)));
  }
}

}  // namespace

template <typename T>
void pxlLanczos3InnerRowF_NEON(const float* const rows[6], const int16_t* tap, T* out, int32_t count) {
  auto scalar = [&](int32_t from) {
    for (int32_t x = from; x < count; ++x) {
      int32_t acc = 4096;
      for (int k = 0; k < 6; ++k) acc += tap[k] * static_cast<int32_t>(rows[k][x]);
      out[x] = pxlSaturate<T>(acc >> 13);
    }
  };
  if (!pxlLanczos3TapIsExact<T>(tap)) return scalar(0);
  float high[6], low[6];
  pxlLanczos3SplitTap(tap, high, low);
  float32x4_t vh[6], vl[6], vw[6];
  for (int k = 0; k < 6; ++k) {
    vh[k] = vdupq_n_f32(high[k]);
    vl[k] = vdupq_n_f32(low[k]);
    vw[k] = vdupq_n_f32(static_cast<float>(tap[k]));
  }
  // A symmetric entry (t0 = t5, t1 = t4, t2 = t3, as for a 2:1 reduction)
  // weighs three row sums: the same integer sum with half the products, each
  // partial sum still bounded as in the six-term form.
  const bool symmetric = tap[0] == tap[5] && tap[1] == tap[4] && tap[2] == tap[3];
  // Three weights of three sums, written out: a loop here stays a loop.
  auto weigh = [](float32x4_t a, float32x4_t b, float32x4_t c, const float32x4_t* w)
                   __attribute__((always_inline)) {
    return vaddq_f32(vaddq_f32(vmulq_f32(a, w[0]), vmulq_f32(b, w[1])), vmulq_f32(c, w[2]));
  };
  auto symmetricStep = [&](int32_t x) __attribute__((always_inline)) {
    auto sum = [&](int k, int32_t at) { return vaddq_f32(vld1q_f32(rows[k] + at), vld1q_f32(rows[5 - k] + at)); };
    const float32x4_t o0 = sum(0, x), m0 = sum(1, x), i0 = sum(2, x);
    const float32x4_t o1 = sum(0, x + 4), m1 = sum(1, x + 4), i1 = sum(2, x + 4);
    if constexpr (std::is_same_v<T, uint8_t>) {
      storeFloats<T>(out + x, roundWhole<T>(weigh(o0, m0, i0, vw)), roundWhole<T>(weigh(o1, m1, i1, vw)));
    } else {
      storeFloats<T>(out + x, roundSplit<T>(weigh(o0, m0, i0, vh), weigh(o0, m0, i0, vl)),
                     roundSplit<T>(weigh(o1, m1, i1, vh), weigh(o1, m1, i1, vl)));
    }
  };
  if (symmetric) {
    int32_t x = 0;
    for (; x + 8 <= count; x += 8) symmetricStep(x);
    if (x < count) {
      if (count >= 8) {
        symmetricStep(count - 8);
      } else {
        scalar(x);
      }
    }
    return;
  }
  auto step = [&](int32_t x) __attribute__((always_inline)) {
    if constexpr (std::is_same_v<T, uint8_t>) {
      float32x4_t lo = vdupq_n_f32(0.0f), hi = vdupq_n_f32(0.0f);
      for (int k = 0; k < 6; ++k) {
        lo = vaddq_f32(lo, vmulq_f32(vld1q_f32(rows[k] + x), vw[k]));
        hi = vaddq_f32(hi, vmulq_f32(vld1q_f32(rows[k] + x + 4), vw[k]));
      }
      storeFloats<T>(out + x, roundWhole<T>(lo), roundWhole<T>(hi));
    } else {
      float32x4_t hlo = vdupq_n_f32(0.0f), hhi = hlo, llo = hlo, lhi = hlo;
      for (int k = 0; k < 6; ++k) {
        const float32x4_t a = vld1q_f32(rows[k] + x);
        const float32x4_t b = vld1q_f32(rows[k] + x + 4);
        hlo = vaddq_f32(hlo, vmulq_f32(a, vh[k]));
        hhi = vaddq_f32(hhi, vmulq_f32(b, vh[k]));
        llo = vaddq_f32(llo, vmulq_f32(a, vl[k]));
        lhi = vaddq_f32(lhi, vmulq_f32(b, vl[k]));
      }
      storeFloats<T>(out + x, roundSplit<T>(hlo, llo), roundSplit<T>(hhi, lhi));
    }
  };
  int32_t x = 0;
  for (; x + 8 <= count; x += 8) step(x);
  if (x < count) {
    if (count >= 8) {
      step(count - 8);
    } else {
      scalar(x);
    }
  }
}

template <typename T>
void pxlLanczos3RowToFloat(const T* row, float* out, int32_t count) {
  for (int32_t x = 0; x < count; ++x) out[x] = static_cast<float>(row[x]);
}

namespace {

// Eight rows of eight 16-bit samples to eight columns of eight rows.
inline void transpose8x8(uint16x8_t r[8]) {
  uint16x8_t a[8];
  for (int i = 0; i < 4; ++i) {
    a[2 * i] = vzip1q_u16(r[2 * i], r[2 * i + 1]);
    a[2 * i + 1] = vzip2q_u16(r[2 * i], r[2 * i + 1]);
  }
  uint32x4_t b[8];
  for (int h = 0; h < 2; ++h) {  // rows 0-3, rows 4-7
    const uint32x4_t a0 = vreinterpretq_u32_u16(a[4 * h]), a1 = vreinterpretq_u32_u16(a[4 * h + 1]);
    const uint32x4_t a2 = vreinterpretq_u32_u16(a[4 * h + 2]), a3 = vreinterpretq_u32_u16(a[4 * h + 3]);
    b[4 * h] = vzip1q_u32(a0, a2);      // columns 0, 1
    b[4 * h + 1] = vzip2q_u32(a0, a2);  // columns 2, 3
    b[4 * h + 2] = vzip1q_u32(a1, a3);  // columns 4, 5
    b[4 * h + 3] = vzip2q_u32(a1, a3);  // columns 6, 7
  }
  for (int i = 0; i < 4; ++i) {
    const uint64x2_t lo = vreinterpretq_u64_u32(b[i]), hi = vreinterpretq_u64_u32(b[4 + i]);
    r[2 * i] = vreinterpretq_u16_u64(vzip1q_u64(lo, hi));
    r[2 * i + 1] = vreinterpretq_u16_u64(vzip2q_u64(lo, hi));
  }
}

// A 4 x 4 block of floats, rows to columns.
inline void transpose4x4(float32x4_t m[4]) {
  const uint64x2_t t0 = vreinterpretq_u64_f32(vzip1q_f32(m[0], m[1]));
  const uint64x2_t t1 = vreinterpretq_u64_f32(vzip2q_f32(m[0], m[1]));
  const uint64x2_t t2 = vreinterpretq_u64_f32(vzip1q_f32(m[2], m[3]));
  const uint64x2_t t3 = vreinterpretq_u64_f32(vzip2q_f32(m[2], m[3]));
  m[0] = vreinterpretq_f32_u64(vzip1q_u64(t0, t2));
  m[1] = vreinterpretq_f32_u64(vzip2q_u64(t0, t2));
  m[2] = vreinterpretq_f32_u64(vzip1q_u64(t1, t3));
  m[3] = vreinterpretq_f32_u64(vzip2q_u64(t1, t3));
}

template <typename T>
inline uint16x8_t load8(const T* p) {
  if constexpr (std::is_same_v<T, uint8_t>) {
    return vmovl_u8(vld1_u8(p));
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    return vld1q_u16(p);
  } else {
    return vreinterpretq_u16_s16(vld1q_s16(p));
  }
}

template <typename T>
inline void columnToFloats(uint16x8_t c, float* out) {
  if constexpr (std::is_same_v<T, int16_t>) {
    const int16x8_t v = vreinterpretq_s16_u16(c);
    vst1q_f32(out, vcvtq_f32_s32(vmovl_s16(vget_low_s16(v))));
    vst1q_f32(out + 4, vcvtq_f32_s32(vmovl_s16(vget_high_s16(v))));
  } else {
    const uint16x8_t zero = vdupq_n_u16(0);
    vst1q_f32(out, vcvtq_f32_s32(vreinterpretq_s32_u16(vzip1q_u16(c, zero))));
    vst1q_f32(out + 4, vcvtq_f32_s32(vreinterpretq_s32_u16(vzip2q_u16(c, zero))));
  }
}

}  // namespace

template <typename T>
void pxlLanczos3InnerCols8_NEON(const T* const src[8], float* const out[8], int32_t c0, int32_t c1,
                                const int32_t* srcOffset, const int32_t* tapEntry, const float* split,
                                float* columns) {
  if (c0 >= c1) return;
  // The touched source columns, each as eight rows of floats.
  const int32_t j0 = srcOffset[c0];
  const int32_t j1 = srcOffset[c1 - 1] + 6;
  int32_t j = j0;
  for (; j + 8 <= j1; j += 8) {
    uint16x8_t r[8];
    for (int i = 0; i < 8; ++i) r[i] = load8<T>(src[i] + j);
    transpose8x8(r);
    for (int i = 0; i < 8; ++i) columnToFloats<T>(r[i], columns + (j - j0 + i) * 8);
  }
  for (; j < j1; ++j)
    for (int i = 0; i < 8; ++i) columns[(j - j0) * 8 + i] = static_cast<float>(src[i][j]);

  // Eight destination columns at a time, turned back into rows.
  float stage[8][8];
  for (int32_t g = c0; g < c1; g += 8) {
    const int32_t n = std::min<int32_t>(8, c1 - g);
    for (int32_t k = 0; k < n; ++k) {
      const int32_t c = g + k;
      const float* col = columns + (srcOffset[c] - j0) * 8;
      const float* w = split + tapEntry[c] * kPxlLanczos3SplitFloats;
      float32x4_t lo, hi;
      if constexpr (std::is_same_v<T, uint8_t>) {
        float32x4_t alo = vdupq_n_f32(0.0f), ahi = alo;
        for (int t = 0; t < 6; ++t) {
          const float32x4_t wt = vdupq_n_f32(w[12 + t]);
          alo = vaddq_f32(alo, vmulq_f32(vld1q_f32(col + 8 * t), wt));
          ahi = vaddq_f32(ahi, vmulq_f32(vld1q_f32(col + 8 * t + 4), wt));
        }
        lo = roundWhole<T>(alo);
        hi = roundWhole<T>(ahi);
      } else {
        float32x4_t hlo = vdupq_n_f32(0.0f), hhi = hlo, llo = hlo, lhi = hlo;
        for (int t = 0; t < 6; ++t) {
          const float32x4_t a = vld1q_f32(col + 8 * t), b = vld1q_f32(col + 8 * t + 4);
          const float32x4_t th = vdupq_n_f32(w[t]), tl = vdupq_n_f32(w[6 + t]);
          hlo = vaddq_f32(hlo, vmulq_f32(a, th));
          hhi = vaddq_f32(hhi, vmulq_f32(b, th));
          llo = vaddq_f32(llo, vmulq_f32(a, tl));
          lhi = vaddq_f32(lhi, vmulq_f32(b, tl));
        }
        lo = roundSplit<T>(hlo, llo);
        hi = roundSplit<T>(hhi, lhi);
      }
      vst1q_f32(stage[k], lo);
      vst1q_f32(stage[k] + 4, hi);
    }
    if (n == 8) {
      for (int rh = 0; rh < 2; ++rh) {    // rows 0-3, 4-7
        for (int ch = 0; ch < 2; ++ch) {  // columns 0-3, 4-7
          float32x4_t m[4];
          for (int i = 0; i < 4; ++i) m[i] = vld1q_f32(stage[4 * ch + i] + 4 * rh);
          transpose4x4(m);
          for (int i = 0; i < 4; ++i) vst1q_f32(out[4 * rh + i] + g + 4 * ch, m[i]);
        }
      }
    } else {
      for (int32_t k = 0; k < n; ++k)
        for (int i = 0; i < 8; ++i) out[i][g + k] = stage[k][i];
    }
  }
}

// ---- exact 2:1 columns -----------------------------------------------------------

void pxlLanczos3HalfColsU16Scalar(const uint16_t* s, float* out, int32_t c0, int32_t c1, const int16_t* tap) {
  for (int32_t c = c0; c < c1; ++c) {
    const uint16_t* p = s + 2 * c - 2;
    int32_t acc = 4096;
    for (int k = 0; k < 6; ++k) acc += tap[k] * static_cast<int32_t>(p[k]);
    out[c] = static_cast<float>(pxlSaturate<uint16_t>(acc >> 13));
  }
}

void pxlLanczos3HalfColsU16_NEON(const uint16_t* s, float* out, int32_t c0, int32_t c1, const int16_t* tap) {
  if (c1 - c0 < 4) return pxlLanczos3HalfColsU16Scalar(s, out, c0, c1, tap);
  float high[6], low[6];
  pxlLanczos3SplitTap(tap, high, low);
  float32x4_t vh[3], vl[3];
  for (int k = 0; k < 3; ++k) {
    vh[k] = vdupq_n_f32(high[k]);
    vl[k] = vdupq_n_f32(low[k]);
  }
  const uint32x4_t lowHalf = vdupq_n_u32(0xFFFF);
  // Four columns c..c+3: each pair of samples read as one 32-bit lane, the
  // even sample in its low half, the odd one in its high half.
  auto step = [&](int32_t c) __attribute__((always_inline)) {
    const uint32x4_t a = vreinterpretq_u32_u16(vld1q_u16(s + 2 * c - 2));  // samples 0, 1 of each window
    const uint32x4_t b = vreinterpretq_u32_u16(vld1q_u16(s + 2 * c));      // samples 2, 3
    const uint32x4_t d = vreinterpretq_u32_u16(vld1q_u16(s + 2 * c + 2));  // samples 4, 5
    const float32x4_t outer =
        vcvtq_f32_s32(vreinterpretq_s32_u32(vaddq_u32(vandq_u32(a, lowHalf), vshrq_n_u32(d, 16))));
    const float32x4_t middle =
        vcvtq_f32_s32(vreinterpretq_s32_u32(vaddq_u32(vshrq_n_u32(a, 16), vandq_u32(d, lowHalf))));
    const float32x4_t inner =
        vcvtq_f32_s32(vreinterpretq_s32_u32(vaddq_u32(vandq_u32(b, lowHalf), vshrq_n_u32(b, 16))));
    const float32x4_t h =
        vaddq_f32(vaddq_f32(vmulq_f32(outer, vh[0]), vmulq_f32(middle, vh[1])), vmulq_f32(inner, vh[2]));
    const float32x4_t l =
        vaddq_f32(vaddq_f32(vmulq_f32(outer, vl[0]), vmulq_f32(middle, vl[1])), vmulq_f32(inner, vl[2]));
    vst1q_f32(out + c, roundSplit<uint16_t>(h, l));
  };
  int32_t c = c0;
  for (; c + 4 <= c1; c += 4) step(c);
  if (c < c1) step(c1 - 4);
}

// ---- three interleaved channels ---------------------------------------------------

void pxlDeinterleave3U16_NEON(const uint16_t* src, uint16_t* c0, uint16_t* c1, uint16_t* c2, int32_t count) {
  int32_t x = 0;
#if PXL_NEON_NATIVE
  for (; x + 8 <= count; x += 8) {
    const uint16x8x3_t v = vld3q_u16(src + 3 * x);
    vst1q_u16(c0 + x, v.val[0]);
    vst1q_u16(c1 + x, v.val[1]);
    vst1q_u16(c2 + x, v.val[2]);
  }
#else
  // vld3q_u16 becomes element moves in translation. Instead each 64-bit lane
  // takes one pixel and the next pixel's first sample (4 elements from 3x), so
  // a step reads one element past its eight pixels: the ninth pixel must exist.
  for (; x + 9 <= count; x += 8) {
    const uint16_t* p = src + 3 * x;
    uint32x4_t low[2], high[2];  // per four pixels: c0 | c1 << 16, and c2 | junk
    for (int h = 0; h < 2; ++h) {
      const uint16_t* q = p + 12 * h;
      const uint32x4_t first = vreinterpretq_u32_u16(vcombine_u16(vld1_u16(q), vld1_u16(q + 3)));
      const uint32x4_t second = vreinterpretq_u32_u16(vcombine_u16(vld1_u16(q + 6), vld1_u16(q + 9)));
      low[h] = vuzp1q_u32(first, second);
      high[h] = vuzp2q_u32(first, second);
    }
    const uint16x8_t l0 = vreinterpretq_u16_u32(low[0]), l1 = vreinterpretq_u16_u32(low[1]);
    vst1q_u16(c0 + x, vuzp1q_u16(l0, l1));
    vst1q_u16(c1 + x, vuzp2q_u16(l0, l1));
    vst1q_u16(c2 + x, vuzp1q_u16(vreinterpretq_u16_u32(high[0]), vreinterpretq_u16_u32(high[1])));
  }
#endif
  pxlDeinterleave3U16Scalar(src + 3 * x, c0 + x, c1 + x, c2 + x, count - x);
}

void pxlDeinterleave3U16Scalar(const uint16_t* src, uint16_t* c0, uint16_t* c1, uint16_t* c2, int32_t count) {
  for (int32_t x = 0; x < count; ++x) {
    c0[x] = src[3 * x];
    c1[x] = src[3 * x + 1];
    c2[x] = src[3 * x + 2];
  }
}

void pxlInterleave3U16_NEON(const uint16_t* c0, const uint16_t* c1, const uint16_t* c2, uint16_t* dst,
                            int32_t count) {
  int32_t x = 0;
  for (; x + 8 <= count; x += 8) {
    uint16x8x3_t v;
    v.val[0] = vld1q_u16(c0 + x);
    v.val[1] = vld1q_u16(c1 + x);
    v.val[2] = vld1q_u16(c2 + x);
    vst3q_u16(dst + 3 * x, v);
  }
  pxlInterleave3U16Scalar(c0 + x, c1 + x, c2 + x, dst + 3 * x, count - x);
}

void pxlInterleave3U16Scalar(const uint16_t* c0, const uint16_t* c1, const uint16_t* c2, uint16_t* dst,
                             int32_t count) {
  for (int32_t x = 0; x < count; ++x) {
    dst[3 * x] = c0[x];
    dst[3 * x + 1] = c1[x];
    dst[3 * x + 2] = c2[x];
  }
}

#define PXL_LANCZOS_ROW_INSTANCES(T)                                                                             \
  template void pxlLanczos3InnerColsScalar<T>(const T*, T*, int32_t, int32_t, const uint16_t*, int32_t,          \
                                              const int16_t*);                                                   \
  template void pxlLanczos3InnerColsTp<T>(const T*, T*, int32_t, int32_t, const int32_t*, const int32_t*,        \
                                          const int16_t*);                                                       \
  template void pxlLanczos3InnerCols8_NEON<T>(const T* const[8], float* const[8], int32_t, int32_t,              \
                                              const int32_t*, const int32_t*, const float*, float*);             \
  template bool pxlLanczos3TapIsExact<T>(const int16_t*);                                                       \
  template void pxlLanczos3RowToFloat<T>(const T*, float*, int32_t);                                            \
  template void pxlLanczos3InnerRowF_NEON<T>(const float* const[6], const int16_t*, T*, int32_t);               \
  template void pxlLanczos3InnerRowScalar<T>(const T* const[6], const int16_t*, T*, int32_t);
PXL_LANCZOS_ROW_INSTANCES(uint8_t)
PXL_LANCZOS_ROW_INSTANCES(uint16_t)
PXL_LANCZOS_ROW_INSTANCES(int16_t)
#undef PXL_LANCZOS_ROW_INSTANCES
