// Bicubic resize (Keys, a = -0.75, 11-bit weights) of 8-bit grey, RGB888 and
// 16-bit RGB planes, with a ring of four horizontally filtered rows.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "imgproc/pxl_resize.h"
#include "pxlBase/pxl_log.h"
#include "pxlBase/pxl_mem.h"
#include "pxlBase/pxl_row.h"

namespace {

constexpr int kLineBicubicBuffers = 2246;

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
    const uint8_t* s = pxlRow(src->data[0], row, src->stride[0]);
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
    bicubicVert<T>(pxlRow(dst->data[0], y, dst->stride[0]), rows, rowTaps.weight, count);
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
