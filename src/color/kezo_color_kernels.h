// Row kernels of the colour node's CPU path: the dilated 3 x 3 binomial blur of
// the wavelet levels, the level's high-frequency update, and the sums and the
// transfer of the mean and deviation fix.
//
// Images are interleaved float RGB addressed by a base pointer and a row stride
// in bytes. The plain names are the vector forms (NEON, or SIMDe's translation
// of it); the ...Scalar twins compute the same values one sample at a time and
// are what the tests hold the vector forms against. Nothing here depends on the
// engine, so the same unit is built and tested on Arm.
#pragma once

#include <cstdint>

namespace prism {
namespace color {

// High-frequency images are kept inside this range.
constexpr float kHighLimit = 9999999.0f;

// The neighbour rows and columns `r` away: reflected once at each edge, rows
// one row earlier than columns, then kept inside the image so that tiles
// smaller than the radius read nothing outside it.
inline int clampIndex(int v, int n) { return v < 0 ? 0 : (v > n - 1 ? n - 1 : v); }
inline int upperRow(int y, int r, int h) { return clampIndex(y <= r ? y + r : y - r, h); }
inline int lowerRow(int y, int r, int h) { return clampIndex(y + r >= h - 1 ? y - r : y + r, h); }
inline int leftCol(int x, int r, int w) { return clampIndex(x < r ? x + r : x - r, w); }
inline int rightCol(int x, int r, int w) { return clampIndex(x >= w - r ? x - r : x + r, w); }

// The radius of wavelet level `level` (0, 1, ...): 1, 2, 4, ...; a radius
// past every image size stays a valid int for any level.
inline int levelRadius(int level) { return 1 << (level < 30 ? level : 30); }

struct PlaneF32 {
  float* data;
  int64_t strideBytes;
  float* row(int y) const { return reinterpret_cast<float*>(reinterpret_cast<char*>(data) + y * strideBytes); }
};

// low := Blur_r(src) for rows [y0, y1) of a width x height image. Each value is
// the fused chain upper x 1/8, then upper-left, upper-right, left, centre,
// right, lower-left, lower, lower-right with their weights (1/16, 1/8, 1/4).
void blurRows(PlaneF32 src, PlaneF32 low, int width, int height, int radius, int y0, int y1);
void blurRowsScalar(PlaneF32 src, PlaneF32 low, int width, int height, int radius, int y0, int y1);

// One wavelet level over rows [y0, y1): low := Blur_r(src), then
// high := clamp(clamp(high + src) - low) within +-kHighLimit. src is only read,
// so bands of one level may run at once.
void blurLevelRows(PlaneF32 src, PlaneF32 low, PlaneF32 high, int width, int height, int radius, int y0, int y1);
void blurLevelRowsScalar(PlaneF32 src, PlaneF32 low, PlaneF32 high, int width, int height, int radius, int y0,
                         int y1);

// Per-channel sums over one row of pixels: sum[c] += the row's sum of v
// (sumDeviationRow: of (v - mean[c])^2). Each row is summed on its own, four
// pixels at a time and the rest one by one, in single precision, and its sum
// added to sum[c].
void sumRow(const float* row, int pixels, float sum[3]);
void sumRowScalar(const float* row, int pixels, float sum[3]);
void sumDeviationRow(const float* row, int pixels, const float mean[3], float sum[3]);
void sumDeviationRowScalar(const float* row, int pixels, const float mean[3], float sum[3]);

// The mean and deviation transfer of one row (may run in place):
// out := clamp((v - fromMean) / fromDev x toDev + toMean, 0, 1) per channel.
// Groups of four pixels use ratio = toDev / fromDev; the rest of the row the
// fused (v - fromMean) / fromDev x toDev + toMean. A channel whose fromDev is 0
// becomes clamp(toMean).
struct TransferParams {
  float fromMean[3];
  float fromDev[3];
  float toMean[3];
  float toDev[3];
};
void transferRow(const float* src, float* dst, int pixels, const TransferParams& params);
void transferRowScalar(const float* src, float* dst, int pixels, const TransferParams& params);

}  // namespace color
}  // namespace prism
