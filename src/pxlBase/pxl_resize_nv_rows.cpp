// Row kernels of the semi-planar bilinear resize: exact 1/2, 1/4, 2x and 4x
// of luma planes and of interleaved chroma pairs, with their scalar twins.
#include "pxlBase/pxl_resize_nv.h"

#include <cstddef>
#include <cstring>

#include "pxlBase/pxl_log.h"
#include "pxlBase/pxl_mem.h"
#include "pxlBase/pxl_neon.h"
#include "pxlBase/pxl_row.h"

namespace {

// Failure lines of this unit.
constexpr int kLineUp2PlaneA = 927;
constexpr int kLineUp2PlaneB = 928;
constexpr int kLineUp2BufA = 929;
constexpr int kLineUp2BufB = 930;
constexpr int kLineUp2BufAFail = 931;
constexpr int kLineUp2BufBFail = 932;
constexpr int kLineUp4TempFirst = 1830;  // one line per temporary, 1830 to 1833

// Bytes ahead of the current column that the 1/2 reductions prefetch (a hint
// only: it may point past the row or the image).
constexpr int kPrefetchAhead = 1024;

// Rounds halves up, exactly as the vrhaddq_u8 instruction does. The scalar 2x luma code depends on
// that to give the same bytes as the vector code.
inline uint8_t avg(int x, int y) { return static_cast<uint8_t>((x + y + 1) >> 1); }

// Vector steps over [0, n) in chunks of `step`; a short remainder is redone as
// an overlapping last chunk, which writes the same values again.
template <typename F>
inline void forChunks(int n, int step, F f) {
  // Needs n >= step: a smaller n would make the last call start at a negative offset, so callers
  // send narrow rows to the scalar twins first. With n = 20 and step = 16 the calls are f(0) and
  // f(4), and columns 4 to 15 are written twice. That is harmless only while f reads nothing it
  // has written.
  int x = 0;
  for (; x + step <= n; x += step) f(x);
  if (x < n) f(n - step);
}

// 4x phase weights in eighths: column 4i + 2 + k between source columns i, i + 1.
constexpr uint8_t kUp4A[4] = {7, 5, 3, 1};
constexpr uint8_t kUp4B[4] = {1, 3, 5, 7};

// Splits rows of interleaved pairs into two planes.
void splitPairs(uint8_t* a, int aStride, uint8_t* b, int bStride, const uint8_t* src, int srcStride, int pairs,
                int rows) {
  for (int y = 0; y < rows; ++y) {
    const uint8_t* s = pxlRow(src, y, srcStride);
    uint8_t* pa = pxlRow(a, y, aStride);
    uint8_t* pb = pxlRow(b, y, bStride);
    int x = 0;
    // Only whole groups of 16 pairs go through the vector load. The rest is copied singly instead
    // of by an overlapping chunk, so any pair count works, including fewer than 16, and nothing
    // past the row is touched.
    for (; x + 16 <= pairs; x += 16) {
      const uint8x16x2_t v = vld2q_u8(s + 2 * x);
      vst1q_u8(pa + x, v.val[0]);
      vst1q_u8(pb + x, v.val[1]);
    }
    for (; x < pairs; ++x) {
      pa[x] = s[2 * x];
      pb[x] = s[2 * x + 1];
    }
  }
}

// Interleaves one row of each plane back into pairs.
void mergePairs(uint8_t* dst, const uint8_t* a, const uint8_t* b, int pairs) {
  int x = 0;
  for (; x + 16 <= pairs; x += 16) {
    uint8x16x2_t v;
    v.val[0] = vld1q_u8(a + x);
    v.val[1] = vld1q_u8(b + x);
    vst2q_u8(dst + 2 * x, v);
  }
  for (; x < pairs; ++x) {
    dst[2 * x] = a[x];
    dst[2 * x + 1] = b[x];
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Scalar twins.

namespace pxl_scalar {

// An odd last source column is dropped by the halved width. The 2 added before the shift rounds to
// nearest: samples 10, 11, 12 and 14 sum to 47, and 49 >> 2 gives 12.
void DownScale2Y(uint8_t* dst, const uint8_t* src, int srcWidth, int rows, int dstStride, int srcStride) {
  const int w = srcWidth / 2;
  for (int y = 0; y < rows; ++y) {
    const uint8_t* s0 = pxlRow(src, 2 * y, srcStride);
    const uint8_t* s1 = s0 + srcStride;
    uint8_t* d = pxlRow(dst, y, dstStride);
    for (int x = 0; x < w; ++x) d[x] = static_cast<uint8_t>((s0[2 * x] + s0[2 * x + 1] + s1[2 * x] + s1[2 * x + 1] + 2) >> 2);
  }
}

void DownScale2UV(uint8_t* dst, const uint8_t* src, int srcWidth, int rows, int dstStride, int srcStride) {
  const int w = srcWidth / 2;
  for (int y = 0; y < rows; ++y) {
    const uint8_t* s0 = pxlRow(src, 2 * y, srcStride);
    const uint8_t* s1 = s0 + srcStride;
    uint8_t* d = pxlRow(dst, y, dstStride);
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 2; ++c) {
        // Four bytes, that is two pairs, are consumed per output pair; i + 2 is the same channel
        // of the neighbouring pair.
        const int i = 4 * x + c;
        d[2 * x + c] = static_cast<uint8_t>((s0[i] + s0[i + 2] + s1[i] + s1[i + 2] + 2) >> 2);
      }
    }
  }
}

void DownScale4Y(uint8_t* dst, const uint8_t* src, int srcWidth, int rows, int dstStride, int srcStride) {
  const int w = srcWidth / 4;
  for (int y = 0; y < rows; ++y) {
    const uint8_t* s[4];
    for (int k = 0; k < 4; ++k) s[k] = pxlRow(src, 4 * y + k, srcStride);
    uint8_t* d = pxlRow(dst, y, dstStride);
    for (int x = 0; x < w; ++x) {
      // The mean is rounded twice, first per 2 x 2 block and then over the four block means, and
      // the vector kernel must do the same. Block sums of 2, 2, 0 and 0 give means 1, 1, 0 and 0
      // and a result of 1, whereas one rounded mean of all 16 samples would give 0.
      int m[2][2];
      for (int by = 0; by < 2; ++by) {
        for (int bx = 0; bx < 2; ++bx) {
          const int i = 4 * x + 2 * bx;
          m[by][bx] = (s[2 * by][i] + s[2 * by][i + 1] + s[2 * by + 1][i] + s[2 * by + 1][i + 1] + 2) >> 2;
        }
      }
      d[x] = static_cast<uint8_t>((m[0][0] + m[0][1] + m[1][0] + m[1][1] + 2) >> 2);
    }
  }
}

void DownScale4UV(uint8_t* dst, const uint8_t* src, int srcWidth, int rows, int dstStride, int srcStride) {
  const int w = srcWidth / 4;
  for (int y = 0; y < rows; ++y) {
    const uint8_t* s[4];
    for (int k = 0; k < 4; ++k) s[k] = pxlRow(src, 4 * y + k, srcStride);
    uint8_t* d = pxlRow(dst, y, dstStride);
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 2; ++c) {
        int m[2][2];
        for (int by = 0; by < 2; ++by) {
          for (int bx = 0; bx < 2; ++bx) {
            // The bracket is a column counted in pairs; doubling it and adding c turns it into the
            // byte offset of one channel.
            const int i = 2 * (4 * x + 2 * bx) + c;
            m[by][bx] = (s[2 * by][i] + s[2 * by][i + 2] + s[2 * by + 1][i] + s[2 * by + 1][i + 2] + 2) >> 2;
          }
        }
        d[2 * x + c] = static_cast<uint8_t>((m[0][0] + m[0][1] + m[1][0] + m[1][1] + 2) >> 2);
      }
    }
  }
}

// Approximates a 3:1 blend by averaging twice. Samples 0 and 100 have the midpoint 50 and give 25
// and 75. As both steps round up, samples 0 and 1 give 1 and 1, where a single rounding of the 3:1
// blend would give 0 for the first, so the steps cannot be merged without changing output.
void UpScale2BlockTail(uint8_t* out, const uint8_t* s, int srcWidth) {
  const int W = srcWidth;
  out[0] = s[0];
  for (int i = 0; i + 1 < W; ++i) {
    const int m = avg(s[i], s[i + 1]);
    out[2 * i + 1] = avg(s[i], m);
    out[2 * i + 2] = avg(s[i + 1], m);
  }
  out[2 * W - 1] = s[W - 1];
}

// Blends horizontally first, then repeats the nested average vertically: horizontal values 0 in
// row a and 100 in row b become 25 in nearA and 75 in nearB. The order matters because each stage
// rounds.
void UpScale2Block(uint8_t* nearA, uint8_t* nearB, const uint8_t* a, const uint8_t* b, int srcWidth) {
  const int W = srcWidth;
  nearA[0] = a[0];
  nearB[0] = b[0];
  for (int i = 0; i + 1 < W; ++i) {
    const int ma = avg(a[i], a[i + 1]);
    const int mb = avg(b[i], b[i + 1]);
    const int ha[2] = {avg(a[i], ma), avg(a[i + 1], ma)};
    const int hb[2] = {avg(b[i], mb), avg(b[i + 1], mb)};
    for (int k = 0; k < 2; ++k) {
      nearA[2 * i + 1 + k] = avg(ha[k], avg(ha[k], hb[k]));
      nearB[2 * i + 1 + k] = avg(hb[k], avg(hb[k], ha[k]));
    }
  }
  // The outer columns have no neighbour on one side and are copied from their own row with no
  // vertical blend. The vector version makes the same copies.
  nearA[2 * W - 1] = a[W - 1];
  nearB[2 * W - 1] = b[W - 1];
}

// Weights 9, 3, 3 and 1 add up to 16 and are rounded once, so results can differ from the nested
// averages of UpScale2Block. With a = {0, 160} and b = {160, 0}, nearA[1] is (480 + 480 + 8) >> 4
// = 60.
void UpScale2Plane(uint8_t* nearA, uint8_t* nearB, const uint8_t* a, const uint8_t* b, int srcWidth) {
  const int W = srcWidth;
  nearA[0] = a[0];
  nearB[0] = b[0];
  for (int i = 0; i + 1 < W; ++i) {
    // Column 2i + 1 is nearer source column i, column 2i + 2 nearer i + 1.
    nearA[2 * i + 1] = static_cast<uint8_t>((9 * a[i] + 3 * a[i + 1] + 3 * b[i] + b[i + 1] + 8) >> 4);
    nearA[2 * i + 2] = static_cast<uint8_t>((9 * a[i + 1] + 3 * a[i] + 3 * b[i + 1] + b[i] + 8) >> 4);
    nearB[2 * i + 1] = static_cast<uint8_t>((9 * b[i] + 3 * b[i + 1] + 3 * a[i] + a[i + 1] + 8) >> 4);
    nearB[2 * i + 2] = static_cast<uint8_t>((9 * b[i + 1] + 3 * b[i] + 3 * a[i + 1] + a[i] + 8) >> 4);
  }
  nearA[2 * W - 1] = a[W - 1];
  nearB[2 * W - 1] = b[W - 1];
}

// The 4W outputs are two copies of the first sample, four phases for each of the W - 1 gaps, and
// two copies of the last sample. Between samples 0 and 80 the phases are 10, 30, 50 and 70.
void UpScale4Row(uint8_t* out, const uint8_t* s, int srcWidth) {
  const int W = srcWidth;
  out[0] = out[1] = s[0];
  for (int i = 0; i + 1 < W; ++i) {
    for (int k = 0; k < 4; ++k) out[4 * i + 2 + k] = static_cast<uint8_t>((kUp4A[k] * s[i] + kUp4B[k] * s[i + 1] + 4) >> 3);
  }
  out[4 * W - 2] = out[4 * W - 1] = s[W - 1];
}

void UpScale4Rows(uint8_t* out, int outStride, const uint8_t* a, const uint8_t* b, int srcWidth) {
  const int W = srcWidth;
  uint8_t ha[8], hb[8];
  // Writes one output column through all four rows, from a value va on row a and vb on row b.
  // These are already rounded horizontal results, so the vertical blend is a second rounding.
  auto column = [&](int col, int va, int vb) {
    for (int r = 0; r < 4; ++r) {
      pxlRow(out, r, outStride)[col] = static_cast<uint8_t>((kUp4A[r] * va + kUp4B[r] * vb + 4) >> 3);
    }
  };
  column(0, a[0], b[0]);
  column(1, a[0], b[0]);
  for (int i = 0; i + 1 < W; ++i) {
    for (int k = 0; k < 4; ++k) {
      ha[k] = static_cast<uint8_t>((kUp4A[k] * a[i] + kUp4B[k] * a[i + 1] + 4) >> 3);
      hb[k] = static_cast<uint8_t>((kUp4A[k] * b[i] + kUp4B[k] * b[i + 1] + 4) >> 3);
      column(4 * i + 2 + k, ha[k], hb[k]);
    }
  }
  // Unlike the 2x kernels, the outer columns here are still blended vertically; only the
  // horizontal step is left out.
  column(4 * W - 2, a[W - 1], b[W - 1]);
  column(4 * W - 1, a[W - 1], b[W - 1]);
}

}  // namespace pxl_scalar

// ---------------------------------------------------------------------------
// Exact reductions.

// The vector reductions keep to arithmetic on whole lanes (pairwise widening
// adds, and masks and shifts inside 32- and 64-bit lanes for the chroma pairs)
// rather than de-interleaving loads, which cost far more on the x86 build.

void DownScale2Y_NEON(uint8_t* dst, const uint8_t* src, int srcWidth, int rows, int dstStride, int srcStride) {
  const int w = srcWidth / 2;
  // Sixteen outputs are written per step, so narrower rows would break the minimum length that
  // forChunks needs.
  if (w < 16) {
    pxl_scalar::DownScale2Y(dst, src, srcWidth, rows, dstStride, srcStride);
    return;
  }
  const uint16x8_t two = vdupq_n_u16(2);
  for (int y = 0; y < rows; ++y) {
    const uint8_t* s0 = pxlRow(src, 2 * y, srcStride);
    const uint8_t* s1 = s0 + srcStride;
    uint8_t* d = pxlRow(dst, y, dstStride);
    forChunks(w, 16, [&](int x) {
      // Two source rows per output row: help the hardware prefetcher along both.
      __builtin_prefetch(s0 + 2 * x + kPrefetchAhead);
      __builtin_prefetch(s1 + 2 * x + kPrefetchAhead);
      // Sixteen outputs take 32 source columns, hence two loads per row. The rounding constant is
      // passed in with the sums, so the plain shift by 2 that follows rounds as the scalar twin
      // does.
      const uint16x8_t lo = pxlNeonPairSums2(two, vld1q_u8(s0 + 2 * x), vld1q_u8(s1 + 2 * x));
      const uint16x8_t hi = pxlNeonPairSums2(two, vld1q_u8(s0 + 2 * x + 16), vld1q_u8(s1 + 2 * x + 16));
      vst1q_u8(d + x, pxlNeonShrNarrow<2>(lo, hi));
    });
  }
}

namespace {

// Two rows of four chroma pairs (16 bytes each): per 32-bit lane (two pairs,
// one output pair) the 2 x 2 sums of the first bytes in the low half and of the
// second bytes in the high half, each at most 1020.
inline uint16x8_t pairBlockSums(const uint8_t* a, const uint8_t* b) {
  // On little-endian lanes the first byte of a pair is the low byte of its 16-bit lane and the
  // second the high byte. The mask extracts one and the shift by 8 the other.
  const uint16x8_t m = vdupq_n_u16(0xFF);
  const uint16x8_t va = vreinterpretq_u16_u8(vld1q_u8(a)), vb = vreinterpretq_u16_u8(vld1q_u8(b));
  // Per pair, its first and its second byte summed over both rows.
  const int16x8_t first = vreinterpretq_s16_u16(vaddq_u16(vandq_u16(va, m), vandq_u16(vb, m)));
  // A lane holds at most 510 here, well inside the signed range, so treating it as signed does not
  // change the sums.
  const int16x8_t second = vreinterpretq_s16_u16(vaddq_u16(vshrq_n_u16(va, 8), vshrq_n_u16(vb, 8)));
  // Then over the two pairs of a lane (signed lanes: a single multiply-add on x86).
  const uint32x4_t f = vreinterpretq_u32_s32(vpaddlq_s16(first));
  const uint32x4_t s = vreinterpretq_u32_s32(vpaddlq_s16(second));
  // The first-channel sum stays below bit 16, so the OR cannot disturb the second channel's sum in
  // the upper half.
  return vreinterpretq_u16_u32(vorrq_u32(f, vshlq_n_u32(s, 16)));
}

// Four rows of eight chroma pairs per 64-bit lane (16 bytes each): the 1/4
// value (mean of the four rounded 2 x 2 means) per channel, as a pair in the
// low 16 bits of each lane.
inline uint64x2_t quarterPairs(const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, const uint8_t* r3) {
  // A 64-bit lane covers four pairs. This mask leaves one channel's four bytes in separate 16-bit
  // fields, with headroom to add rows and neighbours without a carry into the next field.
  const uint64x2_t m = vdupq_n_u64(0x00FF00FF00FF00FFull);
  const uint64x2_t bias = vdupq_n_u64(0x0000000200000002ull), keep = vdupq_n_u64(0x000000FF000000FFull);
  const uint64x2_t v0 = vreinterpretq_u64_u8(vld1q_u8(r0)), v1 = vreinterpretq_u64_u8(vld1q_u8(r1));
  const uint64x2_t v2 = vreinterpretq_u64_u8(vld1q_u8(r2)), v3 = vreinterpretq_u64_u8(vld1q_u8(r3));
  // Rounded 2 x 2 means in bits 0-7 (pairs 0, 1) and 32-39 (pairs 2, 3).
  auto means = [&](uint64x2_t sum) {
    // Adding the sum shifted by 16 puts fields 0 + 1 in the lowest field and 2 + 3 in the third,
    // each at most 1020. The other two fields hold unwanted mixtures, and the shift by 2 moves
    // some of their bits down; keep clears both.
    return vandq_u64(vshrq_n_u64(vaddq_u64(vaddq_u64(sum, vshrq_n_u64(sum, 16)), bias), 2), keep);
  };
  auto channel = [&](uint64x2_t a0, uint64x2_t a1, uint64x2_t a2, uint64x2_t a3) {
    const uint64x2_t top = means(vaddq_u64(vandq_u64(a0, m), vandq_u64(a1, m)));
    const uint64x2_t bottom = means(vaddq_u64(vandq_u64(a2, m), vandq_u64(a3, m)));
    const uint64x2_t t = vaddq_u64(top, bottom);
    // Second rounding stage: the shift by 32 brings the right-hand means onto the left-hand ones,
    // so the low half holds all four. Their sum is at most 1020, and the final mask removes what
    // is left of the upper half.
    return vandq_u64(vshrq_n_u64(vaddq_u64(vaddq_u64(t, vshrq_n_u64(t, 32)), vdupq_n_u64(2)), 2), vdupq_n_u64(0xFF));
  };
  const uint64x2_t first = channel(v0, v1, v2, v3);
  // Shifting by 8 moves the second bytes to where the first ones were, so the same mask and
  // arithmetic serve both channels.
  const uint64x2_t second = channel(vshrq_n_u64(v0, 8), vshrq_n_u64(v1, 8), vshrq_n_u64(v2, 8), vshrq_n_u64(v3, 8));
  return vorrq_u64(first, vshlq_n_u64(second, 8));
}

// Rounded 2 x 2 means of 32 columns of two rows: 16 values.
inline uint8x16_t mean2x2(const uint8_t* a, const uint8_t* b) {
  const uint16x8_t two = vdupq_n_u16(2);
  return pxlNeonShrNarrow<2>(pxlNeonPairSums2(two, vld1q_u8(a), vld1q_u8(b)),
                             pxlNeonPairSums2(two, vld1q_u8(a + 16), vld1q_u8(b + 16)));
}

}  // namespace

void DownScale2UV_NEON(uint8_t* dst, const uint8_t* src, int srcWidth, int rows, int dstStride, int srcStride) {
  const int w = srcWidth / 2;  // output pairs
  // Eight output pairs are the smallest vector step, and forChunks cannot take less.
  if (w < 8) {
    pxl_scalar::DownScale2UV(dst, src, srcWidth, rows, dstStride, srcStride);
    return;
  }
  for (int y = 0; y < rows; ++y) {
    const uint8_t* s0 = pxlRow(src, 2 * y, srcStride);
    const uint8_t* s1 = s0 + srcStride;
    uint8_t* d = pxlRow(dst, y, dstStride);
    forChunks(w, 8, [&](int x) {
      const uint8_t* a = s0 + 4 * x;
      const uint8_t* b = s1 + 4 * x;
      __builtin_prefetch(a + kPrefetchAhead);
      __builtin_prefetch(b + kPrefetchAhead);
      const uint16x8_t two = vdupq_n_u16(2);
      // A step reads 16 source pairs, 32 bytes, from each row. The rounding 2 is added to all
      // 16-bit lanes, which hold the two channels alternately.
      const uint16x8_t lo = vaddq_u16(pairBlockSums(a, b), two);
      const uint16x8_t hi = vaddq_u16(pairBlockSums(a + 16, b + 16), two);
      // As the channels already alternate from lane to lane, narrowing yields finished interleaved
      // pairs and no interleaving store is needed.
      vst1q_u8(d + 2 * x, pxlNeonShrNarrow<2>(lo, hi));
    });
  }
}

void DownScale4Y_NEON(uint8_t* dst, const uint8_t* src, int srcWidth, int rows, int dstStride, int srcStride) {
  const int w = srcWidth / 4;
  // One step produces 8 outputs from 32 source columns; narrower planes take the scalar path.
  if (w < 8) {
    pxl_scalar::DownScale4Y(dst, src, srcWidth, rows, dstStride, srcStride);
    return;
  }
  const uint16x8_t two = vdupq_n_u16(2);
  for (int y = 0; y < rows; ++y) {
    const uint8_t* s0 = pxlRow(src, 4 * y, srcStride);
    const uint8_t* s1 = s0 + srcStride;
    const uint8_t* s2 = s1 + srcStride;
    const uint8_t* s3 = s2 + srcStride;
    uint8_t* d = pxlRow(dst, y, dstStride);
    forChunks(w, 8, [&](int x) {
      const int i = 4 * x;
      // The inner calls make 16 rounded means each from rows 0-1 and rows 2-3; the outer one
      // averages those 2 x 2 again. Keeping both roundings is what matches the scalar twin.
      vst1_u8(d + x, vshrn_n_u16(pxlNeonPairSums2(two, mean2x2(s0 + i, s1 + i), mean2x2(s2 + i, s3 + i)), 2));
    });
  }
}

void DownScale4UV_NEON(uint8_t* dst, const uint8_t* src, int srcWidth, int rows, int dstStride, int srcStride) {
  const int w = srcWidth / 4;  // output pairs
  if (w < 8) {
    pxl_scalar::DownScale4UV(dst, src, srcWidth, rows, dstStride, srcStride);
    return;
  }
  for (int y = 0; y < rows; ++y) {
    const uint8_t* s0 = pxlRow(src, 4 * y, srcStride);
    const uint8_t* s1 = s0 + srcStride;
    const uint8_t* s2 = s1 + srcStride;
    const uint8_t* s3 = s2 + srcStride;
    uint8_t* d = pxlRow(dst, y, dstStride);
    forChunks(w, 8, [&](int x) {
      // Eight output pairs need 32 source pairs, 64 bytes per row, read as four 16-byte blocks
      // that yield two output pairs each.
      uint32x2_t q[4];
      for (int k = 0; k < 4; ++k) {
        const int i = 8 * x + 16 * k;
        q[k] = vmovn_u64(quarterPairs(s0 + i, s1 + i, s2 + i, s3 + i));
      }
      // The two narrowing steps drop the empty upper bits, from 64 to 32 and then 16 bits, so the
      // eight pairs end up adjacent and in column order.
      const uint16x4_t lo = vmovn_u32(vcombine_u32(q[0], q[1]));
      const uint16x4_t hi = vmovn_u32(vcombine_u32(q[2], q[3]));
      vst1q_u8(d + 2 * x, vreinterpretq_u8_u16(vcombine_u16(lo, hi)));
    });
  }
}

// ---------------------------------------------------------------------------
// Exact 2x.

namespace {

struct Up2H {
  uint8x16_t odd;   // column 2i + 1, nearer source column i
  uint8x16_t even;  // column 2i + 2, nearer source column i + 1
};

// Reads 17 bytes, s[0] to s[16], for 16 gaps between samples. Callers step over srcWidth - 1 gaps
// rather than srcWidth samples, which keeps the last read on the final sample of the row.
inline Up2H up2Horizontal(const uint8_t* s) {
  const uint8x16_t a = vld1q_u8(s), b = vld1q_u8(s + 1);
  const uint8x16_t m = vrhaddq_u8(a, b);
  return {vrhaddq_u8(a, m), vrhaddq_u8(b, m)};
}

// Vertical counterpart of the nested average, in the same order as the scalar code: n counts about
// three quarters and f one quarter, rounding up at both steps.
inline uint8x16_t nearFar(uint8x16_t n, uint8x16_t f) { return vrhaddq_u8(n, vrhaddq_u8(n, f)); }

}  // namespace

void UpScale2BlockTail_NEON(uint8_t* out, const uint8_t* s, int srcWidth) {
  const int n = srcWidth - 1;  // source intervals
  if (n < 16) {
    pxl_scalar::UpScale2BlockTail(out, s, srcWidth);
    return;
  }
  forChunks(n, 16, [&](int i) {
    const Up2H h = up2Horizontal(s + i);
    // Output starts at column 2i + 1 because column 0 belongs to no gap. The last chunk ends at
    // column 2 * srcWidth - 2, and the two outer columns are filled in after the loop.
    vst2q_u8(out + 2 * i + 1, (uint8x16x2_t{{h.odd, h.even}}));
  });
  out[0] = s[0];
  out[2 * srcWidth - 1] = s[n];
}

void UpScale2Block_NEON(uint8_t* nearA, uint8_t* nearB, const uint8_t* a, const uint8_t* b, int srcWidth) {
  const int n = srcWidth - 1;
  if (n < 16) {
    pxl_scalar::UpScale2Block(nearA, nearB, a, b, srcWidth);
    return;
  }
  // Both rows are widened once and used for both outputs; swapping the arguments of nearFar is all
  // that separates the row near a from the row near b.
  forChunks(n, 16, [&](int i) {
    const Up2H ha = up2Horizontal(a + i);
    const Up2H hb = up2Horizontal(b + i);
    vst2q_u8(nearA + 2 * i + 1, (uint8x16x2_t{{nearFar(ha.odd, hb.odd), nearFar(ha.even, hb.even)}}));
    vst2q_u8(nearB + 2 * i + 1, (uint8x16x2_t{{nearFar(hb.odd, ha.odd), nearFar(hb.even, ha.even)}}));
  });
  nearA[0] = a[0];
  nearB[0] = b[0];
  nearA[2 * srcWidth - 1] = a[n];
  nearB[2 * srcWidth - 1] = b[n];
}

void UpScale2Plane_NEON(uint8_t* nearA, uint8_t* nearB, const uint8_t* a, const uint8_t* b, int srcWidth) {
  const int n = srcWidth - 1;
  if (n < 8) {
    pxl_scalar::UpScale2Plane(nearA, nearB, a, b, srcWidth);
    return;
  }
  // With P = a[i] + b[i+1] and Q = a[i+1] + b[i]: 9 nearest + 3 horizontal +
  // 3 vertical + diagonal is 8 nearest + P + 3Q for the columns nearer i and
  // 8 nearest + Q + 3P for those nearer i + 1 (swap a and b for row b). The
  // 16-bit results go out as (odd, even) byte pairs without a narrowing step.
  const uint16x8_t eight = vdupq_n_u16(8);
  // Eight gaps per step are enough here, as the samples are widened to 16 bits. The largest
  // weighted sum, 16 * 255 + 8 = 4088, fits easily.
  forChunks(n, 8, [&](int i) {
    const uint16x8_t a0 = vmovl_u8(vld1_u8(a + i)), a1 = vmovl_u8(vld1_u8(a + i + 1));
    const uint16x8_t b0 = vmovl_u8(vld1_u8(b + i)), b1 = vmovl_u8(vld1_u8(b + i + 1));
    const uint16x8_t p = vaddq_u16(a0, b1), q = vaddq_u16(a1, b0);
    const uint16x8_t p3q = vaddq_u16(vaddq_u16(p, vmulq_n_u16(q, 3)), eight);
    const uint16x8_t q3p = vaddq_u16(vaddq_u16(q, vmulq_n_u16(p, 3)), eight);
    auto pack = [](uint16x8_t odd, uint16x8_t even) {
      // After the shift by 4 each value fits in a byte, so the odd column takes the low byte and
      // the even column the high byte, which little-endian storage writes in column order.
      return vreinterpretq_u8_u16(vorrq_u16(vshrq_n_u16(odd, 4), vshlq_n_u16(vshrq_n_u16(even, 4), 8)));
    };
    vst1q_u8(nearA + 2 * i + 1, pack(vaddq_u16(vshlq_n_u16(a0, 3), p3q), vaddq_u16(vshlq_n_u16(a1, 3), q3p)));
    vst1q_u8(nearB + 2 * i + 1, pack(vaddq_u16(vshlq_n_u16(b0, 3), q3p), vaddq_u16(vshlq_n_u16(b1, 3), p3q)));
  });
  nearA[0] = a[0];
  nearB[0] = b[0];
  nearA[2 * srcWidth - 1] = a[n];
  nearB[2 * srcWidth - 1] = b[n];
}

void UpScale2Y_NEON(uint8_t* dst, const uint8_t* src, int srcWidth, int rows, int dstStride, int srcStride,
                    bool firstBand, bool lastBand) {
  // An empty band writes nothing; without this exit the edge rows would still be produced for it.
  if (rows <= 0) return;
  if (firstBand) UpScale2BlockTail_NEON(dst, src, srcWidth);
  // Rows 2k + 1 and 2k + 2 lie between source rows k and k + 1; a later band
  // starts at the pair formed with the row above it.
  for (int k = firstBand ? 0 : -1; k + 1 < rows; ++k) {
    // For a later band of 4 source rows k runs from -1 to 2 and fills rows -1 to 6. Row 7 needs
    // the next source row, so the next band writes it as its own row -1, or the tail call below
    // does if this is the last band.
    UpScale2Block_NEON(pxlRow(dst, 2 * k + 1, dstStride), pxlRow(dst, 2 * k + 2, dstStride), pxlRow(src, k, srcStride),
                       pxlRow(src, k + 1, srcStride), srcWidth);
  }
  if (lastBand) UpScale2BlockTail_NEON(pxlRow(dst, 2 * rows - 1, dstStride), pxlRow(src, rows - 1, srcStride), srcWidth);
}

int UpScale2UV_NEON_POS(void* memCtx, uint8_t* dst, const uint8_t* src, int srcWidth, int rows, int dstStride,
                        int srcStride, bool firstBand, bool lastBand) {
  if (rows <= 0) return kPxlOk;
  const int W = srcWidth;
  // A later band needs the source row above it for its first pair, so the split planes begin one
  // row earlier and hold one row more.
  const int above = firstBand ? 0 : 1;
  const int used = rows + above;
  // The height rows + 1 covers the extra row of a later band; the first band leaves one row
  // unused.
  pxlImage planeA = pxlImageCreate(memCtx, W, rows + 1, kPxlFormatGray8);
  pxlImage planeB = pxlImageCreate(memCtx, W, rows + 1, kPxlFormatGray8);
  auto* bufA = static_cast<uint8_t*>(pxlMemAlloc(memCtx, 6 * W, 0, 0, "UpScale2UV_NEON_POS", kLineUp2BufA));
  auto* bufB = static_cast<uint8_t*>(pxlMemAlloc(memCtx, 6 * W, 0, 0, "UpScale2UV_NEON_POS", kLineUp2BufB));
  // All four allocations are attempted before the test, so every one that failed gets its own log
  // entry and the rest can be released in one place.
  const bool failed = planeA.data[0] == nullptr || planeB.data[0] == nullptr || bufA == nullptr || bufB == nullptr;
  if (failed) {
    if (planeA.data[0] == nullptr) pxlLogPtr(kPxlUnitResizeBilinear, kLineUp2PlaneA, nullptr);
    if (planeB.data[0] == nullptr) pxlLogPtr(kPxlUnitResizeBilinear, kLineUp2PlaneB, nullptr);
    if (bufA == nullptr) pxlLogPtr(kPxlUnitResizeBilinear, kLineUp2BufAFail, nullptr);
    if (bufB == nullptr) pxlLogPtr(kPxlUnitResizeBilinear, kLineUp2BufBFail, nullptr);
    pxlImageRelease(memCtx, &planeA);
    pxlImageRelease(memCtx, &planeB);
    if (bufA != nullptr) pxlMemFree(memCtx, bufA);
    if (bufB != nullptr) pxlMemFree(memCtx, bufB);
    return kPxlErrAlloc;
  }

  auto* pa = static_cast<uint8_t*>(planeA.data[0]);
  auto* pb = static_cast<uint8_t*>(planeB.data[0]);
  const int ps = planeA.stride[0];
  // Splitting the whole band up front means an inner source row is de-interleaved once, although
  // two neighbouring row pairs use it.
  splitPairs(pa, ps, pb, planeB.stride[0], pxlRow(src, -above, srcStride), srcStride, W, used);

  // Each buffer holds two interior output rows and one horizontal-only row.
  const int outW = 2 * W;
  uint8_t* a1 = bufA;
  uint8_t* a2 = bufA + outW;
  uint8_t* aH = bufA + 2 * outW;
  uint8_t* b1 = bufB;
  uint8_t* b2 = bufB + outW;
  uint8_t* bH = bufB + 2 * outW;
  if (firstBand) {
    UpScale2BlockTail_NEON(aH, pa, W);
    UpScale2BlockTail_NEON(bH, pb, W);
    mergePairs(dst, aH, bH, outW);
  }
  for (int k = 0; k + 1 < used; ++k) {
    UpScale2Plane_NEON(a1, a2, pa + k * ps, pa + (k + 1) * ps, W);
    UpScale2Plane_NEON(b1, b2, pb + k * ps, pb + (k + 1) * ps, W);
    // k counts from the row above when there is one, so above is taken off again: in a later band
    // k = 0 writes rows -1 and 0, and k = 1 writes rows 1 and 2.
    const int outRow = 2 * (k - above) + 1;
    mergePairs(pxlRow(dst, outRow, dstStride), a1, b1, outW);
    mergePairs(pxlRow(dst, outRow + 1, dstStride), a2, b2, outW);
  }
  if (lastBand) {
    // used - 1 indexes the band's last source row in the split planes, whether or not they start
    // with the extra row.
    UpScale2BlockTail_NEON(aH, pa + (used - 1) * ps, W);
    UpScale2BlockTail_NEON(bH, pb + (used - 1) * ps, W);
    mergePairs(pxlRow(dst, 2 * rows - 1, dstStride), aH, bH, outW);
  }

  pxlImageRelease(memCtx, &planeA);
  pxlImageRelease(memCtx, &planeB);
  pxlMemFree(memCtx, bufA);
  pxlMemFree(memCtx, bufB);
  return kPxlOk;
}

// ---------------------------------------------------------------------------
// Exact 4x.

namespace {

// The four horizontal phases of source columns i .. i + 7 against i + 1 .. i + 8.
inline uint8x8x4_t up4Horizontal(const uint8_t* s) {
  const uint8x8_t a = vld1_u8(s), b = vld1_u8(s + 1);
  uint8x8x4_t h;
  // The weighted sum is at most 8 * 255 = 2040 and fits in 16 bits. The rounding narrow by 3
  // equals the + 4 and >> 3 of the scalar twin.
  for (int k = 0; k < 4; ++k) h.val[k] = vrshrn_n_u16(vmlal_u8(vmull_u8(a, vdup_n_u8(kUp4A[k])), b, vdup_n_u8(kUp4B[k])), 3);
  return h;
}

void up4RowNeon(uint8_t* out, const uint8_t* s, int W) {
  const int n = W - 1;
  if (n < 8) {
    pxl_scalar::UpScale4Row(out, s, W);
    return;
  }
  // Storing four vectors interleaved puts the phases of each gap side by side. The chunks cover
  // columns 2 to 4W - 3, leaving two columns at either end for the lines below.
  forChunks(n, 8, [&](int i) { vst4_u8(out + 4 * i + 2, up4Horizontal(s + i)); });
  out[0] = out[1] = s[0];
  out[4 * W - 2] = out[4 * W - 1] = s[n];
}

}  // namespace

void UpScale4Rows_NEON(uint8_t* out, int outStride, const uint8_t* a, const uint8_t* b, int srcWidth) {
  const int W = srcWidth;
  const int n = W - 1;
  if (n < 8) {
    pxl_scalar::UpScale4Rows(out, outStride, a, b, W);
    return;
  }
  // The horizontal phases of both rows are computed once per chunk and reused for all four output
  // rows; only the vertical weights change with r.
  forChunks(n, 8, [&](int i) {
    const uint8x8x4_t ha = up4Horizontal(a + i);
    const uint8x8x4_t hb = up4Horizontal(b + i);
    for (int r = 0; r < 4; ++r) {
      const uint8x8_t wa = vdup_n_u8(kUp4A[r]), wb = vdup_n_u8(kUp4B[r]);
      uint8x8x4_t o;
      for (int k = 0; k < 4; ++k) o.val[k] = vrshrn_n_u16(vmlal_u8(vmull_u8(ha.val[k], wa), hb.val[k], wb), 3);
      vst4_u8(pxlRow(out, r, outStride) + 4 * i + 2, o);
    }
  });
  for (int r = 0; r < 4; ++r) {
    uint8_t* o = pxlRow(out, r, outStride);
    // The first and last two columns lie outside the gaps between samples, so they are blended
    // between the rows only, as in the scalar twin.
    o[0] = o[1] = static_cast<uint8_t>((kUp4A[r] * a[0] + kUp4B[r] * b[0] + 4) >> 3);
    o[4 * W - 2] = o[4 * W - 1] = static_cast<uint8_t>((kUp4A[r] * a[n] + kUp4B[r] * b[n] + 4) >> 3);
  }
}

void UpScale4Y_NEON(uint8_t* dst, const uint8_t* src, int srcWidth, int rows, int dstStride, int srcStride,
                    bool firstBand, bool lastBand) {
  if (rows <= 0) return;
  if (firstBand) {
    up4RowNeon(dst, src, srcWidth);
    // The two top rows lie above the centre of the first source row and are identical, so the
    // second is a copy. Just 4 * srcWidth bytes are copied, leaving any stride padding alone.
    std::memcpy(pxlRow(dst, 1, dstStride), dst, static_cast<size_t>(4) * srcWidth);
  }
  // Rows 4j + 2 .. 4j + 5 lie between source rows j and j + 1; all but the last
  // band go on to the first source row of the next band.
  const int pairs = lastBand ? rows - 1 : rows;
  for (int j = 0; j < pairs; ++j) {
    UpScale4Rows_NEON(pxlRow(dst, 4 * j + 2, dstStride), dstStride, pxlRow(src, j, srcStride),
                      pxlRow(src, j + 1, srcStride), srcWidth);
  }
  if (lastBand) {
    uint8_t* d = pxlRow(dst, 4 * rows - 2, dstStride);
    up4RowNeon(d, pxlRow(src, rows - 1, srcStride), srcWidth);
    std::memcpy(d + dstStride, d, static_cast<size_t>(4) * srcWidth);
  }
}

int UpScale4UV_NEON(uint8_t* dst, const uint8_t* src, int srcWidth, int rows, int dstStride, int srcStride,
                    bool firstBand, bool lastBand) {
  if (rows <= 0) return kPxlOk;
  const int W = srcWidth;
  // Two small input planes hold one row pair per channel and two output planes hold its result, so
  // memory use does not grow with the band height.
  pxlImage temp[4] = {pxlImageCreateGuarded(W, 2, kPxlFormatGray8), pxlImageCreateGuarded(W, 2, kPxlFormatGray8),
                      pxlImageCreateGuarded(4 * W, 6, kPxlFormatGray8),
                      pxlImageCreateGuarded(4 * W, 6, kPxlFormatGray8)};
  bool failed = false;
  for (int t = 0; t < 4; ++t) {
    if (temp[t].data[0] == nullptr) {
      pxlLogLine(kPxlLogError, "%s %d kezoImage.data[0]=%p\n", kPxlUnitResizeBilinear, kLineUp4TempFirst + t,
                 temp[t].data[0]);
      // The loop carries on after a failure so that each missing temporary is logged under its own
      // number before all four are released.
      failed = true;
    }
  }
  if (failed) {
    for (pxlImage& t : temp) pxlImageReleaseGuarded(&t);
    return kPxlErrAlloc;
  }

  auto* inA = static_cast<uint8_t*>(temp[0].data[0]);
  auto* inB = static_cast<uint8_t*>(temp[1].data[0]);
  auto* outA = static_cast<uint8_t*>(temp[2].data[0]);
  auto* outB = static_cast<uint8_t*>(temp[3].data[0]);
  // The strides of the first input and first output plane are also used for their second-channel
  // partners, which are created with the same size and format. Changing one of a pair means
  // changing the other.
  const int is = temp[0].stride[0];
  const int os = temp[2].stride[0];
  const int outW = 4 * W;
  // Rows 0..3 of the output temporaries take the interior rows, row 4 an edge row.
  auto edgeRows = [&](const uint8_t* pairsRow, int outRow) {
    // Only one source row is split here. Its horizontal result is then merged into two destination
    // rows, since both edge rows are the same.
    splitPairs(inA, is, inB, is, pairsRow, srcStride, W, 1);
    up4RowNeon(outA + 4 * os, inA, W);
    up4RowNeon(outB + 4 * os, inB, W);
    mergePairs(pxlRow(dst, outRow, dstStride), outA + 4 * os, outB + 4 * os, outW);
    mergePairs(pxlRow(dst, outRow + 1, dstStride), outA + 4 * os, outB + 4 * os, outW);
  };
  if (firstBand) edgeRows(src, 0);
  const int pairs = lastBand ? rows - 1 : rows;
  for (int j = 0; j < pairs; ++j) {
    // Splits source rows j and j + 1 together. For j = rows - 1, reached only when this is not the
    // last band, the second one is the next band's first row and must be readable.
    splitPairs(inA, is, inB, is, pxlRow(src, j, srcStride), srcStride, W, 2);
    UpScale4Rows_NEON(outA, os, inA, inA + is, W);
    UpScale4Rows_NEON(outB, os, inB, inB + is, W);
    for (int r = 0; r < 4; ++r) mergePairs(pxlRow(dst, 4 * j + 2 + r, dstStride), outA + r * os, outB + r * os, outW);
  }
  // Runs after the loop because it overwrites the first row of the input planes; the last pair has
  // been merged into dst by then.
  if (lastBand) edgeRows(pxlRow(src, rows - 1, srcStride), 4 * rows - 2);

  for (pxlImage& t : temp) pxlImageReleaseGuarded(&t);
  return kPxlOk;
}
