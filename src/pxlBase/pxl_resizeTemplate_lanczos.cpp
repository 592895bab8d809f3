// Nearest-neighbour and separable Lanczos3 plane resize templates.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "pxlBase/pxl_log.h"
#include "pxlBase/pxl_mem.h"
// Every float converted to an integer here is an exact integer well inside
// the 32-bit range, so the translation layer may skip its range fix-ups (no
// effect with native NEON).
#define SIMDE_FAST_CONVERSION_RANGE
#include "pxlBase/pxl_neon.h"
#include "pxlBase/pxl_resizeTemplate.h"
#include "pxlBase/pxl_resizeTemplate_kernels.h"

namespace {

// Call-site numbers passed to the allocator and the log. The nearest-neighbour code has separate
// values for its failed buffers, while the Lanczos code logs the allocation's value plus one, so a
// failed tap table allocated under 1954 is logged as 1955.
constexpr int32_t kLineNearestTable = 117;
constexpr int32_t kLineNearestBuffer0 = 119;
constexpr int32_t kLineNearestBuffer1 = 120;
constexpr int32_t kLineNearestBuffer0Failed = 121;
constexpr int32_t kLineNearestBuffer1Failed = 122;
constexpr int32_t kLineLanczosColumns = 1952;
constexpr int32_t kLineLanczosTaps = 1954;
constexpr int32_t kLineLanczosRows = 1956;

// Clamps v to the range of T before narrowing. The negative Lanczos taps can push a result below
// the minimum or above the maximum, and a bare cast would wrap it. A must be able to represent
// both limits of T, as int32_t does for the 8-bit and 16-bit samples used here.
template <typename T, typename A>
inline T saturate(A v) {
  constexpr A lo = static_cast<A>(std::numeric_limits<T>::min());
  constexpr A hi = static_cast<A>(std::numeric_limits<T>::max());
  return static_cast<T>(v < lo ? lo : (v > hi ? hi : v));
}

// The stride is in bytes, so the offset is applied to a byte pointer before the cast to T.
// Widening row to ptrdiff_t first keeps the product from overflowing 32 bits on large planes.
template <typename T>
T* planeRow(void* plane, int32_t strideBytes, int32_t row) {
  return reinterpret_cast<T*>(static_cast<uint8_t*>(plane) + static_cast<ptrdiff_t>(row) * strideBytes);
}

template <typename T>
const T* planeRow(const void* plane, int32_t strideBytes, int32_t row) {
  return reinterpret_cast<const T*>(static_cast<const uint8_t*>(plane) + static_cast<ptrdiff_t>(row) * strideBytes);
}

}  // namespace

// ---- nearest neighbour ---------------------------------------------------------

template <typename T>
int32_t pxlResizeTypeNearestTp(void* memCtx, const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd) {
  if (src == nullptr || dst == nullptr || src->data[0] == nullptr || dst->data[0] == nullptr) {
    return kPxlErrArgument;
  }
  const int32_t sw = src->width, sh = src->height, dw = dst->width, dh = dst->height;
  // Element rows: the byte stride counted in elements.
  const int32_t ss = src->stride[0] / static_cast<int32_t>(sizeof(T)) * static_cast<int32_t>(sizeof(T));
  // The division and multiplication round the stride down to a whole number of elements, which
  // keeps rows aligned for T: a stride of 1023 bytes becomes 1022 for 16-bit samples.
  const int32_t ds = dst->stride[0] / static_cast<int32_t>(sizeof(T)) * static_cast<int32_t>(sizeof(T));
  // The table belongs to this call and has to be freed on each path that leaves after this point.
  uint16_t* table = pxlGetResizeLinerTableGeneric(memCtx, sw, dw);
  if (table == nullptr) {
    pxlLogPtr(kPxlUnitResizeTemplate, kLineNearestTable, nullptr);
    return kPxlErrAlloc;
  }
  const int32_t bufferBytes = dw * static_cast<int32_t>(sizeof(T));
  T* buffers[2];
  buffers[0] = static_cast<T*>(pxlMemAlloc(memCtx, bufferBytes, 0, 0, "pxlResizeTypeNearestTp", kLineNearestBuffer0));
  buffers[1] = static_cast<T*>(pxlMemAlloc(memCtx, bufferBytes, 0, 0, "pxlResizeTypeNearestTp", kLineNearestBuffer1));
  if (buffers[0] == nullptr || buffers[1] == nullptr) {
    pxlLogPtr(kPxlUnitResizeTemplate, buffers[0] == nullptr ? kLineNearestBuffer0Failed : kLineNearestBuffer1Failed,
              nullptr);
    pxlMemFree(memCtx, buffers[0]);
    pxlMemFree(memCtx, buffers[1]);
    pxlMemFree(memCtx, table);
    return kPxlErrAlloc;
  }
  // The table is read as three runs of dw entries: the weight of the right neighbour, then the
  // left source column, then the right one.
  const uint16_t* weight = table;
  const uint16_t* left = table + dw;
  const uint16_t* right = table + 2 * dw;
  // Builds one output row from source row `row` by taking the nearer of two columns: a weight of
  // 127 picks the left one, 128 the right one. No samples are blended, so this works for any
  // element type that can be copied.
  auto pick = [&](int32_t row, T* out) {
    const T* s = planeRow<T>(src->data[0], ss, row);
    for (int32_t j = 0; j < dw; ++j) out[j] = s[weight[j] < 128 ? left[j] : right[j]];
  };

  // Pixel centres are mapped onto each other, hence the half-pixel shifts below. With sh = 4 and
  // dh = 8 the scale is 0.5: y = 1 gives fy = 0.25, rows 0 and 1 and wy = 64, so row 0 is copied;
  // y = 2 gives fy = 0.75 and wy = 192, so row 1 is copied.
  const float scale = static_cast<float>(sh) / static_cast<float>(dh);
  const float lastRow = static_cast<float>(sh - 1);
  T* top = buffers[0];
  T* bottom = buffers[1];
  // -1 matches no source row, so the first pass through the loop fills both buffers.
  int32_t cachedTop = -1, cachedBottom = -1;
  for (int32_t y = rowStart; y < rowEnd; ++y) {
    const float fy = (static_cast<float>(y) + 0.5f) * scale - 0.5f;
    // Clamping before the conversion keeps both row numbers inside 0..sh-1. At the upper edge fy
    // may be negative, and at the lower edge t and b may both be the last row.
    const int32_t t = static_cast<int32_t>(std::min(lastRow, std::max(fy, 0.0f)));
    const int32_t b = static_cast<int32_t>(std::min(lastRow, std::max(fy + 1.0f, 0.0f)));
    const int32_t wy = static_cast<int32_t>(std::fabs(fy - static_cast<float>(t)) * 256.0f);
    if (t != cachedTop || b != cachedBottom) {
      // Moving down by one source row turns the old bottom row into the new top row, so swapping
      // the pointers saves one pick. The swap must come before the pick, or the row to be kept
      // would be overwritten.
      if (t == cachedBottom) {
        std::swap(top, bottom);
        pick(b, bottom);
      } else {
        pick(t, top);
        pick(b, bottom);
      }
      cachedTop = t;
      cachedBottom = b;
    }
    std::memcpy(planeRow<T>(dst->data[0], ds, y), wy < 128 ? top : bottom, static_cast<size_t>(bufferBytes));
  }
  pxlMemFree(memCtx, buffers[0]);
  pxlMemFree(memCtx, buffers[1]);
  pxlMemFree(memCtx, table);
  return kPxlOk;
}

// ---- Lanczos3 tables -------------------------------------------------------------

void pxlLanczos3KernelSamples(float samples[kPxlLanczos3Samples]) {
  // Fills the kernel 3 sin(pi x) sin(pi x / 3) / (pi x)^2 at steps of a tenth from -3 to 3, with
  // distance n/10 at index 30 + n and its mirror at 30 - n. For n = 15 both entries are about
  // -0.135.
  const double pi = 3.141592653589793;
  const double pi2 = 9.869604401089358;
  // The centre is set by hand because the formula would divide zero by zero there.
  samples[30] = 1.0f;
  for (int n = 1; n <= 30; ++n) {
    // The tenth is formed in single precision and then widened. Dividing in double would change x
    // slightly and could change the last bits of the samples.
    const double x = static_cast<double>(static_cast<float>(n) / 10.0f);
    const double v = 3.0 * std::sin(pi * x) * std::sin(pi * x / 3.0) / (pi2 * x * x);
    samples[30 + n] = samples[30 - n] = static_cast<float>(v);
  }
}

// Precomputes six fixed-point taps for each pair of distances, di tenths to the left central
// sample and dj tenths to the right one. The entry for a pair starts at (di * 11 + dj) * 6, and
// readers of the table must use the same formula.
void pxlLanczos3TapTable(const float samples[kPxlLanczos3Samples], int16_t taps[kPxlLanczos3TapEntries]) {
  for (int di = 0; di <= 10; ++di) {
    for (int dj = 0; dj <= 10; ++dj) {
      // Weights run from the leftmost sample to the rightmost, at distances 2, 1 and 0 plus di/10,
      // then 0, 1 and 2 plus dj/10. The largest index is 60, the last kernel sample.
      const float w[6] = {samples[50 + di], samples[40 + di], samples[30 + di],
                          samples[30 + dj], samples[40 + dj], samples[50 + dj]};
      float sum = 0.0f;
      for (float v : w) sum += v;
      int16_t* entry = taps + (di * 11 + dj) * 6;
      // Dividing by the sum normalises the taps to a scale of 8192, which the later shift by 13
      // removes. The conversion truncates, so a set may not add up to exactly 8192: di = dj = 5
      // gives 200, -1113, 5008, 5008, -1113, 200, which sum to 8190.
      for (int k = 0; k < 6; ++k) entry[k] = static_cast<int16_t>(static_cast<int32_t>(8192.0f * w[k] / sum));
    }
  }
}

// Writes three runs of dstWidth entries: left source column, then tenths of distance to it and to
// its right neighbour. For 300 to 200 columns, j = 10 maps to 15.25, giving left 15, di 2 and dj
// 7. Columns are stored in 16 bits, so source positions must stay below 65536.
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
  // Plain form of the horizontal filter, which derives its offsets from the column table as it
  // goes. Each column reads source samples left - 2 to left + 3, so the range c0..c1 must contain
  // just columns for which all six lie inside the row.
  const uint16_t* left = table;
  const uint16_t* di = table + dstWidth;
  const uint16_t* dj = table + 2 * dstWidth;
  for (int32_t c = c0; c < c1; ++c) {
    const int16_t* t = taps + (di[c] * 11 + dj[c]) * 6;
    const T* p = s + left[c] - 2;
    // 4096 is half of 8192, so the shift rounds to nearest with halves going up: a weighted sum of
    // 1.5 becomes 2 and one of -1.5 becomes -1.
    int32_t acc = 4096;
    for (int k = 0; k < 6; ++k) acc += t[k] * static_cast<int32_t>(p[k]);
    out[c] = saturate<T>(acc >> 13);
  }
}

// Does the index arithmetic once per column so that pxlLanczos3InnerColsTp need not repeat it for
// each row. Distances 2 and 7 give tap offset (2 * 11 + 7) * 6 = 174. Columns near the left edge
// get a negative source offset and must be left to edgeCols.
void pxlLanczos3ColumnOffsets(const uint16_t* table, int32_t dstWidth, int32_t* srcOffset, int32_t* tapOffset) {
  const uint16_t* left = table;
  const uint16_t* di = table + dstWidth;
  const uint16_t* dj = table + 2 * dstWidth;
  for (int32_t c = 0; c < dstWidth; ++c) {
    srcOffset[c] = static_cast<int32_t>(left[c]) - 2;
    tapOffset[c] = (di[c] * 11 + dj[c]) * 6;
  }
}

// Same arithmetic as pxlLanczos3InnerColsScalar with the six taps written out and the offsets
// prepared beforehand. Columns are absolute, so out points at column 0 of the row even when c0 is
// larger.
template <typename T>
void pxlLanczos3InnerColsTp(const T* s, T* out, int32_t c0, int32_t c1, const int32_t* srcOffset,
                            const int32_t* tapOffset, const int16_t* taps) {
  for (int32_t c = c0; c < c1; ++c) {
    const int16_t* t = taps + tapOffset[c];
    const T* p = s + srcOffset[c];
    const int32_t acc = 4096 + t[0] * static_cast<int32_t>(p[0]) + t[1] * static_cast<int32_t>(p[1]) +
                        t[2] * static_cast<int32_t>(p[2]) + t[3] * static_cast<int32_t>(p[3]) +
                        t[4] * static_cast<int32_t>(p[4]) + t[5] * static_cast<int32_t>(p[5]);
    out[c] = saturate<T>(acc >> 13);
  }
}

// Integer form of the vertical filter: one set of taps serves the whole row, and rows[0] to
// rows[5] run from the topmost source row to the lowest.
template <typename T>
void pxlLanczos3InnerRowScalar(const T* const rows[6], const int16_t* tap, T* out, int32_t count) {
  for (int32_t x = 0; x < count; ++x) {
    int32_t acc = 4096;
    for (int k = 0; k < 6; ++k) acc += tap[k] * static_cast<int32_t>(rows[k][x]);
    out[x] = saturate<T>(acc >> 13);
  }
}

// The vertical pass in single precision, exact: every product and partial sum
// is an integer below 2^24. 8-bit samples take the taps whole (sum |t| x 255 <
// 2^24); 16-bit samples split each tap as t = 64 th + tl with tl in -32..31,
// so that sum |th| x 65535 and sum |tl| x 65535 stay below 2^24, and the two
// sums are joined in 32-bit integers.
void pxlLanczos3SplitTap(const int16_t* tap, float high[6], float low[6]) {
  for (int k = 0; k < 6; ++k) {
    // Adding 32 before the shift centres the remainder around zero; without it the low part would
    // span 0..63 and its sums could grow twice as large. For example 5008 splits into 78 and 16,
    // and -1113 into -17 and -25.
    const int32_t th = (tap[k] + 32) >> 6;
    high[k] = static_cast<float>(th);
    low[k] = static_cast<float>(tap[k] - 64 * th);
  }
}

namespace {

// Vector form of (acc + 4096) >> 13, so that it rounds exactly like the scalar loops.
inline int32x4_t roundTaps(int32x4_t acc) { return vshrq_n_s32(vaddq_s32(acc, vdupq_n_s32(4096)), 13); }

// Narrows two groups of four 32-bit results to T with the same limits as saturate, and writes
// eight elements.
template <typename T>
inline void storeSaturated(T* out, int32x4_t lo, int32x4_t hi) {
  if constexpr (std::is_same_v<T, uint8_t>) {
    // Two saturating steps are enough for bytes: a value above 32767 first becomes 32767 and then
    // 255, while a negative one stays negative and then becomes 0.
    vst1_u8(out, vqmovun_s16(vcombine_s16(vqmovn_s32(lo), vqmovn_s32(hi))));
  } else if constexpr (std::is_same_v<T, int16_t>) {
    vst1q_s16(out, vcombine_s16(vqmovn_s32(lo), vqmovn_s32(hi)));
  } else {
    // 0..65535 shifted into the signed range, narrowed with saturation, shifted back.
    const int32x4_t bias = vdupq_n_s32(32768);
    // As an example, 70000 becomes 37232, saturates to 32767 and turns into 65535 when the top bit
    // is flipped; -5 becomes -32773, saturates to -32768 and turns into 0.
    const int16x8_t r = vcombine_s16(vqmovn_s32(vsubq_s32(lo, bias)), vqmovn_s32(vsubq_s32(hi, bias)));
    vst1q_u16(out, veorq_u16(vreinterpretq_u16_s16(r), vdupq_n_u16(0x8000)));
  }
}

}  // namespace

template <typename T>
void pxlLanczos3InnerRowF_NEON(const float* const rows[6], const int16_t* tap, T* out, int32_t count) {
  // Integer fallback for columns from `from` onwards. The float rows hold whole sample values, so
  // converting them back loses nothing and the result equals that of pxlLanczos3InnerRowScalar.
  auto scalar = [&](int32_t from) {
    for (int32_t x = from; x < count; ++x) {
      int32_t acc = 4096;
      for (int k = 0; k < 6; ++k) acc += tap[k] * static_cast<int32_t>(rows[k][x]);
      out[x] = saturate<T>(acc >> 13);
    }
  };
  // Entries that the positions reach have di + dj of 9 or 10 and stay within
  // the exact range; any other entry takes the integer loop.
  {
    // The largest sum of absolute taps that keeps results below 2^24: about 65793 for bytes, and
    // 256 for each half of the split taps with 16-bit samples. The taps for di = dj = 5 give 12642
    // whole, or 196 high and 98 low, so they pass.
    const float limit = 16777216.0f / (std::is_same_v<T, uint8_t> ? 255.0f : 65536.0f);
    float high[6], low[6];
    pxlLanczos3SplitTap(tap, high, low);
    float sumWhole = 0.0f, sumHigh = 0.0f, sumLow = 0.0f;
    for (int k = 0; k < 6; ++k) {
      sumWhole += std::fabs(static_cast<float>(tap[k]));
      sumHigh += std::fabs(high[k]);
      sumLow += std::fabs(low[k]);
    }
    const bool exact = std::is_same_v<T, uint8_t> ? sumWhole < limit : (sumHigh < limit && sumLow < limit);
    if (!exact) return scalar(0);
  }
  float high[6], low[6];
  pxlLanczos3SplitTap(tap, high, low);
  float32x4_t vh[6], vl[6], vw[6];
  for (int k = 0; k < 6; ++k) {
    vh[k] = vdupq_n_f32(high[k]);
    vl[k] = vdupq_n_f32(low[k]);
    vw[k] = vdupq_n_f32(static_cast<float>(tap[k]));
  }
  // Filters the eight columns starting at x. It reads and writes all eight, so the caller must
  // make sure that x + 8 does not exceed count.
  auto step = [&](int32_t x) {
    if constexpr (std::is_same_v<T, uint8_t>) {
      float32x4_t lo = vdupq_n_f32(0.0f), hi = vdupq_n_f32(0.0f);
      for (int k = 0; k < 6; ++k) {
        lo = vaddq_f32(lo, vmulq_f32(vld1q_f32(rows[k] + x), vw[k]));
        hi = vaddq_f32(hi, vmulq_f32(vld1q_f32(rows[k] + x + 4), vw[k]));
      }
      // The sums are whole numbers, so the conversion to integer has no fraction to drop, and
      // rounding is left entirely to roundTaps.
      storeSaturated<T>(out + x, roundTaps(vcvtq_s32_f32(lo)), roundTaps(vcvtq_s32_f32(hi)));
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
      // Rejoins the halves as 64 * high + low. The high sum is below 2^24, so its shifted value
      // stays below 2^30 and the addition fits in 32 bits.
      const int32x4_t lo = vaddq_s32(vshlq_n_s32(vcvtq_s32_f32(hlo), 6), vcvtq_s32_f32(llo));
      const int32x4_t hi = vaddq_s32(vshlq_n_s32(vcvtq_s32_f32(hhi), 6), vcvtq_s32_f32(lhi));
      storeSaturated<T>(out + x, roundTaps(lo), roundTaps(hi));
    }
  };
  int32_t x = 0;
  for (; x + 8 <= count; x += 8) step(x);
  if (x < count) {
    // A remainder is handled by one more full step that ends at the last column. With count = 13
    // the steps start at 0 and 5, and columns 5 to 7 are written twice with the same values
    // because the inputs are separate float rows. Rows shorter than eight have no room for this
    // and use the integer loop.
    if (count >= 8) {
      step(count - 8);
    } else {
      scalar(x);
    }
  }
}

// Gives the vertical pass its float input. Integers of 8 and 16 bits are represented exactly in
// single precision, which the exactness of that pass depends on.
template <typename T>
void pxlLanczos3RowToFloat(const T* row, float* out, int32_t count) {
  int32_t x = 0;
  for (; x + 8 <= count; x += 8) {
    if constexpr (std::is_same_v<T, uint8_t>) {
      const uint16x8_t v = vmovl_u8(vld1_u8(row + x));
      // Viewing the widened unsigned values as signed is harmless, since they are far below 2^31.
      vst1q_f32(out + x, vcvtq_f32_s32(vreinterpretq_s32_u32(vmovl_u16(vget_low_u16(v)))));
      vst1q_f32(out + x + 4, vcvtq_f32_s32(vreinterpretq_s32_u32(vmovl_u16(vget_high_u16(v)))));
    } else if constexpr (std::is_same_v<T, uint16_t>) {
      const uint16x8_t v = vld1q_u16(row + x);
      vst1q_f32(out + x, vcvtq_f32_s32(vreinterpretq_s32_u32(vmovl_u16(vget_low_u16(v)))));
      vst1q_f32(out + x + 4, vcvtq_f32_s32(vreinterpretq_s32_u32(vmovl_u16(vget_high_u16(v)))));
    } else {
      const int16x8_t v = vld1q_s16(row + x);
      vst1q_f32(out + x, vcvtq_f32_s32(vmovl_s16(vget_low_s16(v))));
      vst1q_f32(out + x + 4, vcvtq_f32_s32(vmovl_s16(vget_high_s16(v))));
    }
  }
  for (; x < count; ++x) out[x] = static_cast<float>(row[x]);
}

// ---- Lanczos3 template -----------------------------------------------------------

namespace {

// What the horizontal filter needs to know about one resize. The pointers refer to memory that
// pxlResizeLanczos3Generic allocates and frees, so the struct must not be used after that.
struct Lanczos3Tables {
  float samples[kPxlLanczos3Samples];
  const uint16_t* columns;  // left, di, dj
  const int32_t* srcOffset;  // left - 2 per column
  const int32_t* tapOffset;  // tap entry per column
  const int16_t* taps;
  float sx;
  int32_t srcWidth;
  int32_t dstWidth;
  // Columns in [innerBegin, innerEnd) have all six source samples inside the row and use integer
  // taps; the columns on either side go through edgeCols.
  int32_t innerBegin;
  int32_t innerEnd;
};

// Edge columns: six clamped neighbours weighted by the float kernel at their
// distance, normalised and rounded half up. floor rather than truncation, so
// that negative values round like positive ones.
template <typename T>
void edgeCols(const T* s, T* out, int32_t c0, int32_t c1, const Lanczos3Tables& t) {
  const int32_t lastCol = t.srcWidth - 1;
  const float last = static_cast<float>(lastCol);
  for (int32_t c = c0; c < c1; ++c) {
    // The position is clamped to the row first, so an output column whose centre falls outside the
    // source sits exactly on the first or last sample.
    const float d = std::min(std::max((static_cast<float>(c) + 0.5f) * t.sx - 0.5f, 0.0f), last);
    const int32_t m = static_cast<int32_t>(d);
    float acc = 0.0f, wsum = 0.0f;
    for (int k = 0; k < 6; ++k) {
      // A neighbour outside the row is replaced by the border sample, weighted by the distance to
      // that sample's real position. For d = 0.25 the columns are 0, 0, 0, 1, 2, 3 at 2, 2, 2, 7,
      // 17 and 27 tenths, so column 0 counts three times.
      const int32_t at = std::min(std::max(m - 2 + k, 0), lastCol);
      const float w = t.samples[30 + static_cast<int32_t>(std::fabs(d - static_cast<float>(at)) * 10.0f)];
      acc += w * static_cast<float>(s[at]);
      wsum += w;
    }
    out[c] = saturate<T>(static_cast<int32_t>(std::floor(acc / wsum + 0.5f)));
  }
}

// The inner columns of every row: [innerBegin, innerEnd).
void innerColumns(Lanczos3Tables& t) {
  // Needs columns, sx and both widths to be set already. From 10 to 20 columns, column 5 is the
  // first at position 2 or more (2.25) and column 13 the first whose left sample reaches 6, so the
  // inner range is [5, 13). With six source columns or fewer the range is empty.
  const float last = static_cast<float>(t.srcWidth - 1);
  int32_t c = 0;
  for (; c < t.dstWidth; ++c) {
    const float d = std::min(std::max((static_cast<float>(c) + 0.5f) * t.sx - 0.5f, 0.0f), last);
    if (static_cast<int32_t>(d) > 1) break;
  }
  const uint16_t* left = t.columns;
  int32_t c1 = c;
  while (c1 < t.dstWidth && left[c1] < t.srcWidth - 4) ++c1;
  t.innerBegin = c;
  t.innerEnd = c1;
}

template <typename T>
void filterRow(const T* s, T* out, const Lanczos3Tables& t) {
  // The three spans meet without gaps or overlap, so each output column is written once.
  edgeCols<T>(s, out, 0, t.innerBegin, t);
  pxlLanczos3InnerColsTp<T>(s, out, t.innerBegin, t.innerEnd, t.srcOffset, t.tapOffset, t.taps);
  edgeCols<T>(s, out, t.innerEnd, t.dstWidth, t);
}

// Six row buffers, each holding one horizontally filtered source row and its
// single-precision copy for the vertical pass. Rows still needed stay; a new
// row goes into a buffer whose row is not needed.
template <typename T>
class RowRing {
 public:
  // The ring borrows both blocks, which must have room for six rows of dstWidth elements each. -1
  // marks a buffer as empty, as requested row numbers are never negative.
  RowRing(T* block, float* floats, int32_t dstWidth) : width_(dstWidth) {
    for (int i = 0; i < 6; ++i) {
      buffer_[i] = block + static_cast<ptrdiff_t>(i) * dstWidth;
      float_[i] = floats + static_cast<ptrdiff_t>(i) * dstWidth;
      row_[i] = -1;
    }
  }

  // Fills rows[k] (and floatRows[k]) with the filtered source row need[k]
  // (need ascending).
  template <typename Filter>
  void hold(const int32_t need[6], const T* rows[6], const float* floatRows[6], Filter filter) {
    // All rows already present are marked before any buffer is refilled. Doing both in one pass
    // could overwrite a row that a later k still needs.
    bool keep[6] = {false, false, false, false, false, false};
    int found[6];
    for (int k = 0; k < 6; ++k) {
      found[k] = -1;
      for (int i = 0; i < 6; ++i) {
        if (row_[i] == need[k]) {
          found[k] = i;
          keep[i] = true;
          break;
        }
      }
    }
    for (int k = 0; k < 6; ++k) {
      // Clamping at the borders repeats row numbers, and ascending order puts equal ones side by
      // side. For 0, 0, 0, 1, 2, 3 row 0 is filtered once and shared by the first three entries.
      if (found[k] < 0 && k > 0 && need[k] == need[k - 1]) found[k] = found[k - 1];
      if (found[k] < 0) {
        // A free buffer must exist: the kept ones hold different needed rows, and with one of at
        // most six still missing, no more than five are kept. Going from rows 8..13 to 9..14, row
        // 14 takes the buffer that held row 8.
        int slot = 0;
        while (keep[slot]) ++slot;
        filter(need[k], buffer_[slot]);
        pxlLanczos3RowToFloat<T>(buffer_[slot], float_[slot], width_);
        row_[slot] = need[k];
        keep[slot] = true;
        found[k] = slot;
      }
      // These pointers are good until the next call to hold, which may refill the buffers behind
      // them.
      rows[k] = buffer_[found[k]];
      floatRows[k] = float_[found[k]];
    }
  }

 private:
  T* buffer_[6];
  float* float_[6];
  int32_t row_[6];
  int32_t width_;
};

}  // namespace

template <typename T>
int32_t pxlResizeLanczos3Generic(void* memCtx, const pxlImage* src, pxlImage* dst, int32_t rowStart,
                                 int32_t rowEnd) {
  if (src == nullptr || dst == nullptr || src->data[0] == nullptr || dst->data[0] == nullptr) {
    return kPxlErrArgument;
  }
  const int32_t sw = src->width, sh = src->height, dw = dst->width, dh = dst->height;
  const int32_t ss = src->stride[0] / static_cast<int32_t>(sizeof(T)) * static_cast<int32_t>(sizeof(T));
  const int32_t ds = dst->stride[0] / static_cast<int32_t>(sizeof(T)) * static_cast<int32_t>(sizeof(T));
  const char* tag = "pxlResizeLanczos3Generic";
  // The column table, followed by each column's source and tap offsets.
  const int32_t columnBytes = 3 * dw * static_cast<int32_t>(sizeof(uint16_t));
  // The 16-bit part is rounded up to a multiple of four so that the 32-bit offsets after it are
  // aligned. For dw = 5, 30 bytes become 32, and 40 bytes of offsets follow.
  const int32_t columnBlock = (columnBytes + 3) / 4 * 4 + 2 * dw * static_cast<int32_t>(sizeof(int32_t));
  auto* columns = static_cast<uint16_t*>(pxlMemAlloc(memCtx, columnBlock, 0, 0, tag, kLineLanczosColumns));
  if (columns == nullptr) {
    pxlLogPtr(kPxlUnitResizeTemplate, kLineLanczosColumns + 1, nullptr);
    return kPxlErrAlloc;
  }
  auto* taps = static_cast<int16_t*>(
      pxlMemAlloc(memCtx, kPxlLanczos3TapEntries * static_cast<int32_t>(sizeof(int16_t)), 0, 0, tag, kLineLanczosTaps));
  if (taps == nullptr) {
    pxlLogPtr(kPxlUnitResizeTemplate, kLineLanczosTaps + 1, nullptr);
    pxlMemFree(memCtx, columns);
    return kPxlErrAlloc;
  }
  // Six rows of T, then their single-precision copies.
  const int32_t rowBytes = (6 * dw * static_cast<int32_t>(sizeof(T)) + 15) / 16 * 16;
  // The part holding T samples is padded to a multiple of 16 bytes, so the float rows start at a
  // 16-byte offset within the block.
  auto* block = static_cast<T*>(pxlMemAlloc(memCtx, rowBytes + 6 * dw * static_cast<int32_t>(sizeof(float)), 0, 0,
                                            tag, kLineLanczosRows));
  if (block == nullptr) {
    pxlLogPtr(kPxlUnitResizeTemplate, kLineLanczosRows + 1, nullptr);
    pxlMemFree(memCtx, taps);
    pxlMemFree(memCtx, columns);
    return kPxlErrAlloc;
  }

  // The order of the set-up matters: the taps are built from the kernel samples, the offsets from
  // the column table, and innerColumns reads the columns, the ratio and the widths.
  Lanczos3Tables t;
  pxlLanczos3KernelSamples(t.samples);
  pxlLanczos3TapTable(t.samples, taps);
  pxlLanczos3ColumnTable(sw, dw, columns);
  // This must use the same rounding as the size of the allocation, or the offsets would run past
  // its end.
  auto* srcOffset = reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(columns) + (columnBytes + 3) / 4 * 4);
  int32_t* tapOffset = srcOffset + dw;
  pxlLanczos3ColumnOffsets(columns, dw, srcOffset, tapOffset);
  t.columns = columns;
  t.srcOffset = srcOffset;
  t.tapOffset = tapOffset;
  t.taps = taps;
  t.sx = static_cast<float>(sw) / static_cast<float>(dw);
  t.srcWidth = sw;
  t.dstWidth = dw;
  innerColumns(t);
  const float sy = static_cast<float>(sh) / static_cast<float>(dh);
  const float lastRow = static_cast<float>(sh - 1);

  // One ring serves the edge and inner rows alike, so filtered rows carry over from one loop to
  // the next. A call that starts in the middle of the image fills it on its first row.
  RowRing<T> ring(block, reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(block) + rowBytes), dw);
  auto filter = [&](int32_t row, T* out) { filterRow<T>(planeRow<T>(src->data[0], ss, row), out, t); };

  // Edge rows: six clamped rows, float weights at their distance.
  auto edgeRow = [&](int32_t y, float fyc) {
    const int32_t m = static_cast<int32_t>(fyc);
    int32_t need[6];
    float w[6];
    float wsum = 0.0f;
    for (int k = 0; k < 6; ++k) {
      // Clamping an ascending sequence keeps it ascending, as hold requires.
      need[k] = std::min(std::max(m - 2 + k, 0), sh - 1);
      w[k] = t.samples[30 + static_cast<int32_t>(std::fabs(fyc - static_cast<float>(need[k])) * 10.0f)];
      wsum += w[k];
    }
    const T* rows[6];
    const float* floatRows[6];
    ring.hold(need, rows, floatRows, filter);
    T* out = planeRow<T>(dst->data[0], ds, y);
    for (int32_t x = 0; x < dw; ++x) {
      float acc = 0.0f;
      // The rows were already rounded and saturated to T by the horizontal pass, so this second
      // pass works on whole sample values.
      for (int k = 0; k < 6; ++k) acc += w[k] * static_cast<float>(rows[k][x]);
      out[x] = saturate<T>(static_cast<int32_t>(std::floor(acc / wsum + 0.5f)));
    }
  };
  auto clampedY = [&](int32_t y) {
    return std::min(std::max((static_cast<float>(y) + 0.5f) * sy - 0.5f, 0.0f), lastRow);
  };

  // Three loops share y: rows near the top, rows with six real neighbours, and rows near the
  // bottom. The source position does not decrease with y, so a range starting lower down simply
  // leaves the first loop at once.
  int32_t y = rowStart;
  for (; y < rowEnd; ++y) {
    const float fyc = clampedY(y);
    if (static_cast<int32_t>(fyc) > 1) break;
    edgeRow(y, fyc);
  }
  for (; y < rowEnd; ++y) {
    const float fy = (static_cast<float>(y) + 0.5f) * sy - 0.5f;
    const int32_t h = static_cast<int32_t>(fy);
    // Here h is at least 2, so h - 2 is a valid row, and stopping at sh - 4 keeps h + 3 inside the
    // image. Sources of six rows or fewer have no inner rows and are handled by edgeRow alone.
    if (h >= sh - 4) break;
    const int32_t need[6] = {h - 2, h - 1, h, h + 1, h + 2, h + 3};
    const T* rows[6];
    const float* floatRows[6];
    ring.hold(need, rows, floatRows, filter);
    // The vertical distances are truncated to tenths just as in pxlLanczos3ColumnTable, because
    // both directions look up the same taps.
    const int32_t a = static_cast<int32_t>(std::fabs(fy - static_cast<float>(h)) * 10.0f);
    const int32_t b = static_cast<int32_t>(std::fabs(fy - static_cast<float>(h + 1)) * 10.0f);
    const int16_t* tap = taps + (std::min(a, 10) * 11 + std::min(b, 10)) * 6;
    pxlLanczos3InnerRowF_NEON<T>(floatRows, tap, planeRow<T>(dst->data[0], ds, y), dw);
  }
  for (; y < rowEnd; ++y) edgeRow(y, clampedY(y));

  pxlMemFree(memCtx, block);
  pxlMemFree(memCtx, taps);
  pxlMemFree(memCtx, columns);
  return kPxlOk;
}

// The template bodies are in this source file, so other translation units can link just to the
// instances named here. uint32_t is possible for nearest neighbour because elements are copied
// without arithmetic.
template int32_t pxlResizeTypeNearestTp<uint8_t>(void*, const pxlImage*, pxlImage*, int32_t, int32_t);
template int32_t pxlResizeTypeNearestTp<uint16_t>(void*, const pxlImage*, pxlImage*, int32_t, int32_t);
template int32_t pxlResizeTypeNearestTp<int16_t>(void*, const pxlImage*, pxlImage*, int32_t, int32_t);
template int32_t pxlResizeTypeNearestTp<uint32_t>(void*, const pxlImage*, pxlImage*, int32_t, int32_t);

#define PXL_LANCZOS_INSTANCE(T)                                                                                  \
  template int32_t pxlResizeLanczos3Generic<T>(void*, const pxlImage*, pxlImage*, int32_t, int32_t);            \
  template void pxlLanczos3InnerColsScalar<T>(const T*, T*, int32_t, int32_t, const uint16_t*, int32_t,          \
                                              const int16_t*);                                                   \
  template void pxlLanczos3InnerColsTp<T>(const T*, T*, int32_t, int32_t, const int32_t*, const int32_t*,        \
                                          const int16_t*);                                                       \
  template void pxlLanczos3RowToFloat<T>(const T*, float*, int32_t);                                            \
  template void pxlLanczos3InnerRowF_NEON<T>(const float* const[6], const int16_t*, T*, int32_t);               \
  template void pxlLanczos3InnerRowScalar<T>(const T* const[6], const int16_t*, T*, int32_t);                   \

// A further sample type would need its own branches first: pxlLanczos3RowToFloat treats anything
// but uint8_t and uint16_t as int16_t, and storeSaturated treats anything but uint8_t and int16_t
// as uint16_t.
PXL_LANCZOS_INSTANCE(uint8_t)
PXL_LANCZOS_INSTANCE(uint16_t)
PXL_LANCZOS_INSTANCE(int16_t)
#undef PXL_LANCZOS_INSTANCE
