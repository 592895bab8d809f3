// Row kernels of the bilinear template: the horizontal and vertical passes of
// the general path and the exact-ratio kernels (1/2, 1/4, 2x, 4x).
#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

#include "pxlBase/pxl_neon.h"
#include "pxlBase/pxl_resizeTemplate.h"
#include "pxlBase/pxl_resizeTemplate_kernels.h"

namespace {

// Accumulator wide enough for four or eight elements of T.
template <typename T>
struct Acc {
  using type = int32_t;
};
// Four 32-bit elements can sum past 32 bits, so these instances accumulate in 64. The narrower
// types stay in int32_t, where even eight times 65535 plus a rounding 4 is just 524284.
template <>
struct Acc<int32_t> {
  using type = int64_t;
};
template <>
struct Acc<uint32_t> {
  using type = uint64_t;
};

// Compares in the wider type, where both limits of T are exact; an int16_t result of 32768 becomes
// 32767. When T is as wide as A there is nothing to clamp and the function is a plain cast.
template <typename T, typename A>
inline T saturate(A v) {
  if constexpr (sizeof(T) < sizeof(A)) {
    constexpr A lo = static_cast<A>(std::numeric_limits<T>::min());
    constexpr A hi = static_cast<A>(std::numeric_limits<T>::max());
    if (v < lo) return std::numeric_limits<T>::min();
    if (v > hi) return std::numeric_limits<T>::max();
  }
  return static_cast<T>(v);
}

// Rounding half-add (p + q + 1) >> 1.
template <typename T>
inline T rh(T p, T q) {
  using A = typename Acc<T>::type;
  // Widening before the add keeps the carry, so 255 and 255 give 255 for bytes. Halves go up: 3
  // and 4 give 8 >> 1 = 4, while -1 and -2 give -2 >> 1 = -1. The unsigned vector kernels rely on
  // vrhadd giving the same result.
  return static_cast<T>((static_cast<A>(p) + static_cast<A>(q) + 1) >> 1);
}

// (wa a + wb b + 4) >> 3 with the eighths weights of the 4x kernels. The shift
// rounds toward minus infinity for signed values, so an exact value stays put.
template <typename T>
inline T eighths(T a, T b, int32_t wa, int32_t wb) {
  using A = typename Acc<T>::type;
  using S = std::make_signed_t<A>;
  // The sum is formed in a signed type even for unsigned elements. The two weights add to 8, so
  // equal inputs come back unchanged: 8v + 4 shifted by 3 is v. With 10 and 20 at weights 7 and 1,
  // 70 + 20 + 4 = 94 gives 11.
  const S v = static_cast<S>(wa) * static_cast<S>(a) + static_cast<S>(wb) * static_cast<S>(b) + 4;
  return saturate<T>(v >> 3);
}

// Weights of the first and second neighbour, in eighths, for the four destination samples between
// two source samples. Destination sample 2 has its centre at 2.5 / 4 - 0.5 = 0.125 in source
// units, hence 7 and 1; sample 3 lies at 0.375, hence 5 and 3. The table serves both columns and
// rows.
constexpr int32_t kPhaseWeights[4][2] = {{7, 1}, {5, 3}, {3, 5}, {1, 7}};

// Rounds toward minus infinity for a positive b, where plain division truncates toward zero.
// floorDiv(-1, 2) is -((1 + 1) / 2) = -1, which places destination row 0 in the pair above the
// image instead of in pair 0.
inline int32_t floorDiv(int32_t a, int32_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

// ---- general path ------------------------------------------------------------

namespace {

// Horizontal pass of the path that blends columns first. The two weights add to 256 and nothing is
// rounded here, so the output row holds samples scaled by 256: 10 and 20 at weight 64 give 192 x
// 10 + 64 x 20 = 3200, which is 12.5 x 256. The vertical pass removes the scale.
template <typename T, typename W, int CH>
void linearRowH(const T* s, W* out, const uint16_t* left, const uint16_t* right, const uint16_t* weight,
                int32_t dstWidth) {
  for (int32_t x = 0; x < dstWidth; ++x) {
    const W w = static_cast<W>(weight[x]);
    const W wl = static_cast<W>(256 - weight[x]);
    // The tables hold column numbers, not element offsets, so they are multiplied by the channel
    // count. The cast comes first to keep the product in pointer width.
    const T* pl = s + static_cast<ptrdiff_t>(left[x]) * CH;
    const T* pr = s + static_cast<ptrdiff_t>(right[x]) * CH;
    for (int c = 0; c < CH; ++c) {
      // For 8-bit samples the sum is at most 256 x 255 = 65280, so the cast back to a 16-bit W
      // loses nothing.
      out[x * CH + c] = static_cast<W>(wl * static_cast<W>(pl[c]) + w * static_cast<W>(pr[c]));
    }
  }
}

}  // namespace

// Common channel counts get a loop whose count is fixed at compile time, which lets the inner loop
// unroll. Other counts run the same formula with a run-time count, so the values do not depend on
// which path is taken. The output needs room for dstWidth x channels elements.
template <typename T, typename W>
void pxlLinearRowHTp(const T* srcRow, W* out, const uint16_t* left, const uint16_t* right, const uint16_t* weight,
                     int32_t dstWidth, int32_t channels) {
  switch (channels) {
    case 1:
      linearRowH<T, W, 1>(srcRow, out, left, right, weight, dstWidth);
      return;
    case 3:
      linearRowH<T, W, 3>(srcRow, out, left, right, weight, dstWidth);
      return;
    case 4:
      linearRowH<T, W, 4>(srcRow, out, left, right, weight, dstWidth);
      return;
    default:
      break;
  }
  for (int32_t x = 0; x < dstWidth; ++x) {
    const W w = static_cast<W>(weight[x]);
    const W wl = static_cast<W>(256 - weight[x]);
    const T* pl = srcRow + static_cast<ptrdiff_t>(left[x]) * channels;
    const T* pr = srcRow + static_cast<ptrdiff_t>(right[x]) * channels;
    for (int32_t c = 0; c < channels; ++c) {
      out[x * channels + c] = static_cast<W>(wl * static_cast<W>(pl[c]) + w * static_cast<W>(pr[c]));
    }
  }
}

// Blends two rows made by the horizontal pass and removes the combined scale of 65536. wy, from 0
// to 256, is the weight of the bottom row. With top 3200, bottom 6400 and wy 128 the sum is
// 1228800, which is 18.75 x 65536, and adding 32768 before the shift gives 19.
template <typename T, typename W>
void pxlLinearRowsVScalar(const W* top, const W* bottom, int32_t wy, T* out, int32_t count) {
  if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t>) {
    // At most 256 x 256 x 65535 + 32768: fits unsigned 32 bits.
    const uint32_t wb = static_cast<uint32_t>(wy);
    const uint32_t wt = static_cast<uint32_t>(256 - wy);
    for (int32_t i = 0; i < count; ++i) {
      const uint32_t v = wb * bottom[i] + wt * top[i];
      out[i] = static_cast<T>((v + 32768u) >> 16);
    }
  } else if constexpr (std::is_same_v<T, int16_t>) {
    // -32768 x 65536 = -2^31: the rounding terms need more than 32 bits.
    for (int32_t i = 0; i < count; ++i) {
      const int64_t v = static_cast<int64_t>(wy) * bottom[i] + static_cast<int64_t>(256 - wy) * top[i];
      // Rounds halves away from zero, symmetrically for both signs. A sum of -98304, or -1.5,
      // gives -((32768 + 98304) >> 16) = -2, where adding the half and shifting directly would
      // give -1.
      const int64_t r = v >= 0 ? (v + 32768) >> 16 : -((32768 - v) >> 16);
      out[i] = saturate<int16_t>(r);
    }
  } else {
    for (int32_t i = 0; i < count; ++i) {
      const W v = static_cast<W>(wy) * bottom[i] + static_cast<W>(256 - wy) * top[i];
      out[i] = static_cast<T>((v + 32768) >> 16);
    }
  }
}

namespace {

void linearRowsVU8Neon(const uint16_t* top, const uint16_t* bottom, int32_t wy, uint8_t* out, int32_t count) {
  // Rows hold values up to 256 x 255. With B = 256 Bh + Bl (likewise T):
  // v = 256 P + Q, P = wb Bh + wt Th, Q = wb Bl + wt Tl, both within 16 bits,
  // and (v + 32768) >> 16 = (P + (Q >> 8) + 128) >> 8 without overflow.
  const uint16_t wb = static_cast<uint16_t>(wy);
  const uint16_t wt = static_cast<uint16_t>(256 - wy);
  const uint16x8_t lowByte = vdupq_n_u16(0xFF);
  auto step = [&](int32_t i) __attribute__((always_inline)) {
    const uint16x8_t t = vld1q_u16(top + i);
    const uint16x8_t b = vld1q_u16(bottom + i);
    // Continuing with top 3200 (12 and 128), bottom 6400 (25 and 0) and both weights 128: P = 128
    // x 25 + 128 x 12 = 4736 and Q = 128 x 128 = 16384. Then 4736 + 64 + 128 = 4928, and shifting
    // by 8 gives 19, the scalar result.
    const uint16x8_t p = vmlaq_n_u16(vmulq_n_u16(vshrq_n_u16(b, 8), wb), vshrq_n_u16(t, 8), wt);
    const uint16x8_t q = vmlaq_n_u16(vmulq_n_u16(vandq_u16(b, lowByte), wb), vandq_u16(t, lowByte), wt);
    vst1_u8(out + i, vmovn_u16(vrshrq_n_u16(vaddq_u16(p, vshrq_n_u16(q, 8)), 8)));
  };
  int32_t i = 0;
  for (; i + 8 <= count; i += 8) step(i);
  if (i < count) {
    if (count >= 8) {
      // The last step is moved back so that it ends exactly at count. With 13 elements it covers 5
      // to 12 and rewrites 5 to 7 with the values they already have, which needs an output that
      // does not overlap the input rows.
      step(count - 8);
    } else {
      pxlLinearRowsVScalar<uint8_t, uint16_t>(top + i, bottom + i, wy, out + i, count - i);
    }
  }
}

void linearRowsVU16Neon(const uint32_t* top, const uint32_t* bottom, int32_t wy, uint16_t* out, int32_t count) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "low half first in memory");  // also the pair loads
  // Rows hold values below 2^24. Split each into its high byte and low 16 bits:
  // v = 65536 (wb Bh + wt Th) + (wb Bl + wt Tl), so that every product stays
  // a 16 x 16-bit one and (v + 32768) >> 16 = high part + rounded low part.
  const uint16_t wb = static_cast<uint16_t>(wy);
  const uint16_t wt = static_cast<uint16_t>(256 - wy);
  auto step = [&](int32_t i) __attribute__((always_inline)) {
    // The de-interleaving load treats each 32-bit value as two 16-bit ones, so val[0] collects the
    // low halves and val[1] the high parts, which stay below 256.
    const uint16x8x2_t b = vld2q_u16(reinterpret_cast<const uint16_t*>(bottom + i));  // low, high halves
    const uint16x8x2_t t = vld2q_u16(reinterpret_cast<const uint16_t*>(top + i));
    // Needs no widening: the high parts are at most 255 and the weights add to 256, so the sum is
    // at most 65280.
    const uint16x8_t high = vmlaq_n_u16(vmulq_n_u16(b.val[1], wb), t.val[1], wt);
    uint32x4_t lo = vmull_n_u16(vget_low_u16(b.val[0]), wb);
    uint32x4_t hi = vmull_n_u16(vget_high_u16(b.val[0]), wb);
    lo = vmlal_n_u16(lo, vget_low_u16(t.val[0]), wt);
    hi = vmlal_n_u16(hi, vget_high_u16(t.val[0]), wt);
    const uint16x8_t low = vcombine_u16(vrshrn_n_u32(lo, 16), vrshrn_n_u32(hi, 16));
    // The sum cannot wrap because the full result is at most 65535. For both rows at 256 x 65535
    // the high parts are 255 and the low halves 65280: high = 65280, low = (256 x 65280 + 32768)
    // >> 16 = 255, together 65535.
    vst1q_u16(out + i, vaddq_u16(high, low));
  };
  int32_t i = 0;
  for (; i + 8 <= count; i += 8) step(i);
  if (i < count) {
    if (count >= 8) {
      step(count - 8);
    } else {
      pxlLinearRowsVScalar<uint16_t, uint32_t>(top + i, bottom + i, wy, out + i, count - i);
    }
  }
}

}  // namespace

// Unsigned 8- and 16-bit rows take the vector kernels and the other types the portable loop. Both
// vector forms are exact rewritings of the scalar formula, so a change to the rounding must be
// made in both places.
template <typename T, typename W>
void pxlLinearRowsVTp(const W* top, const W* bottom, int32_t wy, T* out, int32_t count) {
  if constexpr (std::is_same_v<T, uint8_t>) {
    linearRowsVU8Neon(top, bottom, wy, out, count);
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    linearRowsVU16Neon(top, bottom, wy, out, count);
  } else {
    pxlLinearRowsVScalar<T, W>(top, bottom, wy, out, count);
  }
}

// ---- general path, vertical first ------------------------------------------------

namespace {

// Full-precision type of the blended sum (both weights applied, before rounding).
template <typename T>
struct BlendSum {
  using type = uint32_t;
};
// At the most negative sum, -2^31, the rounding term 32768 - v is 2147516416, which no longer fits
// int32_t.
template <>
struct BlendSum<int16_t> {
  using type = int64_t;
};
// The weights multiply a 32-bit sample by up to 65536, so the signed sum reaches a magnitude of
// 2^47.
template <>
struct BlendSum<int32_t> {
  using type = int64_t;
};
// The same growth without a sign: the sum stays below 2^48.
template <>
struct BlendSum<uint32_t> {
  using type = uint64_t;
};

// The rounding of each instance, applied to a sum scaled by 65536.
template <typename T, typename S>
inline T roundBlend(S v) {
  if constexpr (std::is_same_v<T, int16_t>) {
    const int64_t r = v >= 0 ? (v + 32768) >> 16 : -((32768 - v) >> 16);
    return saturate<int16_t>(r);
  } else {
    // Halves go up here, also for int32_t: -1.5 gives (-98304 + 32768) >> 16 = -1, while the
    // 16-bit branch above gives -2. The two orders of passes round alike only if each type keeps
    // its own rule.
    return static_cast<T>((v + 32768) >> 16);
  }
}

// Last stage of the path that blends rows first. The input row already carries the vertical
// weights and is scaled by 256; this stage applies the horizontal weights in the full-precision
// type and rounds once. CH = 0 means that the count is not known at compile time and is taken from
// channels.
template <typename T, typename W, int CH>
void linearRowHRound(const W* v, T* out, const uint16_t* left, const uint16_t* right, const uint16_t* weight,
                     int32_t dstWidth, int32_t channels) {
  using S = typename BlendSum<T>::type;
  const int32_t ch = CH > 0 ? CH : channels;
  for (int32_t x = 0; x < dstWidth; ++x) {
    const S w = static_cast<S>(weight[x]);
    const S wl = static_cast<S>(256 - weight[x]);
    // Indexes the already blended row, so left and right still count source columns, not
    // destination ones.
    const W* pl = v + static_cast<ptrdiff_t>(left[x]) * ch;
    const W* pr = v + static_cast<ptrdiff_t>(right[x]) * ch;
    T* o = out + static_cast<ptrdiff_t>(x) * ch;
    if constexpr (CH > 0) {
      // Channels written out: the compiler keeps the weights in registers.
      o[0] = roundBlend<T, S>(wl * static_cast<S>(pl[0]) + w * static_cast<S>(pr[0]));
      if constexpr (CH > 1) o[1] = roundBlend<T, S>(wl * static_cast<S>(pl[1]) + w * static_cast<S>(pr[1]));
      if constexpr (CH > 2) o[2] = roundBlend<T, S>(wl * static_cast<S>(pl[2]) + w * static_cast<S>(pr[2]));
      if constexpr (CH > 3) o[3] = roundBlend<T, S>(wl * static_cast<S>(pl[3]) + w * static_cast<S>(pr[3]));
    } else {
      for (int32_t c = 0; c < ch; ++c) {
        o[c] = roundBlend<T, S>(wl * static_cast<S>(pl[c]) + w * static_cast<S>(pr[c]));
      }
    }
  }
}

// Vertical blend of two byte rows into one row of 16-bit sums, sixteen samples a step. The weights
// add to 256, so a sum is at most 65280 and 16-bit multiply-add suffices. The sums are left
// unrounded for the horizontal stage.
void linearColsVU8Neon(const uint8_t* top, const uint8_t* bottom, int32_t wy, uint16_t* out, int32_t count) {
  const uint16_t wb = static_cast<uint16_t>(wy);
  const uint16_t wt = static_cast<uint16_t>(256 - wy);
  const uint8x16_t zero = vdupq_n_u8(0);
  auto step = [&](int32_t i) __attribute__((always_inline)) {
    // Widening by interleaving with zero bytes (little-endian lanes).
    const uint8x16_t t = vld1q_u8(top + i);
    const uint8x16_t b = vld1q_u8(bottom + i);
    const uint16x8_t tl = vreinterpretq_u16_u8(vzip1q_u8(t, zero));
    const uint16x8_t th = vreinterpretq_u16_u8(vzip2q_u8(t, zero));
    const uint16x8_t bl = vreinterpretq_u16_u8(vzip1q_u8(b, zero));
    const uint16x8_t bh = vreinterpretq_u16_u8(vzip2q_u8(b, zero));
    vst1q_u16(out + i, vmlaq_n_u16(vmulq_n_u16(bl, wb), tl, wt));
    vst1q_u16(out + i + 8, vmlaq_n_u16(vmulq_n_u16(bh, wb), th, wt));
  };
  int32_t i = 0;
  for (; i + 16 <= count; i += 16) step(i);
  if (i < count) {
    if (count >= 16) {
      // Reprocesses some samples rather than reading past the rows. With 20 samples the second
      // step starts at 4 and repeats 4 to 15.
      step(count - 16);
    } else {
      pxlLinearColsVScalar<uint8_t, uint16_t>(top + i, bottom + i, wy, out + i, count - i);
    }
  }
}

// (wl A + w B + 32768) >> 16 for A, B up to 256 x 255 and w + wl = 256, in
// 16-bit lanes: A = 256 Ah + Al gives wl A + w B = 256 P + Q with P and Q
// within 16 bits, and the result is (P + (Q >> 8) + 128) >> 8.
inline uint8x8_t blendPairU8(uint16x8_t a, uint16x8_t b, uint16x8_t wl, uint16x8_t w) {
  const uint16x8_t lowByte = vdupq_n_u16(0xFF);
  const uint16x8_t p = vmlaq_u16(vmulq_u16(vshrq_n_u16(a, 8), wl), vshrq_n_u16(b, 8), w);
  const uint16x8_t q = vmlaq_u16(vmulq_u16(vandq_u16(a, lowByte), wl), vandq_u16(b, lowByte), w);
  // The rounding shift adds the 128 without wrapping the lane, so only P + (Q >> 8) has to fit in
  // 16 bits; it is at most 65280. The result is therefore at most 255 and the plain narrowing
  // loses nothing.
  return vmovn_u16(vrshrq_n_u16(vaddq_u16(p, vshrq_n_u16(q, 8)), 8));
}

}  // namespace

// Rewrites the left, right and weight tables as one starting column plus the weight of the column
// after it, so that the pair kernels can fetch both neighbours from adjacent memory. It returns
// false when some column's neighbours are neither equal nor adjacent in ascending order; the
// output tables are then only partly filled and must not be used.
bool pxlLinearPairTable(const uint16_t* left, const uint16_t* right, const uint16_t* weight, int32_t srcWidth,
                        int32_t dstWidth, uint16_t* pair, uint16_t* pairWeight) {
  // A single source column has no neighbour to form a pair with.
  if (srcWidth < 2) return false;
  for (int32_t x = 0; x < dstWidth; ++x) {
    if (right[x] == left[x] + 1) {
      pair[x] = left[x];
      pairWeight[x] = weight[x];
    } else if (right[x] == left[x]) {
      // One column only: full weight on it, from whichever side has a neighbour.
      const bool last = left[x] + 1 >= srcWidth;
      // Keeps the pair inside the row. With five source columns and left = right = 4, the pair
      // starts at 3 with weight 256, so only column 4 counts; with left = right = 0 it starts at 0
      // with weight 0. The given weight is ignored because both of its shares fall on the same
      // sample.
      pair[x] = static_cast<uint16_t>(last ? left[x] - 1 : left[x]);
      pairWeight[x] = static_cast<uint16_t>(last ? 256 : 0);
    } else {
      return false;
    }
  }
  return true;
}

// Portable form of the pair kernels' horizontal stage. It takes one weight per pixel, while the
// vector version takes one per lane, so for several channels the two need different weight tables.
void pxlLinearPairRowHU8Scalar(const uint16_t* v, uint8_t* out, const uint16_t* pair, const uint16_t* pairWeight,
                               int32_t dstWidth, int32_t channels) {
  for (int32_t x = 0; x < dstWidth; ++x) {
    const uint32_t w = pairWeight[x];
    const uint16_t* a = v + static_cast<ptrdiff_t>(pair[x]) * channels;
    for (int32_t c = 0; c < channels; ++c) {
      out[x * channels + c] = static_cast<uint8_t>(((256 - w) * a[c] + w * a[c + channels] + 32768u) >> 16);
    }
  }
}

// Runs both passes for one-channel bytes in a single step without storing an intermediate row: it
// fetches each destination column's two neighbours from both source rows, blends them vertically,
// then horizontally. dstWidth must be at least 8, because the tail steps back by eight and there
// is no scalar fallback.
void pxlLinearPairRowsU8C1_NEON(const uint8_t* top, const uint8_t* bottom, int32_t wy, uint8_t* out,
                                const uint16_t* pair, const uint16_t* pairWeight, int32_t dstWidth) {
  const uint16_t wb = static_cast<uint16_t>(wy);
  const uint16_t wt = static_cast<uint16_t>(256 - wy);
  const uint16x8_t full = vdupq_n_u16(256);
  const uint16x8_t lowByte = vdupq_n_u16(0xFF);
  auto step = [&](int32_t x) __attribute__((always_inline)) {
    // Each lane holds a column's two source samples, s[p] | s[p + 1] << 8.
    uint16x8_t t = vdupq_n_u16(0), b = vdupq_n_u16(0);
    uint16_t pt, pb;
#define PXL_PAIR_LANE(i)                                 \
  std::memcpy(&pt, top + pair[x + (i)], sizeof(pt));     \
  std::memcpy(&pb, bottom + pair[x + (i)], sizeof(pb));  \
  t = vsetq_lane_u16(pt, t, (i));                        \
  b = vsetq_lane_u16(pb, b, (i));
    PXL_PAIR_LANE(0) PXL_PAIR_LANE(1) PXL_PAIR_LANE(2) PXL_PAIR_LANE(3)
    PXL_PAIR_LANE(4) PXL_PAIR_LANE(5) PXL_PAIR_LANE(6) PXL_PAIR_LANE(7)
#undef PXL_PAIR_LANE
    const uint16x8_t left = vmlaq_n_u16(vmulq_n_u16(vandq_u16(b, lowByte), wb), vandq_u16(t, lowByte), wt);
    // In little-endian order the high byte is the sample at p + 1, so this is the vertical blend
    // of the right neighbours and the masked line above that of the left ones. Samples 10 and 20
    // load as 5130: 5130 & 255 = 10 and 5130 >> 8 = 20.
    const uint16x8_t right = vmlaq_n_u16(vmulq_n_u16(vshrq_n_u16(b, 8), wb), vshrq_n_u16(t, 8), wt);
    const uint16x8_t w = vld1q_u16(pairWeight + x);
    // The left weight is derived as 256 - w, which gives blendPairU8 the total of 256 that it
    // depends on.
    vst1_u8(out + x, blendPairU8(left, right, vsubq_u16(full, w), w));
  };
  int32_t x = 0;
  for (; x + 8 <= dstWidth; x += 8) step(x);
  if (x < dstWidth) step(dstWidth - 8);
}

// Horizontal stage over a row already blended vertically. For one channel laneWeight has one entry
// per pixel; for three or four channels it has four entries per pixel, also when only three lanes
// are kept. dstWidth must be at least 8 for one channel and at least 2 otherwise, since the tails
// step back by that much.
void pxlLinearPairRowHU8_NEON(const uint16_t* v, uint8_t* out, const uint16_t* pair, const uint16_t* laneWeight,
                              int32_t dstWidth, int32_t channels) {
  const uint16x8_t full = vdupq_n_u16(256);
  if (channels == 1) {
    auto step = [&](int32_t x) __attribute__((always_inline)) {
      // Lanes are filled one by one: a store-and-reload would stall.
      uint16x8_t a = vdupq_n_u16(0), b = vdupq_n_u16(0);
#define PXL_PAIR_LANE(i)                       \
  {                                            \
    const uint16_t* s = v + pair[x + (i)];     \
    a = vsetq_lane_u16(s[0], a, (i));          \
    b = vsetq_lane_u16(s[1], b, (i));          \
  }
      PXL_PAIR_LANE(0) PXL_PAIR_LANE(1) PXL_PAIR_LANE(2) PXL_PAIR_LANE(3)
      PXL_PAIR_LANE(4) PXL_PAIR_LANE(5) PXL_PAIR_LANE(6) PXL_PAIR_LANE(7)
#undef PXL_PAIR_LANE
      const uint16x8_t w = vld1q_u16(laneWeight + x);
      vst1_u8(out + x, blendPairU8(a, b, vsubq_u16(full, w), w));
    };
    int32_t x = 0;
    for (; x + 8 <= dstWidth; x += 8) step(x);
    // Recomputes up to seven finished pixels so that the final eight end at the row's edge.
    if (x < dstWidth) step(dstWidth - 8);
    return;
  }
  // Three or four channels: two pixels per step, four lanes each; with three
  // channels the fourth lane reads the next sample of the blended row (the
  // buffer has room) and is dropped.
  auto blendTwo = [&](int32_t x) __attribute__((always_inline)) {
    const uint16_t* s0 = v + static_cast<ptrdiff_t>(pair[x]) * channels;
    // The two pixels of a step have independent source positions, so each gets its own load.
    const uint16_t* s1 = v + static_cast<ptrdiff_t>(pair[x + 1]) * channels;
    const uint16x8_t a = vcombine_u16(vld1_u16(s0), vld1_u16(s1));
    // The right neighbour of a channel lies one whole pixel further on, hence the offset by
    // channels and not by 1.
    const uint16x8_t b = vcombine_u16(vld1_u16(s0 + channels), vld1_u16(s1 + channels));
    // Lanes 0 to 3 take the weights of pixel x and lanes 4 to 7 those of pixel x + 1.
    const uint16x8_t w = vld1q_u16(laneWeight + 4 * x);
    return vreinterpret_u32_u8(blendPairU8(a, b, vsubq_u16(full, w), w));
  };
  // memcpy allows the unaligned addresses of three-byte pixels and a store of only three bytes.
  auto put = [](uint8_t* dst, uint32_t pixel, int32_t bytes) { std::memcpy(dst, &pixel, bytes); };
  int32_t x = 0;
  if (channels == 4) {
    for (; x + 2 <= dstWidth; x += 2) vst1_u32(reinterpret_cast<uint32_t*>(out + 4 * x), blendTwo(x));
    // With an odd width the last pixel is computed together with its left neighbour, and only lane
    // 1, the last pixel, is stored.
    if (x < dstWidth) put(out + 4 * x, vget_lane_u32(blendTwo(x - 1), 1), 4);
    return;
  }
  // Each pixel is written as four bytes, the fourth overwritten by the next
  // pixel; the row's last pixel is written as three.
  for (; x + 2 < dstWidth; x += 2) {
    const uint32x2_t r = blendTwo(x);
    put(out + 3 * x, vget_lane_u32(r, 0), 4);
    put(out + 3 * x + 3, vget_lane_u32(r, 1), 4);
  }
  // The strict bound of the loop leaves at least the last pixel for this step. With width 5 the
  // loop writes pixels 0 to 3, and this step repeats 3 and adds 4; with width 4 it writes 0 and 1,
  // then 2 and 3 follow here. The order of the two stores matters: the first spills one byte into
  // the last pixel, and the second replaces it.
  const uint32x2_t r = blendTwo(dstWidth - 2);
  put(out + 3 * (dstWidth - 2), vget_lane_u32(r, 0), 4);
  put(out + 3 * (dstWidth - 1), vget_lane_u32(r, 1), 3);
}

namespace {

}  // namespace

// First stage of the path that blends rows first: samples of two source rows become sums scaled by
// 256, still at source width. count is in elements, so it includes the channels.
template <typename T, typename W>
void pxlLinearColsVScalar(const T* top, const T* bottom, int32_t wy, W* out, int32_t count) {
  const W wb = static_cast<W>(wy);
  const W wt = static_cast<W>(256 - wy);
  for (int32_t i = 0; i < count; ++i) {
    out[i] = static_cast<W>(wb * static_cast<W>(bottom[i]) + wt * static_cast<W>(top[i]));
  }
}

// Only bytes have a vector form here; the other element types use the portable loop, which
// computes the same sums.
template <typename T, typename W>
void pxlLinearColsVTp(const T* top, const T* bottom, int32_t wy, W* out, int32_t count) {
  if constexpr (std::is_same_v<T, uint8_t>) {
    linearColsVU8Neon(top, bottom, wy, out, count);
  } else {
    pxlLinearColsVScalar<T, W>(top, bottom, wy, out, count);
  }
}

// Fixes the channel count at compile time for one, three and four channels. The template argument
// 0 selects the loop that reads the count at run time.
template <typename T, typename W>
void pxlLinearRowHRoundTp(const W* v, T* out, const uint16_t* left, const uint16_t* right, const uint16_t* weight,
                          int32_t dstWidth, int32_t channels) {
  switch (channels) {
    case 1:
      return linearRowHRound<T, W, 1>(v, out, left, right, weight, dstWidth, 1);
    case 3:
      return linearRowHRound<T, W, 3>(v, out, left, right, weight, dstWidth, 3);
    case 4:
      return linearRowHRound<T, W, 4>(v, out, left, right, weight, dstWidth, 4);
    default:
      return linearRowHRound<T, W, 0>(v, out, left, right, weight, dstWidth, channels);
  }
}

// ---- exact 1/2 and 1/4 -------------------------------------------------------

template <typename T>
void pxlDownScale2Scalar(const T* src, ptrdiff_t srcStride, T* dst, ptrdiff_t dstStride, int32_t dstWidth,
                         int32_t rows, int32_t channels) {
  using A = typename Acc<T>::type;
  const int32_t ch = channels;
  for (int32_t r = 0; r < rows; ++r) {
    // Destination row r averages source rows 2r and 2r + 1, so the source must have 2 x rows rows
    // and 2 x dstWidth columns. The strides count elements, not bytes, since they are added to
    // typed pointers.
    const T* s0 = src + 2 * r * srcStride;
    const T* s1 = s0 + srcStride;
    T* d = dst + r * dstStride;
    for (int32_t x = 0; x < dstWidth; ++x) {
      for (int32_t c = 0; c < ch; ++c) {
        const int32_t i0 = 2 * x * ch + c;
        const int32_t i1 = i0 + ch;
        const A sum = static_cast<A>(s0[i0]) + static_cast<A>(s0[i1]) + static_cast<A>(s1[i0]) +
                      static_cast<A>(s1[i1]);
        // Adding 2 rounds halves up: 1, 2, 3 and 4 sum to 10 and give 12 >> 2 = 3. For negative
        // sums the shift floors, so -10 gives -8 >> 2 = -2.
        d[x * ch + c] = static_cast<T>((sum + 2) >> 2);
      }
    }
  }
}

// Averages the middle 2 x 2 samples of each 4 x 4 block, not all sixteen. The centre of
// destination sample 0 falls at 0.5 x 4 - 0.5 = 1.5 in the source, midway between samples 1 and 2,
// so bilinear sampling touches just those two in each direction.
template <typename T>
void pxlDownScale4Scalar(const T* src, ptrdiff_t srcStride, T* dst, ptrdiff_t dstStride, int32_t dstWidth,
                         int32_t rows, int32_t channels, bool rounded) {
  using A = typename Acc<T>::type;
  const int32_t ch = channels;
  // Selects between rounding and truncation, because the kernels for this ratio differ: a sum of 7
  // gives 9 >> 2 = 2 with the bias and 7 >> 2 = 1 without.
  const A bias = rounded ? 2 : 0;
  for (int32_t r = 0; r < rows; ++r) {
    const T* s1 = src + (4 * r + 1) * srcStride;
    const T* s2 = s1 + srcStride;
    T* d = dst + r * dstStride;
    for (int32_t x = 0; x < dstWidth; ++x) {
      for (int32_t c = 0; c < ch; ++c) {
        const int32_t i1 = (4 * x + 1) * ch + c;
        const int32_t i2 = i1 + ch;
        const A sum = static_cast<A>(s1[i1]) + static_cast<A>(s1[i2]) + static_cast<A>(s2[i1]) +
                      static_cast<A>(s2[i2]);
        d[x * ch + c] = static_cast<T>((sum + bias) >> 2);
      }
    }
  }
}

// Each vector kernel covers a row in steps of its width and finishes with one
// overlapping step; rows narrower than one step fall back to the scalar twin.

void pxlDownScale2U8C1_NEON(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride,
                            int32_t dstWidth, int32_t rows) {
  if (dstWidth < 8) {
    pxlDownScale2Scalar<uint8_t>(src, srcStride, dst, dstStride, dstWidth, rows, 1);
    return;
  }
  for (int32_t r = 0; r < rows; ++r) {
    const uint8_t* s0 = src + 2 * r * srcStride;
    const uint8_t* s1 = s0 + srcStride;
    uint8_t* d = dst + r * dstStride;
    // The load splits even and odd source columns, so adding val[0] and val[1] pairs the
    // neighbours. Four bytes sum to at most 1020, well within a 16-bit lane.
    auto step16 = [&](int32_t x) __attribute__((always_inline)) {
      const uint8x16x2_t a = vld2q_u8(s0 + 2 * x);
      const uint8x16x2_t b = vld2q_u8(s1 + 2 * x);
      uint16x8_t lo = vaddl_u8(vget_low_u8(a.val[0]), vget_low_u8(a.val[1]));
      uint16x8_t hi = vaddl_u8(vget_high_u8(a.val[0]), vget_high_u8(a.val[1]));
      lo = vaddq_u16(lo, vaddl_u8(vget_low_u8(b.val[0]), vget_low_u8(b.val[1])));
      hi = vaddq_u16(hi, vaddl_u8(vget_high_u8(b.val[0]), vget_high_u8(b.val[1])));
      vst1q_u8(d + x, vcombine_u8(vrshrn_n_u16(lo, 2), vrshrn_n_u16(hi, 2)));
    };
    // Handles what is left after the wide steps, using pairwise adds instead of a split load.
    auto step8 = [&](int32_t x) __attribute__((always_inline)) {
      const uint16x8_t sum = vpadalq_u8(vpaddlq_u8(vld1q_u8(s0 + 2 * x)), vld1q_u8(s1 + 2 * x));
      vst1_u8(d + x, vrshrn_n_u16(sum, 2));
    };
    int32_t x = 0;
    for (; x + 16 <= dstWidth; x += 16) step16(x);
    for (; x + 8 <= dstWidth; x += 8) step8(x);
    // With dstWidth 29 the steps cover 0 to 15, then 16 to 23, and this one 21 to 28. It reads
    // source columns up to 2 x dstWidth - 1 and no further.
    if (x < dstWidth) step8(dstWidth - 8);
  }
}

void pxlDownScale2U16C1_NEON(const uint16_t* src, ptrdiff_t srcStride, uint16_t* dst, ptrdiff_t dstStride,
                             int32_t dstWidth, int32_t rows) {
  if (dstWidth < 8) {
    pxlDownScale2Scalar<uint16_t>(src, srcStride, dst, dstStride, dstWidth, rows, 1);
    return;
  }
  for (int32_t r = 0; r < rows; ++r) {
    const uint16_t* s0 = src + 2 * r * srcStride;
    const uint16_t* s1 = s0 + srcStride;
    uint16_t* d = dst + r * dstStride;
    // Eight outputs need sixteen source columns from each row, so two registers per row are read.
    // The pairwise adds widen to 32 bits, as four samples can reach 262140.
    auto step = [&](int32_t x) __attribute__((always_inline)) {
      const uint32x4_t lo = vpadalq_u16(vpaddlq_u16(vld1q_u16(s0 + 2 * x)), vld1q_u16(s1 + 2 * x));
      const uint32x4_t hi = vpadalq_u16(vpaddlq_u16(vld1q_u16(s0 + 2 * x + 8)), vld1q_u16(s1 + 2 * x + 8));
      vst1q_u16(d + x, vcombine_u16(vrshrn_n_u32(lo, 2), vrshrn_n_u32(hi, 2)));
    };
    int32_t x = 0;
    for (; x + 8 <= dstWidth; x += 8) step(x);
    if (x < dstWidth) step(dstWidth - 8);
  }
}

void pxlDownScale2U16C4_NEON(const uint16_t* src, ptrdiff_t srcStride, uint16_t* dst, ptrdiff_t dstStride,
                             int32_t dstWidth, int32_t rows) {
  for (int32_t r = 0; r < rows; ++r) {
    const uint16_t* s0 = src + 2 * r * srcStride;
    const uint16_t* s1 = s0 + srcStride;
    uint16_t* d = dst + r * dstStride;
    for (int32_t x = 0; x < dstWidth; ++x) {
      // One load holds two neighbouring four-channel pixels, so adding its low and high halves
      // sums them channel by channel. A step makes one destination pixel, hence no minimum width
      // and no tail.
      const uint16x8_t a = vld1q_u16(s0 + 8 * x);
      const uint16x8_t b = vld1q_u16(s1 + 8 * x);
      uint32x4_t sum = vaddl_u16(vget_low_u16(a), vget_high_u16(a));
      sum = vaddq_u32(sum, vaddl_u16(vget_low_u16(b), vget_high_u16(b)));
      vst1_u16(d + 4 * x, vrshrn_n_u32(sum, 2));
    }
  }
}

void pxlDownScale2S16C1_NEON(const int16_t* src, ptrdiff_t srcStride, int16_t* dst, ptrdiff_t dstStride,
                             int32_t dstWidth, int32_t rows) {
  if (dstWidth < 8) {
    pxlDownScale2Scalar<int16_t>(src, srcStride, dst, dstStride, dstWidth, rows, 1);
    return;
  }
  for (int32_t r = 0; r < rows; ++r) {
    const int16_t* s0 = src + 2 * r * srcStride;
    const int16_t* s1 = s0 + srcStride;
    int16_t* d = dst + r * dstStride;
    auto step = [&](int32_t x) __attribute__((always_inline)) {
      // Signed pairwise adds keep the sign while widening. The narrowing does not saturate and
      // need not: four times 32767 is 131068, and (131068 + 2) >> 2 is again 32767.
      const int32x4_t lo = vpadalq_s16(vpaddlq_s16(vld1q_s16(s0 + 2 * x)), vld1q_s16(s1 + 2 * x));
      const int32x4_t hi = vpadalq_s16(vpaddlq_s16(vld1q_s16(s0 + 2 * x + 8)), vld1q_s16(s1 + 2 * x + 8));
      // Rounding shift: floor((sum + 2) / 4).
      vst1q_s16(d + x, vcombine_s16(vrshrn_n_s32(lo, 2), vrshrn_n_s32(hi, 2)));
    };
    int32_t x = 0;
    for (; x + 8 <= dstWidth; x += 8) step(x);
    if (x < dstWidth) step(dstWidth - 8);
  }
}

void pxlDownScale4U8C1_NEON(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride,
                            int32_t dstWidth, int32_t rows) {
  if (dstWidth < 8) {
    // Passing false makes narrow rows truncate like the vector step below. The 16-bit kernels at
    // this ratio round and pass true, so the flag has to follow the shift used in each kernel.
    pxlDownScale4Scalar<uint8_t>(src, srcStride, dst, dstStride, dstWidth, rows, 1, false);
    return;
  }
  for (int32_t r = 0; r < rows; ++r) {
    const uint8_t* s1 = src + (4 * r + 1) * srcStride;
    const uint8_t* s2 = s1 + srcStride;
    uint8_t* d = dst + r * dstStride;
    auto step = [&](int32_t x) __attribute__((always_inline)) {
      // The load splits the columns by their position within each group of four; val[1] and val[2]
      // are the two middle columns and the outer two are discarded.
      const uint8x8x4_t a = vld4_u8(s1 + 4 * x);
      const uint8x8x4_t b = vld4_u8(s2 + 4 * x);
      const uint16x8_t sum = vaddq_u16(vaddl_u8(a.val[1], a.val[2]), vaddl_u8(b.val[1], b.val[2]));
      vst1_u8(d + x, vshrn_n_u16(sum, 2));  // no rounding term at this ratio
    };
    int32_t x = 0;
    for (; x + 8 <= dstWidth; x += 8) step(x);
    if (x < dstWidth) step(dstWidth - 8);
  }
}

void pxlDownScale4U16C1_NEON(const uint16_t* src, ptrdiff_t srcStride, uint16_t* dst, ptrdiff_t dstStride,
                             int32_t dstWidth, int32_t rows) {
  if (dstWidth < 4) {
    // true matches the rounding narrow in the vector step.
    pxlDownScale4Scalar<uint16_t>(src, srcStride, dst, dstStride, dstWidth, rows, 1, true);
    return;
  }
  for (int32_t r = 0; r < rows; ++r) {
    const uint16_t* s1 = src + (4 * r + 1) * srcStride;
    const uint16_t* s2 = s1 + srcStride;
    uint16_t* d = dst + r * dstStride;
    auto step = [&](int32_t x) __attribute__((always_inline)) {
      const uint16x4x4_t a = vld4_u16(s1 + 4 * x);
      const uint16x4x4_t b = vld4_u16(s2 + 4 * x);
      const uint32x4_t sum = vaddq_u32(vaddl_u16(a.val[1], a.val[2]), vaddl_u16(b.val[1], b.val[2]));
      // Rounds, unlike the byte kernel: four samples that sum to 7 give 2 here.
      vst1_u16(d + x, vrshrn_n_u32(sum, 2));
    };
    int32_t x = 0;
    for (; x + 4 <= dstWidth; x += 4) step(x);
    if (x < dstWidth) step(dstWidth - 4);
  }
}

void pxlDownScale4U16C4_NEON(const uint16_t* src, ptrdiff_t srcStride, uint16_t* dst, ptrdiff_t dstStride,
                             int32_t dstWidth, int32_t rows) {
  for (int32_t r = 0; r < rows; ++r) {
    const uint16_t* s1 = src + (4 * r + 1) * srcStride;
    const uint16_t* s2 = s1 + srcStride;
    uint16_t* d = dst + r * dstStride;
    for (int32_t x = 0; x < dstWidth; ++x) {
      // Starts at pixel 4x + 1, and the eight elements also take in pixel 4x + 2, which are the
      // two middle columns of the block.
      const uint16x8_t a = vld1q_u16(s1 + (4 * x + 1) * 4);
      const uint16x8_t b = vld1q_u16(s2 + (4 * x + 1) * 4);
      uint32x4_t sum = vaddl_u16(vget_low_u16(a), vget_high_u16(a));
      sum = vaddq_u32(sum, vaddl_u16(vget_low_u16(b), vget_high_u16(b)));
      vst1_u16(d + 4 * x, vrshrn_n_u32(sum, 2));
    }
  }
}

void pxlDownScale4S16C1_NEON(const int16_t* src, ptrdiff_t srcStride, int16_t* dst, ptrdiff_t dstStride,
                             int32_t dstWidth, int32_t rows) {
  if (dstWidth < 4) {
    pxlDownScale4Scalar<int16_t>(src, srcStride, dst, dstStride, dstWidth, rows, 1, true);
    return;
  }
  for (int32_t r = 0; r < rows; ++r) {
    const int16_t* s1 = src + (4 * r + 1) * srcStride;
    const int16_t* s2 = s1 + srcStride;
    int16_t* d = dst + r * dstStride;
    auto step = [&](int32_t x) __attribute__((always_inline)) {
      // A step reads sixteen source columns for four outputs, so the fallback limit is four and
      // not eight as for bytes.
      const int16x4x4_t a = vld4_s16(s1 + 4 * x);
      const int16x4x4_t b = vld4_s16(s2 + 4 * x);
      const int32x4_t sum = vaddq_s32(vaddl_s16(a.val[1], a.val[2]), vaddl_s16(b.val[1], b.val[2]));
      vst1_s16(d + x, vrshrn_n_s32(sum, 2));
    };
    int32_t x = 0;
    for (; x + 4 <= dstWidth; x += 4) step(x);
    if (x < dstWidth) step(dstWidth - 4);
  }
}

namespace {

// The kernel key of an instance and channel count: (8 x element bytes + 1) x
// channels, negated for signed elements. 9, 17, 68 and -17 have vector
// kernels; 27, 36, 51, -51 and -68 are left to the general path.
template <typename T>
constexpr int32_t kernelKey(int32_t channels) {
  // Four 16-bit channels give 17 x 4 = 68 when unsigned and -68 when signed. The sign is what
  // separates a combination with its own kernel from one that is refused.
  const int32_t key = (8 * static_cast<int32_t>(sizeof(T)) + 1) * channels;
  return std::is_signed_v<T> ? -key : key;
}

// Refused combinations are the three- and four-channel ones of 8- and 16-bit elements, except
// unsigned 16-bit with four channels. Two-channel keys such as 18 and 34 are not refused and reach
// the portable loop.
constexpr bool keyRefused(int32_t key) {
  return key == 27 || key == 36 || key == 51 || key == -51 || key == -68;
}

}  // namespace

// Picks the kernel for one band of rows. A refused combination returns kPxlErrFormat before
// anything is written, so the caller can still fill the same destination by another route.
template <typename T>
int32_t pxlDownScale2Tp(const T* src, ptrdiff_t srcStride, T* dst, ptrdiff_t dstStride, int32_t dstWidth,
                        int32_t rows, int32_t channels) {
  const int32_t key = kernelKey<T>(channels);
  if (keyRefused(key)) return kPxlErrFormat;
  if constexpr (std::is_same_v<T, uint8_t>) {
    // The comma expression runs the void kernel and then yields the success code. The surrounding
    // constexpr test is required, since the kernel's pointer types do not compile for other
    // instances.
    if (key == 9) return pxlDownScale2U8C1_NEON(src, srcStride, dst, dstStride, dstWidth, rows), kPxlOk;
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    if (key == 17) return pxlDownScale2U16C1_NEON(src, srcStride, dst, dstStride, dstWidth, rows), kPxlOk;
    if (key == 68) return pxlDownScale2U16C4_NEON(src, srcStride, dst, dstStride, dstWidth, rows), kPxlOk;
  } else if constexpr (std::is_same_v<T, int16_t>) {
    if (key == -17) return pxlDownScale2S16C1_NEON(src, srcStride, dst, dstStride, dstWidth, rows), kPxlOk;
  }
  pxlDownScale2Scalar<T>(src, srcStride, dst, dstStride, dstWidth, rows, channels);
  return kPxlOk;
}

// Same selection as for the half-size case, but here the rounding depends on the instance: the
// 16-bit vector kernels round, while the byte kernel and the portable loop truncate. Moving an
// instance from one path to another would change its output.
template <typename T>
int32_t pxlDownScale4Tp(const T* src, ptrdiff_t srcStride, T* dst, ptrdiff_t dstStride, int32_t dstWidth,
                        int32_t rows, int32_t channels) {
  const int32_t key = kernelKey<T>(channels);
  if (keyRefused(key)) return kPxlErrFormat;
  if constexpr (std::is_same_v<T, uint8_t>) {
    if (key == 9) return pxlDownScale4U8C1_NEON(src, srcStride, dst, dstStride, dstWidth, rows), kPxlOk;
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    if (key == 17) return pxlDownScale4U16C1_NEON(src, srcStride, dst, dstStride, dstWidth, rows), kPxlOk;
    if (key == 68) return pxlDownScale4U16C4_NEON(src, srcStride, dst, dstStride, dstWidth, rows), kPxlOk;
  } else if constexpr (std::is_same_v<T, int16_t>) {
    if (key == -17) return pxlDownScale4S16C1_NEON(src, srcStride, dst, dstStride, dstWidth, rows), kPxlOk;
  }
  // The portable loop (32-bit instances and the remaining keys) does not round.
  pxlDownScale4Scalar<T>(src, srcStride, dst, dstStride, dstWidth, rows, channels, false);
  return kPxlOk;
}

// ---- exact 2x ----------------------------------------------------------------

template <typename T>
void pxlUpScale2PairScalar(const T* a, const T* b, int32_t srcWidth, int32_t channels, T* nearA, T* nearB) {
  const int32_t ch = channels;
  // Each interval between source columns i and i + 1 yields destination columns 2i + 1 and 2i + 2.
  // Columns 0 and 2 x srcWidth - 1 are not touched here; upScale2Rows fills them. A single source
  // column gives no interval and no output.
  for (int32_t i = 0; i + 1 < srcWidth; ++i) {
    for (int32_t c = 0; c < ch; ++c) {
      const T a0 = a[i * ch + c], a1 = a[(i + 1) * ch + c];
      const T b0 = b[i * ch + c], b1 = b[(i + 1) * ch + c];
      const T am = rh(a0, a1), bm = rh(b0, b1);
      // Averaging with the midpoint approximates weights of 3/4 and 1/4.
      const T ha1 = rh(a0, am), ha2 = rh(a1, am);  // columns 2i + 1 and 2i + 2
      const T hb1 = rh(b0, bm), hb2 = rh(b1, bm);
      if (nearA != nullptr) {
        // Repeats the trick vertically, for about 9, 3, 3 and 1 sixteenths. Every half-add rounds
        // up, so the result can exceed the exact blend: with a1 = 1 and the other three samples 0,
        // each stage gives 1, although the exact value is 3/16. A single weighted sum is therefore
        // no replacement.
        nearA[(2 * i + 1) * ch + c] = rh(ha1, rh(ha1, hb1));
        nearA[(2 * i + 2) * ch + c] = rh(ha2, rh(ha2, hb2));
      }
      if (nearB != nullptr) {
        nearB[(2 * i + 1) * ch + c] = rh(hb1, rh(hb1, ha1));
        nearB[(2 * i + 2) * ch + c] = rh(hb2, rh(hb2, ha2));
      }
    }
  }
}

void pxlUpScale2PairU8C1_NEON(const uint8_t* a, const uint8_t* b, int32_t srcWidth, uint8_t* nearA,
                              uint8_t* nearB) {
  // Steps count intervals, not columns, because each reads column i + 1 as well. The last step
  // starts at n minus its width and so ends on the last source column.
  const int32_t n = srcWidth - 1;  // intervals between source columns
  auto stepQ = [&](int32_t i) __attribute__((always_inline)) {
    const uint8x16_t a0 = vld1q_u8(a + i), a1 = vld1q_u8(a + i + 1);
    const uint8x16_t b0 = vld1q_u8(b + i), b1 = vld1q_u8(b + i + 1);
    const uint8x16_t am = vrhaddq_u8(a0, a1), bm = vrhaddq_u8(b0, b1);
    const uint8x16_t ha1 = vrhaddq_u8(a0, am), ha2 = vrhaddq_u8(a1, am);
    const uint8x16_t hb1 = vrhaddq_u8(b0, bm), hb2 = vrhaddq_u8(b1, bm);
    if (nearA != nullptr) {
      uint8x16x2_t o;
      o.val[0] = vrhaddq_u8(ha1, vrhaddq_u8(ha1, hb1));
      o.val[1] = vrhaddq_u8(ha2, vrhaddq_u8(ha2, hb2));
      // The interleaving store puts val[0] in the odd columns 2i + 1 and val[1] in the even
      // columns 2i + 2. A null row pointer means that this row is outside the band.
      vst2q_u8(nearA + 2 * i + 1, o);
    }
    if (nearB != nullptr) {
      uint8x16x2_t o;
      o.val[0] = vrhaddq_u8(hb1, vrhaddq_u8(hb1, ha1));
      o.val[1] = vrhaddq_u8(hb2, vrhaddq_u8(hb2, ha2));
      vst2q_u8(nearB + 2 * i + 1, o);
    }
  };
  auto stepD = [&](int32_t i) __attribute__((always_inline)) {
    const uint8x8_t a0 = vld1_u8(a + i), a1 = vld1_u8(a + i + 1);
    const uint8x8_t b0 = vld1_u8(b + i), b1 = vld1_u8(b + i + 1);
    const uint8x8_t am = vrhadd_u8(a0, a1), bm = vrhadd_u8(b0, b1);
    const uint8x8_t ha1 = vrhadd_u8(a0, am), ha2 = vrhadd_u8(a1, am);
    const uint8x8_t hb1 = vrhadd_u8(b0, bm), hb2 = vrhadd_u8(b1, bm);
    if (nearA != nullptr) {
      uint8x8x2_t o;
      o.val[0] = vrhadd_u8(ha1, vrhadd_u8(ha1, hb1));
      o.val[1] = vrhadd_u8(ha2, vrhadd_u8(ha2, hb2));
      vst2_u8(nearA + 2 * i + 1, o);
    }
    if (nearB != nullptr) {
      uint8x8x2_t o;
      o.val[0] = vrhadd_u8(hb1, vrhadd_u8(hb1, ha1));
      o.val[1] = vrhadd_u8(hb2, vrhadd_u8(hb2, ha2));
      vst2_u8(nearB + 2 * i + 1, o);
    }
  };
  int32_t i = 0;
  if (n >= 16) {
    for (; i + 16 <= n; i += 16) stepQ(i);
    if (i < n) stepQ(n - 16);
  } else if (n >= 8) {
    // For 8 to 15 intervals two overlapping half-width steps are enough: with 11 they cover 0 to 7
    // and 3 to 10.
    stepD(0);
    if (n > 8) stepD(n - 8);
  } else {
    // The scalar form takes the number of columns, not of intervals.
    pxlUpScale2PairScalar<uint8_t>(a, b, srcWidth, 1, nearA, nearB);
  }
}

void pxlUpScale2PairU16C1_NEON(const uint16_t* a, const uint16_t* b, int32_t srcWidth, uint16_t* nearA,
                               uint16_t* nearB) {
  const int32_t n = srcWidth - 1;
  // The limit applies to the intervals, so nine source columns are the fewest that take the vector
  // path.
  if (n < 8) {
    pxlUpScale2PairScalar<uint16_t>(a, b, srcWidth, 1, nearA, nearB);
    return;
  }
  auto step = [&](int32_t i) __attribute__((always_inline)) {
    const uint16x8_t a0 = vld1q_u16(a + i), a1 = vld1q_u16(a + i + 1);
    const uint16x8_t b0 = vld1q_u16(b + i), b1 = vld1q_u16(b + i + 1);
    const uint16x8_t am = vrhaddq_u16(a0, a1), bm = vrhaddq_u16(b0, b1);
    const uint16x8_t ha1 = vrhaddq_u16(a0, am), ha2 = vrhaddq_u16(a1, am);
    const uint16x8_t hb1 = vrhaddq_u16(b0, bm), hb2 = vrhaddq_u16(b1, bm);
    if (nearA != nullptr) {
      uint16x8x2_t o;
      o.val[0] = vrhaddq_u16(ha1, vrhaddq_u16(ha1, hb1));
      o.val[1] = vrhaddq_u16(ha2, vrhaddq_u16(ha2, hb2));
      vst2q_u16(nearA + 2 * i + 1, o);
    }
    if (nearB != nullptr) {
      uint16x8x2_t o;
      o.val[0] = vrhaddq_u16(hb1, vrhaddq_u16(hb1, ha1));
      o.val[1] = vrhaddq_u16(hb2, vrhaddq_u16(hb2, ha2));
      vst2q_u16(nearB + 2 * i + 1, o);
    }
  };
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) step(i);
  // Writes only between the first and last destination columns, like the loop, so the end pixels
  // remain for the caller.
  if (i < n) step(n - 8);
}

// Four-channel 16-bit rows use the exact weights 9, 3, 3 and 1 with one rounding, unlike the
// nested half-adds of the pair kernels: with a1 = 1 and the other samples 0 this gives (3 + 8) >>
// 4 = 0, where those give 1. n is the nearer source row and o the other one.
void pxlUpScale2RowU16C4Scalar(const uint16_t* n, const uint16_t* o, int32_t srcWidth, uint16_t* out) {
  const int32_t last = srcWidth - 1;
  for (int32_t c = 0; c < 4; ++c) {
    // The end columns have no second horizontal neighbour, so only the vertical weights 3 and 1
    // remain.
    out[c] = static_cast<uint16_t>((3u * n[c] + o[c] + 2u) >> 2);
    out[(2 * last + 1) * 4 + c] = static_cast<uint16_t>((3u * n[last * 4 + c] + o[last * 4 + c] + 2u) >> 2);
  }
  for (int32_t i = 0; i < last; ++i) {
    for (int32_t c = 0; c < 4; ++c) {
      const uint32_t a0 = n[i * 4 + c], a1 = n[(i + 1) * 4 + c];
      const uint32_t o0 = o[i * 4 + c], o1 = o[(i + 1) * 4 + c];
      out[(2 * i + 1) * 4 + c] = static_cast<uint16_t>((9 * a0 + 3 * a1 + 3 * o0 + o1 + 8) >> 4);
      out[(2 * i + 2) * 4 + c] = static_cast<uint16_t>((9 * a1 + 3 * a0 + 3 * o1 + o0 + 8) >> 4);
    }
  }
}

void pxlUpScale2RowU16C4_NEON(const uint16_t* n, const uint16_t* o, int32_t srcWidth, uint16_t* out) {
  // The ends are written first and separately, as in the scalar form, which also covers a source
  // of one column, where the loop below does not run.
  const int32_t last = srcWidth - 1;
  {
    const uint16x4_t n0 = vld1_u16(n), o0 = vld1_u16(o);
    const uint16x4_t nl = vld1_u16(n + last * 4), ol = vld1_u16(o + last * 4);
    vst1_u16(out, vrshrn_n_u32(vaddw_u16(vmull_n_u16(n0, 3), o0), 2));
    vst1_u16(out + (2 * last + 1) * 4, vrshrn_n_u32(vaddw_u16(vmull_n_u16(nl, 3), ol), 2));
  }
  for (int32_t i = 0; i < last; ++i) {
    const uint16x4_t a0 = vld1_u16(n + i * 4), a1 = vld1_u16(n + i * 4 + 4);
    const uint16x4_t o0 = vld1_u16(o + i * 4), o1 = vld1_u16(o + i * 4 + 4);
    // x1 gathers destination pixel 2i + 1 and x2 pixel 2i + 2, with the roles of the neighbours
    // swapped. The 16-bit samples are widened by the multiply, since the weights add to 16 and the
    // sums need 20 bits.
    uint32x4_t x1 = vmull_n_u16(a0, 9);
    uint32x4_t x2 = vmull_n_u16(a1, 9);
    x1 = vmlal_n_u16(x1, a1, 3);
    x2 = vmlal_n_u16(x2, a0, 3);
    x1 = vmlal_n_u16(x1, o0, 3);
    x2 = vmlal_n_u16(x2, o1, 3);
    x1 = vaddw_u16(x1, o1);
    x2 = vaddw_u16(x2, o0);
    // The two pixels are adjacent in the output, so one store writes both. Each step handles a
    // whole interval, which is why there is no tail.
    vst1q_u16(out + (2 * i + 1) * 4, vcombine_u16(vrshrn_n_u32(x1, 4), vrshrn_n_u32(x2, 4)));
  }
}

namespace {

template <typename T>
void copyPixel(T* dst, const T* src, int32_t channels) {
  std::memcpy(dst, src, sizeof(T) * channels);
}

// Only unsigned 8- and 16-bit rows with one channel have vector forms; everything else takes the
// scalar pair. All three leave the end columns unwritten.
template <typename T>
void upScale2Pair(const T* a, const T* b, int32_t srcWidth, int32_t channels, T* nearA, T* nearB) {
  if constexpr (std::is_same_v<T, uint8_t>) {
    if (channels == 1) return pxlUpScale2PairU8C1_NEON(a, b, srcWidth, nearA, nearB);
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    if (channels == 1) return pxlUpScale2PairU16C1_NEON(a, b, srcWidth, nearA, nearB);
  }
  pxlUpScale2PairScalar<T>(a, b, srcWidth, channels, nearA, nearB);
}

// Writes exactly destination rows [first, last) of a 2x enlargement. Row y lies
// between source rows r = floor((y - 1) / 2) and r + 1 (clamped), nearer r when
// y is odd. The end pixels come from the nearer row, or from row r + 1 in the
// odd rows when oddEndsFromBelow is set (the 16-bit grey kernel).
template <typename T>
void upScale2Rows(const T* src, ptrdiff_t srcStride, int32_t srcWidth, int32_t srcHeight, T* dst,
                  ptrdiff_t dstStride, int32_t first, int32_t last, int32_t channels, bool oddEndsFromBelow) {
  const int32_t ch = channels;
  const int32_t lastCol = srcWidth - 1;
  // Clamping repeats the edge row outside the image. Row -1 becomes row 0, so destination row 0
  // blends source row 0 with itself.
  auto srcRow = [&](int32_t r) { return src + std::min(std::max(r, 0), srcHeight - 1) * srcStride; };
  for (int32_t y = first; y < last;) {
    // For y = 0 this gives r = -1: rowA would be row -1 and stays null, rowB is row 0, and y moves
    // on to 1. For y = 5 it gives r = 2, whose pair is rows 5 and 6.
    const int32_t r = floorDiv(y - 1, 2);
    const T* a = srcRow(r);
    const T* b = srcRow(r + 1);
    T* rowA = nullptr;  // destination row 2r + 1, nearer a
    T* rowB = nullptr;  // destination row 2r + 2, nearer b
    // A band may begin or end in the middle of a pair. The row outside it stays null, so a row
    // that may belong to another band is not written.
    if (2 * r + 1 >= first && 2 * r + 1 < last) rowA = dst + (2 * r + 1) * dstStride;
    if (2 * r + 2 >= first && 2 * r + 2 < last) rowB = dst + (2 * r + 2) * dstStride;
    upScale2Pair<T>(a, b, srcWidth, ch, rowA, rowB);
    if (rowA != nullptr) {
      // End pixels are plain copies of one source row, without a vertical blend, so this choice
      // directly decides their value.
      const T* ends = oddEndsFromBelow ? b : a;
      copyPixel(rowA, ends, ch);
      copyPixel(rowA + (2 * lastCol + 1) * ch, ends + lastCol * ch, ch);
    }
    if (rowB != nullptr) {
      copyPixel(rowB, b, ch);
      copyPixel(rowB + (2 * lastCol + 1) * ch, b + lastCol * ch, ch);
    }
    // The pair ended at row 2r + 2, so this is the first row of the next one.
    y = 2 * r + 3;
  }
}

}  // namespace

template <typename T>
void pxlUpScale2Tp(const T* src, ptrdiff_t srcStride, int32_t srcWidth, int32_t srcHeight, T* dst,
                   ptrdiff_t dstStride, int32_t rowStart, int32_t rowEnd, int32_t channels) {
  // Row pairs between two source rows: a band that is not the first begins
  // one row early, one that is not the last ends one row early.
  const int32_t dstHeight = 2 * srcHeight;
  // The shift keeps row pairs whole when bands start on even rows. For 16 rows split at 8, the
  // first band writes 0 to 6 and the second 7 to 15, and rows 7 and 8 form one pair. Adjoining
  // bands cover each row once, but a single band does not fill exactly the rows it was given.
  const int32_t first = rowStart == 0 ? 0 : rowStart - 1;
  const int32_t last = rowEnd >= dstHeight ? dstHeight : rowEnd - 1;
  upScale2Rows<T>(src, srcStride, srcWidth, srcHeight, dst, dstStride, first, last, channels, false);
}

// Writes exactly the rows from rowStart up to rowEnd, without the shift of pxlUpScale2Tp, and
// takes the odd rows' end pixels from the source row below. Bands of one image should not be
// divided between the two, since a row at the seam would be missed or done twice.
void UpScale2U16C1_NEON(const uint16_t* src, ptrdiff_t srcStride, int32_t srcWidth, int32_t srcHeight,
                        uint16_t* dst, ptrdiff_t dstStride, int32_t rowStart, int32_t rowEnd) {
  upScale2Rows<uint16_t>(src, srcStride, srcWidth, srcHeight, dst, dstStride, rowStart, rowEnd, 1, true);
}

void UpScale2U16C4_NEON(const uint16_t* src, ptrdiff_t srcStride, int32_t srcWidth, int32_t srcHeight,
                        uint16_t* dst, ptrdiff_t dstStride, int32_t rowStart, int32_t rowEnd) {
  for (int32_t y = rowStart; y < rowEnd; ++y) {
    const int32_t k = y / 2;
    // Each destination row lies nearer to source row k, and its parity tells on which side the
    // other one is: row 5 uses rows 2 and 3, row 4 uses rows 2 and 1. At the image edge the clamp
    // makes both the same row, and the vertical weights then cancel out.
    const int32_t other = (y & 1) != 0 ? std::min(k + 1, srcHeight - 1) : std::max(k - 1, 0);
    pxlUpScale2RowU16C4_NEON(src + k * srcStride, src + other * srcStride, srcWidth, dst + y * dstStride);
  }
}

// ---- exact 4x ----------------------------------------------------------------

template <typename T>
void pxlUpScale4RowHScalar(const T* s, int32_t srcWidth, int32_t channels, T* out) {
  const int32_t ch = channels;
  const int32_t lastCol = srcWidth - 1;
  for (int32_t c = 0; c < ch; ++c) {
    // The first two and last two destination columns lie outside the outermost source centres, so
    // they repeat the edge sample. With one source column these two statements fill all four
    // outputs.
    out[c] = out[ch + c] = s[c];
    out[(4 * lastCol + 2) * ch + c] = out[(4 * lastCol + 3) * ch + c] = s[lastCol * ch + c];
  }
  for (int32_t j = 0; j < lastCol; ++j) {
    for (int32_t c = 0; c < ch; ++c) {
      const T p0 = s[j * ch + c], p1 = s[(j + 1) * ch + c];
      for (int32_t k = 0; k < 4; ++k) {
        // Interval j fills columns 4j + 2 to 4j + 5, the four phases in order. The values are
        // rounded to T here, before any vertical stage.
        out[(4 * j + 2 + k) * ch + c] = eighths(p0, p1, kPhaseWeights[k][0], kPhaseWeights[k][1]);
      }
    }
  }
}

template <typename T>
void pxlUpScale4RowVScalar(const T* a, const T* b, int32_t wa, int32_t wb, T* out, int32_t count) {
  // Run on two rows from pxlUpScale4RowHScalar, this gives the same values as the pair functions,
  // which apply the same two stages in the same order.
  for (int32_t i = 0; i < count; ++i) out[i] = eighths(a[i], b[i], wa, wb);
}

// Writes up to four destination rows between source rows a and b, including the end columns, which
// the 2x pair function leaves to its caller. Rounding after each stage is part of the result: with
// a = 0, 4 and b = 0, 0 the first phase gives 1 horizontally and (7 + 4) >> 3 = 1 vertically,
// while one sum in 64ths would round 28/64 to 0.
template <typename T>
void pxlUpScale4PairScalar(const T* a, const T* b, int32_t srcWidth, int32_t channels, T* const out[4]) {
  const int32_t ch = channels;
  const int32_t lastCol = srcWidth - 1;
  // Horizontal stage of both rows, four values per interval, then the
  // vertical stage per phase.
  T ha[4], hb[4];
  // Blends count columns, starting at destination column col, for one channel, once per wanted
  // row. Entry m of out doubles as the vertical phase, so a skipped row must be a null entry and
  // not a shorter list.
  auto emit = [&](int32_t col, const T* va, const T* vb, int32_t count, int32_t c) {
    for (int32_t m = 0; m < 4; ++m) {
      if (out[m] == nullptr) continue;
      for (int32_t k = 0; k < count; ++k) {
        out[m][(col + k) * ch + c] = eighths(va[k], vb[k], kPhaseWeights[m][0], kPhaseWeights[m][1]);
      }
    }
  };
  for (int32_t c = 0; c < ch; ++c) {
    ha[0] = ha[1] = a[c];
    // The horizontal stage is a repetition at the edges, so two equal values go through the same
    // vertical stage as the interior.
    hb[0] = hb[1] = b[c];
    emit(0, ha, hb, 2, c);
    ha[0] = ha[1] = a[lastCol * ch + c];
    hb[0] = hb[1] = b[lastCol * ch + c];
    emit(4 * lastCol + 2, ha, hb, 2, c);
  }
  for (int32_t j = 0; j < lastCol; ++j) {
    for (int32_t c = 0; c < ch; ++c) {
      for (int32_t k = 0; k < 4; ++k) {
        ha[k] = eighths(a[j * ch + c], a[(j + 1) * ch + c], kPhaseWeights[k][0], kPhaseWeights[k][1]);
        hb[k] = eighths(b[j * ch + c], b[(j + 1) * ch + c], kPhaseWeights[k][0], kPhaseWeights[k][1]);
      }
      emit(4 * j + 2, ha, hb, 4, c);
    }
  }
}

namespace {

// The pair kernels' end columns: horizontally the row's end pixels, blended
// vertically like any other column.
template <typename T>
void upScale4Ends(const T* a, const T* b, int32_t srcWidth, T* const out[4]) {
  const int32_t lastCol = srcWidth - 1;
  for (int32_t m = 0; m < 4; ++m) {
    // Null entries are rows outside the band.
    if (out[m] == nullptr) continue;
    const T left = eighths(a[0], b[0], kPhaseWeights[m][0], kPhaseWeights[m][1]);
    const T right = eighths(a[lastCol], b[lastCol], kPhaseWeights[m][0], kPhaseWeights[m][1]);
    out[m][0] = out[m][1] = left;
    out[m][4 * lastCol + 2] = out[m][4 * lastCol + 3] = right;
  }
}

}  // namespace

void pxlUpScale4PairU8C1_NEON(const uint8_t* a, const uint8_t* b, int32_t srcWidth, uint8_t* const out[4]) {
  const int32_t n = srcWidth - 1;
  // This check must precede upScale4Ends, because the scalar form writes its own end columns.
  if (n < 8) {
    pxlUpScale4PairScalar<uint8_t>(a, b, srcWidth, 1, out);
    return;
  }
  upScale4Ends<uint8_t>(a, b, srcWidth, out);
  uint8x8_t w[4][2];
  for (int k = 0; k < 4; ++k) {
    w[k][0] = vdup_n_u8(static_cast<uint8_t>(kPhaseWeights[k][0]));
    w[k][1] = vdup_n_u8(static_cast<uint8_t>(kPhaseWeights[k][1]));
  }
  auto step = [&](int32_t j) __attribute__((always_inline)) {
    const uint8x8_t a0 = vld1_u8(a + j), a1 = vld1_u8(a + j + 1);
    const uint8x8_t b0 = vld1_u8(b + j), b1 = vld1_u8(b + j + 1);
    uint8x8_t ha[4], hb[4];
    for (int k = 0; k < 4; ++k) {
      // Both weights add to 8, so the 16-bit sum is at most 2040 and the rounding narrow gives the
      // same value as eighths; no saturation is needed for unsigned samples.
      ha[k] = vrshrn_n_u16(vmlal_u8(vmull_u8(a0, w[k][0]), a1, w[k][1]), 3);
      hb[k] = vrshrn_n_u16(vmlal_u8(vmull_u8(b0, w[k][0]), b1, w[k][1]), 3);
    }
    for (int m = 0; m < 4; ++m) {
      if (out[m] == nullptr) continue;
      uint8x8x4_t o;
      for (int k = 0; k < 4; ++k) o.val[k] = vrshrn_n_u16(vmlal_u8(vmull_u8(ha[k], w[m][0]), hb[k], w[m][1]), 3);
      // Interleaves the four horizontal phases into 32 consecutive columns. The final step, at j =
      // n - 8, ends just before column 4n + 2, where the right end columns begin.
      vst4_u8(out[m] + 4 * j + 2, o);
    }
  };
  int32_t j = 0;
  for (; j + 8 <= n; j += 8) step(j);
  // With 11 intervals the loop covers 0 to 7 and this step 3 to 10; the repeated columns receive
  // equal values.
  if (j < n) step(n - 8);
}

void pxlUpScale4PairU16C1_NEON(const uint16_t* a, const uint16_t* b, int32_t srcWidth, uint16_t* const out[4]) {
  const int32_t n = srcWidth - 1;
  if (n < 4) {
    pxlUpScale4PairScalar<uint16_t>(a, b, srcWidth, 1, out);
    return;
  }
  upScale4Ends<uint16_t>(a, b, srcWidth, out);
  auto step = [&](int32_t j) __attribute__((always_inline)) {
    const uint16x4_t a0 = vld1_u16(a + j), a1 = vld1_u16(a + j + 1);
    const uint16x4_t b0 = vld1_u16(b + j), b1 = vld1_u16(b + j + 1);
    uint16x4_t ha[4], hb[4];
    for (int k = 0; k < 4; ++k) {
      const uint16_t w0 = static_cast<uint16_t>(kPhaseWeights[k][0]);
      const uint16_t w1 = static_cast<uint16_t>(kPhaseWeights[k][1]);
      // Here the weights are passed as scalars, and the products widen to 32 bits because eight
      // times 65535 does not fit in 16.
      ha[k] = vrshrn_n_u32(vmlal_n_u16(vmull_n_u16(a0, w0), a1, w1), 3);
      hb[k] = vrshrn_n_u32(vmlal_n_u16(vmull_n_u16(b0, w0), b1, w1), 3);
    }
    for (int m = 0; m < 4; ++m) {
      if (out[m] == nullptr) continue;
      const uint16_t w0 = static_cast<uint16_t>(kPhaseWeights[m][0]);
      const uint16_t w1 = static_cast<uint16_t>(kPhaseWeights[m][1]);
      uint16x4x4_t o;
      for (int k = 0; k < 4; ++k) o.val[k] = vrshrn_n_u32(vmlal_n_u16(vmull_n_u16(ha[k], w0), hb[k], w1), 3);
      vst4_u16(out[m] + 4 * j + 2, o);
    }
  };
  int32_t j = 0;
  for (; j + 4 <= n; j += 4) step(j);
  if (j < n) step(n - 4);
}

void pxlUpScale4PairS16C1_NEON(const int16_t* a, const int16_t* b, int32_t srcWidth, int16_t* const out[4]) {
  const int32_t n = srcWidth - 1;
  if (n < 4) {
    pxlUpScale4PairScalar<int16_t>(a, b, srcWidth, 1, out);
    return;
  }
  upScale4Ends<int16_t>(a, b, srcWidth, out);
  auto step = [&](int32_t j) __attribute__((always_inline)) {
    const int16x4_t a0 = vld1_s16(a + j), a1 = vld1_s16(a + j + 1);
    const int16x4_t b0 = vld1_s16(b + j), b1 = vld1_s16(b + j + 1);
    int16x4_t ha[4], hb[4];
    for (int k = 0; k < 4; ++k) {
      const int16_t w0 = static_cast<int16_t>(kPhaseWeights[k][0]);
      const int16_t w1 = static_cast<int16_t>(kPhaseWeights[k][1]);
      // The signed version narrows with saturation, the counterpart of the clamp in eighths. The
      // rounding shift floors after adding 4, so -1 and -2 at weights 7 and 1 give (-9 + 4) >> 3 =
      // -1 in both forms.
      ha[k] = vqrshrn_n_s32(vmlal_n_s16(vmull_n_s16(a0, w0), a1, w1), 3);
      hb[k] = vqrshrn_n_s32(vmlal_n_s16(vmull_n_s16(b0, w0), b1, w1), 3);
    }
    for (int m = 0; m < 4; ++m) {
      if (out[m] == nullptr) continue;
      const int16_t w0 = static_cast<int16_t>(kPhaseWeights[m][0]);
      const int16_t w1 = static_cast<int16_t>(kPhaseWeights[m][1]);
      int16x4x4_t o;
      for (int k = 0; k < 4; ++k) o.val[k] = vqrshrn_n_s32(vmlal_n_s16(vmull_n_s16(ha[k], w0), hb[k], w1), 3);
      vst4_s16(out[m] + 4 * j + 2, o);
    }
  };
  int32_t j = 0;
  for (; j + 4 <= n; j += 4) step(j);
  if (j < n) step(n - 4);
}

namespace {

// One-channel 8- and 16-bit rows go to vector kernels. The 32-bit types match none of the
// constexpr branches and fall through to the scalar form even with one channel.
template <typename T>
void upScale4Pair(const T* a, const T* b, int32_t srcWidth, int32_t channels, T* const out[4]) {
  if (channels == 1) {
    if constexpr (std::is_same_v<T, uint8_t>) return pxlUpScale4PairU8C1_NEON(a, b, srcWidth, out);
    if constexpr (std::is_same_v<T, uint16_t>) return pxlUpScale4PairU16C1_NEON(a, b, srcWidth, out);
    if constexpr (std::is_same_v<T, int16_t>) return pxlUpScale4PairS16C1_NEON(a, b, srcWidth, out);
  }
  pxlUpScale4PairScalar<T>(a, b, srcWidth, channels, out);
}

// Writes exactly destination rows [first, last) of a 4x enlargement: row y has
// phase (y - 2) mod 4 between source rows j = floor((y - 2) / 4) and j + 1,
// clamped to the image.
template <typename T>
void upScale4Rows(const T* src, ptrdiff_t srcStride, int32_t srcWidth, int32_t srcHeight, T* dst,
                  ptrdiff_t dstStride, int32_t first, int32_t last, int32_t channels) {
  auto srcRow = [&](int32_t r) { return src + std::min(std::max(r, 0), srcHeight - 1) * srcStride; };
  for (int32_t y = first; y < last;) {
    // For y = 0 this gives j = -1, a quad of rows -2 to 1 with both sources clamped to row 0.
    // Entries 0 and 1 stay null, entries 2 and 3 receive rows 0 and 1, and since the weights add
    // to 8 the vertical stage leaves row 0 unchanged. The next y is then 2.
    const int32_t j = floorDiv(y - 2, 4);
    T* out[4] = {nullptr, nullptr, nullptr, nullptr};
    for (int32_t k = 0; k < 4; ++k) {
      const int32_t row = 4 * j + 2 + k;
      // The position k must stay tied to the row even at band edges, because the pair kernels use
      // it to choose the vertical weights.
      if (row >= first && row < last) out[k] = dst + row * dstStride;
    }
    upScale4Pair<T>(srcRow(j), srcRow(j + 1), srcWidth, channels, out);
    y = 4 * j + 6;
  }
}

}  // namespace

template <typename T>
void pxlUpScale4Tp(const T* src, ptrdiff_t srcStride, int32_t srcWidth, int32_t srcHeight, T* dst,
                   ptrdiff_t dstStride, int32_t rowStart, int32_t rowEnd, int32_t channels) {
  // Quads between two source rows: a band writes from two rows past its start
  // to two rows past its end; the first band adds rows 0 and 1.
  const int32_t dstHeight = 4 * srcHeight;
  // For 16 rows split at 8, the first band writes rows 0 to 9 and the second 10 to 15, its end
  // being cut from 18 to 16. Row 10 begins the quad of source row 2, so band starts that are
  // multiples of four keep every quad in one band. A band other than the last writes two rows
  // beyond its nominal end.
  const int32_t first = rowStart == 0 ? 0 : rowStart + 2;
  const int32_t last = std::min(rowEnd + 2, dstHeight);
  upScale4Rows<T>(src, srcStride, srcWidth, srcHeight, dst, dstStride, first, last, channels);
}

// Covers exactly the requested rows without the two-row shift of pxlUpScale4Tp; a band may cut
// through a quad, which is then computed once for each side.
void UpScale4U16C1_NEON(const uint16_t* src, ptrdiff_t srcStride, int32_t srcWidth, int32_t srcHeight,
                        uint16_t* dst, ptrdiff_t dstStride, int32_t rowStart, int32_t rowEnd) {
  upScale4Rows<uint16_t>(src, srcStride, srcWidth, srcHeight, dst, dstStride, rowStart, rowEnd, 1);
}

// Signed counterpart with the same exact band limits, so its bands should not be mixed with
// shifted ones in one image.
void UpScale4S16C1_NEON(const int16_t* src, ptrdiff_t srcStride, int32_t srcWidth, int32_t srcHeight,
                        int16_t* dst, ptrdiff_t dstStride, int32_t rowStart, int32_t rowEnd) {
  upScale4Rows<int16_t>(src, srcStride, srcWidth, srcHeight, dst, dstStride, rowStart, rowEnd, 1);
}

// ---- instances -----------------------------------------------------------------

#define PXL_EXACT_INSTANCES(T)                                                                                    \
  template void pxlLinearRowHTp<T, pxlResizeWide<T>::type>(const T*, pxlResizeWide<T>::type*, const uint16_t*,    \
                                                           const uint16_t*, const uint16_t*, int32_t, int32_t);   \
  template void pxlLinearRowsVTp<T, pxlResizeWide<T>::type>(const pxlResizeWide<T>::type*,                        \
                                                            const pxlResizeWide<T>::type*, int32_t, T*, int32_t); \
  template void pxlLinearRowsVScalar<T, pxlResizeWide<T>::type>(                                                  \
      const pxlResizeWide<T>::type*, const pxlResizeWide<T>::type*, int32_t, T*, int32_t);                       \
  template void pxlLinearColsVTp<T, pxlResizeWide<T>::type>(const T*, const T*, int32_t, pxlResizeWide<T>::type*, \
                                                            int32_t);                                             \
  template void pxlLinearColsVScalar<T, pxlResizeWide<T>::type>(const T*, const T*, int32_t,                      \
                                                                pxlResizeWide<T>::type*, int32_t);                \
  template void pxlLinearRowHRoundTp<T, pxlResizeWide<T>::type>(const pxlResizeWide<T>::type*, T*,                \
                                                                const uint16_t*, const uint16_t*,                 \
                                                                const uint16_t*, int32_t, int32_t);               \
  template int32_t pxlDownScale2Tp<T>(const T*, ptrdiff_t, T*, ptrdiff_t, int32_t, int32_t, int32_t);            \
  template int32_t pxlDownScale4Tp<T>(const T*, ptrdiff_t, T*, ptrdiff_t, int32_t, int32_t, int32_t);            \
  template void pxlDownScale2Scalar<T>(const T*, ptrdiff_t, T*, ptrdiff_t, int32_t, int32_t, int32_t);           \
  template void pxlDownScale4Scalar<T>(const T*, ptrdiff_t, T*, ptrdiff_t, int32_t, int32_t, int32_t, bool);     \
  template void pxlUpScale2PairScalar<T>(const T*, const T*, int32_t, int32_t, T*, T*);                          \
  template void pxlUpScale2Tp<T>(const T*, ptrdiff_t, int32_t, int32_t, T*, ptrdiff_t, int32_t, int32_t,         \
                                 int32_t);                                                                        \
  template void pxlUpScale4RowHScalar<T>(const T*, int32_t, int32_t, T*);                                        \
  template void pxlUpScale4RowVScalar<T>(const T*, const T*, int32_t, int32_t, T*, int32_t);                     \
  template void pxlUpScale4PairScalar<T>(const T*, const T*, int32_t, int32_t, T* const[4]);                     \
  template void pxlUpScale4Tp<T>(const T*, ptrdiff_t, int32_t, int32_t, T*, ptrdiff_t, int32_t, int32_t, int32_t);

// The template bodies are defined in this source, so code elsewhere that relies on the header's
// declarations can link only the element types instantiated here. pxlResizeWide supplies the
// intermediate type for each; calling a template with another pairing compiles against a
// declaration but has no definition to link to.
PXL_EXACT_INSTANCES(uint8_t)
PXL_EXACT_INSTANCES(uint16_t)
PXL_EXACT_INSTANCES(int16_t)
PXL_EXACT_INSTANCES(int32_t)
PXL_EXACT_INSTANCES(uint32_t)
#undef PXL_EXACT_INSTANCES
