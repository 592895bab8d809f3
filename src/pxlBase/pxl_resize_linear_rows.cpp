// Row kernels of the general bilinear path: the horizontal pass, the vertical
// pass over two buffered rows, and the vertical-first form of reductions with
// its pair table.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "pxlBase/pxl_neon.h"
#include "pxlBase/pxl_resize_planes.h"
#include "pxlBase/pxl_resize_rows.h"
#include "pxlBase/pxl_row.h"

namespace {

// Blends two source pixels per output pixel and leaves the result scaled by 256. Samples 10 and 20
// with weight 64 give 192 x 10 + 64 x 20 = 3200, or 12.5 x 256, so the fraction survives for the
// vertical pass. W must hold 256 times the largest sample; for uint8_t that is 65280, which fits
// 16 bits.
template <typename T, typename W, int CH>
void linearRowH(const T* s, W* out, const uint16_t* left, const uint16_t* right, const uint16_t* weight,
                int32_t dstWidth) {
  for (int32_t x = 0; x < dstWidth; ++x) {
    const W w = static_cast<W>(weight[x]);
    const W wl = static_cast<W>(256 - weight[x]);
    const T* pl = s + static_cast<ptrdiff_t>(left[x]) * CH;
    const T* pr = s + static_cast<ptrdiff_t>(right[x]) * CH;
    for (int c = 0; c < CH; ++c) {
      out[x * CH + c] = static_cast<W>(wl * static_cast<W>(pl[c]) + w * static_cast<W>(pr[c]));
    }
  }
}

}  // namespace

// Common channel counts get a loop with a fixed inner length; two channels use the same formula
// below with a run-time count.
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

// Takes two rows already scaled by 256; the vertical weights add another factor of 256, which the
// 16-bit shift removes with a single rounding. Values 3200 and 6400 with wy 128 give 1228800, or
// 18.75 x 65536, and come out as 19. count is in samples, not pixels.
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
      // Halves are rounded away from zero: -1.5 x 65536 gives -((32768 + 98304) >> 16) = -2,
      // mirroring the 2 of +1.5. Adding half and shifting would give -1.
      const int64_t r = v >= 0 ? (v + 32768) >> 16 : -((32768 - v) >> 16);
      out[i] = pxlSaturate<int16_t>(r);
    }
  } else {
    for (int32_t i = 0; i < count; ++i) {
      const W v = static_cast<W>(wy) * bottom[i] + static_cast<W>(256 - wy) * top[i];
      out[i] = static_cast<T>((v + 32768) >> 16);
    }
  }
}

namespace {

// Gives the same results as the scalar form. For values 3200 and 6400 with wy 128, P = 128 x 25 +
// 128 x 12 = 4736 and Q = 128 x 128 = 16384, so (4736 + 64 + 128) >> 8 = 19. The dropped low byte
// of Q cannot matter, because it lies below the bits that the final shift by 8 keeps and the added
// 128 cannot make it carry.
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
    const uint16x8_t p = vmlaq_n_u16(vmulq_n_u16(vshrq_n_u16(b, 8), wb), vshrq_n_u16(t, 8), wt);
    const uint16x8_t q = vmlaq_n_u16(vmulq_n_u16(vandq_u16(b, lowByte), wb), vandq_u16(t, lowByte), wt);
    vst1_u8(out + i, vmovn_u16(vrshrq_n_u16(vaddq_u16(p, vshrq_n_u16(q, 8)), 8)));
  };
  int32_t i = 0;
  for (; i + 8 <= count; i += 8) step(i);
  if (i < count) {
    if (count >= 8) {
      // The tail repeats a full block that ends at the last sample: with count 13 it covers 5 to
      // 12 and rewrites 5 to 7 with equal values. This relies on out not overlapping the input
      // rows.
      step(count - 8);
    } else {
      pxlLinearRowsVScalar<uint8_t, uint16_t>(top + i, bottom + i, wy, out + i, count - i);
    }
  }
}

// The final 16-bit addition cannot wrap. With both inputs at their peak, 256 x 65535 = 0xFFFF00,
// the high bytes give 256 x 255 = 65280 and the low halves 255, together 65535.
void linearRowsVU16Neon(const uint32_t* top, const uint32_t* bottom, int32_t wy, uint16_t* out, int32_t count) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "low half first in memory");  // also the pair loads
  // Rows hold values below 2^24. Split each into its high byte and low 16 bits:
  // v = 65536 (wb Bh + wt Th) + (wb Bl + wt Tl), so that every product stays
  // a 16 x 16-bit one and (v + 32768) >> 16 = high part + rounded low part.
  const uint16_t wb = static_cast<uint16_t>(wy);
  const uint16_t wt = static_cast<uint16_t>(256 - wy);
  auto step = [&](int32_t i) __attribute__((always_inline)) {
    const uint16x8x2_t b = vld2q_u16(reinterpret_cast<const uint16_t*>(bottom + i));  // low, high halves
    const uint16x8x2_t t = vld2q_u16(reinterpret_cast<const uint16_t*>(top + i));
    const uint16x8_t high = vmlaq_n_u16(vmulq_n_u16(b.val[1], wb), t.val[1], wt);
    uint32x4_t lo = vmull_n_u16(vget_low_u16(b.val[0]), wb);
    uint32x4_t hi = vmull_n_u16(vget_high_u16(b.val[0]), wb);
    lo = vmlal_n_u16(lo, vget_low_u16(t.val[0]), wt);
    hi = vmlal_n_u16(hi, vget_high_u16(t.val[0]), wt);
    const uint16x8_t low = vcombine_u16(vrshrn_n_u32(lo, 16), vrshrn_n_u32(hi, 16));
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

// The vector forms take their rows as uint16_t and uint32_t, so pxlResizeWide must keep those
// types for uint8_t and uint16_t. The remaining types use the scalar loop.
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
// The sum itself reaches only -2^31, but subtracting it from 32768 in roundBlend would leave the
// 32-bit range. The default type is enough for uint16_t: 65535 x 65536 + 32768 = 4294934528 is
// still below 2^32.
template <>
struct BlendSum<int16_t> {
  using type = int64_t;
};
template <>
struct BlendSum<int32_t> {
  using type = int64_t;
};
template <>
struct BlendSum<uint32_t> {
  using type = uint64_t;
};

// The rounding of each instance, applied to a sum scaled by 65536.
template <typename T, typename S>
inline T roundBlend(S v) {
  // Must round like pxlLinearRowsVScalar. The weighted sums are exact integers up to this point,
  // so both pass orders then return the same pixels.
  if constexpr (std::is_same_v<T, int16_t>) {
    const int64_t r = v >= 0 ? (v + 32768) >> 16 : -((32768 - v) >> 16);
    return pxlSaturate<int16_t>(r);
  } else {
    // For int32_t this rounds halves upward: -1.5 x 65536 + 32768 = -65536 shifts to -1, where the
    // int16_t branch gives -2.
    return static_cast<T>((v + 32768) >> 16);
  }
}

// Second pass of the vertical-first order: v is a source-width row scaled by 256, and the column
// weights raise the scale to 65536 before rounding. CH = 0 selects the run-time channel count; a
// positive CH overrides the channels argument.
template <typename T, typename W, int CH>
void linearRowHRound(const W* v, T* out, const uint16_t* left, const uint16_t* right, const uint16_t* weight,
                     int32_t dstWidth, int32_t channels) {
  using S = typename BlendSum<T>::type;
  const int32_t ch = CH > 0 ? CH : channels;
  for (int32_t x = 0; x < dstWidth; ++x) {
    const S w = static_cast<S>(weight[x]);
    const S wl = static_cast<S>(256 - weight[x]);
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

// Blends two source rows into one scaled by 256. 16-bit lanes suffice because the weights add up
// to 256, which limits a sum to 65280. Rows under sixteen samples use the scalar form; longer ones
// end with an overlapping block.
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
  // The pair table can supply w = 256 and wl = 0. Then P = 256 Bh and Q = 256 Bl, P + (Q >> 8) is
  // b itself, and the result is b rounded.
  const uint16x8_t lowByte = vdupq_n_u16(0xFF);
  const uint16x8_t p = vmlaq_u16(vmulq_u16(vshrq_n_u16(a, 8), wl), vshrq_n_u16(b, 8), w);
  const uint16x8_t q = vmlaq_u16(vmulq_u16(vandq_u16(a, lowByte), wl), vandq_u16(b, lowByte), w);
  return vmovn_u16(vrshrq_n_u16(vaddq_u16(p, vshrq_n_u16(q, 8)), 8));
}

}  // namespace

// Rewrites the columns so that each output pixel reads pair[x] and pair[x] + 1, both inside the
// row, which lets the kernels load neighbours together. False means a one-column source or columns
// that are not equal or adjacent; the output arrays may then be partly filled and must not be
// used.
bool pxlLinearPairTable(const uint16_t* left, const uint16_t* right, const uint16_t* weight, int32_t srcWidth,
                        int32_t dstWidth, uint16_t* pair, uint16_t* pairWeight) {
  if (srcWidth < 2) return false;
  for (int32_t x = 0; x < dstWidth; ++x) {
    if (right[x] == left[x] + 1) {
      pair[x] = left[x];
      pairWeight[x] = weight[x];
    } else if (right[x] == left[x]) {
      // One column only: full weight on it, from whichever side has a neighbour.
      const bool last = left[x] + 1 >= srcWidth;
      // With srcWidth 4, left = right = 3 becomes pair 2 with weight 256, all on column 3, since
      // pair 3 would read past the row. left = right = 0 becomes pair 0 with weight 0. The old
      // weight can go because both its samples were the same.
      pair[x] = static_cast<uint16_t>(last ? left[x] - 1 : left[x]);
      pairWeight[x] = static_cast<uint16_t>(last ? 256 : 0);
    } else {
      return false;
    }
  }
  return true;
}

// Scalar counterpart of pxlLinearPairRowHU8_NEON. It takes one weight per output column for any
// channel count, not weights spread over four lanes.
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

// Does both passes for one channel without an intermediate row, so the work grows with dstWidth
// and not with the source width. Each lane blends the two rows for its left and right samples,
// then blendPairU8 joins them. dstWidth must be at least 8, because the last step starts at
// dstWidth - 8.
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
// The lane number must be a compile-time constant, hence a macro and not a loop. memcpy allows a
// pair to start at an odd address; samples 10 and 20 load as 10 + 20 x 256 = 5130.
#define PXL_PAIR_LANE(i)                                 \
  std::memcpy(&pt, top + pair[x + (i)], sizeof(pt));     \
  std::memcpy(&pb, bottom + pair[x + (i)], sizeof(pb));  \
  t = vsetq_lane_u16(pt, t, (i));                        \
  b = vsetq_lane_u16(pb, b, (i));
    PXL_PAIR_LANE(0) PXL_PAIR_LANE(1) PXL_PAIR_LANE(2) PXL_PAIR_LANE(3)
    PXL_PAIR_LANE(4) PXL_PAIR_LANE(5) PXL_PAIR_LANE(6) PXL_PAIR_LANE(7)
#undef PXL_PAIR_LANE
    const uint16x8_t left = vmlaq_n_u16(vmulq_n_u16(vandq_u16(b, lowByte), wb), vandq_u16(t, lowByte), wt);
    // The high bytes are the samples at p + 1. Both blends keep the scale of 256 and the limit of
    // 65280 that blendPairU8 requires.
    const uint16x8_t right = vmlaq_n_u16(vmulq_n_u16(vshrq_n_u16(b, 8), wb), vshrq_n_u16(t, 8), wt);
    const uint16x8_t w = vld1q_u16(pairWeight + x);
    vst1_u8(out + x, blendPairU8(left, right, vsubq_u16(full, w), w));
  };
  int32_t x = 0;
  for (; x + 8 <= dstWidth; x += 8) step(x);
  if (x < dstWidth) step(dstWidth - 8);
}

// laneWeight holds one entry per column for one channel, but four equal entries per column for
// three or four. dstWidth must be at least 8 in the first case and 2 in the others, because the
// tail steps back that far.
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
    if (x < dstWidth) step(dstWidth - 8);
    return;
  }
  // Three or four channels: two pixels per step, four lanes each; with three
  // channels the fourth lane reads the next sample of the blended row (the
  // buffer has room) and is dropped.
  auto blendTwo = [&](int32_t x) __attribute__((always_inline)) {
    // Worst case of the extra lane: with three channels, srcWidth 10 and pair 8, the right pixel
    // starts at sample 27 and the load reaches 30, one past the last index 29.
    const uint16_t* s0 = v + static_cast<ptrdiff_t>(pair[x]) * channels;
    const uint16_t* s1 = v + static_cast<ptrdiff_t>(pair[x + 1]) * channels;
    const uint16x8_t a = vcombine_u16(vld1_u16(s0), vld1_u16(s1));
    const uint16x8_t b = vcombine_u16(vld1_u16(s0 + channels), vld1_u16(s1 + channels));
    const uint16x8_t w = vld1q_u16(laneWeight + 4 * x);
    return vreinterpret_u32_u8(blendPairU8(a, b, vsubq_u16(full, w), w));
  };
  auto put = [](uint8_t* dst, uint32_t pixel, int32_t bytes) { std::memcpy(dst, &pixel, bytes); };
  int32_t x = 0;
  if (channels == 4) {
    for (; x + 2 <= dstWidth; x += 2) vst1_u32(reinterpret_cast<uint32_t*>(out + 4 * x), blendTwo(x));
    // An odd width leaves one pixel, so the step moves back by one and only its second half is
    // stored: for dstWidth 5, lane 1 of blendTwo(3) is pixel 4.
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
  // Writes the last two pixels, even if the loop already stored the first of them. With dstWidth 5
  // the loop covers 0 to 3 and this step 3 and 4. The order matters: the fourth byte of pixel 3
  // lands on pixel 4 and is corrected only by the store after it.
  const uint32x2_t r = blendTwo(dstWidth - 2);
  put(out + 3 * (dstWidth - 2), vget_lane_u32(r, 0), 4);
  put(out + 3 * (dstWidth - 1), vget_lane_u32(r, 1), 3);
}

// The two samples come from the same column of two rows, and the result stays scaled by 256. When
// both pointers name the same row, as at the image edges, wy cancels out.
template <typename T, typename W>
void pxlLinearColsVScalar(const T* top, const T* bottom, int32_t wy, W* out, int32_t count) {
  const W wb = static_cast<W>(wy);
  const W wt = static_cast<W>(256 - wy);
  for (int32_t i = 0; i < count; ++i) {
    out[i] = static_cast<W>(wb * static_cast<W>(bottom[i]) + wt * static_cast<W>(top[i]));
  }
}

template <typename T, typename W>
void pxlLinearColsVTp(const T* top, const T* bottom, int32_t wy, W* out, int32_t count) {
  if constexpr (std::is_same_v<T, uint8_t>) {
    linearColsVU8Neon(top, bottom, wy, out, count);
  } else {
    pxlLinearColsVScalar<T, W>(top, bottom, wy, out, count);
  }
}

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

// The scalar forms are instantiated beside the dispatchers, so other units can call them directly.
#define PXL_LINEAR_ROW_INSTANCES(T)                                                                               \
  template void pxlLinearRowHTp<T, W_(T)>(const T*, W_(T)*, const uint16_t*, const uint16_t*, const uint16_t*,   \
                                          int32_t, int32_t);                                                     \
  template void pxlLinearRowsVTp<T, W_(T)>(const W_(T)*, const W_(T)*, int32_t, T*, int32_t);                    \
  template void pxlLinearRowsVScalar<T, W_(T)>(const W_(T)*, const W_(T)*, int32_t, T*, int32_t);                \
  template void pxlLinearColsVTp<T, W_(T)>(const T*, const T*, int32_t, W_(T)*, int32_t);                        \
  template void pxlLinearColsVScalar<T, W_(T)>(const T*, const T*, int32_t, W_(T)*, int32_t);                    \
  template void pxlLinearRowHRoundTp<T, W_(T)>(const W_(T)*, T*, const uint16_t*, const uint16_t*,              \
                                               const uint16_t*, int32_t, int32_t);
// W_ can be defined after the macro that uses it, because expansion happens at the instance lines
// below. No typename is needed there, as T is a concrete type.
#define W_(T) pxlResizeWide<T>::type
PXL_LINEAR_ROW_INSTANCES(uint8_t)
PXL_LINEAR_ROW_INSTANCES(uint16_t)
PXL_LINEAR_ROW_INSTANCES(int16_t)
PXL_LINEAR_ROW_INSTANCES(int32_t)
PXL_LINEAR_ROW_INSTANCES(uint32_t)
#undef W_
#undef PXL_LINEAR_ROW_INSTANCES
