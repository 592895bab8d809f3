#include "imgproc/pxl_resize.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "imgproc/pxl_resize_bilinear_V1.h"
#include "pxlBase/pxl_log.h"
#include "pxlBase/pxl_mem.h"
#include "pxlBase/pxl_neon.h"
#include "pxlBase/pxl_resize_bilinear.h"
#include "pxlBase/pxl_resizeTemplate.h"

namespace {

// Lines of the failing checks in this unit's failure lines.
constexpr int kLineTableAlloc = 1232;
constexpr int kLineRgbaTable = 426;
constexpr int kLineRgbaBufTop = 437;
constexpr int kLineRgbaBufBottom = 438;
constexpr int kLineAlignedTable = 1488;
constexpr int kLineAlignedBufTop = 1507;
constexpr int kLineAlignedBufBottom = 1508;
constexpr int kLineBicubicBuffers = 2246;
constexpr int kLineResizeRowsSrc = 3764;
constexpr int kLineResizeRowsDst = 3765;
constexpr int kLineResizeRowsBand = 3767;
constexpr int kLineBilinearRowsSrc = 3801;
constexpr int kLineBilinearRowsDst = 3802;
constexpr int kLineBilinearRowsBand = 3803;
constexpr int kLineQuarterUV = 3827;
constexpr int kLineQuarterGray = 3828;
constexpr int kLineLanczosRowsSrc = 3838;
constexpr int kLineLanczosRowsDst = 3839;
constexpr int kLineLanczosRowsBand = 3840;
constexpr int kLineLanczosSrc = 3885;
constexpr int kLineLanczosDst = 3886;
constexpr int kLineBilinearSrc = 3893;
constexpr int kLineBilinearDst = 3894;
constexpr int kLineNearestRowsSrc = 3902;
constexpr int kLineNearestRowsDst = 3903;
constexpr int kLineNearestRowsBand = 3904;
constexpr int kLineNearestSrc = 3914;
constexpr int kLineNearestDst = 3915;

int logged(int line, int ret) {
  if (ret != 0) pxlLogRet(kPxlUnitResize, line, ret);
  return ret;
}

int checkImage(const pxlImage* image, int line) { return logged(line, pxlImageCheck(image)); }

int checkBand(const pxlImage* dst, int rowStart, int rowEnd, int line) {
  return logged(line, pxlCheckRowRange(dst->height, rowStart, rowEnd));
}

bool isSemiPlanar8(int format) { return format == kPxlFormatNV12 || format == kPxlFormatNV21; }

inline const uint8_t* rowAt(const void* base, ptrdiff_t row, int stride) {
  return static_cast<const uint8_t*>(base) + row * stride;
}
inline uint8_t* rowAt(void* base, ptrdiff_t row, int stride) { return static_cast<uint8_t*>(base) + row * stride; }

// The two horizontally interpolated source rows of the row-pair paths. Moving
// on by one source row reuses the old bottom row as the new top row.
template <typename Buf>
struct RowPairCache {
  Buf* top;
  Buf* bottom;
  int topRow = -1;
  int bottomRow = -1;

  template <typename Interpolate>
  void load(int newTop, int newBottom, Interpolate interpolate) {
    if (newTop == topRow && newBottom == bottomRow) return;
    if (bottomRow >= 0 && newTop == bottomRow) {
      std::swap(top, bottom);
      interpolate(bottom, newBottom);
    } else {
      interpolate(top, newTop);
      interpolate(bottom, newBottom);
    }
    topRow = newTop;
    bottomRow = newBottom;
  }
};

// The horizontal table and the two row buffers of a row-pair path, released
// together whichever way the path ends.
template <typename Buf>
struct RowPairBuffers {
  void* memCtx;
  uint16_t* table = nullptr;
  Buf* top = nullptr;
  Buf* bottom = nullptr;

  explicit RowPairBuffers(void* ctx) : memCtx(ctx) {}
  ~RowPairBuffers() {
    pxlGuardedFree(top);
    pxlGuardedFree(bottom);
    if (table != nullptr) pxlMemFree(memCtx, table);
  }
  RowPairBuffers(const RowPairBuffers&) = delete;
  RowPairBuffers& operator=(const RowPairBuffers&) = delete;

  // 0, or 5 after logging each allocation that failed at its line: the table
  // first (nothing else is tried without it), then the two row buffers.
  int32_t allocate(int srcW, int dstW, int rowElements, int lineTable, int lineTop, int lineBottom) {
    table = kezoCV_3_1_38_pxlGetResizeLinerTable(memCtx, srcW, dstW);
    if (table == nullptr) {
      pxlLogPtr(kPxlUnitResize, lineTable, nullptr);
      return kPxlErrAlloc;
    }
    const auto bytes = rowElements * static_cast<int32_t>(sizeof(Buf));
    top = static_cast<Buf*>(pxlGuardedMalloc(bytes));
    bottom = static_cast<Buf*>(pxlGuardedMalloc(bytes));
    if (top == nullptr) pxlLogPtr(kPxlUnitResize, lineTop, nullptr);
    if (bottom == nullptr) pxlLogPtr(kPxlUnitResize, lineBottom, nullptr);
    return top != nullptr && bottom != nullptr ? kPxlOk : kPxlErrAlloc;
  }
  const uint16_t* weights(int dstW) const { return table + 3 * dstW; }
  const uint16_t* lefts(int dstW) const { return table + 4 * dstW; }
  const uint16_t* rights(int dstW) const { return table + 5 * dstW; }
};

}  // namespace

// ---------------------------------------------------------------------------
// Horizontal table.

uint16_t* kezoCV_3_1_38_pxlGetResizeLinerTable(void* memCtx, int32_t srcWidth, int32_t dstWidth) {
  if (srcWidth < 1 || dstWidth < 1) return nullptr;
  auto* table = static_cast<uint16_t*>(pxlMemAlloc(memCtx, 16 * dstWidth * static_cast<int32_t>(sizeof(uint16_t)), 0,
                                                   0, "kezoCV_3_1_38_pxlGetResizeLinerTable", kLineTableAlloc));
  if (table == nullptr) return nullptr;
  uint16_t* weight = table + 3 * dstWidth;
  uint16_t* left = table + 4 * dstWidth;
  uint16_t* right = table + 5 * dstWidth;
  const float scale = static_cast<float>(srcWidth) / static_cast<float>(dstWidth);
  const float last = static_cast<float>(srcWidth - 1);
  for (int i = 0; i < dstWidth; ++i) {
    const float cx = (static_cast<float>(i) + 0.5f) * scale;
    const float fx = cx - 0.5f;
    const int l = fx <= 0.0f ? 0 : std::min(static_cast<int>(fx), srcWidth - 1);
    const int r = static_cast<int>(std::min(last, cx + 0.5f));
    weight[i] = static_cast<uint16_t>(std::fabs(fx - static_cast<float>(l)) * 256.0f);
    left[i] = static_cast<uint16_t>(l);
    right[i] = static_cast<uint16_t>(r);
    if ((i & 1) == 0) table[i / 2] = static_cast<uint16_t>(l & ~1);
  }
  return table;
}

// ---------------------------------------------------------------------------
// Row kernels.

namespace pxl_scalar {

void pxlResizeBlendRowsU8(uint8_t* dst, const uint16_t* top, const uint16_t* bottom, int32_t count, int32_t wy) {
  for (int i = 0; i < count; ++i) {
    const uint32_t v = static_cast<uint32_t>(256 - wy) * top[i] + static_cast<uint32_t>(wy) * bottom[i] + 32768u;
    dst[i] = static_cast<uint8_t>(std::min<uint32_t>(v >> 16, 255u));
  }
}

void pxlResizeAlignedHorz(uint32_t* dst, const uint8_t* src, const uint16_t* weight, const uint16_t* left,
                          const uint16_t* right, int32_t dstWidth) {
  for (int i = 0; i < dstWidth; ++i) {
    const uint32_t w = static_cast<uint32_t>(weight[i]) << 4;
    dst[i] = (4096u - w) * src[left[i]] + w * src[right[i]];
  }
}

void pxlResizeAlignedVert(uint8_t* dst, const uint32_t* top, const uint32_t* bottom, int32_t count, int32_t wy) {
  // Sums reach 4096 x 4096 x 255, beyond int32: unsigned 32-bit holds them.
  for (int i = 0; i < count; ++i) {
    const uint32_t v = static_cast<uint32_t>(4096 - wy) * top[i] + static_cast<uint32_t>(wy) * bottom[i];
    dst[i] = static_cast<uint8_t>(std::min<uint32_t>(v >> 24, 255u));
  }
}

void pxlResizeBicubicVertU8(uint8_t* dst, const int32_t* const rows[4], const int32_t weights[4], int32_t count) {
  for (int i = 0; i < count; ++i) {
    int32_t v = 0;
    for (int k = 0; k < 4; ++k) v += weights[k] * rows[k][i];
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
    vst1_u8(dst + i, vqmovn_u16(vcombine_u16(vqmovun_s32(acc[0]), vqmovun_s32(acc[1]))));
  }
  const int32_t* const tail[4] = {rows[0] + i, rows[1] + i, rows[2] + i, rows[3] + i};
  pxl_scalar::pxlResizeBicubicVertU8(dst + i, tail, weights, count - i);
}

// ---------------------------------------------------------------------------
// RGBA to BGR.

int32_t pxlResizeBilinearRGBAtoBGR(void* memCtx, const pxlImage* src, pxlImage* dst, int32_t rowStart,
                                   int32_t rowEnd) {
  if (src == nullptr || dst == nullptr || src->data[0] == nullptr || dst->data[0] == nullptr) return kPxlErrArgument;
  const int srcW = src->width, srcH = src->height, dstW = dst->width, dstH = dst->height;
  const int count = 3 * dstW;
  RowPairBuffers<uint16_t> buffers(memCtx);
  const int32_t allocated = buffers.allocate(srcW, dstW, count, kLineRgbaTable, kLineRgbaBufTop, kLineRgbaBufBottom);
  if (allocated != kPxlOk) return allocated;
  const uint16_t* weight = buffers.weights(dstW);
  const uint16_t* left = buffers.lefts(dstW);
  const uint16_t* right = buffers.rights(dstW);
  auto interpolate = [&](uint16_t* out, int row) {
    const uint8_t* s = rowAt(src->data[0], row, src->stride[0]);
    for (int i = 0; i < dstW; ++i) {
      const int w = weight[i];
      const uint8_t* pl = s + 4 * left[i];
      const uint8_t* pr = s + 4 * right[i];
      for (int c = 0; c < 3; ++c) out[3 * i + c] = static_cast<uint16_t>((256 - w) * pl[2 - c] + w * pr[2 - c]);
    }
  };

  // Rows one at a time: a band of any length, one row included, writes only
  // its own rows, and the cache makes each source row interpolated once.
  RowPairCache<uint16_t> cache{buffers.top, buffers.bottom};
  const float scale = static_cast<float>(srcH) / static_cast<float>(dstH);
  for (int y = rowStart; y < rowEnd; ++y) {
    const float fy = (static_cast<float>(y) + 0.5f) * scale - 0.5f;
    const int top = std::min(static_cast<int>(fy), srcH - 1);
    const int bottom = std::min(static_cast<int>(fy + 1.0f), srcH - 1);
    const int wy = static_cast<int>(std::fabs(fy - static_cast<float>(top)) * 256.0f);
    cache.load(top, bottom, interpolate);
    pxlResizeBlendRowsU8(rowAt(dst->data[0], y, dst->stride[0]), cache.top, cache.bottom, count, wy);
  }
  return kPxlOk;
}

// ---------------------------------------------------------------------------
// Corner-aligned bilinear.

int32_t pxlResizeBilinearAligned(void* memCtx, const pxlImage* src, pxlImage* dst, int32_t rowStart,
                                 int32_t rowEnd) {
  if (src == nullptr || dst == nullptr || src->data[0] == nullptr || dst->data[0] == nullptr) return kPxlErrArgument;
  const int srcW = src->width, srcH = src->height, dstW = dst->width, dstH = dst->height;
  RowPairBuffers<uint32_t> buffers(memCtx);
  const int32_t allocated =
      buffers.allocate(srcW, dstW, dstW, kLineAlignedTable, kLineAlignedBufTop, kLineAlignedBufBottom);
  if (allocated != kPxlOk) return allocated;
  const uint16_t* weight = buffers.weights(dstW);
  const uint16_t* left = buffers.lefts(dstW);
  const uint16_t* right = buffers.rights(dstW);
  auto interpolate = [&](uint32_t* out, int row) {
    pxlResizeAlignedHorz(out, rowAt(src->data[0], row, src->stride[0]), weight, left, right, dstW);
  };

  RowPairCache<uint32_t> cache{buffers.top, buffers.bottom};
  for (int y = rowStart; y < rowEnd; ++y) {
    const float fy = static_cast<float>(y) * static_cast<float>(srcH - 1) / static_cast<float>(dstH);
    const int top = std::min(static_cast<int>(fy) & 0xFFFF, srcH - 1);
    const int bottom = std::min(static_cast<int>(fy + 1.0f) & 0xFFFF, srcH - 1);
    const int wy = static_cast<int>(std::fabs(fy - static_cast<float>(top)) * 4096.0f);
    cache.load(top, bottom, interpolate);
    pxlResizeAlignedVert(rowAt(dst->data[0], y, dst->stride[0]), cache.top, cache.bottom, dstW, wy);
  }
  return kPxlOk;
}

// ---------------------------------------------------------------------------
// Bicubic.

namespace {

float keys(float x) {
  const float a = std::fabs(x);
  if (a <= 1.0f) return 1.25f * a * a * a - 2.25f * a * a + 1.0f;
  if (a < 2.0f) return -0.75f * a * a * a + 3.75f * a * a - 6.0f * a + 3.0f;
  return 0.0f;
}

// Four source positions (clamped to the image, which only matters for sources
// smaller than 4 pixels) and their 11-bit weights for one destination position.
struct CubicTaps {
  int32_t index[4];
  int32_t weight[4];
};

CubicTaps cubicTaps(int dstIndex, float scale, int srcSize) {
  const float f = (static_cast<float>(dstIndex) + 0.5f) * scale - 0.5f;
  const int fl = static_cast<int>(std::floor(f));
  const int m = std::max(fl, 1);
  const int centre = std::min(m, srcSize - 3);
  const float t = (fl > 0 && m < srcSize - 3) ? f - static_cast<float>(fl) : 0.0f;
  const float k0 = keys(t + 1.0f), k1 = keys(t), k2 = keys(1.0f - t);
  CubicTaps taps;
  taps.weight[0] = static_cast<int32_t>(2048.0f * k0);
  taps.weight[1] = static_cast<int32_t>(2048.0f * k1);
  taps.weight[2] = static_cast<int32_t>(2048.0f * k2);
  taps.weight[3] = static_cast<int32_t>(2048.0f * (1.0f - k0 - k1 - k2));
  for (int k = 0; k < 4; ++k) taps.index[k] = std::clamp(centre - 1 + k, 0, srcSize - 1);
  return taps;
}

// Vertical pass of one destination row: 8-bit rows go through the vector
// kernel (sums fit 32 bits), 16-bit rows need 64-bit sums. 16-bit rows may
// start at any byte (odd strides), so their samples are stored as bytes.
template <typename T>
void bicubicVert(uint8_t* dst, const int32_t* const rows[4], const int32_t weights[4], int count) {
  if constexpr (sizeof(T) == 1) {
    pxlResizeBicubicVertU8(dst, rows, weights, count);
  } else {
    for (int i = 0; i < count; ++i) {
      int64_t v = 0;
      for (int k = 0; k < 4; ++k) v += static_cast<int64_t>(weights[k]) * rows[k][i];
      const auto sample = static_cast<T>(std::clamp<int64_t>(v >> 22, 0, 65535));
      std::memcpy(dst + static_cast<ptrdiff_t>(i) * static_cast<ptrdiff_t>(sizeof(T)), &sample, sizeof(T));
    }
  }
}

template <typename T>
int32_t sampleAt(const uint8_t* row, int index) {
  T v;
  std::memcpy(&v, row + static_cast<ptrdiff_t>(index) * static_cast<ptrdiff_t>(sizeof(T)), sizeof(T));
  return static_cast<int32_t>(v);
}

template <typename T, int C>
int32_t bicubicResize(const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd) {
  if (src == nullptr || dst == nullptr || src->data[0] == nullptr || src->width <= 0 || src->height <= 0 ||
      dst->data[0] == nullptr || dst->width <= 0 || dst->height <= 0) {
    return kPxlBicubicInvalidImage;
  }
  if (rowStart >= rowEnd) return kPxlOk;
  const int srcW = src->width, srcH = src->height, dstW = dst->width, dstH = dst->height;
  const int count = dstW * C;

  // One block: the column taps, then four horizontally filtered rows.
  const int64_t tapBytes = static_cast<int64_t>(dstW) * static_cast<int64_t>(sizeof(CubicTaps));
  const int64_t rowBytes = static_cast<int64_t>(count) * static_cast<int64_t>(sizeof(int32_t));
  void* block = pxlGuardedMalloc(static_cast<int32_t>(tapBytes + 4 * rowBytes));
  if (block == nullptr) {
    pxlLogPtr(kPxlUnitResize, kLineBicubicBuffers, nullptr);
    return kPxlErrAlloc;
  }
  auto* columns = static_cast<CubicTaps*>(block);
  int32_t* ring[4];
  for (int k = 0; k < 4; ++k) ring[k] = reinterpret_cast<int32_t*>(static_cast<uint8_t*>(block) + tapBytes + k * rowBytes);
  int ringRow[4] = {-1, -1, -1, -1};

  const float scaleX = static_cast<float>(srcW) / static_cast<float>(dstW);
  const float scaleY = static_cast<float>(srcH) / static_cast<float>(dstH);
  for (int x = 0; x < dstW; ++x) columns[x] = cubicTaps(x, scaleX, srcW);

  auto filterRow = [&](int32_t* out, int row) {
    const uint8_t* s = rowAt(src->data[0], row, src->stride[0]);
    for (int x = 0; x < dstW; ++x) {
      const CubicTaps& t = columns[x];
      for (int c = 0; c < C; ++c) {
        int32_t v = 0;
        for (int k = 0; k < 4; ++k) v += t.weight[k] * sampleAt<T>(s, t.index[k] * C + c);
        out[x * C + c] = v;
      }
    }
  };

  for (int y = rowStart; y < rowEnd; ++y) {
    const CubicTaps rowTaps = cubicTaps(y, scaleY, srcH);
    const int32_t* rows[4];
    for (int k = 0; k < 4; ++k) {
      const int want = rowTaps.index[k];
      int slot = -1;
      for (int s = 0; s < 4; ++s) {
        if (ringRow[s] == want) slot = s;
      }
      if (slot < 0) {
        // A slot whose row this destination row does not use.
        for (int s = 0; s < 4 && slot < 0; ++s) {
          bool used = false;
          for (int j = 0; j < 4; ++j) used = used || ringRow[s] == rowTaps.index[j];
          if (!used) slot = s;
        }
        filterRow(ring[slot], want);
        ringRow[slot] = want;
      }
      rows[k] = ring[slot];
    }
    bicubicVert<T>(rowAt(dst->data[0], y, dst->stride[0]), rows, rowTaps.weight, count);
  }

  pxlGuardedFree(block);
  return kPxlOk;
}

}  // namespace

int32_t pxlResizeBicubicGray(void* /*memCtx*/, const pxlImage* src, pxlImage* dst, int32_t rowStart,
                             int32_t rowEnd) {
  return bicubicResize<uint8_t, 1>(src, dst, rowStart, rowEnd);
}

int32_t pxlResizeBicubicRGB888(const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd) {
  return bicubicResize<uint8_t, 3>(src, dst, rowStart, rowEnd);
}

int32_t pxlResizeBicubicRGB16(const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd) {
  return bicubicResize<uint16_t, 3>(src, dst, rowStart, rowEnd);
}

// ---------------------------------------------------------------------------
// Dispatcher.

namespace {

int32_t dispatchSameFormat(const pxlResizeRequest& r) {
  const pxlImage* src = r.src;
  pxlImage* dst = r.dst;
  const int type = r.type, rs = r.rowStart, re = r.rowEnd;
  void* mem = r.memCtx;
  const bool nearest = type == kPxlResizeTypeNearest;
  switch (src->format) {
    case 1:
    case 2:
      if (nearest) return kPxlErrFormat;
      if (type == kPxlResizeTypeBicubic) return pxlResizeBicubicRGB888(src, dst, rs, re);
      return pxlResizeBilinearTp<uint8_t>(mem, src, dst, rs, re, 3);
    case 4:
    case 6:
    case 7:
      if (nearest) return kPxlErrFormat;
      return pxlResizeBilinearTp<uint8_t>(mem, src, dst, rs, re, 4);
    case kPxlFormatGray8:
      if (nearest) return pxlResizeNearestByFormat(mem, src, dst, rs, re);
      if (type == kPxlResizeTypeBicubic) return pxlResizeBicubicGray(mem, src, dst, rs, re);
      if (type == kPxlResizeTypeBilinearAligned) return pxlResizeBilinearAligned(mem, src, dst, rs, re);
      return pxlResizeBilinearTp<uint8_t>(mem, src, dst, rs, re, 1);
    case kPxlFormatNV12:
    case kPxlFormatNV21:
      if (type == kPxlResizeTypeNone) return kPxlErrFormat;
      return pxlResizeBilinearNV(mem, src, dst, rs, re);
    case 21:
      if (nearest) return kPxlErrFormat;
      return pxlResizeBilinearTp<int32_t>(mem, src, dst, rs, re, 1);
    case 22:
      if (nearest) return pxlResizeNearestByFormat(mem, src, dst, rs, re);
      return pxlResizeBilinearTp<int16_t>(mem, src, dst, rs, re, 1);
    case 23:
      if (nearest) return kPxlErrFormat;
      return pxlResizeBilinearTp<uint32_t>(mem, src, dst, rs, re, 1);
    case kPxlFormatGray16:
      if (nearest) return pxlResizeNearestByFormat(mem, src, dst, rs, re);
      return pxlResizeBilinearTp<uint16_t>(mem, src, dst, rs, re, 1);
    case 38:
      if (nearest) return kPxlErrFormat;
      return pxlResizeBilinearTp<int32_t>(mem, src, dst, rs, re, 3);
    case 39:
      if (nearest) return kPxlErrFormat;
      return pxlResizeBilinearTp<int32_t>(mem, src, dst, rs, re, 4);
    case 52:
    case 53:
    case 16387:
      if (nearest) return kPxlErrFormat;
      return pxlResizeBilinearTp<uint16_t>(mem, src, dst, rs, re, 4);
    case 54:
    case 55:
      if (nearest) return kPxlErrFormat;
      if (type == kPxlResizeTypeBicubic) return pxlResizeBicubicRGB16(src, dst, rs, re);
      return pxlResizeBilinearTp<uint16_t>(mem, src, dst, rs, re, 3);
    case kPxlFormatP016:
    case kPxlFormatP016Alt:
      if (nearest) return kPxlErrFormat;
      return pxlResizeBilinearNV16(mem, src, dst, rs, re);
    default:
      return kPxlErrFormat;
  }
}

bool isGreyPairMember(int format) { return format >= 17 && format <= 20; }

int32_t dispatchFormatPair(const pxlResizeRequest& r) {
  const pxlImage* src = r.src;
  pxlImage* dst = r.dst;
  const int sf = src->format, df = dst->format;
  if ((sf == kPxlFormatGray8 && isGreyPairMember(df)) || (isGreyPairMember(sf) && df == kPxlFormatGray8)) {
    // Plane 0 into plane 0.
    if (r.type == kPxlResizeTypeNearest) {
      if (isSemiPlanar8(sf)) {
        // A grey destination has no chroma plane: resize the luma plane alone.
        const pxlImage luma = pxlImageLumaView(src);
        return pxlResizeNearestByFormat(r.memCtx, &luma, dst, r.rowStart, r.rowEnd);
      }
      return pxlResizeNearestByFormat(r.memCtx, src, dst, r.rowStart, r.rowEnd);
    }
    if (r.type == kPxlResizeTypeBilinearAligned) return pxlResizeBilinearAligned(r.memCtx, src, dst, r.rowStart, r.rowEnd);
    return pxlResizeBilinearTp<uint8_t>(r.memCtx, src, dst, r.rowStart, r.rowEnd, 1);
  }
  if (sf == 7 && df == kPxlFormatBGR888) return pxlResizeBilinearRGBAtoBGR(r.memCtx, src, dst, r.rowStart, r.rowEnd);
  std::printf("unsupported mode\n");
  return kPxlErrFormat;
}

}  // namespace

int32_t pxlResizeDispatch(const pxlResizeRequest* request) {
  if (request == nullptr || request->src == nullptr || request->dst == nullptr) return kPxlErrArgument;
  const auto height = static_cast<uint32_t>(request->dst->height);
  if (static_cast<uint32_t>(request->rowStart) > height || static_cast<uint32_t>(request->rowEnd) > height) {
    return kPxlErrArgument;
  }
  if (request->src->format == request->dst->format) return dispatchSameFormat(*request);
  return dispatchFormatPair(*request);
}

// ---------------------------------------------------------------------------
// Entries.

int32_t pxlResizeRows(const pxlImage* src, pxlImage* dst, int32_t type, int32_t rowStart, int32_t rowEnd,
                      void* memCtx) {
  int ret = checkImage(src, kLineResizeRowsSrc);
  if (ret == 0) ret = checkImage(dst, kLineResizeRowsDst);
  if (ret == 0) ret = checkBand(dst, rowStart, rowEnd, kLineResizeRowsBand);
  if (ret != 0) return ret;
  const pxlResizeRequest request{src, dst, type, rowStart, rowEnd, memCtx};
  return pxlResizeDispatch(&request);
}

int32_t pxlResizeBilinearRows(const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd, void* memCtx) {
  if (src == nullptr || dst == nullptr) return kPxlErrArgument;
  int ret = checkImage(src, kLineBilinearRowsSrc);
  if (ret == 0) ret = checkImage(dst, kLineBilinearRowsDst);
  if (ret == 0) ret = checkBand(dst, rowStart, rowEnd, kLineBilinearRowsBand);
  if (ret != 0) return ret;

  // Exact 4:1 NV12/NV21 reduction by the centre of each block.
  if (isSemiPlanar8(src->format) && dst->format == src->format && src->width == 4 * dst->width &&
      src->height == 4 * dst->height && dst->width >= 16) {
    const pxlImage srcChroma = pxlImageChromaView(src);
    pxlImage dstChroma = pxlImageChromaView(dst);
    ret = pxlResizeBilinearV1UV(&srcChroma, &dstChroma, rowStart >> 1, rowEnd >> 1);
    if (ret != 0) return logged(kLineQuarterUV, ret);
    const pxlImage srcLuma = pxlImageLumaView(src);
    pxlImage dstLuma = pxlImageLumaView(dst);
    ret = pxlResizeBilinearV1Gray(&srcLuma, &dstLuma, rowStart & ~1, rowEnd & ~1);
    if (ret != 0) return logged(kLineQuarterGray, ret);
    return kPxlOk;
  }
  return pxlResizeRows(src, dst, kPxlResizeTypeBilinear, rowStart, rowEnd, memCtx);
}

int32_t pxlResizeBilinear(const pxlImage* src, pxlImage* dst, void* memCtx) {
  int ret = checkImage(src, kLineBilinearSrc);
  if (ret == 0) ret = checkImage(dst, kLineBilinearDst);
  if (ret != 0) return ret;
  return pxlResizeBilinearRows(src, dst, 0, dst->height, memCtx);
}

int32_t pxlResizeNearestByFormat(void* memCtx, const pxlImage* src, pxlImage* dst, int32_t rowStart,
                                 int32_t rowEnd) {
  if (src == nullptr || dst == nullptr || dst->height < rowEnd) return kPxlErrArgument;
  switch (src->format) {
    case kPxlFormatGray8:
      return pxlResizeTypeNearestTp<uint8_t>(memCtx, src, dst, rowStart, rowEnd);
    case kPxlFormatNV12:
    case kPxlFormatNV21: {
      const int lumaResult = pxlResizeTypeNearestTp<uint8_t>(memCtx, src, dst, rowStart & ~1, rowEnd & ~1);
      const pxlImage srcChroma = pxlImageChromaView(src);
      pxlImage dstChroma = pxlImageChromaView(dst);
      const int chromaResult =
          pxlResizeTypeNearestTp<uint16_t>(memCtx, &srcChroma, &dstChroma, rowStart >> 1, rowEnd >> 1);
      return lumaResult | chromaResult;
    }
    case 22:
      return pxlResizeTypeNearestTp<int16_t>(memCtx, src, dst, rowStart, rowEnd);
    case kPxlFormatGray16:
    case kPxlFormatUV8:
      return pxlResizeTypeNearestTp<uint16_t>(memCtx, src, dst, rowStart, rowEnd);
    default:
      return kPxlErrFormat;
  }
}

int32_t pxlResizeNearestRows(const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd, void* memCtx) {
  int ret = checkImage(src, kLineNearestRowsSrc);
  if (ret == 0) ret = checkImage(dst, kLineNearestRowsDst);
  if (ret == 0) ret = checkBand(dst, rowStart, rowEnd, kLineNearestRowsBand);
  if (ret != 0) return ret;
  if (src->format != dst->format) return kPxlErrArgument;
  return pxlResizeNearestByFormat(memCtx, src, dst, rowStart, rowEnd);
}

int32_t pxlResizeNearest(const pxlImage* src, pxlImage* dst, void* memCtx) {
  int ret = checkImage(src, kLineNearestSrc);
  if (ret == 0) ret = checkImage(dst, kLineNearestDst);
  if (ret != 0) return ret;
  return pxlResizeNearestRows(src, dst, 0, dst->height, memCtx);
}

int32_t pxlResizeLanczos3Rows(const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd, void* memCtx) {
  int ret = checkImage(src, kLineLanczosRowsSrc);
  if (ret == 0) ret = checkImage(dst, kLineLanczosRowsDst);
  if (ret == 0) ret = checkBand(dst, rowStart, rowEnd, kLineLanczosRowsBand);
  if (ret != 0) return ret;
  if (src->format != dst->format) return kPxlErrArgument;
  switch (src->format) {
    case kPxlFormatGray8:
      return pxlResizeLanczos3Generic<uint8_t>(memCtx, src, dst, rowStart, rowEnd);
    case kPxlFormatNV12:
    case kPxlFormatNV21: {
      const int lumaResult = pxlResizeLanczos3Generic<uint8_t>(memCtx, src, dst, rowStart, rowEnd);
      const pxlImage srcChroma = pxlImageChromaView(src);
      pxlImage dstChroma = pxlImageChromaView(dst);
      const int chromaResult =
          pxlResizeTypeNearestTp<uint16_t>(memCtx, &srcChroma, &dstChroma, rowStart / 2, rowEnd / 2);
      return lumaResult | chromaResult;
    }
    case 22:
      return pxlResizeLanczos3Generic<int16_t>(memCtx, src, dst, rowStart, rowEnd);
    case kPxlFormatGray16:
      return pxlResizeLanczos3Generic<uint16_t>(memCtx, src, dst, rowStart, rowEnd);
    default:
      return kPxlErrArgument;
  }
}

int32_t pxlResizeLanczos3RowsRGB16(const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd,
                                   void* memCtx) {
  // The checks and lines of the plane form, so that a refused band reads alike.
  int ret = checkImage(src, kLineLanczosRowsSrc);
  if (ret == 0) ret = checkImage(dst, kLineLanczosRowsDst);
  if (ret == 0) ret = checkBand(dst, rowStart, rowEnd, kLineLanczosRowsBand);
  if (ret != 0) return ret;
  if (src->format != kPxlFormatGray16 || dst->format != kPxlFormatGray16) return kPxlErrArgument;
  // Three samples per pixel must fit each row.
  if (src->stride[0] / 6 < src->width) return logged(kLineLanczosRowsSrc, kPxlErrArgument);
  if (dst->stride[0] / 6 < dst->width) return logged(kLineLanczosRowsDst, kPxlErrArgument);
  return pxlResizeLanczos3Interleaved3U16(memCtx, src, dst, rowStart, rowEnd);
}

int32_t pxlResizeLanczos3(const pxlImage* src, pxlImage* dst, void* memCtx) {
  int ret = checkImage(src, kLineLanczosSrc);
  if (ret == 0) ret = checkImage(dst, kLineLanczosDst);
  if (ret != 0) return ret;
  return pxlResizeLanczos3Rows(src, dst, 0, dst->height, memCtx);
}
