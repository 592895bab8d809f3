/*
 * Shrinks grey and interleaved chroma planes to exactly a quarter in each direction by averaging
 * the middle 2 x 2 samples of each 4 x 4 block. The two image entries validate through checkAll
 * and isQuarter, then hand raw row pointers to the NEON kernels. Those kernels finish leftover
 * columns with the same arithmetic as the plain loops in pxl_scalar, so both give equal results.
 */
#include "imgproc/pxl_resize_bilinear_V1.h"

#include <cstddef>

#include "pxlBase/pxl_log.h"
#include "pxlBase/pxl_neon.h"

namespace {

constexpr int kLineGraySrc = 6744;
constexpr int kLineGrayDst = 6745;
constexpr int kLineGrayRows = 6746;
constexpr int kLineUVSrc = 7458;
constexpr int kLineUVDst = 7459;
constexpr int kLineUVRows = 7460;

// The stride is in bytes, and a ptrdiff_t row makes the multiplication run in ptrdiff_t rather
// than int.
inline const uint8_t* rowAt(const uint8_t* base, ptrdiff_t row, int stride) { return base + row * stride; }
inline uint8_t* rowAt(uint8_t* base, ptrdiff_t row, int stride) { return base + row * stride; }

// Both images and the band, logged with the caller's lines.
int checkAll(const pxlImage* src, const pxlImage* dst, int rowStart, int rowEnd, const int lines[3]) {
  // The order matters: dst->height is read for the band check only after dst has passed its own
  // check. The first failure is logged with its own entry of lines and returned unchanged.
  int ret = pxlImageCheck(src);
  if (ret != 0) {
    pxlLogRet(kPxlUnitResizeBilinearV1, lines[0], ret);
    return ret;
  }
  ret = pxlImageCheck(dst);
  if (ret != 0) {
    pxlLogRet(kPxlUnitResizeBilinearV1, lines[1], ret);
    return ret;
  }
  ret = pxlCheckRowRange(dst->height, rowStart, rowEnd);
  if (ret != 0) {
    pxlLogRet(kPxlUnitResizeBilinearV1, lines[2], ret);
    return ret;
  }
  return 0;
}

// Exact equality is required: 1920 x 1080 to 480 x 270 passes, a 1922-wide source does not. This
// keeps rows 4y + 1 and 4y + 2 inside the source.
bool isQuarter(const pxlImage* src, const pxlImage* dst) {
  return src->width == 4 * dst->width && src->height == 4 * dst->height;
}

}  // namespace

namespace pxl_scalar {

void DownScale4CentreY(uint8_t* dst, const uint8_t* src, int srcWidth, int rows, int dstStride, int srcStride) {
  const int w = srcWidth / 4;
  for (int y = 0; y < rows; ++y) {
    const uint8_t* s1 = rowAt(src, 4 * y + 1, srcStride);
    const uint8_t* s2 = s1 + srcStride;
    uint8_t* d = rowAt(dst, y, dstStride);
    for (int x = 0; x < w; ++x) {
      // The division truncates: 10 + 11 + 20 + 22 = 63 gives 15. The largest sum, 1020, gives 255,
      // so the cast loses nothing.
      d[x] = static_cast<uint8_t>((s1[4 * x + 1] + s1[4 * x + 2] + s2[4 * x + 1] + s2[4 * x + 2]) >> 2);
    }
  }
}

void DownScale4CentreUV(uint8_t* dst, const uint8_t* src, int srcWidth, int rows, int dstStride, int srcStride) {
  const int w = srcWidth / 4;
  for (int y = 0; y < rows; ++y) {
    const uint8_t* s1 = rowAt(src, 4 * y + 1, srcStride);
    const uint8_t* s2 = s1 + srcStride;
    uint8_t* d = rowAt(dst, y, dstStride);
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 2; ++c) {
        // Offsets count bytes in interleaved pairs: for x = 1 the first channel reads bytes 10 and
        // 12, the second 11 and 13.
        const int p1 = 2 * (4 * x + 1) + c, p2 = 2 * (4 * x + 2) + c;
        d[2 * x + c] = static_cast<uint8_t>((s1[p1] + s1[p2] + s2[p1] + s2[p2]) >> 2);
      }
    }
  }
}

}  // namespace pxl_scalar

// Row 4y + 2 never passes the last source row here: the source has exactly 4x
// the destination's rows.
void DownScale4CentreY_V1(uint8_t* dst, const uint8_t* src, int srcWidth, int rows, int dstStride, int srcStride) {
  const int w = srcWidth / 4;
  for (int y = 0; y < rows; ++y) {
    const uint8_t* s1 = rowAt(src, 4 * y + 1, srcStride);
    const uint8_t* s2 = s1 + srcStride;
    uint8_t* d = rowAt(dst, y, dstStride);
    int x = 0;
    // Each step loads 32 bytes per row, and x + 8 <= w keeps that load within the 4 * w bytes of
    // the row.
    for (; x + 8 <= w; x += 8) {
      // The load splits bytes by position modulo 4, so val[1] and val[2] hold columns 4x + 1 and
      // 4x + 2 of eight blocks.
      const uint8x8x4_t a = vld4_u8(s1 + 4 * x);
      const uint8x8x4_t b = vld4_u8(s2 + 4 * x);
      const uint16x8_t sum = vaddq_u16(vaddl_u8(a.val[1], a.val[2]), vaddl_u8(b.val[1], b.val[2]));
      vst1_u8(d + x, vshrn_n_u16(sum, 2));
    }
    // With w = 10 the vector loop writes 0 to 7 and this loop writes 8 and 9.
    for (; x < w; ++x) {
      d[x] = static_cast<uint8_t>((s1[4 * x + 1] + s1[4 * x + 2] + s2[4 * x + 1] + s2[4 * x + 2]) >> 2);
    }
  }
}

void DownScale4CentreUV_V1(uint8_t* dst, const uint8_t* src, int srcWidth, int rows, int dstStride, int srcStride) {
  const int w = srcWidth / 4;  // output pairs
  for (int y = 0; y < rows; ++y) {
    const uint8_t* s1 = rowAt(src, 4 * y + 1, srcStride);
    const uint8_t* s2 = s1 + srcStride;
    uint8_t* d = rowAt(dst, y, dstStride);
    int x = 0;
    // 16 source pairs give 4 output pairs: after a one-lane shift, the sums of
    // pairs 4x + 1 and 4x + 2 sit in the even lanes of the pairwise add.
    for (; x + 4 <= w; x += 4) {
      const uint8x16x2_t a = vld2q_u8(s1 + 8 * x);
      const uint8x16x2_t b = vld2q_u8(s2 + 8 * x);
      uint16x4_t ch[2];
      for (int c = 0; c < 2; ++c) {
        // The shift wraps lane 0 round to the end, but that sum lands in an odd lane, which the
        // narrowing below discards along with the other sums that straddle two blocks.
        const uint16x8_t sum = vaddq_u16(vpaddlq_u8(vextq_u8(a.val[c], a.val[c], 1)),
                                         vpaddlq_u8(vextq_u8(b.val[c], b.val[c], 1)));
        ch[c] = vshr_n_u16(vmovn_u32(vreinterpretq_u32_u16(sum)), 2);
      }
      // Zipping restores the interleaved channel order; the values are already at most 255, so
      // narrowing to bytes is exact.
      const uint16x4x2_t z = vzip_u16(ch[0], ch[1]);
      vst1_u8(d + 2 * x, vmovn_u16(vcombine_u16(z.val[0], z.val[1])));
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
  static const int lines[3] = {kLineGraySrc, kLineGrayDst, kLineGrayRows};
  const int ret = checkAll(src, dst, rowStart, rowEnd, lines);
  if (ret != 0) return ret;
  if (src->format != kPxlFormatGray8 || dst->format != kPxlFormatGray8 || !isQuarter(src, dst) ||
      src->data[0] == nullptr || dst->data[0] == nullptr) {
    return kPxlErrArgument;
  }
  const int ss = src->stride[0], ds = dst->stride[0];
  // Destination row r starts at source row 4r, so a band starting at 10 reads source rows 41 and
  // 42 first, and separate bands give the same rows as one full pass.
  DownScale4CentreY_V1(rowAt(static_cast<uint8_t*>(dst->data[0]), rowStart, ds),
                       rowAt(static_cast<const uint8_t*>(src->data[0]), 4 * rowStart, ss), src->width,
                       rowEnd - rowStart, ds, ss);
  return kPxlOk;
}

// Widths here count chroma pairs and the band counts chroma rows, so callers must convert a luma
// band first.
int pxlResizeBilinearV1UV(const pxlImage* src, pxlImage* dst, int rowStart, int rowEnd) {
  static const int lines[3] = {kLineUVSrc, kLineUVDst, kLineUVRows};
  const int ret = checkAll(src, dst, rowStart, rowEnd, lines);
  if (ret != 0) return ret;
  if (src->format != kPxlFormatUV8 || dst->format != kPxlFormatUV8 || !isQuarter(src, dst)) return kPxlErrArgument;
  const int ss = src->stride[0], ds = dst->stride[0];
  DownScale4CentreUV_V1(rowAt(static_cast<uint8_t*>(dst->data[0]), rowStart, ds),
                        rowAt(static_cast<const uint8_t*>(src->data[0]), 4 * rowStart, ss), src->width,
                        rowEnd - rowStart, ds, ss);
  return kPxlOk;
}
