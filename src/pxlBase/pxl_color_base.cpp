#include "pxlBase/pxl_color_base.h"

#include <algorithm>

#include "pxlBase/pxl_log.h"
#include "pxlBase/pxl_neon.h"

namespace {

// Q6 value to byte: rounded half up, saturated.
inline uint8_t q6ToByte(int32_t x) { return static_cast<uint8_t>(std::clamp((x + 32) >> 6, 0, 255)); }

// Forward factors: 0.299, 0.587, 0.114 (luma), 0.4187, 0.0813 (V), 0.1687,
// 0.3313 (U), each times 64 in units of 2^-15.
constexpr int32_t kYR = 627040, kYG = 1230976, kYB = 239072;
constexpr int32_t kVG = 878048, kVB = 170496;
constexpr int32_t kUR = 353776, kUG = 694784;
constexpr int32_t kChromaOffset6 = 128 * 64;

// Inverse factors: 1.402 (R), 0.3441, 0.7141 (G), 1.772 (B), times 64 in units of 2^-15.
constexpr int32_t kRV = 2940160, kGU = 721696, kGV = 1497600, kBU = 3716096;
constexpr int32_t kROffset = 11485, kGOffset = 8669, kBOffset = 14516;

struct ForwardPixel {
  uint8_t y, v, u;
};

inline ForwardPixel forwardPixel(int32_t r, int32_t g, int32_t b) {
  const int32_t y6 = ((r * kYR) >> 15) + ((g * kYG) >> 15) + ((b * kYB) >> 15);
  const int32_t v6 = 32 * r - ((g * kVG) >> 15) - ((b * kVB) >> 15) + kChromaOffset6;
  const int32_t u6 = 32 * b - ((r * kUR) >> 15) - ((g * kUG) >> 15) + kChromaOffset6;
  return {static_cast<uint8_t>(std::min((y6 + 32) >> 6, 255)), q6ToByte(v6), q6ToByte(u6)};
}

template <bool kBgr>
void packedToNV21Scalar(const uint8_t* src0, const uint8_t* src1, uint8_t* y0, uint8_t* y1, uint8_t* vu, int32_t x,
                        int32_t width) {
  constexpr int kR = kBgr ? 2 : 0;
  constexpr int kB = kBgr ? 0 : 2;
  for (; x + 1 < width; x += 2) {
    const uint8_t* a = src0 + 3 * x;
    const uint8_t* c = src1 + 3 * x;
    const ForwardPixel p00 = forwardPixel(a[kR], a[1], a[kB]);
    const ForwardPixel p01 = forwardPixel(a[3 + kR], a[4], a[3 + kB]);
    const ForwardPixel p10 = forwardPixel(c[kR], c[1], c[kB]);
    const ForwardPixel p11 = forwardPixel(c[3 + kR], c[4], c[3 + kB]);
    y0[x] = p00.y;
    y0[x + 1] = p01.y;
    y1[x] = p10.y;
    y1[x + 1] = p11.y;
    vu[x] = static_cast<uint8_t>((p00.v + p01.v + p10.v + p11.v + 2) >> 2);
    vu[x + 1] = static_cast<uint8_t>((p00.u + p01.u + p10.u + p11.u + 2) >> 2);
  }
}

// Vector steps take 16 pixels.
PXL_NEON_INLINE bool vectorStepFits(int32_t x, int32_t width) { return x + 16 <= width; }

// The rows a conversion reads and writes are prefetched this many pixels
// ahead of the current step (a hint only: it may point past the row). With
// five streams at once, the hardware prefetcher alone leaves the loop waiting
// on memory when the frame is far larger than the caches.
constexpr int32_t kPrefetchPixels = 16 * 16;  // sixteen vector steps

// The hints go out once per this many pixels, one per cache line.
constexpr int32_t kPrefetchSpan = 64;
constexpr int32_t kCacheLine = 64;

PXL_NEON_INLINE bool prefetchStep(int32_t x) { return x % kPrefetchSpan == 0; }

// Hints for the kPrefetchSpan pixels of kBytesPerPixel bytes each from p.
template <int32_t kBytesPerPixel, int kForWrite = 0>
PXL_NEON_INLINE void prefetchSpan(const uint8_t* p) {
  for (int32_t i = 0; i < kBytesPerPixel * kPrefetchSpan; i += kCacheLine) __builtin_prefetch(p + i, kForWrite);
}

// The products of the forward conversion; each is the scalar form's floor(c * f / 2^15).
// Their inputs arrive shifted: R and B by 5, as their own chroma terms take
// them (32 R, 32 B), and G by 6.
constexpr int kShiftRB = 5, kShiftG = 6;
struct ForwardMuls {
  PxlNeonMulQ15<5, 19595, kShiftRB> yr;
  PxlNeonMulQ15<6, 19234, kShiftG> yg;
  PxlNeonMulQ15<3, 29884, kShiftRB> yb;
  PxlNeonMulQ15<5, 27439, kShiftG> vg;
  PxlNeonMulQ15<3, 21312, kShiftRB> vb;
  PxlNeonMulQ15<4, 22111, kShiftRB> ur;
  PxlNeonMulQ15<5, 21712, kShiftG> ug;
};

// Eight pixels' R, B (shifted by 5) and G (by 6) in 16-bit lanes.
struct ForwardInputs {
  uint16x8_t r32, g64, b32;
};

// The luma sum (Q6, before rounding) and the chroma values less the offset
// 128 x 64 (Q6, signed, before rounding): the luma sum stays below 2^15, the
// chroma values within -8159 .. 8160.
PXL_NEON_INLINE int16x8_t lumaSum(const ForwardInputs& p, const ForwardMuls& m) {
  const uint16x8_t rg = vaddq_u16(m.yr.ofShifted(p.r32), m.yg.ofShifted(p.g64));
  return vreinterpretq_s16_u16(vaddq_u16(rg, m.yb.ofShifted(p.b32)));
}
PXL_NEON_INLINE int16x8_t chromaV(const ForwardInputs& p, const ForwardMuls& m) {
  return vreinterpretq_s16_u16(vsubq_u16(vsubq_u16(p.r32, m.vg.ofShifted(p.g64)), m.vb.ofShifted(p.b32)));
}
PXL_NEON_INLINE int16x8_t chromaU(const ForwardInputs& p, const ForwardMuls& m) {
  return vreinterpretq_s16_u16(vsubq_u16(vsubq_u16(p.b32, m.ur.ofShifted(p.r32)), m.ug.ofShifted(p.g64)));
}

// Sixteen pixels of one row as bytes in pixel order: luma, and the chroma
// bytes less 128 (the Q6 rule moves the offset out whole: clamping to
// -128 .. 127 and adding 128 is clamping to 0 .. 255).
struct ForwardRow {
  uint8x16_t y;
  int8x16_t v, u;
};

template <bool kBgr>
PXL_NEON_INLINE ForwardRow forwardRow(const uint8_t* src, const ForwardMuls& m) {
  const PxlNeonWide3<kShiftRB, kShiftG, kShiftRB> w(src);
  constexpr int kR = kBgr ? 2 : 0;
  constexpr int kB = kBgr ? 0 : 2;
  // The high halves first: on x86 they are then moved out of the 256-bit
  // vectors whose low halves stay in place (the other order copies those).
  const ForwardInputs hi{w.template hi<kR>(), w.template hi<1>(), w.template hi<kB>()};
  const ForwardInputs lo{w.template lo<kR>(), w.template lo<1>(), w.template lo<kB>()};
  // One output at a time, which keeps fewer vectors live than one half at a time.
  const uint8x16_t y = pxlNeonRoundNarrowU8<6>(lumaSum(lo, m), lumaSum(hi, m));
  const int8x16_t v = pxlNeonRoundNarrowS8<6>(chromaV(lo, m), chromaV(hi, m));
  const int8x16_t u = pxlNeonRoundNarrowS8<6>(chromaU(lo, m), chromaU(hi, m));
  return {y, v, u};
}

template <bool kBgr>
int32_t packedToNV21Vector(const uint8_t* src0, const uint8_t* src1, uint8_t* y0, uint8_t* y1, uint8_t* vu,
                           int32_t width) {
  const ForwardMuls m;
  // Per block: the four bytes less 128 each, and the rounding 2.
  const int16x8_t blockOffset = vdupq_n_s16(4 * 128 + 2);
  int32_t x = 0;
  for (; vectorStepFits(x, width); x += 16) {
    if (prefetchStep(x)) {
      prefetchSpan<3>(src0 + 3 * (x + kPrefetchPixels));
      prefetchSpan<3>(src1 + 3 * (x + kPrefetchPixels));
    }
    const ForwardRow a = forwardRow<kBgr>(src0 + 3 * x, m);
    vst1q_u8(y0 + x, a.y);
    const ForwardRow c = forwardRow<kBgr>(src1 + 3 * x, m);
    vst1q_u8(y1 + x, c.y);
    // 2 x 2 means of the rounded per-pixel bytes.
    const uint16x8_t v = vreinterpretq_u16_s16(vshrq_n_s16(vpadalq_s8(vpadalq_s8(blockOffset, a.v), c.v), 2));
    const uint16x8_t u = vreinterpretq_u16_s16(vshrq_n_s16(vpadalq_s8(vpadalq_s8(blockOffset, a.u), c.u), 2));
    // NV21 pairs V, U: V in the low byte of each little-endian 16-bit lane.
    vst1q_u8(vu + x, vreinterpretq_u8_u16(vorrq_u16(v, vshlq_n_u16(u, 8))));
  }
  return x;
}

template <bool kUFirst, bool kBgr>
void semiPlanarToPackedScalar(const uint8_t* y0, const uint8_t* y1, const uint8_t* chroma, uint8_t* dst0,
                              uint8_t* dst1, int32_t x, int32_t width) {
  constexpr int kR = kBgr ? 2 : 0;
  constexpr int kB = kBgr ? 0 : 2;
  for (; x + 1 < width; x += 2) {
    const int32_t v = chroma[x + (kUFirst ? 1 : 0)];
    const int32_t u = chroma[x + (kUFirst ? 0 : 1)];
    const int32_t rTerm = ((v * kRV) >> 15) - kROffset;
    const int32_t gTerm = kGOffset - ((u * kGU) >> 15) - ((v * kGV) >> 15);
    const int32_t bTerm = ((u * kBU) >> 15) - kBOffset;
    const uint8_t* ys[2] = {y0, y1};
    uint8_t* ds[2] = {dst0, dst1};
    for (int row = 0; row < 2; ++row) {
      for (int k = 0; k < 2; ++k) {
        const int32_t y6 = 64 * ys[row][x + k];
        uint8_t* p = ds[row] + 3 * (x + k);
        p[kR] = q6ToByte(y6 + rTerm);
        p[1] = q6ToByte(y6 + gTerm);
        p[kB] = q6ToByte(y6 + bTerm);
      }
    }
  }
}

// The inverse conversion works in bytes: 64 x luma is a whole multiple of 64,
// so (64 Y + T + 32) >> 6 = Y + ((T + 32) >> 6), the luma byte plus a whole
// number t per chroma pair and channel, in -180 .. 179. Adding the positive
// part of t and subtracting its negative part, both with byte saturation,
// gives exactly the clamp of Y + t to 0 .. 255.
struct ChannelStep {
  uint8x16_t up, down;  // per pixel: max(t, 0) and max(-t, 0), alike for the two pixels of a pair
};

PXL_NEON_INLINE ChannelStep channelStep(int16x8_t t) {
  // One narrowing holds both parts: max(t, 0) in bytes 0..7, max(-t, 0) in 8..15.
  const uint8x16_t parts = pxlNeonNarrowSat(t, vnegq_s16(t));
  return {vzip1q_u8(parts, parts), vzip2q_u8(parts, parts)};
}

PXL_NEON_INLINE uint8x16_t channelBytes(uint8x16_t y, const ChannelStep& c) {
  return vqsubq_u8(vqaddq_u8(y, c.up), c.down);
}

// (term + 32 - offset) >> 6 for a product term in 16-bit lanes.
PXL_NEON_INLINE int16x8_t stepOf(uint16x8_t term, int32_t offset) {
  return vshrq_n_s16(vsubq_s16(vreinterpretq_s16_u16(term), vdupq_n_s16(static_cast<int16_t>(offset - 32))), 6);
}

template <bool kUFirst, bool kBgr>
int32_t semiPlanarToPackedVector(const uint8_t* y0, const uint8_t* y1, const uint8_t* chroma, uint8_t* dst0,
                                 uint8_t* dst1, int32_t width) {
  const uint16x8_t lowByte = vdupq_n_u16(0xFF);
  // Where the products need a shifted input, V's two and U's B product take
  // the chroma byte moved to the high byte of its lane.
  const PxlNeonMulQ15<7, 22970, 8> rv;
  const PxlNeonMulQ15<7, 29032, 8> bu;
  const PxlNeonMulQ15<5, 22553> gu;
  const PxlNeonMulQ15<6, 23400, 8> gv;
  int32_t x = 0;
  for (; vectorStepFits(x, width); x += 16) {
    if (prefetchStep(x)) {
      prefetchSpan<1>(y0 + x + kPrefetchPixels);
      prefetchSpan<1>(y1 + x + kPrefetchPixels);
      prefetchSpan<1>(chroma + x + kPrefetchPixels);
      prefetchSpan<3, 1>(dst0 + 3 * (x + kPrefetchPixels));
      prefetchSpan<3, 1>(dst1 + 3 * (x + kPrefetchPixels));
    }
    // Eight chroma pairs; the first byte of each is the low byte of its lane.
    const uint16x8_t pairs = vreinterpretq_u16_u8(vld1q_u8(chroma + x));
    const uint16x8_t first = vandq_u16(pairs, lowByte);
    const uint16x8_t second = vshrq_n_u16(pairs, 8);
    const uint16x8_t v = kUFirst ? second : first;
    const uint16x8_t u = kUFirst ? first : second;
    const ChannelStep r = channelStep(stepOf(rv(v), kROffset));
    const ChannelStep b = channelStep(stepOf(bu(u), kBOffset));
    const int16x8_t gSum = vreinterpretq_s16_u16(vaddq_u16(gu(u), gv(v)));
    const ChannelStep g = channelStep(vshrq_n_s16(vsubq_s16(vdupq_n_s16(kGOffset + 32), gSum), 6));
    const auto row = [&](const uint8_t* yRow, uint8_t* dRow) PXL_NEON_INLINE_LAMBDA {
      const uint8x16_t y = vld1q_u8(yRow + x);
      const uint8x16_t c0 = channelBytes(y, kBgr ? b : r), c1 = channelBytes(y, g), c2 = channelBytes(y, kBgr ? r : b);
      pxlNeonStore3Bytes(dRow + 3 * x, c0, c1, c2);
    };
    row(y0, dst0);
    row(y1, dst1);
  }
  return x;
}

template <bool kUFirst, bool kBgr>
void semiPlanarToPackedPair(const uint8_t* y0, const uint8_t* y1, const uint8_t* chroma, uint8_t* dst0,
                            uint8_t* dst1, int32_t width, int32_t form) {
  const int32_t x =
      form == kPxlKernelVector ? semiPlanarToPackedVector<kUFirst, kBgr>(y0, y1, chroma, dst0, dst1, width) : 0;
  semiPlanarToPackedScalar<kUFirst, kBgr>(y0, y1, chroma, dst0, dst1, x, width);
}

bool sameEvenSize(const pxlImage* a, const pxlImage* b) {
  return a->width == b->width && a->height == b->height && a->width >= 2 && a->height >= 2 &&
         (a->width % 2) == 0 && (a->height % 2) == 0;
}

int32_t packedToNV21Rows(const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd, int32_t srcFormat,
                         int32_t line) {
  int32_t ret = pxlLogged(kPxlUnitColorBase, line, pxlImageCheck(src));
  if (ret != kPxlOk) return ret;
  ret = pxlLogged(kPxlUnitColorBase, line + 1, pxlImageCheck(dst));
  if (ret != kPxlOk) return ret;
  ret = pxlLogged(kPxlUnitColorBase, line + 2, pxlCheckRowRange(src->height, rowStart, rowEnd));
  if (ret != kPxlOk) return ret;
  if (src->format != srcFormat || dst->format != kPxlFormatNV21 || !sameEvenSize(src, dst)) return kPxlErrArgument;

  const auto* s = static_cast<const uint8_t*>(src->data[0]);
  auto* y = static_cast<uint8_t*>(dst->data[0]);
  auto* vu = static_cast<uint8_t*>(dst->data[1]);
  const int32_t bgr = srcFormat == kPxlFormatBGR888 ? 1 : 0;
  for (int32_t row = rowStart & ~1; row < (rowEnd & ~1); row += 2) {
    const int64_t r = row;
    pxlColorPackedToNV21Pair(s + r * src->stride[0], s + (r + 1) * src->stride[0], y + r * dst->stride[0],
                             y + (r + 1) * dst->stride[0], vu + (r / 2) * dst->stride[1], src->width, bgr,
                             kPxlKernelVector);
  }
  return kPxlOk;
}

}  // namespace

void pxlColorPackedToNV21Pair(const uint8_t* src0, const uint8_t* src1, uint8_t* y0, uint8_t* y1, uint8_t* vu,
                              int32_t width, int32_t bgr, int32_t form) {
  const bool vector = form == kPxlKernelVector;
  if (bgr != 0) {
    const int32_t x = vector ? packedToNV21Vector<true>(src0, src1, y0, y1, vu, width) : 0;
    packedToNV21Scalar<true>(src0, src1, y0, y1, vu, x, width);
  } else {
    const int32_t x = vector ? packedToNV21Vector<false>(src0, src1, y0, y1, vu, width) : 0;
    packedToNV21Scalar<false>(src0, src1, y0, y1, vu, x, width);
  }
}

void pxlColorSemiPlanarToPackedPair(const uint8_t* y0, const uint8_t* y1, const uint8_t* chroma, uint8_t* dst0,
                                    uint8_t* dst1, int32_t width, int32_t uFirst, int32_t bgr, int32_t form) {
  if (uFirst != 0) {
    if (bgr != 0) {
      semiPlanarToPackedPair<true, true>(y0, y1, chroma, dst0, dst1, width, form);
    } else {
      semiPlanarToPackedPair<true, false>(y0, y1, chroma, dst0, dst1, width, form);
    }
  } else if (bgr != 0) {
    semiPlanarToPackedPair<false, true>(y0, y1, chroma, dst0, dst1, width, form);
  } else {
    semiPlanarToPackedPair<false, false>(y0, y1, chroma, dst0, dst1, width, form);
  }
}

int32_t pxlColorSemiPlanarToPackedRows(const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd,
                                       int32_t srcFormat, int32_t dstFormat, const char* unit, int32_t line) {
  int32_t ret = unit != nullptr ? pxlImageCheck(dst) : pxlImageValidate(dst);
  if (ret != kPxlOk) {
    if (unit != nullptr) pxlLogRet(unit, line, ret);
    return ret;
  }
  ret = unit != nullptr ? pxlImageCheck(src) : pxlImageValidate(src);
  if (ret != kPxlOk) {
    if (unit != nullptr) pxlLogRet(unit, line + 1, ret);
    return ret;
  }
  ret = pxlCheckRowRange(dst->height, rowStart, rowEnd);
  if (ret != kPxlOk) {
    if (unit != nullptr) pxlLogRet(unit, line + 2, ret);
    return ret;
  }
  if (src->format != srcFormat || dst->format != dstFormat || !sameEvenSize(src, dst)) return kPxlErrArgument;

  const auto* y = static_cast<const uint8_t*>(src->data[0]);
  const auto* chroma = static_cast<const uint8_t*>(src->data[1]);
  auto* d = static_cast<uint8_t*>(dst->data[0]);
  const int32_t uFirst = srcFormat == kPxlFormatNV12 ? 1 : 0;
  const int32_t bgr = dstFormat == kPxlFormatBGR888 ? 1 : 0;
  for (int32_t row = rowStart & ~1; row < (rowEnd & ~1); row += 2) {
    const int64_t r = row;
    pxlColorSemiPlanarToPackedPair(y + r * src->stride[0], y + (r + 1) * src->stride[0],
                                   chroma + (r / 2) * src->stride[1], d + r * dst->stride[0],
                                   d + (r + 1) * dst->stride[0], src->width, uFirst, bgr, kPxlKernelVector);
  }
  return kPxlOk;
}

int32_t pxlColorRGB888toNV21Rows(const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd) {
  return packedToNV21Rows(src, dst, rowStart, rowEnd, kPxlFormatRGB888, 576);
}

int32_t pxlColorBGR888toNV21Rows(const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd) {
  return packedToNV21Rows(src, dst, rowStart, rowEnd, kPxlFormatBGR888, 695);
}

int32_t pxlColorNV21toRGB888Rows(const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd) {
  return pxlColorSemiPlanarToPackedRows(src, dst, rowStart, rowEnd, kPxlFormatNV21, kPxlFormatRGB888,
                                        kPxlUnitColorBase, 249);
}

int32_t pxlColorNV12toRGB888Rows(const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd) {
  // Checked like the others, but silently.
  return pxlColorSemiPlanarToPackedRows(src, dst, rowStart, rowEnd, kPxlFormatNV12, kPxlFormatRGB888, nullptr, 0);
}
