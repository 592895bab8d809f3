// Row kernels of the exact 1/2 and 1/4 bilinear reductions: the portable
// loops, the vector kernels and the choice between them.
#include <type_traits>

#include "pxlBase/pxl_neon.h"
#include "pxlBase/pxl_resize_planes.h"
#include "pxlBase/pxl_resize_rows.h"
#include "pxlBase/pxl_row.h"

// Shrinks an interleaved image by exactly two or four in both directions, averaging four source
// samples of one channel into each destination sample. The two Tp functions fold element type and
// channel count into a key, turn some formats away, and then run either a vector kernel or the
// scalar loop. The ratio of two averages whole 2x2 blocks, while the ratio of four averages just
// the inner 2x2 of each 4x4 block. Strides count elements, not bytes, and rows counts destination
// rows. No state is kept between calls, so separate row ranges can be processed in any order.
template <typename T>
void pxlDownScale2Scalar(const T* src, ptrdiff_t srcStride, T* dst, ptrdiff_t dstStride, int32_t dstWidth,
                         int32_t rows, int32_t channels) {
  using A = typename pxlSumType<T>::type;
  const int32_t ch = channels;
  for (int32_t r = 0; r < rows; ++r) {
    const T* s0 = src + 2 * r * srcStride;
    const T* s1 = s0 + srcStride;
    T* d = dst + r * dstStride;
    for (int32_t x = 0; x < dstWidth; ++x) {
      for (int32_t c = 0; c < ch; ++c) {
        // The two samples lie one pixel apart, which is ch elements in interleaved data, so
        // channels never mix. With ch = 3, x = 1 and c = 2 the indices are 8 and 11.
        const int32_t i0 = 2 * x * ch + c;
        const int32_t i1 = i0 + ch;
        const A sum = static_cast<A>(s0[i0]) + static_cast<A>(s0[i1]) + static_cast<A>(s1[i0]) +
                      static_cast<A>(s1[i1]);
        // Adding half the divisor before the shift rounds to nearest with halves going up: samples
        // 10, 11, 12 and 12 sum to 45, and 47 >> 2 stores 11. The vector kernels get the same
        // result from a rounding narrowing shift.
        d[x * ch + c] = static_cast<T>((sum + 2) >> 2);
      }
    }
  }
}

// Reads source rows 4r + 1 and 4r + 2 and columns 4x + 1 and 4x + 2, so the outer ring of each 4x4
// block has no effect on the output. The rounded flag exists because the callers differ: it must
// match the shift of the vector kernel this loop stands in for, or narrow images would come out
// differently from wide ones.
template <typename T>
void pxlDownScale4Scalar(const T* src, ptrdiff_t srcStride, T* dst, ptrdiff_t dstStride, int32_t dstWidth,
                         int32_t rows, int32_t channels, bool rounded) {
  using A = typename pxlSumType<T>::type;
  const int32_t ch = channels;
  // A sum of 7 becomes 2 with the bias and 1 without it.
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
  // The final overlapping step starts at dstWidth - 8, which would be negative for a narrower row
  // and reach in front of the buffers.
  if (dstWidth < 8) {
    pxlDownScale2Scalar<uint8_t>(src, srcStride, dst, dstStride, dstWidth, rows, 1);
    return;
  }
  for (int32_t r = 0; r < rows; ++r) {
    const uint8_t* s0 = src + 2 * r * srcStride;
    const uint8_t* s1 = s0 + srcStride;
    uint8_t* d = dst + r * dstStride;
    // Makes 16 outputs from 32 source columns. The interleaved load separates even and odd
    // columns, so lane k of both halves belongs to output x + k. Sums are widened to 16 bits
    // because four bytes can reach 1020.
    auto step16 = [&](int32_t x) __attribute__((always_inline)) {
      const uint8x16x2_t a = vld2q_u8(s0 + 2 * x);
      const uint8x16x2_t b = vld2q_u8(s1 + 2 * x);
      uint16x8_t lo = vaddl_u8(vget_low_u8(a.val[0]), vget_low_u8(a.val[1]));
      uint16x8_t hi = vaddl_u8(vget_high_u8(a.val[0]), vget_high_u8(a.val[1]));
      lo = vaddq_u16(lo, vaddl_u8(vget_low_u8(b.val[0]), vget_low_u8(b.val[1])));
      hi = vaddq_u16(hi, vaddl_u8(vget_high_u8(b.val[0]), vget_high_u8(b.val[1])));
      vst1q_u8(d + x, vcombine_u8(vrshrn_n_u16(lo, 2), vrshrn_n_u16(hi, 2)));
    };
    // Makes 8 outputs from 16 source columns: adjacent bytes are added in pairs within the upper
    // row, then the pairs of the lower row are accumulated on top.
    auto step8 = [&](int32_t x) __attribute__((always_inline)) {
      const uint16x8_t sum = vpadalq_u8(vpaddlq_u8(vld1q_u8(s0 + 2 * x)), vld1q_u8(s1 + 2 * x));
      vst1_u8(d + x, vrshrn_n_u16(sum, 2));
    };
    int32_t x = 0;
    for (; x + 16 <= dstWidth; x += 16) step16(x);
    for (; x + 8 <= dstWidth; x += 8) step8(x);
    // Redoes some finished columns from the source, which gives identical values as long as dst
    // does not overlap src. For dstWidth 27 the steps start at 0, 16 and 19, and the last one
    // reads source columns 38 to 53, exactly up to the end of the used row.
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
    // Each half register covers four outputs, so two loads per row are needed for eight. The pair
    // sums are held in 32 bits, since four 16-bit samples can reach 262140.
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

// Needs no narrow fallback: one iteration makes one whole four-channel pixel from exactly two
// source pixels per row, so no load or store passes the end of the used row.
void pxlDownScale2U16C4_NEON(const uint16_t* src, ptrdiff_t srcStride, uint16_t* dst, ptrdiff_t dstStride,
                             int32_t dstWidth, int32_t rows) {
  for (int32_t r = 0; r < rows; ++r) {
    const uint16_t* s0 = src + 2 * r * srcStride;
    const uint16_t* s1 = s0 + srcStride;
    uint16_t* d = dst + r * dstStride;
    for (int32_t x = 0; x < dstWidth; ++x) {
      const uint16x8_t a = vld1q_u16(s0 + 8 * x);
      const uint16x8_t b = vld1q_u16(s1 + 8 * x);
      // The low half is the left pixel and the high half the right one, so adding the halves keeps
      // the four channels in their own lanes.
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
    // The signed twin of the 16-bit step, with sign-extending pair sums. Halves still go up, not
    // away from zero: a sum of 6 gives 2 and a sum of -6 gives -1.
    auto step = [&](int32_t x) __attribute__((always_inline)) {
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
    // Passes false because the vector step below truncates; passing true would make rows under 8
    // pixels brighter by one in some places.
    pxlDownScale4Scalar<uint8_t>(src, srcStride, dst, dstStride, dstWidth, rows, 1, false);
    return;
  }
  for (int32_t r = 0; r < rows; ++r) {
    const uint8_t* s1 = src + (4 * r + 1) * srcStride;
    const uint8_t* s2 = s1 + srcStride;
    uint8_t* d = dst + r * dstStride;
    // The four-way load splits the columns of each block into lanes 0 to 3, and lanes 1 and 2 are
    // the inner columns. Lanes 0 and 3 are loaded but not used, so the source row must still be
    // readable across all 4 * dstWidth columns.
    auto step = [&](int32_t x) __attribute__((always_inline)) {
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
    // Passes true, unlike the byte kernel, because the 16-bit step uses a rounding shift.
    pxlDownScale4Scalar<uint16_t>(src, srcStride, dst, dstStride, dstWidth, rows, 1, true);
    return;
  }
  for (int32_t r = 0; r < rows; ++r) {
    const uint16_t* s1 = src + (4 * r + 1) * srcStride;
    const uint16_t* s2 = s1 + srcStride;
    uint16_t* d = dst + r * dstStride;
    // Half the width of the byte step: the sums take 32 bits per lane, so one register holds four
    // outputs. That is also why the fallback limit is 4 here.
    auto step = [&](int32_t x) __attribute__((always_inline)) {
      const uint16x4x4_t a = vld4_u16(s1 + 4 * x);
      const uint16x4x4_t b = vld4_u16(s2 + 4 * x);
      const uint32x4_t sum = vaddq_u32(vaddl_u16(a.val[1], a.val[2]), vaddl_u16(b.val[1], b.val[2]));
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
      // Starts at pixel 4x + 1, four elements per pixel, so the eight loaded values are the two
      // inner pixels. For x = 1 that is element 20, pixels 5 and 6.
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
    // The average of four samples lies within their range, so the plain, non-saturating narrowing
    // cannot lose bits.
    auto step = [&](int32_t x) __attribute__((always_inline)) {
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
  // For one to four channels no two element sizes share a key: bytes give 9 to 36, 16-bit elements
  // 17 to 68 and 32-bit elements 33 to 132. The sign then separates int16_t from uint16_t.
  const int32_t key = (8 * static_cast<int32_t>(sizeof(T)) + 1) * channels;
  return std::is_signed_v<T> ? -key : key;
}

// Covers three and four channels for uint8_t, three for uint16_t and both for int16_t.
// Four-channel uint16_t is absent because it has its own kernel. Both entry points test this
// before writing, so dst is untouched on refusal.
constexpr bool keyRefused(int32_t key) {
  return key == 27 || key == 36 || key == 51 || key == -51 || key == -68;
}

}  // namespace

// Picks by type at compile time, since each vector kernel takes pointers of one element type and
// the other branches would not compile. The comma expressions run a void kernel and then yield the
// status. Two-channel and 32-bit formats reach the scalar loop.
template <typename T>
int32_t pxlDownScale2Tp(const T* src, ptrdiff_t srcStride, T* dst, ptrdiff_t dstStride, int32_t dstWidth,
                        int32_t rows, int32_t channels) {
  const int32_t key = kernelKey<T>(channels);
  if (keyRefused(key)) return kPxlErrFormat;
  if constexpr (std::is_same_v<T, uint8_t>) {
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

// Selects in the same way as the ratio of two, but rounding depends on the route taken: the 16-bit
// vector kernels round, while the byte kernel and the scalar loop called here truncate. Moving a
// format from one route to the other can therefore change its pixels.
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

// The template bodies live in this source file, so other translation units can link only to the
// types instantiated here. The scalar loops are instantiated by name too, which lets them be
// called directly.
#define PXL_DOWN_INSTANCES(T)                                                                                   \
  template int32_t pxlDownScale2Tp<T>(const T*, ptrdiff_t, T*, ptrdiff_t, int32_t, int32_t, int32_t);          \
  template int32_t pxlDownScale4Tp<T>(const T*, ptrdiff_t, T*, ptrdiff_t, int32_t, int32_t, int32_t);          \
  template void pxlDownScale2Scalar<T>(const T*, ptrdiff_t, T*, ptrdiff_t, int32_t, int32_t, int32_t);         \
  template void pxlDownScale4Scalar<T>(const T*, ptrdiff_t, T*, ptrdiff_t, int32_t, int32_t, int32_t, bool);
PXL_DOWN_INSTANCES(uint8_t)
PXL_DOWN_INSTANCES(uint16_t)
PXL_DOWN_INSTANCES(int16_t)
PXL_DOWN_INSTANCES(int32_t)
PXL_DOWN_INSTANCES(uint32_t)
#undef PXL_DOWN_INSTANCES
