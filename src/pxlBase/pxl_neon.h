// NEON intrinsics for the library's vector kernels: the real ones on Arm, SIMDe's
// translation of them elsewhere, so one kernel source serves both builds.
//
// A few operations that Arm does in one instruction come out of SIMDe as long
// sequences; the helpers below give each such operation once, as the native
// intrinsic on Arm and elsewhere as an equivalent composition of cheaply
// translated NEON operations or, where x86 does the job in fewer instructions
// than SIMDe's translation, as those x86 instructions on SIMDe's vectors.
// All forms give identical results; the kernels' tests run on Arm, on x86-64
// at x86-64-v3 and at the baseline.
#pragma once

#include <cmath>
#include <cstdint>

#if defined(__aarch64__)
#include <arm_neon.h>
#define PXL_NEON_NATIVE 1
#else
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/arm/neon.h>
#define PXL_NEON_NATIVE 0
#if defined(SIMDE_X86_AVX2_NATIVE)
#include <immintrin.h>
#endif
#endif

// The helpers are small register-to-register sequences; keep them out of calls.
#define PXL_NEON_INLINE inline __attribute__((always_inline))
#define PXL_NEON_INLINE_LAMBDA __attribute__((always_inline))

namespace pxl_neon_detail {

#if !PXL_NEON_NATIVE
// A lane constant the compiler does not see through, so that it does not
// rebuild it inside a loop (three instructions each time on x86).
PXL_NEON_INLINE uint16x8_t opaqueU16(uint16_t k) {
  uint16x8_t v = vdupq_n_u16(k);
  __asm__("" : "+x"(v));
  return v;
}

// (a * k) >> 16 in every unsigned 16-bit lane.
PXL_NEON_INLINE uint16x8_t mulHighU16(uint16x8_t a, uint16x8_t k) {
#if defined(SIMDE_X86_SSE2_NATIVE)
  return simde_uint16x8_from_m128i(_mm_mulhi_epu16(simde_uint16x8_to_m128i(a), simde_uint16x8_to_m128i(k)));
#else
  return vuzp2q_u16(vreinterpretq_u16_u32(vmull_u16(vget_low_u16(a), vget_low_u16(k))),
                    vreinterpretq_u16_u32(vmull_high_u16(a, k)));
#endif
}
#endif

}  // namespace pxl_neon_detail

// acc + a b rounded once, as on Arm. SIMDe multiplies and adds where the unit
// is not built for FMA, so that case goes lane by lane.
PXL_NEON_INLINE float32x4_t pxlNeonFmaF32(float32x4_t acc, float32x4_t a, float32x4_t b) {
#if PXL_NEON_NATIVE || defined(__FMA__)
  return vfmaq_f32(acc, a, b);
#else
  float c[4], x[4], y[4];
  vst1q_f32(c, acc);
  vst1q_f32(x, a);
  vst1q_f32(y, b);
  for (int i = 0; i < 4; ++i) c[i] = std::fma(x[i], y[i], c[i]);
  return vld1q_f32(c);
#endif
}

// The same for two doubles.
PXL_NEON_INLINE float64x2_t pxlNeonFmaF64(float64x2_t acc, float64x2_t a, float64x2_t b) {
#if PXL_NEON_NATIVE || defined(__FMA__)
  return vfmaq_f64(acc, a, b);
#else
  double c[2], x[2], y[2];
  vst1q_f64(c, acc);
  vst1q_f64(x, a);
  vst1q_f64(y, b);
  for (int i = 0; i < 2; ++i) c[i] = std::fma(x[i], y[i], c[i]);
  return vld1q_f64(c);
#endif
}

// a / b per lane, correctly rounded like the scalar division; SIMDe has no
// form of its own for it.
PXL_NEON_INLINE float32x4_t pxlNeonDivF32(float32x4_t a, float32x4_t b) {
#if PXL_NEON_NATIVE
  return vdivq_f32(a, b);
#elif defined(SIMDE_X86_SSE2_NATIVE)
  return simde_float32x4_from_m128(_mm_div_ps(simde_float32x4_to_m128(a), simde_float32x4_to_m128(b)));
#else
  float x[4], y[4];
  vst1q_f32(x, a);
  vst1q_f32(y, b);
  for (int i = 0; i < 4; ++i) x[i] /= y[i];
  return vld1q_f32(x);
#endif
}

// v below lo gives lo, then above hi gives hi (so hi when lo is above hi), by
// compare and select: a NaN or a -0 passes with its bits, where vmaxq/vminq may
// give another NaN or +0 and SIMDe needs a long sequence for their NaN rules.
PXL_NEON_INLINE float32x4_t pxlNeonClampF32(float32x4_t v, float32x4_t lo, float32x4_t hi) {
  const float32x4_t t = vbslq_f32(vcltq_f32(v, lo), lo, v);
  return vbslq_f32(vcgtq_f32(t, hi), hi, t);
}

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
// floor written as ((x << kInShift) * m) >> 16 with m = (kMul << (kShift + 1)) >>
// kInShift below 2^16 and no bits lost: the high half of one unsigned 16-bit
// product, which x86 has as one instruction (SIMDe's NEON translation has
// none: its vqdmulh is scalar). kInShift only lets products of one input share
// its shift there, or take the input already shifted by it (ofShifted); it does
// not change the result.
template <int kShift, int kMul, int kInShift = kShift + 1>
class PxlNeonMulQ15 {
  static_assert(kShift >= 0 && (255 << kShift) < 32768 && kMul > 0 && kMul < 32768, "outside vqdmulh's range");
  static constexpr int64_t kDouble = int64_t{kMul} << (kShift + 1);
  static_assert(kInShift >= 0 && kInShift <= 8 && kDouble % (int64_t{1} << kInShift) == 0 &&
                    (kDouble >> kInShift) < 65536,
                "the input shift loses bits of the factor or needs a factor of 2^16 or more");

 public:
#if PXL_NEON_NATIVE
  PXL_NEON_INLINE uint16x8_t operator()(uint16x8_t x) const {
    return vreinterpretq_u16_s16(vqdmulhq_n_s16(vreinterpretq_s16_u16(vshlq_n_u16(x, kShift)), kMul));
  }

  // The same product for lanes that hold x << kInShift already.
  PXL_NEON_INLINE uint16x8_t ofShifted(uint16x8_t xIn) const {
    uint16x8_t x;
    if constexpr (kShift >= kInShift) {
      x = vshlq_n_u16(xIn, kShift - kInShift);
    } else {
      x = vshrq_n_u16(xIn, kInShift - kShift);
    }
    return vreinterpretq_u16_s16(vqdmulhq_n_s16(vreinterpretq_s16_u16(x), kMul));
  }
#else
  // The factor is built once, outside the kernel's loop, where the compiler
  // cannot rebuild it: it then stays a register or a memory operand.
  PXL_NEON_INLINE PxlNeonMulQ15() : k_(pxl_neon_detail::opaqueU16(static_cast<uint16_t>(kDouble >> kInShift))) {}

  PXL_NEON_INLINE uint16x8_t operator()(uint16x8_t x) const { return ofShifted(vshlq_n_u16(x, kInShift)); }

  // The same product for lanes that hold x << kInShift already.
  PXL_NEON_INLINE uint16x8_t ofShifted(uint16x8_t xIn) const { return pxl_neon_detail::mulHighU16(xIn, k_); }

 private:
  uint16x8_t k_;
#endif
};

// Both vectors' lanes clamped to 0..255 as bytes: lo's in bytes 0..7, hi's in
// bytes 8..15, like vqmovun_high_s16(vqmovun_s16(lo), hi). (SIMDe builds the
// 64-bit narrowing from clamps and masks; x86 has the pair as one instruction.)
PXL_NEON_INLINE uint8x16_t pxlNeonNarrowSat(int16x8_t lo, int16x8_t hi) {
#if PXL_NEON_NATIVE
  return vqmovun_high_s16(vqmovun_s16(lo), hi);
#elif defined(SIMDE_X86_SSE2_NATIVE)
  return simde_uint8x16_from_m128i(_mm_packus_epi16(simde_int16x8_to_m128i(lo), simde_int16x8_to_m128i(hi)));
#else
  const int16x8_t zero = vdupq_n_s16(0), top = vdupq_n_s16(255);
  return vuzp1q_u8(vreinterpretq_u8_s16(vminq_s16(vmaxq_s16(lo, zero), top)),
                   vreinterpretq_u8_s16(vminq_s16(vmaxq_s16(hi, zero), top)));
#endif
}

namespace pxl_neon_detail {

// Where each byte of a 48-byte run of 16 three-byte pixels comes from, when the
// pixels' bytes are held as three vectors, one per byte of the pixel:
// pick[k][c][i] is the byte of vector c that goes to byte i of the k-th 16
// bytes, or 0xFF for none (a table look-up gives 0 there).
struct Interleave3Picks {
  uint8_t pick[3][3][16];
};

constexpr Interleave3Picks interleave3Picks() {
  Interleave3Picks t{};
  for (int k = 0; k < 3; ++k) {
    for (int c = 0; c < 3; ++c) {
      for (int i = 0; i < 16; ++i) {
        const bool mine = (16 * k + i) % 3 == c;
        t.pick[k][c][i] = mine ? static_cast<uint8_t>((16 * k + i) / 3) : 0xFF;
      }
    }
  }
  return t;
}

inline constexpr Interleave3Picks kInterleave3 = interleave3Picks();

#if !PXL_NEON_NATIVE
// The bytes that pick[0], pick[1] and pick[2] take from a, b and c, together
// (constant table look-ups are single byte shuffles on x86).
PXL_NEON_INLINE uint8x16_t gather3(uint8x16_t a, uint8x16_t b, uint8x16_t c, const uint8_t (&pick)[3][16]) {
  return vorrq_u8(vorrq_u8(vqtbl1q_u8(a, vld1q_u8(pick[0])), vqtbl1q_u8(b, vld1q_u8(pick[1]))),
                  vqtbl1q_u8(c, vld1q_u8(pick[2])));
}
#endif

#if !PXL_NEON_NATIVE && defined(SIMDE_X86_SSE4_1_NATIVE)
// One 16-byte row of the aligned tables below.
PXL_NEON_INLINE __m128i tableRow(const uint8_t (&bytes)[16]) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
}

// For the blended store of 16 three-byte pixels: byte i of the k-th 16 bytes
// belongs to vector (k + i) % 3, so each vector has exactly one byte per place
// i over the three blocks. place[c][i] is the byte of vector c that goes to
// place i; second[k] and third[k] mark the places of block k taken from the
// second and the third vector.
struct Store3Blend {
  uint8_t place[3][16];
  uint8_t second[3][16];
  uint8_t third[3][16];
};

constexpr Store3Blend store3Blend() {
  Store3Blend t{};
  for (int i = 0; i < 16; ++i) {
    for (int c = 0; c < 3; ++c) {
      const int k = ((c - i) % 3 + 3) % 3;
      t.place[c][i] = static_cast<uint8_t>((16 * k + i) / 3);
    }
    for (int k = 0; k < 3; ++k) {
      t.second[k][i] = (k + i) % 3 == 1 ? 0xFF : 0;
      t.third[k][i] = (k + i) % 3 == 2 ? 0xFF : 0;
    }
  }
  return t;
}

alignas(16) inline constexpr Store3Blend kStore3Blend = store3Blend();

#endif

}  // namespace pxl_neon_detail

// 16 pixels of three bytes a0 b0 c0 a1 b1 c1 ... (48 bytes) from three vectors,
// like vst3q_u8; p need not be aligned.
PXL_NEON_INLINE void pxlNeonStore3Bytes(uint8_t* p, uint8x16_t a, uint8x16_t b, uint8x16_t c) {
#if PXL_NEON_NATIVE
  const uint8x16x3_t v = {{a, b, c}};
  vst3q_u8(p, v);
#elif defined(SIMDE_X86_SSE4_1_NATIVE)
  // One shuffle per vector puts each of its bytes at its place within its
  // 16-byte block (the places of one vector differ from block to block), then
  // two blends per block pick the vector each place belongs to.
  const auto& t = pxl_neon_detail::kStore3Blend;
  const __m128i x = _mm_shuffle_epi8(simde_uint8x16_to_m128i(a), pxl_neon_detail::tableRow(t.place[0]));
  const __m128i y = _mm_shuffle_epi8(simde_uint8x16_to_m128i(b), pxl_neon_detail::tableRow(t.place[1]));
  const __m128i z = _mm_shuffle_epi8(simde_uint8x16_to_m128i(c), pxl_neon_detail::tableRow(t.place[2]));
  const auto block = [&](int k) PXL_NEON_INLINE_LAMBDA {
    const __m128i xy = _mm_blendv_epi8(x, y, pxl_neon_detail::tableRow(t.second[k]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16 * k),
                     _mm_blendv_epi8(xy, z, pxl_neon_detail::tableRow(t.third[k])));
  };
  block(0);
  block(1);
  block(2);
#else
  const auto& t = pxl_neon_detail::kInterleave3.pick;
  vst1q_u8(p, pxl_neon_detail::gather3(a, b, c, t[0]));
  vst1q_u8(p + 16, pxl_neon_detail::gather3(a, b, c, t[1]));
  vst1q_u8(p + 32, pxl_neon_detail::gather3(a, b, c, t[2]));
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

namespace pxl_neon_detail {

#if !PXL_NEON_NATIVE && defined(SIMDE_X86_AVX2_NATIVE)
// For the widened load: the two halves go through the two 128-bit lanes of
// 256-bit vectors at once, from a = bytes 0..31 and b = bytes 16..47. Half h
// wants byte k of pixels 8h + i, at r = 3i + k from byte 24h: lane 0 of a holds
// r = 0..15 and lane 0 of b r = 16..31; lane 1 of a holds r = -8..7 and lane 1
// of b r = 8..23. second[k] marks the places taken from b, order[k] moves
// pixel i's byte to the low byte of lane i (the high byte gets 0).
struct Load3Wide {
  uint8_t second[3][32];
  uint8_t order[3][32];
};

constexpr bool wide3FromB(int h, int r) { return r >= 16 - 8 * h; }
constexpr int wide3Place(int h, int r) { return wide3FromB(h, r) ? r - 16 + 8 * h : r + 8 * h; }

constexpr Load3Wide load3Wide() {
  Load3Wide t{};
  for (int h = 0; h < 2; ++h) {
    for (int k = 0; k < 3; ++k) {
      for (int i = 0; i < 8; ++i) {
        const int r = 3 * i + k;
        if (wide3FromB(h, r)) t.second[k][16 * h + wide3Place(h, r)] = 0xFF;
        t.order[k][16 * h + 2 * i] = static_cast<uint8_t>(wide3Place(h, r));
        t.order[k][16 * h + 2 * i + 1] = 0x80;
      }
    }
  }
  return t;
}

// One blend serves a byte k only if no place is wanted from both a and b.
constexpr bool load3WideBlendsFit() {
  for (int h = 0; h < 2; ++h) {
    for (int k = 0; k < 3; ++k) {
      for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 8; ++j) {
          const int ri = 3 * i + k, rj = 3 * j + k;
          if (wide3FromB(h, ri) != wide3FromB(h, rj) && wide3Place(h, ri) == wide3Place(h, rj)) return false;
        }
      }
    }
  }
  return true;
}
static_assert(load3WideBlendsFit(), "two bytes of one blend share a place");

alignas(32) inline constexpr Load3Wide kLoad3Wide = load3Wide();

PXL_NEON_INLINE __m256i tableRow32(const uint8_t (&bytes)[32]) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes));
}
#endif

}  // namespace pxl_neon_detail

// 16 pixels of three bytes a0 b0 c0 a1 b1 c1 ... (48 bytes from p, which need
// not be aligned), each byte in a 16-bit lane of its own, shifted left by
// kShift0 (byte 0), kShift1 or kShift2: lo<k>() holds byte k of pixels 0..7
// and hi<k>() of pixels 8..15, like vld3q_u8 and widening shifts. The lanes
// are formed (on x86: taken out of 256-bit vectors) where they are asked for.
template <int kShift0, int kShift1, int kShift2>
class PxlNeonWide3 {
  static_assert(kShift0 >= 1 && kShift0 <= 7 && kShift1 >= 1 && kShift1 <= 7 && kShift2 >= 1 && kShift2 <= 7,
                "shift outside 1..7");
  static constexpr int kShift[3] = {kShift0, kShift1, kShift2};

 public:
#if !PXL_NEON_NATIVE && defined(SIMDE_X86_AVX2_NATIVE)
  // Per byte of the pixel, for both halves: one blend, one shuffle, one shift.
  PXL_NEON_INLINE explicit PxlNeonWide3(const uint8_t* p) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16));
    const auto& t = pxl_neon_detail::kLoad3Wide;
    const auto lanes = [&](int k, int shift) PXL_NEON_INLINE_LAMBDA {
      const __m256i both = _mm256_blendv_epi8(a, b, pxl_neon_detail::tableRow32(t.second[k]));
      return _mm256_slli_epi16(_mm256_shuffle_epi8(both, pxl_neon_detail::tableRow32(t.order[k])), shift);
    };
    x_[0] = lanes(0, kShift0);
    x_[1] = lanes(1, kShift1);
    x_[2] = lanes(2, kShift2);
  }

  template <int kK>
  PXL_NEON_INLINE uint16x8_t lo() const {
    return simde_uint16x8_from_m128i(_mm256_castsi256_si128(x_[kK]));
  }

  template <int kK>
  PXL_NEON_INLINE uint16x8_t hi() const {
    return simde_uint16x8_from_m128i(_mm256_extracti128_si256(x_[kK], 1));
  }

 private:
  __m256i x_[3];
#else
  PXL_NEON_INLINE explicit PxlNeonWide3(const uint8_t* p) : v_(vld3q_u8(p)) {}

  template <int kK>
  PXL_NEON_INLINE uint16x8_t lo() const {
    return vshll_n_u8(vget_low_u8(v_.val[kK]), kShift[kK]);
  }

  template <int kK>
  PXL_NEON_INLINE uint16x8_t hi() const {
#if PXL_NEON_NATIVE
    return vshll_high_n_u8(v_.val[kK], kShift[kK]);
#else
    return vshll_n_u8(vget_high_u8(v_.val[kK]), kShift[kK]);
#endif
  }

 private:
  uint8x16x3_t v_;
#endif
};

namespace pxl_neon_detail {
#if !PXL_NEON_NATIVE && defined(SIMDE_X86_SSSE3_NATIVE)
// (x + 2^(kN - 1)) >> kN in every signed 16-bit lane, as one multiply by
// 2^(15 - kN) with rounding, which is exact.
template <int kN>
PXL_NEON_INLINE __m128i roundShift(int16x8_t x) {
  return _mm_mulhrs_epi16(simde_int16x8_to_m128i(x), _mm_set1_epi16(static_cast<int16_t>(1 << (15 - kN))));
}
#endif
}  // namespace pxl_neon_detail

// (x + 2^(kN - 1)) >> kN per lane of lo, then of hi, saturated to 0..255 as 16
// bytes, like vqrshrun_high_n_s16(vqrshrun_n_s16(lo, kN), hi, kN).
template <int kN>
PXL_NEON_INLINE uint8x16_t pxlNeonRoundNarrowU8(int16x8_t lo, int16x8_t hi) {
  static_assert(kN >= 1 && kN <= 8, "shift outside 1..8");
#if PXL_NEON_NATIVE
  return vqrshrun_high_n_s16(vqrshrun_n_s16(lo, kN), hi, kN);
#elif defined(SIMDE_X86_SSSE3_NATIVE)
  using pxl_neon_detail::roundShift;
  return simde_uint8x16_from_m128i(_mm_packus_epi16(roundShift<kN>(lo), roundShift<kN>(hi)));
#else
  return vcombine_u8(vqrshrun_n_s16(lo, kN), vqrshrun_n_s16(hi, kN));
#endif
}

// The same rounding shift saturated to -128..127, like
// vqrshrn_high_n_s16(vqrshrn_n_s16(lo, kN), hi, kN).
template <int kN>
PXL_NEON_INLINE int8x16_t pxlNeonRoundNarrowS8(int16x8_t lo, int16x8_t hi) {
  static_assert(kN >= 1 && kN <= 8, "shift outside 1..8");
#if PXL_NEON_NATIVE
  return vqrshrn_high_n_s16(vqrshrn_n_s16(lo, kN), hi, kN);
#elif defined(SIMDE_X86_SSSE3_NATIVE)
  using pxl_neon_detail::roundShift;
  return simde_int8x16_from_m128i(_mm_packs_epi16(roundShift<kN>(lo), roundShift<kN>(hi)));
#else
  return vcombine_s8(vqrshrn_n_s16(lo, kN), vqrshrn_n_s16(hi, kN));
#endif
}
