// Row kernels of the exact 2x and 4x bilinear enlargements: the row-pair
// kernels, their scalar twins and the band drivers over them.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "pxlBase/pxl_neon.h"
#include "pxlBase/pxl_resize_planes.h"
#include "pxlBase/pxl_resize_rows.h"
#include "pxlBase/pxl_row.h"

namespace {

// Rounding half-add (p + q + 1) >> 1.
template <typename T>
inline T rh(T p, T q) {
  using A = typename pxlSumType<T>::type;
  // Halves go up, so rh(3, 4) is 4. This is the same operation as the vector rounding halving add,
  // which lets the scalar and vector 2x kernels agree bit for bit.
  return static_cast<T>((static_cast<A>(p) + static_cast<A>(q) + 1) >> 1);
}

// (wa a + wb b + 4) >> 3 with the eighths weights of the 4x kernels. The shift
// rounds toward minus infinity for signed values, so an exact value stays put.
template <typename T>
inline T eighths(T a, T b, int32_t wa, int32_t wb) {
  using A = typename pxlSumType<T>::type;
  using S = std::make_signed_t<A>;
  // The accumulator is made signed so that negative samples keep their sign through the products.
  // With a = 10, b = 20 and weights 7 and 1 the value is 94, and 94 >> 3 gives 11 for an exact
  // 11.25.
  const S v = static_cast<S>(wa) * static_cast<S>(a) + static_cast<S>(wb) * static_cast<S>(b) + 4;
  // With non-negative weights that add up to 8, the result lies between a and b, so the saturation
  // leaves it as it is.
  return pxlSaturate<T>(v >> 3);
}

// Phase k sits (2k + 1) / 8 of the way from the first sample to the second, and each pair adds up
// to 8. The same table serves columns and rows.
constexpr int32_t kPhaseWeights[4][2] = {{7, 1}, {5, 3}, {3, 5}, {1, 7}};

// Plain division truncates toward zero, which would put destination row 0 in the wrong interval.
// Here floorDiv(-1, 2) and floorDiv(-2, 4) both give -1. The divisor must be positive.
inline int32_t floorDiv(int32_t a, int32_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

// ---- exact 2x ----------------------------------------------------------------

template <typename T>
void pxlUpScale2PairScalar(const T* a, const T* b, int32_t srcWidth, int32_t channels, T* nearA, T* nearB) {
  // Fills columns 1 to 2 * srcWidth - 2 of up to two destination rows; columns 0 and 2 * srcWidth
  // - 1 are left to the caller. Either output may be null, which skips that row. With a single
  // source column the loop does not run.
  const int32_t ch = channels;
  for (int32_t i = 0; i + 1 < srcWidth; ++i) {
    for (int32_t c = 0; c < ch; ++c) {
      const T a0 = a[i * ch + c], a1 = a[(i + 1) * ch + c];
      const T b0 = b[i * ch + c], b1 = b[(i + 1) * ch + c];
      // Quarter weights are built from chained half-adds: averaging a0 with the midpoint gives
      // about three quarters a0. Each link rounds up, so a0 = 0 and a1 = 1 give am = 1 and ha1 =
      // 1, where a single rounding of 0.25 would give 0. Replacing the chain with a direct formula
      // would break agreement with the vector kernels.
      const T am = rh(a0, a1), bm = rh(b0, b1);
      const T ha1 = rh(a0, am), ha2 = rh(a1, am);  // columns 2i + 1 and 2i + 2
      const T hb1 = rh(b0, bm), hb2 = rh(b1, bm);
      if (nearA != nullptr) {
        // The vertical blend repeats the chain, with the nearer row counted in both half-adds, so
        // it weighs about three quarters.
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

// Follows pxlUpScale2PairScalar lane by lane, including the order of the half-adds, and likewise
// leaves the two end columns unwritten.
void pxlUpScale2PairU8C1_NEON(const uint8_t* a, const uint8_t* b, int32_t srcWidth, uint8_t* nearA,
                              uint8_t* nearB) {
  const int32_t n = srcWidth - 1;  // intervals between source columns
  // Handles 16 intervals and stores 32 columns from 2i + 1. The interleaving store puts the
  // left-leaning and right-leaning values of each interval side by side. The highest sample read
  // is i + 16, so i must not exceed n - 16.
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
      vst2q_u8(nearA + 2 * i + 1, o);
    }
    if (nearB != nullptr) {
      uint8x16x2_t o;
      o.val[0] = vrhaddq_u8(hb1, vrhaddq_u8(hb1, ha1));
      o.val[1] = vrhaddq_u8(hb2, vrhaddq_u8(hb2, ha2));
      vst2q_u8(nearB + 2 * i + 1, o);
    }
  };
  // The same arithmetic on half registers, for rows with too few intervals for a full step.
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
  // Each branch covers the remainder by stepping back over finished intervals, and recomputing
  // them gives the same values. With n = 20 the full steps start at 0 and 4; with n = 11 the half
  // steps start at 0 and 3.
  if (n >= 16) {
    for (; i + 16 <= n; i += 16) stepQ(i);
    if (i < n) stepQ(n - 16);
  } else if (n >= 8) {
    stepD(0);
    if (n > 8) stepD(n - 8);
  } else {
    // Fewer than 8 intervals cannot fill even a half step, and this includes a source one pixel
    // wide.
    pxlUpScale2PairScalar<uint8_t>(a, b, srcWidth, 1, nearA, nearB);
  }
}

void pxlUpScale2PairU16C1_NEON(const uint16_t* a, const uint16_t* b, int32_t srcWidth, uint16_t* nearA,
                               uint16_t* nearB) {
  // Counts the intervals between source columns. Eight fill one step, so the shortest row the
  // vector path takes is 9 pixels wide.
  const int32_t n = srcWidth - 1;
  if (n < 8) {
    pxlUpScale2PairScalar<uint16_t>(a, b, srcWidth, 1, nearA, nearB);
    return;
  }
  // Half-adds work at element width without losing the carry, so eight 16-bit lanes stay in one
  // register and no widening is needed.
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
  if (i < n) step(n - 8);
}

// Makes one complete destination row, end pixels included, from the nearer source row n and the
// other row o. Unlike the pair kernels it weighs all four samples first and rounds once, so the
// two methods can differ by small amounts on equal input.
void pxlUpScale2RowU16C4Scalar(const uint16_t* n, const uint16_t* o, int32_t srcWidth, uint16_t* out) {
  const int32_t last = srcWidth - 1;
  for (int32_t c = 0; c < 4; ++c) {
    // End pixels have no horizontal neighbour, so just the vertical weights 3 and 1 apply. For a
    // source one pixel wide, these two statements fill the whole row.
    out[c] = static_cast<uint16_t>((3u * n[c] + o[c] + 2u) >> 2);
    out[(2 * last + 1) * 4 + c] = static_cast<uint16_t>((3u * n[last * 4 + c] + o[last * 4 + c] + 2u) >> 2);
  }
  for (int32_t i = 0; i < last; ++i) {
    for (int32_t c = 0; c < 4; ++c) {
      const uint32_t a0 = n[i * 4 + c], a1 = n[(i + 1) * 4 + c];
      const uint32_t o0 = o[i * 4 + c], o1 = o[(i + 1) * 4 + c];
      // The weights 9, 3, 3 and 1 are the products of 3:1 across and 3:1 down and add up to 16.
      // With both rows holding 100 then 200, the sum is 2000, and 2008 >> 4 gives 125. The largest
      // sum, 16 * 65535 + 8, fits easily in 32 bits.
      out[(2 * i + 1) * 4 + c] = static_cast<uint16_t>((9 * a0 + 3 * a1 + 3 * o0 + o1 + 8) >> 4);
      out[(2 * i + 2) * 4 + c] = static_cast<uint16_t>((9 * a1 + 3 * a0 + 3 * o1 + o0 + 8) >> 4);
    }
  }
}

// Gives the same values as the scalar row function. One vector holds the four channels of one
// pixel, so loads stay within the row at any width of at least one.
void pxlUpScale2RowU16C4_NEON(const uint16_t* n, const uint16_t* o, int32_t srcWidth, uint16_t* out) {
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
    // x1 becomes the column nearer a0 and x2 the one nearer a1; the terms mirror each other, and
    // nothing is rounded until the final shift by 4.
    uint32x4_t x1 = vmull_n_u16(a0, 9);
    uint32x4_t x2 = vmull_n_u16(a1, 9);
    x1 = vmlal_n_u16(x1, a1, 3);
    x2 = vmlal_n_u16(x2, a0, 3);
    x1 = vmlal_n_u16(x1, o0, 3);
    x2 = vmlal_n_u16(x2, o1, 3);
    x1 = vaddw_u16(x1, o1);
    x2 = vaddw_u16(x2, o0);
    vst1q_u16(out + (2 * i + 1) * 4, vcombine_u16(vrshrn_n_u32(x1, 4), vrshrn_n_u32(x2, 4)));
  }
}

namespace {

// The count is in elements, so the byte length has to be scaled by the element size. Source and
// destination must not overlap.
template <typename T>
void copyPixel(T* dst, const T* src, int32_t channels) {
  std::memcpy(dst, src, sizeof(T) * channels);
}

// Vector kernels serve single-channel uint8_t and uint16_t; other types and channel counts take
// the scalar loop. All of these leave the end columns to upScale2Rows.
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
  // Clamping repeats the border rows. When both rows of a pair become the same row, the vertical
  // half-adds return their input unchanged.
  auto srcRow = [&](int32_t r) { return src + std::min(std::max(r, 0), srcHeight - 1) * srcStride; };
  for (int32_t y = first; y < last;) {
    // Rows 2r + 1 and 2r + 2 share an interval, so both come from one kernel call. For y = 4, r is
    // 1 and the pair is rows 3 and 4.
    const int32_t r = floorDiv(y - 1, 2);
    const T* a = srcRow(r);
    const T* b = srcRow(r + 1);
    T* rowA = nullptr;  // destination row 2r + 1, nearer a
    T* rowB = nullptr;  // destination row 2r + 2, nearer b
    // A row outside [first, last) stays null so that a range starting or ending inside a pair does
    // not write a neighbour's row. In the pair of rows 3 and 4 with first = 4, just row 4 is
    // produced.
    if (2 * r + 1 >= first && 2 * r + 1 < last) rowA = dst + (2 * r + 1) * dstStride;
    if (2 * r + 2 >= first && 2 * r + 2 < last) rowB = dst + (2 * r + 2) * dstStride;
    upScale2Pair<T>(a, b, srcWidth, ch, rowA, rowB);
    if (rowA != nullptr) {
      // End pixels are copied from one source row, not blended vertically. With oddEndsFromBelow
      // both rows of the pair take their ends from b, so the flag changes the first and last
      // columns of odd rows and nothing else.
      const T* ends = oddEndsFromBelow ? b : a;
      copyPixel(rowA, ends, ch);
      copyPixel(rowA + (2 * lastCol + 1) * ch, ends + lastCol * ch, ch);
    }
    if (rowB != nullptr) {
      copyPixel(rowB, b, ch);
      copyPixel(rowB + (2 * lastCol + 1) * ch, b + lastCol * ch, ch);
    }
    // Jumps to the first row of the next pair, even if the current pair was entered at its second
    // row.
    y = 2 * r + 3;
  }
}

}  // namespace

// The rows written are shifted against the band given, so bands must be cut as one contiguous
// series for the shifts to meet. With srcHeight 8, bands [0, 8) and [8, 16) write rows 0 to 6 and
// 7 to 15. An even cut thus keeps a pair such as 7 and 8 in one call. The dst pointer is row 0 of
// the whole image, not of the band.
template <typename T>
void pxlUpScale2Tp(const T* src, ptrdiff_t srcStride, int32_t srcWidth, int32_t srcHeight, T* dst,
                   ptrdiff_t dstStride, int32_t rowStart, int32_t rowEnd, int32_t channels) {
  // Row pairs between two source rows: a band that is not the first begins
  // one row early, one that is not the last ends one row early.
  const int32_t dstHeight = 2 * srcHeight;
  const int32_t first = rowStart == 0 ? 0 : rowStart - 1;
  const int32_t last = rowEnd >= dstHeight ? dstHeight : rowEnd - 1;
  upScale2Rows<T>(src, srcStride, srcWidth, srcHeight, dst, dstStride, first, last, channels, false);
}

// Writes exactly the band it is given, without the shift of pxlUpScale2Tp, so a pair cut by the
// band edge is computed once in each band with one output null.
void UpScale2U16C1_NEON(const uint16_t* src, ptrdiff_t srcStride, int32_t srcWidth, int32_t srcHeight,
                        uint16_t* dst, ptrdiff_t dstStride, int32_t rowStart, int32_t rowEnd) {
  upScale2Rows<uint16_t>(src, srcStride, srcWidth, srcHeight, dst, dstStride, rowStart, rowEnd, 1, true);
}

// Each destination row is computed on its own from two source rows, so bands may be cut anywhere.
void UpScale2U16C4_NEON(const uint16_t* src, ptrdiff_t srcStride, int32_t srcWidth, int32_t srcHeight,
                        uint16_t* dst, ptrdiff_t dstStride, int32_t rowStart, int32_t rowEnd) {
  for (int32_t y = rowStart; y < rowEnd; ++y) {
    const int32_t k = y / 2;
    // Row k is the nearer one; odd rows lean toward the row below and even rows toward the row
    // above. For y = 5 the rows are 2 and 3, for y = 4 they are 2 and 1. At the borders both are
    // the same row, and the weights 3 and 1 then return the vertical value unchanged.
    const int32_t other = (y & 1) != 0 ? std::min(k + 1, srcHeight - 1) : std::max(k - 1, 0);
    pxlUpScale2RowU16C4_NEON(src + k * srcStride, src + other * srcStride, srcWidth, dst + y * dstStride);
  }
}

// ---- exact 4x ----------------------------------------------------------------

template <typename T>
void pxlUpScale4RowHScalar(const T* s, int32_t srcWidth, int32_t channels, T* out) {
  // Performs the horizontal stage alone, turning one source row into 4 * srcWidth pixels with no
  // vertical blend.
  const int32_t ch = channels;
  const int32_t lastCol = srcWidth - 1;
  for (int32_t c = 0; c < ch; ++c) {
    // The two outermost columns on each side lie outside the first and last sample centres, so
    // they repeat the end pixel.
    out[c] = out[ch + c] = s[c];
    out[(4 * lastCol + 2) * ch + c] = out[(4 * lastCol + 3) * ch + c] = s[lastCol * ch + c];
  }
  for (int32_t j = 0; j < lastCol; ++j) {
    for (int32_t c = 0; c < ch; ++c) {
      const T p0 = s[j * ch + c], p1 = s[(j + 1) * ch + c];
      for (int32_t k = 0; k < 4; ++k) {
        // Interval j fills columns 4j + 2 to 4j + 5. With three source columns the intervals cover
        // 2 to 9, and the end copies supply 0, 1, 10 and 11.
        out[(4 * j + 2 + k) * ch + c] = eighths(p0, p1, kPhaseWeights[k][0], kPhaseWeights[k][1]);
      }
    }
  }
}

// Fills up to four destination rows between source rows a and b, one per vertical phase, and skips
// the null entries of out. Unlike the 2x pair kernels, it writes the end columns as well.
template <typename T>
void pxlUpScale4PairScalar(const T* a, const T* b, int32_t srcWidth, int32_t channels, T* const out[4]) {
  const int32_t ch = channels;
  const int32_t lastCol = srcWidth - 1;
  // Horizontal stage of both rows, four values per interval, then the
  // vertical stage per phase.
  T ha[4], hb[4];
  // Takes values that are already blended horizontally and rounded to T. That intermediate
  // rounding is part of the result: merging both stages into one weighted sum would no longer
  // match the vector kernels.
  auto emit = [&](int32_t col, const T* va, const T* vb, int32_t count, int32_t c) {
    for (int32_t m = 0; m < 4; ++m) {
      if (out[m] == nullptr) continue;
      for (int32_t k = 0; k < count; ++k) {
        out[m][(col + k) * ch + c] = eighths(va[k], vb[k], kPhaseWeights[m][0], kPhaseWeights[m][1]);
      }
    }
  };
  for (int32_t c = 0; c < ch; ++c) {
    // Both columns of an edge hold the same value horizontally, hence the count of 2. For a source
    // one pixel wide, the two emit calls cover columns 0 to 3, the complete row.
    ha[0] = ha[1] = a[c];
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
  // Indexes columns without a channel factor, so it holds for single-channel rows only.
  const int32_t lastCol = srcWidth - 1;
  for (int32_t m = 0; m < 4; ++m) {
    if (out[m] == nullptr) continue;
    const T left = eighths(a[0], b[0], kPhaseWeights[m][0], kPhaseWeights[m][1]);
    const T right = eighths(a[lastCol], b[lastCol], kPhaseWeights[m][0], kPhaseWeights[m][1]);
    out[m][0] = out[m][1] = left;
    out[m][4 * lastCol + 2] = out[m][4 * lastCol + 3] = right;
  }
}

}  // namespace

// Gives the same values as the scalar pair function for one channel. The interval steps start at
// column 2 and stop before the last two columns, so the ends are filled separately.
void pxlUpScale4PairU8C1_NEON(const uint8_t* a, const uint8_t* b, int32_t srcWidth, uint8_t* const out[4]) {
  const int32_t n = srcWidth - 1;
  if (n < 8) {
    pxlUpScale4PairScalar<uint8_t>(a, b, srcWidth, 1, out);
    return;
  }
  upScale4Ends<uint8_t>(a, b, srcWidth, out);
  // The widening byte multiply takes a vector for both factors, so the weights are spread over
  // lanes once, ahead of the loop.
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
      // The weights add up to 8, so a sum is at most 2040 and 16 bits suffice. The rounding
      // narrowing shift by 3 equals eighths and brings the values back to bytes before the
      // vertical stage, as the scalar code does.
      ha[k] = vrshrn_n_u16(vmlal_u8(vmull_u8(a0, w[k][0]), a1, w[k][1]), 3);
      hb[k] = vrshrn_n_u16(vmlal_u8(vmull_u8(b0, w[k][0]), b1, w[k][1]), 3);
    }
    for (int m = 0; m < 4; ++m) {
      if (out[m] == nullptr) continue;
      uint8x8x4_t o;
      for (int k = 0; k < 4; ++k) o.val[k] = vrshrn_n_u16(vmlal_u8(vmull_u8(ha[k], w[m][0]), hb[k], w[m][1]), 3);
      // Eight intervals give 32 columns; the four-way store interleaves the phases so that each
      // interval's four values are adjacent.
      vst4_u8(out[m] + 4 * j + 2, o);
    }
  };
  int32_t j = 0;
  for (; j + 8 <= n; j += 8) step(j);
  // Steps back so that the last interval is the last lane. With n = 13 the steps start at 0 and 5,
  // and the second ends at column 53, just before the end columns 54 and 55.
  if (j < n) step(n - 8);
}

// Works like the byte version with four intervals per step, because 16-bit samples times the
// weights need 32-bit lanes. Rows with fewer than four intervals go to the scalar function, which
// handles the ends itself.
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
      ha[k] = vrshrn_n_u32(vmlal_n_u16(vmull_n_u16(a0, w0), a1, w1), 3);
      hb[k] = vrshrn_n_u32(vmlal_n_u16(vmull_n_u16(b0, w0), b1, w1), 3);
    }
    for (int m = 0; m < 4; ++m) {
      if (out[m] == nullptr) continue;
      const uint16_t w0 = static_cast<uint16_t>(kPhaseWeights[m][0]);
      const uint16_t w1 = static_cast<uint16_t>(kPhaseWeights[m][1]);
      uint16x4x4_t o;
      // The nested order is fixed: ha and hb hold the four column phases, and each output row m
      // blends them with its own row weights.
      for (int k = 0; k < 4; ++k) o.val[k] = vrshrn_n_u32(vmlal_n_u16(vmull_n_u16(ha[k], w0), hb[k], w1), 3);
      vst4_u16(out[m] + 4 * j + 2, o);
    }
  };
  int32_t j = 0;
  for (; j + 4 <= n; j += 4) step(j);
  if (j < n) step(n - 4);
}

// The signed version. The narrowing shift saturates like pxlSaturate in eighths, and the shift
// rounds toward minus infinity after adding 4, so equal inputs of -1 give -4 >> 3, which is -1
// again.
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

// Single-channel int16_t has a vector kernel here, whereas upScale2Pair sends it to the scalar
// loop. Multi-channel rows are scalar for all types.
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
    // Rows 0 and 1 fall into interval -1, where both source rows clamp to row 0 and the blend
    // returns that row's values.
    const int32_t j = floorDiv(y - 2, 4);
    T* out[4] = {nullptr, nullptr, nullptr, nullptr};
    for (int32_t k = 0; k < 4; ++k) {
      // Filters the four rows of the interval against the range. For j = -1 the rows are -2 to 1,
      // so the negative ones must be dropped; the interval below the last source row loses its
      // final two rows in the same way.
      const int32_t row = 4 * j + 2 + k;
      if (row >= first && row < last) out[k] = dst + row * dstStride;
    }
    upScale4Pair<T>(srcRow(j), srcRow(j + 1), srcWidth, channels, out);
    // Moves to the first row of the next interval, wherever in the current one the range began.
    y = 4 * j + 6;
  }
}

}  // namespace

// The band moves down here, while the 2x version moves it up. With srcHeight 4, bands [0, 8) and
// [8, 16) write rows 0 to 9 and 10 to 15. Cuts at multiples of 4 therefore fall between intervals,
// and no interval is computed twice. As before, dst is row 0 of the whole image and the bands must
// form one contiguous series.
template <typename T>
void pxlUpScale4Tp(const T* src, ptrdiff_t srcStride, int32_t srcWidth, int32_t srcHeight, T* dst,
                   ptrdiff_t dstStride, int32_t rowStart, int32_t rowEnd, int32_t channels) {
  // Quads between two source rows: a band writes from two rows past its start
  // to two rows past its end; the first band adds rows 0 and 1.
  const int32_t dstHeight = 4 * srcHeight;
  const int32_t first = rowStart == 0 ? 0 : rowStart + 2;
  // The minimum stops the last band at the image end, where there are no two further rows to add.
  const int32_t last = std::min(rowEnd + 2, dstHeight);
  upScale4Rows<T>(src, srcStride, srcWidth, srcHeight, dst, dstStride, first, last, channels);
}

// Writes exactly the rows of its band. Pixel values match those of pxlUpScale4Tp for this format,
// but the rows covered by one band differ, so the two must not be mixed across the bands of one
// image.
void UpScale4U16C1_NEON(const uint16_t* src, ptrdiff_t srcStride, int32_t srcWidth, int32_t srcHeight,
                        uint16_t* dst, ptrdiff_t dstStride, int32_t rowStart, int32_t rowEnd) {
  upScale4Rows<uint16_t>(src, srcStride, srcWidth, srcHeight, dst, dstStride, rowStart, rowEnd, 1);
}

// The signed counterpart, with the same exact row range.
void UpScale4S16C1_NEON(const int16_t* src, ptrdiff_t srcStride, int32_t srcWidth, int32_t srcHeight,
                        int16_t* dst, ptrdiff_t dstStride, int32_t rowStart, int32_t rowEnd) {
  upScale4Rows<int16_t>(src, srcStride, srcWidth, srcHeight, dst, dstStride, rowStart, rowEnd, 1);
}

// Makes the public templates linkable from other source files for each listed type. The helpers in
// the unnamed namespaces are instantiated through them.
#define PXL_UP_INSTANCES(T)                                                                                        \
  template void pxlUpScale2PairScalar<T>(const T*, const T*, int32_t, int32_t, T*, T*);                           \
  template void pxlUpScale2Tp<T>(const T*, ptrdiff_t, int32_t, int32_t, T*, ptrdiff_t, int32_t, int32_t,          \
                                 int32_t);                                                                         \
  template void pxlUpScale4RowHScalar<T>(const T*, int32_t, int32_t, T*);                                         \
  template void pxlUpScale4PairScalar<T>(const T*, const T*, int32_t, int32_t, T* const[4]);                      \
  template void pxlUpScale4Tp<T>(const T*, ptrdiff_t, int32_t, int32_t, T*, ptrdiff_t, int32_t, int32_t, int32_t);
PXL_UP_INSTANCES(uint8_t)
PXL_UP_INSTANCES(uint16_t)
PXL_UP_INSTANCES(int16_t)
PXL_UP_INSTANCES(int32_t)
PXL_UP_INSTANCES(uint32_t)
#undef PXL_UP_INSTANCES
