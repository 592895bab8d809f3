// NEON intrinsics for the library's vector kernels: the real ones on Arm, SIMDe's
// translation of them elsewhere, so one kernel source serves both builds.
//
// A few operations that Arm does in one instruction come out of SIMDe (on the
// baseline x86-64 instruction set) as long scalar sequences; the helpers below
// give each such operation once, as the native intrinsic on Arm and as an
// equivalent composition of cheaply translated NEON operations elsewhere. Both
// forms give identical results; the kernels' tests run on both targets.
#pragma once

#include <cstdint>

#if defined(__aarch64__)
#include <arm_neon.h>
#define PXL_NEON_NATIVE 1
#else
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/arm/neon.h>
#define PXL_NEON_NATIVE 0
#endif

// The helpers are small register-to-register sequences; keep them out of calls.
#define PXL_NEON_INLINE inline __attribute__((always_inline))

namespace pxl_neon_detail {

#if !PXL_NEON_NATIVE
// (a * k) >> 16 in every unsigned 16-bit lane.
PXL_NEON_INLINE uint16x8_t mulHighU16(uint16x8_t a, uint16_t k) {
#if defined(SIMDE_X86_SSE2_NATIVE)
  return simde_uint16x8_from_m128i(_mm_mulhi_epu16(simde_uint16x8_to_m128i(a), _mm_set1_epi16(static_cast<short>(k))));
#else
  const uint16x8_t kv = vdupq_n_u16(k);
  return vuzp2q_u16(vreinterpretq_u16_u32(vmull_u16(vget_low_u16(a), vget_low_u16(kv))),
                    vreinterpretq_u16_u32(vmull_high_u16(a, kv)));
#endif
}
#endif

}  // namespace pxl_neon_detail

// Bytes n..15 of a followed by bytes 0..n-1 of b, like vextq_u8(a, b, n).
template <int kN>
PXL_NEON_INLINE uint8x16_t pxlNeonExt(uint8x16_t a, uint8x16_t b) {
  static_assert(kN >= 0 && kN < 16, "byte offset");
#if PXL_NEON_NATIVE
  return vextq_u8(a, b, kN);
#else
  // Through 64-bit lanes: the two-source byte shift has no cheap translation.
  const uint64x2_t a64 = vreinterpretq_u64_u8(a), b64 = vreinterpretq_u64_u8(b);
  const uint64x2_t mid = vextq_u64(a64, b64, 1);
  if constexpr (kN == 0) {
    return a;
  } else if constexpr (kN == 8) {
    return vreinterpretq_u8_u64(mid);
  } else if constexpr (kN < 8) {
    return vreinterpretq_u8_u64(vorrq_u64(vshrq_n_u64(a64, 8 * kN), vshlq_n_u64(mid, 64 - 8 * kN)));
  } else {
    return vreinterpretq_u8_u64(vorrq_u64(vshrq_n_u64(mid, 8 * (kN - 8)), vshlq_n_u64(b64, 64 - 8 * (kN - 8))));
  }
#endif
}

// ((x << kShift) * kMul) >> 15 for x in 0..255 (16-bit lanes, x << kShift below
// 2^15): vqdmulh's product, exact for every such x. Elsewhere it is the same
// floor written as ((x << (kShift + 1)) * kMul) >> 16, whose factor stays below
// 2^16: the high half of one unsigned 16-bit product, which x86 has as one
// instruction (SIMDe's NEON translation has none: its vqdmulh is scalar).
template <int kShift, int kMul>
class PxlNeonMulQ15 {
  static_assert(kShift >= 0 && (255 << kShift) < 32768 && kMul > 0 && kMul < 32768, "outside vqdmulh's range");

 public:
#if PXL_NEON_NATIVE
  PXL_NEON_INLINE uint16x8_t operator()(uint16x8_t x) const {
    return vreinterpretq_u16_s16(vqdmulhq_n_s16(vreinterpretq_s16_u16(vshlq_n_u16(x, kShift)), kMul));
  }
#else
  PXL_NEON_INLINE uint16x8_t operator()(uint16x8_t x) const {
    return pxl_neon_detail::mulHighU16(vshlq_n_u16(x, kShift + 1), static_cast<uint16_t>(kMul));
  }
#endif
};

// Bytes after the 48 that pxlNeonLoad3Words may read and pxlNeonStore3Words may
// overwrite (with bytes the caller then writes itself): callers keep that many
// bytes of the row beyond the 24 words.
#if PXL_NEON_NATIVE
constexpr int kPxlNeon3Slack = 0;
#else
constexpr int kPxlNeon3Slack = 2;
#endif

// 48 bytes as 24 16-bit words a0 b0 c0 a1 b1 c1 ... a7 b7 c7 into three vectors,
// like vld3q_u16; p need not be aligned. Elsewhere it may read the
// kPxlNeon3Slack bytes after them.
PXL_NEON_INLINE void pxlNeonLoad3Words(const uint8_t* p, uint16x8_t* a, uint16x8_t* b, uint16x8_t* c) {
#if PXL_NEON_NATIVE
  const uint16x8x3_t v = vld3q_u16(reinterpret_cast<const uint16_t*>(p));
  *a = v.val[0];
  *b = v.val[1];
  *c = v.val[2];
#else
  // One 6-byte group a_i b_i c_i per 64-bit lane (8-byte loads 6 bytes apart),
  // then two rounds of word interleaving sort the words by kind.
  const auto groups = [p](int k) {
    return vreinterpretq_u16_u8(vcombine_u8(vld1_u8(p + 12 * k), vld1_u8(p + 12 * k + 6)));
  };
  const uint16x8_t g0 = groups(0), g1 = groups(1), g2 = groups(2), g3 = groups(3);
  const uint16x8_t lo01 = vzip1q_u16(g0, g1), hi01 = vzip2q_u16(g0, g1);
  const uint16x8_t lo23 = vzip1q_u16(g2, g3), hi23 = vzip2q_u16(g2, g3);
  const uint64x2_t ab03 = vreinterpretq_u64_u16(vzip1q_u16(lo01, hi01));  // a0..a3 b0..b3
  const uint64x2_t c03 = vreinterpretq_u64_u16(vzip2q_u16(lo01, hi01));   // c0..c3, unused words
  const uint64x2_t ab47 = vreinterpretq_u64_u16(vzip1q_u16(lo23, hi23));
  const uint64x2_t c47 = vreinterpretq_u64_u16(vzip2q_u16(lo23, hi23));
  *a = vreinterpretq_u16_u64(vzip1q_u64(ab03, ab47));
  *b = vreinterpretq_u16_u64(vzip2q_u64(ab03, ab47));
  *c = vreinterpretq_u16_u64(vzip1q_u64(c03, c47));
#endif
}

// 24 16-bit words a0 b0 c0 a1 b1 c1 ... a7 b7 c7 (48 bytes), like vst3q_u16; p
// need not be aligned. Elsewhere it may overwrite the kPxlNeon3Slack bytes after
// them (with bytes the caller then writes itself).
PXL_NEON_INLINE void pxlNeonStore3Words(uint8_t* p, uint16x8_t a, uint16x8_t b, uint16x8_t c) {
#if PXL_NEON_NATIVE
  const uint16x8x3_t w = {{a, b, c}};
  vst3q_u16(reinterpret_cast<uint16_t*>(p), w);
#else
  // Each 64-bit lane a_i b_i c_i 0 holds one 6-byte group; groups are stored
  // 8 bytes at a time, 6 bytes apart.
  const uint16x8_t zero = vdupq_n_u16(0);
  const uint32x4_t abLo = vreinterpretq_u32_u16(vzip1q_u16(a, b)), abHi = vreinterpretq_u32_u16(vzip2q_u16(a, b));
  const uint32x4_t cLo = vreinterpretq_u32_u16(vzip1q_u16(c, zero)), cHi = vreinterpretq_u32_u16(vzip2q_u16(c, zero));
  // Written out: a loop over an array of vectors would go through the stack.
  const auto store = [p](int k, uint32x4_t g) {
    const uint8x16_t e = vreinterpretq_u8_u32(g);
    vst1_u8(p + 12 * k, vget_low_u8(e));
    vst1_u8(p + 12 * k + 6, vget_high_u8(e));
  };
  store(0, vzip1q_u32(abLo, cLo));
  store(1, vzip2q_u32(abLo, cLo));
  store(2, vzip1q_u32(abHi, cHi));
  store(3, vzip2q_u32(abHi, cHi));
#endif
}

// acc plus, per 16-bit lane, the sum of its two bytes in a and in b, like
// vpadalq_u8 applied twice; acc stays below 2^16 - 1020.
PXL_NEON_INLINE uint16x8_t pxlNeonPairSums2(uint16x8_t acc, uint8x16_t a, uint8x16_t b) {
#if PXL_NEON_NATIVE
  return vpadalq_u8(vpadalq_u8(acc, a), b);
#else
  // A mask and a shift per vector, where the pairwise widening add comes out as
  // two shifts per vector.
  const uint16x8_t m = vdupq_n_u16(0xFF);
  const uint16x8_t wa = vreinterpretq_u16_u8(a), wb = vreinterpretq_u16_u8(b);
  return vaddq_u16(vaddq_u16(acc, vaddq_u16(vandq_u16(wa, m), vandq_u16(wb, m))),
                   vaddq_u16(vshrq_n_u16(wa, 8), vshrq_n_u16(wb, 8)));
#endif
}

// lo >> kN, then hi >> kN, as 16 bytes; every shifted lane must fit a byte.
template <int kN>
PXL_NEON_INLINE uint8x16_t pxlNeonShrNarrow(uint16x8_t lo, uint16x8_t hi) {
#if PXL_NEON_NATIVE
  return vshrn_high_n_u16(vshrn_n_u16(lo, kN), hi, kN);
#else
  return vuzp1q_u8(vreinterpretq_u8_u16(vshrq_n_u16(lo, kN)), vreinterpretq_u8_u16(vshrq_n_u16(hi, kN)));
#endif
}

// The 16 bytes in reverse order.
PXL_NEON_INLINE uint8x16_t pxlNeonReverse8(uint8x16_t v) {
#if PXL_NEON_NATIVE
  const uint8x16_t r = vrev64q_u8(v);
#else
  const uint16x8_t h = vreinterpretq_u16_u8(v);
  const uint8x16_t r = vreinterpretq_u8_u16(vrev64q_u16(vorrq_u16(vshlq_n_u16(h, 8), vshrq_n_u16(h, 8))));
#endif
  return pxlNeonExt<8>(r, r);
}

// The eight 2-byte elements in reverse order.
PXL_NEON_INLINE uint8x16_t pxlNeonReverse16(uint8x16_t v) {
  const uint16x8_t r = vrev64q_u16(vreinterpretq_u16_u8(v));
  return vreinterpretq_u8_u16(vextq_u16(r, r, 4));
}
