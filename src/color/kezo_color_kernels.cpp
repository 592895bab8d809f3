#include "color/kezo_color_kernels.h"

#include <algorithm>
#include <cmath>

#include "pxlBase/pxl_neon.h"

namespace prism {
namespace color {
namespace {

constexpr float kCorner = 0.0625f;
constexpr float kEdge = 0.125f;
constexpr float kCentre = 0.25f;

// a x w + acc. Every weight is a power of two, so the product is exact and this
// equals the fused multiply-add; the vector form uses the fused instruction.
inline float madd(float a, float w, float acc) { return a * w + acc; }

inline float clampHigh(float v) { return std::min(std::max(v, -kHighLimit), kHighLimit); }
inline float clampUnit(float v) { return std::min(std::max(v, 0.0f), 1.0f); }

// The three source rows of one output row.
struct Taps {
  const float* up;
  const float* mid;
  const float* down;
};

inline Taps tapsOf(PlaneF32 src, int y, int radius, int height) {
  return {src.row(upperRow(y, radius, height)), src.row(y), src.row(lowerRow(y, radius, height))};
}

// The blurred value of element m with its neighbours at elements l and r.
inline float blurAt(const Taps& t, int l, int m, int r) {
  float sum = t.up[m] * kEdge;
  sum = madd(t.up[l], kCorner, sum);
  sum = madd(t.up[r], kCorner, sum);
  sum = madd(t.mid[l], kEdge, sum);
  sum = madd(t.mid[m], kCentre, sum);
  sum = madd(t.mid[r], kEdge, sum);
  sum = madd(t.down[l], kCorner, sum);
  sum = madd(t.down[m], kEdge, sum);
  return madd(t.down[r], kCorner, sum);
}

inline float32x4_t blurAt4(const Taps& t, int e, int dl, int dr) {
  const float32x4_t corner = vdupq_n_f32(kCorner);
  const float32x4_t edge = vdupq_n_f32(kEdge);
  float32x4_t sum = vmulq_f32(vld1q_f32(t.up + e), edge);
  sum = vfmaq_f32(sum, vld1q_f32(t.up + e + dl), corner);
  sum = vfmaq_f32(sum, vld1q_f32(t.up + e + dr), corner);
  sum = vfmaq_f32(sum, vld1q_f32(t.mid + e + dl), edge);
  sum = vfmaq_f32(sum, vld1q_f32(t.mid + e), vdupq_n_f32(kCentre));
  sum = vfmaq_f32(sum, vld1q_f32(t.mid + e + dr), edge);
  sum = vfmaq_f32(sum, vld1q_f32(t.down + e + dl), corner);
  sum = vfmaq_f32(sum, vld1q_f32(t.down + e), edge);
  return vfmaq_f32(sum, vld1q_f32(t.down + e + dr), corner);
}

// Writes the blurred element e of a row to out[e]; with `high`, updates it too.
inline void storeScalar(const Taps& t, const float* src, float* low, float* high, int l, int m, int r) {
  const float v = blurAt(t, l, m, r);
  low[m] = v;
  if (high != nullptr) high[m] = clampHigh(clampHigh(high[m] + src[m]) - v);
}

// Pixels [x0, x1) one by one, with the reflection rules for their columns.
void pixelsScalar(const Taps& t, const float* src, float* low, float* high, int width, int radius, int x0,
                  int x1) {
  for (int x = x0; x < x1; ++x) {
    const int l = 3 * leftCol(x, radius, width);
    const int r = 3 * rightCol(x, radius, width);
    for (int k = 0; k < 3; ++k) storeScalar(t, src, low, high, l + k, 3 * x + k, r + k);
  }
}

// Elements [e0, e1) of one output row whose left and right neighbours lie at
// e + dl and e + dr, four at a time in the vector form.
template <bool kVector>
void segment(const Taps& t, const float* s, float* lo, float* hi, int e0, int e1, int dl, int dr) {
  int e = e0;
  if (kVector) {
    const float32x4_t limit = vdupq_n_f32(kHighLimit);
    const float32x4_t negLimit = vdupq_n_f32(-kHighLimit);
    for (; e + 4 <= e1; e += 4) {
      const float32x4_t v = blurAt4(t, e, dl, dr);
      vst1q_f32(lo + e, v);
      if (hi != nullptr) {
        float32x4_t h = pxlNeonClampF32(vaddq_f32(vld1q_f32(hi + e), vld1q_f32(s + e)), negLimit, limit);
        vst1q_f32(hi + e, pxlNeonClampF32(vsubq_f32(h, v), negLimit, limit));
      }
    }
  }
  for (; e < e1; ++e) storeScalar(t, s, lo, hi, e + dl, e, e + dr);
}

// One output row. A row of at least 2 radius pixels has three runs of
// elements whose neighbours are a fixed distance away: the first radius
// pixels take both from the right, the last radius pixels both from the left.
// Narrower rows go pixel by pixel with their columns kept inside the row.
template <bool kVector>
void blurRow(PlaneF32 src, PlaneF32 low, PlaneF32* high, int width, int height, int radius, int y) {
  const Taps t = tapsOf(src, y, radius, height);
  const float* s = src.row(y);
  float* lo = low.row(y);
  float* hi = high != nullptr ? high->row(y) : nullptr;
  if (radius > width / 2) {
    pixelsScalar(t, s, lo, hi, width, radius, 0, width);
    return;
  }
  const int d = 3 * radius;
  const int inner1 = 3 * (width - radius);
  segment<kVector>(t, s, lo, hi, 0, d, d, d);
  segment<kVector>(t, s, lo, hi, d, inner1, -d, d);
  segment<kVector>(t, s, lo, hi, inner1, 3 * width, -d, -d);
}

template <bool kVector>
void blurBand(PlaneF32 src, PlaneF32 low, PlaneF32* high, int width, int height, int radius, int y0, int y1) {
  for (int y = y0; y < y1; ++y) blurRow<kVector>(src, low, high, width, height, radius, y);
}

// Pattern of the three channel values over the 12 floats of four pixels.
struct Lanes {
  float32x4_t v[3];
};
inline Lanes lanesOf(const float c[3]) {
  const float a[12] = {c[0], c[1], c[2], c[0], c[1], c[2], c[0], c[1], c[2], c[0], c[1], c[2]};
  return {{vld1q_f32(a), vld1q_f32(a + 4), vld1q_f32(a + 8)}};
}

// Row sums of 12 lanes folded per channel, lane order 0, 3, 6, 9 for channel 0.
inline void foldLanes(const float acc[12], float rowSum[3]) {
  for (int c = 0; c < 3; ++c) rowSum[c] = ((acc[c] + acc[c + 3]) + acc[c + 6]) + acc[c + 9];
}

// deviation: false sums v, true sums (v - mean)^2.
template <bool kDeviation>
inline float term(float v, float mean) {
  if (!kDeviation) return v;
  const float d = v - mean;
  return d * d;
}

template <bool kDeviation>
void sumRowVector(const float* row, int pixels, const float mean[3], float sum[3]) {
  const int groups = pixels / 4;
  const Lanes m = lanesOf(mean);
  float32x4_t acc[3] = {vdupq_n_f32(0.0f), vdupq_n_f32(0.0f), vdupq_n_f32(0.0f)};
  for (int g = 0; g < groups; ++g) {
    for (int i = 0; i < 3; ++i) {
      float32x4_t v = vld1q_f32(row + 12 * g + 4 * i);
      if (kDeviation) {
        v = vsubq_f32(v, m.v[i]);
        v = vmulq_f32(v, v);
      }
      acc[i] = vaddq_f32(acc[i], v);
    }
  }
  float lanes[12];
  for (int i = 0; i < 3; ++i) vst1q_f32(lanes + 4 * i, acc[i]);
  float rowSum[3];
  foldLanes(lanes, rowSum);
  for (int p = 4 * groups; p < pixels; ++p)
    for (int c = 0; c < 3; ++c) rowSum[c] += term<kDeviation>(row[3 * p + c], mean[c]);
  for (int c = 0; c < 3; ++c) sum[c] += rowSum[c];
}

template <bool kDeviation>
void sumRowPlain(const float* row, int pixels, const float mean[3], float sum[3]) {
  const int groups = pixels / 4;
  float lanes[12] = {};
  for (int g = 0; g < groups; ++g)
    for (int j = 0; j < 12; ++j) lanes[j] += term<kDeviation>(row[12 * g + j], mean[j % 3]);
  float rowSum[3];
  foldLanes(lanes, rowSum);
  for (int p = 4 * groups; p < pixels; ++p)
    for (int c = 0; c < 3; ++c) rowSum[c] += term<kDeviation>(row[3 * p + c], mean[c]);
  for (int c = 0; c < 3; ++c) sum[c] += rowSum[c];
}

// The per-call constants of the transfer: the ratio of the deviations (0 for a
// channel without deviation, which so becomes its target mean).
struct TransferPlan {
  float ratio[3];
  explicit TransferPlan(const TransferParams& p) {
    for (int c = 0; c < 3; ++c) ratio[c] = p.fromDev[c] != 0.0f ? p.toDev[c] / p.fromDev[c] : 0.0f;
  }
};

inline float transferGroup(float v, int c, const TransferParams& p, const TransferPlan& plan) {
  return clampUnit((v - p.fromMean[c]) * plan.ratio[c] + p.toMean[c]);
}

inline float transferTail(float v, int c, const TransferParams& p) {
  if (p.fromDev[c] == 0.0f) return clampUnit(p.toMean[c]);
  return clampUnit(std::fma((v - p.fromMean[c]) / p.fromDev[c], p.toDev[c], p.toMean[c]));
}

void transferTailPixels(const float* src, float* dst, int from, int pixels, const TransferParams& p) {
  for (int i = 3 * from; i < 3 * pixels; ++i) dst[i] = transferTail(src[i], i % 3, p);
}

}  // namespace

void blurRows(PlaneF32 src, PlaneF32 low, int width, int height, int radius, int y0, int y1) {
  blurBand<true>(src, low, nullptr, width, height, radius, y0, y1);
}

void blurRowsScalar(PlaneF32 src, PlaneF32 low, int width, int height, int radius, int y0, int y1) {
  blurBand<false>(src, low, nullptr, width, height, radius, y0, y1);
}

void blurLevelRows(PlaneF32 src, PlaneF32 low, PlaneF32 high, int width, int height, int radius, int y0, int y1) {
  blurBand<true>(src, low, &high, width, height, radius, y0, y1);
}

void blurLevelRowsScalar(PlaneF32 src, PlaneF32 low, PlaneF32 high, int width, int height, int radius, int y0,
                         int y1) {
  blurBand<false>(src, low, &high, width, height, radius, y0, y1);
}

void sumRow(const float* row, int pixels, float sum[3]) {
  const float zero[3] = {0.0f, 0.0f, 0.0f};
  sumRowVector<false>(row, pixels, zero, sum);
}

void sumRowScalar(const float* row, int pixels, float sum[3]) {
  const float zero[3] = {0.0f, 0.0f, 0.0f};
  sumRowPlain<false>(row, pixels, zero, sum);
}

void sumDeviationRow(const float* row, int pixels, const float mean[3], float sum[3]) {
  sumRowVector<true>(row, pixels, mean, sum);
}

void sumDeviationRowScalar(const float* row, int pixels, const float mean[3], float sum[3]) {
  sumRowPlain<true>(row, pixels, mean, sum);
}

void transferRow(const float* src, float* dst, int pixels, const TransferParams& params) {
  const TransferPlan plan(params);
  const Lanes fromMean = lanesOf(params.fromMean);
  const Lanes ratio = lanesOf(plan.ratio);
  const Lanes toMean = lanesOf(params.toMean);
  const float32x4_t zero = vdupq_n_f32(0.0f);
  const float32x4_t one = vdupq_n_f32(1.0f);
  const int groups = pixels / 4;
  for (int g = 0; g < groups; ++g) {
    for (int i = 0; i < 3; ++i) {
      const int at = 12 * g + 4 * i;
      float32x4_t v = vsubq_f32(vld1q_f32(src + at), fromMean.v[i]);
      v = vaddq_f32(vmulq_f32(v, ratio.v[i]), toMean.v[i]);
      vst1q_f32(dst + at, pxlNeonClampF32(v, zero, one));
    }
  }
  transferTailPixels(src, dst, 4 * groups, pixels, params);
}

void transferRowScalar(const float* src, float* dst, int pixels, const TransferParams& params) {
  const TransferPlan plan(params);
  const int groups = pixels / 4;
  for (int i = 0; i < 12 * groups; ++i) dst[i] = transferGroup(src[i], i % 3, params, plan);
  transferTailPixels(src, dst, 4 * groups, pixels, params);
}

}  // namespace color
}  // namespace prism
