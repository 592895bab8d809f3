// Exact 4:1 reduction of NV12/NV21 planes by the centre of each 4 x 4 block:
// the checked plane entries over the row kernels and their scalar twins.
#include "imgproc/pxl_resize_quarter_centre.h"

#include <cstddef>

#include "pxlBase/pxl_log.h"
#include "pxlBase/pxl_neon.h"
#include "pxlBase/pxl_row.h"

namespace {

constexpr int kLineGraySrc = 6744;
constexpr int kLineGrayDst = 6745;
constexpr int kLineGrayRows = 6746;
constexpr int kLineUVSrc = 7458;
constexpr int kLineUVDst = 7459;
constexpr int kLineUVRows = 7460;

bool isQuarter(const pxlImage* src, const pxlImage* dst) {
  return src->width == 4 * dst->width && src->height == 4 * dst->height;
}

}  // namespace

namespace pxl_scalar {

void DownScale4CentreY(uint8_t* dst, const uint8_t* src, int srcWidth, int rows, int dstStride, int srcStride) {
  const int w = srcWidth / 4;
  for (int y = 0; y < rows; ++y) {
    const uint8_t* s1 = pxlRow(src, 4 * y + 1, srcStride);
    const uint8_t* s2 = s1 + srcStride;
    uint8_t* d = pxlRow(dst, y, dstStride);
    for (int x = 0; x < w; ++x) {
      d[x] = static_cast<uint8_t>((s1[4 * x + 1] + s1[4 * x + 2] + s2[4 * x + 1] + s2[4 * x + 2]) >> 2);
    }
  }
}

void DownScale4CentreUV(uint8_t* dst, const uint8_t* src, int srcWidth, int rows, int dstStride, int srcStride) {
  const int w = srcWidth / 4;
  for (int y = 0; y < rows; ++y) {
    const uint8_t* s1 = pxlRow(src, 4 * y + 1, srcStride);
    const uint8_t* s2 = s1 + srcStride;
    uint8_t* d = pxlRow(dst, y, dstStride);
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 2; ++c) {
        const int p1 = 2 * (4 * x + 1) + c, p2 = 2 * (4 * x + 2) + c;
        d[2 * x + c] = static_cast<uint8_t>((s1[p1] + s1[p2] + s2[p1] + s2[p2]) >> 2);
      }
    }
  }
}

}  // namespace pxl_scalar

namespace {

// 16 bytes of two rows (four 4-byte blocks): the even 16-bit lanes of the result
// hold the sums of bytes 1 and 2 of each block over both rows.
// (A one-byte shift inside each 64-bit lane brings bytes 1 and 2 together.)
inline uint16x8_t centreSums(const uint8_t* a, const uint8_t* b) {
  const uint8x16_t va = vreinterpretq_u8_u64(vshrq_n_u64(vreinterpretq_u64_u8(vld1q_u8(a)), 8));
  const uint8x16_t vb = vreinterpretq_u8_u64(vshrq_n_u64(vreinterpretq_u64_u8(vld1q_u8(b)), 8));
  return vpadalq_u8(vpaddlq_u8(va), vb);
}

inline uint16x4_t evenLanes(uint16x8_t v) { return vmovn_u32(vreinterpretq_u32_u16(v)); }

// 16 bytes of two rows (two blocks of four chroma pairs): the centre of each
// block, pairs 1 and 2, per channel, as a pair in the low 16 bits of its
// 64-bit lane.
inline uint64x2_t centrePairs(const uint8_t* a, const uint8_t* b) {
  const uint64x2_t m = vdupq_n_u64(0x00FF00FFull), ff = vdupq_n_u64(0xFFull);
  const uint64x2_t va = vshrq_n_u64(vreinterpretq_u64_u8(vld1q_u8(a)), 16);
  const uint64x2_t vb = vshrq_n_u64(vreinterpretq_u64_u8(vld1q_u8(b)), 16);
  const uint64x2_t e = vaddq_u64(vandq_u64(va, m), vandq_u64(vb, m));
  const uint64x2_t o = vaddq_u64(vandq_u64(vshrq_n_u64(va, 8), m), vandq_u64(vshrq_n_u64(vb, 8), m));
  const uint64x2_t u = vandq_u64(vshrq_n_u64(vaddq_u64(e, vshrq_n_u64(e, 16)), 2), ff);
  const uint64x2_t v = vandq_u64(vshrq_n_u64(vaddq_u64(o, vshrq_n_u64(o, 16)), 2), ff);
  return vorrq_u64(u, vshlq_n_u64(v, 8));
}

}  // namespace

// Row 4y + 2 never passes the last source row here: the source has exactly 4x
// the destination's rows.
void DownScale4CentreY_V1(uint8_t* dst, const uint8_t* src, int srcWidth, int rows, int dstStride, int srcStride) {
  const int w = srcWidth / 4;
  for (int y = 0; y < rows; ++y) {
    const uint8_t* s1 = pxlRow(src, 4 * y + 1, srcStride);
    const uint8_t* s2 = s1 + srcStride;
    uint8_t* d = pxlRow(dst, y, dstStride);
    int x = 0;
    for (; x + 8 <= w; x += 8) {
      const int i = 4 * x;
      const uint16x8_t sums = vcombine_u16(evenLanes(centreSums(s1 + i, s2 + i)), evenLanes(centreSums(s1 + i + 16, s2 + i + 16)));
      vst1_u8(d + x, vshrn_n_u16(sums, 2));
    }
    for (; x < w; ++x) {
      d[x] = static_cast<uint8_t>((s1[4 * x + 1] + s1[4 * x + 2] + s2[4 * x + 1] + s2[4 * x + 2]) >> 2);
    }
  }
}

void DownScale4CentreUV_V1(uint8_t* dst, const uint8_t* src, int srcWidth, int rows, int dstStride, int srcStride) {
  const int w = srcWidth / 4;  // output pairs
  for (int y = 0; y < rows; ++y) {
    const uint8_t* s1 = pxlRow(src, 4 * y + 1, srcStride);
    const uint8_t* s2 = s1 + srcStride;
    uint8_t* d = pxlRow(dst, y, dstStride);
    int x = 0;
    for (; x + 4 <= w; x += 4) {
      const int i = 8 * x;
      const uint32x4_t pairs = vcombine_u32(vmovn_u64(centrePairs(s1 + i, s2 + i)), vmovn_u64(centrePairs(s1 + i + 16, s2 + i + 16)));
      vst1_u8(d + 2 * x, vreinterpret_u8_u16(vmovn_u32(pairs)));
    }
    for (; x < w; ++x) {
      for (int c = 0; c < 2; ++c) {
        const int p1 = 2 * (4 * x + 1) + c, p2 = 2 * (4 * x + 2) + c;
        d[2 * x + c] = static_cast<uint8_t>((s1[p1] + s1[p2] + s2[p1] + s2[p2]) >> 2);
      }
    }
  }
}

int pxlResizeBilinearV1Gray(const pxlImage* src, pxlImage* dst, int rowStart, int rowEnd) {
  const int ret = pxlCheckImagesAndBand(kPxlUnitResizeBilinearV1, src, dst, rowStart, rowEnd, kLineGraySrc,
                                        kLineGrayDst, kLineGrayRows);
  if (ret != 0) return ret;
  if (src->format != kPxlFormatGray8 || dst->format != kPxlFormatGray8 || !isQuarter(src, dst) ||
      src->data[0] == nullptr || dst->data[0] == nullptr) {
    return kPxlErrArgument;
  }
  const int ss = src->stride[0], ds = dst->stride[0];
  DownScale4CentreY_V1(pxlRow(dst->data[0], rowStart, ds),
                       pxlRow<const uint8_t>(src->data[0], 4 * rowStart, ss), src->width,
                       rowEnd - rowStart, ds, ss);
  return kPxlOk;
}

int pxlResizeBilinearV1UV(const pxlImage* src, pxlImage* dst, int rowStart, int rowEnd) {
  const int ret =
      pxlCheckImagesAndBand(kPxlUnitResizeBilinearV1, src, dst, rowStart, rowEnd, kLineUVSrc, kLineUVDst, kLineUVRows);
  if (ret != 0) return ret;
  if (src->format != kPxlFormatUV8 || dst->format != kPxlFormatUV8 || !isQuarter(src, dst)) return kPxlErrArgument;
  const int ss = src->stride[0], ds = dst->stride[0];
  DownScale4CentreUV_V1(pxlRow(dst->data[0], rowStart, ds),
                        pxlRow<const uint8_t>(src->data[0], 4 * rowStart, ss), src->width,
                        rowEnd - rowStart, ds, ss);
  return kPxlOk;
}
