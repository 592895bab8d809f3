// Row kernels of the resize front: the horizontal table of its row-pair paths
// and the blends of RGBA to BGR, the corner-aligned and the bicubic paths,
// each with its scalar twin.
#include <algorithm>
#include <cmath>

#include "imgproc/pxl_resize.h"
#include "pxlBase/pxl_mem.h"
#include "pxlBase/pxl_neon.h"

namespace {

constexpr int kLineTableAlloc = 1232;

}  // namespace

// ---------------------------------------------------------------------------
// Horizontal table.

uint16_t* kezoCV_3_1_38_pxlGetResizeLinerTable(void* memCtx, int32_t srcWidth, int32_t dstWidth) {
  // Widths below 1 are turned away because the scale divides by dstWidth and the edge clamps need
  // srcWidth - 1 to be at least 0.
  if (srcWidth < 1 || dstWidth < 1) return nullptr;
  // The block is laid out in sections of dstWidth entries. Sections 3, 4 and 5 and the first half
  // of section 0 are filled here, and pxlRowPairBuffers reads by the same offsets. The caller owns
  // the table and frees it through the same memCtx.
  auto* table = static_cast<uint16_t*>(pxlMemAlloc(memCtx, 16 * dstWidth * static_cast<int32_t>(sizeof(uint16_t)), 0,
                                                   0, "kezoCV_3_1_38_pxlGetResizeLinerTable", kLineTableAlloc));
  if (table == nullptr) return nullptr;
  uint16_t* weight = table + 3 * dstWidth;
  uint16_t* left = table + 4 * dstWidth;
  uint16_t* right = table + 5 * dstWidth;
  const float scale = static_cast<float>(srcWidth) / static_cast<float>(dstWidth);
  const float last = static_cast<float>(srcWidth - 1);
  for (int i = 0; i < dstWidth; ++i) {
    // Pixel centres are mapped, hence the half added before scaling and taken off after it. With 2
    // source and 4 destination columns fx runs -0.25, 0.25, 0.75, 1.25: the left/right pairs are
    // 0/0, 0/1, 0/1, 1/1 and the weights 64, 64, 192, 64.
    const float cx = (static_cast<float>(i) + 0.5f) * scale;
    const float fx = cx - 0.5f;
    const int l = fx <= 0.0f ? 0 : std::min(static_cast<int>(fx), srcWidth - 1);
    const int r = static_cast<int>(std::min(last, cx + 0.5f));
    // fabs keeps a negative fx, as in the first column when enlarging, from an undefined
    // conversion to unsigned. Left and right are the same column there, so that weight has no
    // effect.
    weight[i] = static_cast<uint16_t>(std::fabs(fx - static_cast<float>(l)) * 256.0f);
    left[i] = static_cast<uint16_t>(l);
    right[i] = static_cast<uint16_t>(r);
    // Even destination columns also store their left column rounded down to even, at half their
    // index: column 6 with left 5 puts 4 into table[3].
    if ((i & 1) == 0) table[i / 2] = static_cast<uint16_t>(l & ~1);
  }
  return table;
}

// ---------------------------------------------------------------------------
// Row kernels.

namespace pxl_scalar {

void pxlResizeBlendRowsU8(uint8_t* dst, const uint16_t* top, const uint16_t* bottom, int32_t count, int32_t wy) {
  for (int i = 0; i < count; ++i) {
    // The rows carry 8 fraction bits, wy (0 to 256) adds 8 more, and 32768 rounds to nearest. Rows
    // of 25600 and 51200 (100 and 200) at wy 64 give 125. Rows near 65535 round up to 256, which
    // the clamp catches.
    const uint32_t v = static_cast<uint32_t>(256 - wy) * top[i] + static_cast<uint32_t>(wy) * bottom[i] + 32768u;
    dst[i] = static_cast<uint8_t>(std::min<uint32_t>(v >> 16, 255u));
  }
}

void pxlResizeAlignedHorz(uint32_t* dst, const uint8_t* src, const uint16_t* weight, const uint16_t* left,
                          const uint16_t* right, int32_t dstWidth) {
  for (int i = 0; i < dstWidth; ++i) {
    // The shift lifts the table's 8-bit weights to the 4096 scale. Weight 64 becomes 1024, so
    // pixels 100 and 200 give 512000, which is 125 x 4096.
    const uint32_t w = static_cast<uint32_t>(weight[i]) << 4;
    dst[i] = (4096u - w) * src[left[i]] + w * src[right[i]];
  }
}

void pxlResizeAlignedVert(uint8_t* dst, const uint32_t* top, const uint32_t* bottom, int32_t count, int32_t wy) {
  // Sums reach 4096 x 4096 x 255, beyond int32: unsigned 32-bit holds them.
  for (int i = 0; i < count; ++i) {
    // wy must lie within 0 to 4096, or a factor wraps as unsigned. The shift by 24 removes the
    // horizontal and vertical scales together and truncates instead of rounding.
    const uint32_t v = static_cast<uint32_t>(4096 - wy) * top[i] + static_cast<uint32_t>(wy) * bottom[i];
    dst[i] = static_cast<uint8_t>(std::min<uint32_t>(v >> 24, 255u));
  }
}

void pxlResizeBicubicVertU8(uint8_t* dst, const int32_t* const rows[4], const int32_t weights[4], int32_t count) {
  for (int i = 0; i < count; ++i) {
    int32_t v = 0;
    for (int k = 0; k < 4; ++k) v += weights[k] * rows[k][i];
    // Rows and weights together carry 22 fraction bits, and the sum must fit int32. Negative
    // weights can push it out of the byte range: -4194304 shifts to -1 and is clamped to 0.
    dst[i] = static_cast<uint8_t>(std::clamp(v >> 22, 0, 255));
  }
}

}  // namespace pxl_scalar

void pxlResizeBlendRowsU8(uint8_t* dst, const uint16_t* top, const uint16_t* bottom, int32_t count, int32_t wy) {
  const uint16_t wt = static_cast<uint16_t>(256 - wy), wb = static_cast<uint16_t>(wy);
  int i = 0;
  for (; i + 16 <= count; i += 16) {
    uint8x8_t out[2];
    for (int h = 0; h < 2; ++h) {
      const uint16x8_t t = vld1q_u16(top + i + 8 * h), b = vld1q_u16(bottom + i + 8 * h);
      const uint32x4_t lo = vmlal_n_u16(vmull_n_u16(vget_low_u16(t), wt), vget_low_u16(b), wb);
      const uint32x4_t hi = vmlal_n_u16(vmull_n_u16(vget_high_u16(t), wt), vget_high_u16(b), wb);
      // vrshrn adds the same 32768 as the scalar twin before shifting, and vqmovn saturates at
      // 255, so vector and tail columns agree.
      out[h] = vqmovn_u16(vcombine_u16(vrshrn_n_u32(lo, 16), vrshrn_n_u32(hi, 16)));
    }
    vst1q_u8(dst + i, vcombine_u8(out[0], out[1]));
  }
  pxl_scalar::pxlResizeBlendRowsU8(dst + i, top + i, bottom + i, count - i, wy);
}

void pxlResizeAlignedHorz(uint32_t* dst, const uint8_t* src, const uint16_t* weight, const uint16_t* left,
                          const uint16_t* right, int32_t dstWidth) {
  int i = 0;
  // The columns are gathered; the blend runs 8 columns at a time.
  for (; i + 8 <= dstWidth; i += 8) {
    uint8_t l[8], r[8];
    for (int k = 0; k < 8; ++k) {
      l[k] = src[left[i + k]];
      r[k] = src[right[i + k]];
    }
    const uint16x8_t w = vshlq_n_u16(vld1q_u16(weight + i), 4);
    const uint16x8_t wl = vsubq_u16(vdupq_n_u16(4096), w);
    const uint16x8_t sl = vmovl_u8(vld1_u8(l)), sr = vmovl_u8(vld1_u8(r));
    vst1q_u32(dst + i, vmlal_u16(vmull_u16(vget_low_u16(wl), vget_low_u16(sl)), vget_low_u16(w), vget_low_u16(sr)));
    vst1q_u32(dst + i + 4,
              vmlal_u16(vmull_u16(vget_high_u16(wl), vget_high_u16(sl)), vget_high_u16(w), vget_high_u16(sr)));
  }
  // src is not advanced with the other pointers, because left and right hold absolute source
  // columns.
  pxl_scalar::pxlResizeAlignedHorz(dst + i, src, weight + i, left + i, right + i, dstWidth - i);
}

void pxlResizeAlignedVert(uint8_t* dst, const uint32_t* top, const uint32_t* bottom, int32_t count, int32_t wy) {
  // Widening multiplies: the sums need all 32 unsigned bits, and the x86
  // translation of the 32-bit vector multiply is a signed one.
  const uint32x2_t wt = vdup_n_u32(static_cast<uint32_t>(4096 - wy)), wb = vdup_n_u32(static_cast<uint32_t>(wy));
  auto blend2 = [&](int k) {
    return vshrn_n_u64(vmlal_u32(vmull_u32(vld1_u32(top + k), wt), vld1_u32(bottom + k), wb), 24);
  };
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    const uint32x4_t lo = vcombine_u32(blend2(i), blend2(i + 2));
    const uint32x4_t hi = vcombine_u32(blend2(i + 4), blend2(i + 6));
    vst1_u8(dst + i, vqmovn_u16(vcombine_u16(vmovn_u32(lo), vmovn_u32(hi))));
  }
  pxl_scalar::pxlResizeAlignedVert(dst + i, top + i, bottom + i, count - i, wy);
}

void pxlResizeBicubicVertU8(uint8_t* dst, const int32_t* const rows[4], const int32_t weights[4], int32_t count) {
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    int32x4_t acc[2];
    for (int h = 0; h < 2; ++h) {
      int32x4_t a = vmulq_n_s32(vld1q_s32(rows[0] + i + 4 * h), weights[0]);
      for (int k = 1; k < 4; ++k) a = vmlaq_n_s32(a, vld1q_s32(rows[k] + i + 4 * h), weights[k]);
      acc[h] = vshrq_n_s32(a, 22);
    }
    // vqmovun turns negative values into 0 and vqmovn caps at 255, which together match the scalar
    // clamp.
    vst1_u8(dst + i, vqmovn_u16(vcombine_u16(vqmovun_s32(acc[0]), vqmovun_s32(acc[1]))));
  }
  // The scalar twin counts from 0, so each row pointer is moved past the finished columns.
  const int32_t* const tail[4] = {rows[0] + i, rows[1] + i, rows[2] + i, rows[3] + i};
  pxl_scalar::pxlResizeBicubicVertU8(dst + i, tail, weights, count - i);
}
