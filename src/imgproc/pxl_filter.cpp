#include "imgproc/pxl_filter.h"

#include <cstring>
#include <exception>
#include <future>
#include <system_error>

#include "pxlBase/pxl_log.h"
#include "pxlBase/pxl_neon.h"
#include "pxlBase/pxl_thread_pool.h"

namespace {

// Angles after mapping.
constexpr int32_t kTurnCw = 90;
constexpr int32_t kTurnHalf = 180;
constexpr int32_t kTurnCcw = -90;

// 90 and -270 clockwise, 180 and -180 half, 270 and -90 counter-clockwise; 0 refuses.
int32_t mapAngle(int32_t angle) {
  switch (angle) {
    case 90:
    case -270:
      return kTurnCw;
    case 180:
    case -180:
      return kTurnHalf;
    case 270:
    case -90:
      return kTurnCcw;
    default:
      return 0;
  }
}

struct Plane {
  const uint8_t* src;
  uint8_t* dst;
  int64_t srcStride;  // bytes
  int64_t dstStride;
  int32_t ws, hs, wd, hd;
};

template <int kBytes>
inline void copyElement(uint8_t* to, const uint8_t* from) {
  std::memcpy(to, from, kBytes);
}

// Source element of destination element (x, y).
template <int kBytes>
inline const uint8_t* sourceOf(const Plane& p, int32_t angle, int32_t x, int32_t y) {
  int64_t sx, sy;
  if (angle == kTurnCw) {
    sx = y;
    sy = p.wd - 1 - x;
  } else if (angle == kTurnCcw) {
    sx = p.ws - 1 - y;
    sy = x;
  } else {
    sx = p.ws - 1 - x;
    sy = p.hs - 1 - y;
  }
  return p.src + sy * p.srcStride + sx * kBytes;
}

template <int kBytes>
void rotateScalarRect(const Plane& p, int32_t angle, int32_t x0, int32_t x1, int32_t y0, int32_t y1) {
  for (int32_t y = y0; y < y1; ++y) {
    uint8_t* row = p.dst + y * p.dstStride;
    for (int32_t x = x0; x < x1; ++x) copyElement<kBytes>(row + x * kBytes, sourceOf<kBytes>(p, angle, x, y));
  }
}

// 8 x 8 byte transpose by byte, halfword and word interleaves: out[i][j] = in[j][i].
inline void transpose8x8(const uint8x8_t in[8], uint8x8_t out[8]) {
  const uint8x8x2_t t01 = vtrn_u8(in[0], in[1]);
  const uint8x8x2_t t23 = vtrn_u8(in[2], in[3]);
  const uint8x8x2_t t45 = vtrn_u8(in[4], in[5]);
  const uint8x8x2_t t67 = vtrn_u8(in[6], in[7]);
  const uint16x4x2_t u02 = vtrn_u16(vreinterpret_u16_u8(t01.val[0]), vreinterpret_u16_u8(t23.val[0]));
  const uint16x4x2_t u13 = vtrn_u16(vreinterpret_u16_u8(t01.val[1]), vreinterpret_u16_u8(t23.val[1]));
  const uint16x4x2_t u46 = vtrn_u16(vreinterpret_u16_u8(t45.val[0]), vreinterpret_u16_u8(t67.val[0]));
  const uint16x4x2_t u57 = vtrn_u16(vreinterpret_u16_u8(t45.val[1]), vreinterpret_u16_u8(t67.val[1]));
  const uint32x2x2_t w04 = vtrn_u32(vreinterpret_u32_u16(u02.val[0]), vreinterpret_u32_u16(u46.val[0]));
  const uint32x2x2_t w26 = vtrn_u32(vreinterpret_u32_u16(u02.val[1]), vreinterpret_u32_u16(u46.val[1]));
  const uint32x2x2_t w15 = vtrn_u32(vreinterpret_u32_u16(u13.val[0]), vreinterpret_u32_u16(u57.val[0]));
  const uint32x2x2_t w37 = vtrn_u32(vreinterpret_u32_u16(u13.val[1]), vreinterpret_u32_u16(u57.val[1]));
  out[0] = vreinterpret_u8_u32(w04.val[0]);
  out[1] = vreinterpret_u8_u32(w15.val[0]);
  out[2] = vreinterpret_u8_u32(w26.val[0]);
  out[3] = vreinterpret_u8_u32(w37.val[0]);
  out[4] = vreinterpret_u8_u32(w04.val[1]);
  out[5] = vreinterpret_u8_u32(w15.val[1]);
  out[6] = vreinterpret_u8_u32(w26.val[1]);
  out[7] = vreinterpret_u8_u32(w37.val[1]);
}

// 8 x 8 transpose of 2-byte elements by halfword, word and doubleword interleaves.
inline void transpose8x8x16(const uint16x8_t in[8], uint16x8_t out[8]) {
  const uint16x8x2_t t01 = vtrnq_u16(in[0], in[1]);
  const uint16x8x2_t t23 = vtrnq_u16(in[2], in[3]);
  const uint16x8x2_t t45 = vtrnq_u16(in[4], in[5]);
  const uint16x8x2_t t67 = vtrnq_u16(in[6], in[7]);
  const uint32x4x2_t u02 = vtrnq_u32(vreinterpretq_u32_u16(t01.val[0]), vreinterpretq_u32_u16(t23.val[0]));
  const uint32x4x2_t u13 = vtrnq_u32(vreinterpretq_u32_u16(t01.val[1]), vreinterpretq_u32_u16(t23.val[1]));
  const uint32x4x2_t u46 = vtrnq_u32(vreinterpretq_u32_u16(t45.val[0]), vreinterpretq_u32_u16(t67.val[0]));
  const uint32x4x2_t u57 = vtrnq_u32(vreinterpretq_u32_u16(t45.val[1]), vreinterpretq_u32_u16(t67.val[1]));
  const auto lo = [](uint32x4_t a, uint32x4_t b) {
    return vreinterpretq_u16_u32(vcombine_u32(vget_low_u32(a), vget_low_u32(b)));
  };
  const auto hi = [](uint32x4_t a, uint32x4_t b) {
    return vreinterpretq_u16_u32(vcombine_u32(vget_high_u32(a), vget_high_u32(b)));
  };
  out[0] = lo(u02.val[0], u46.val[0]);
  out[1] = lo(u13.val[0], u57.val[0]);
  out[2] = lo(u02.val[1], u46.val[1]);
  out[3] = lo(u13.val[1], u57.val[1]);
  out[4] = hi(u02.val[0], u46.val[0]);
  out[5] = hi(u13.val[0], u57.val[0]);
  out[6] = hi(u02.val[1], u46.val[1]);
  out[7] = hi(u13.val[1], u57.val[1]);
}

// One 8 x 8 tile of destination rows y0.. and columns x0.. For 90 the source
// rows are read in reverse order, for -90 the destination rows are written so.
template <int kBytes>
inline void rotateTile(const Plane& p, int32_t angle, int32_t x0, int32_t y0) {
  const uint8_t* base[8];
  for (int j = 0; j < 8; ++j) {
    base[j] = angle == kTurnCw ? p.src + static_cast<int64_t>(p.wd - 1 - x0 - j) * p.srcStride + int64_t{y0} * kBytes
                               : p.src + static_cast<int64_t>(x0 + j) * p.srcStride +
                                     static_cast<int64_t>(p.ws - 8 - y0) * kBytes;
  }
  uint8_t* out[8];
  for (int i = 0; i < 8; ++i) {
    const int32_t row = angle == kTurnCw ? y0 + i : y0 + 7 - i;
    out[i] = p.dst + row * p.dstStride + int64_t{x0} * kBytes;
  }
  if constexpr (kBytes == 1) {
    uint8x8_t in[8], t[8];
    for (int j = 0; j < 8; ++j) in[j] = vld1_u8(base[j]);
    transpose8x8(in, t);
    for (int i = 0; i < 8; ++i) vst1_u8(out[i], t[i]);
  } else {
    uint16x8_t in[8], t[8];
    for (int j = 0; j < 8; ++j) in[j] = vreinterpretq_u16_u8(vld1q_u8(base[j]));
    transpose8x8x16(in, t);
    for (int i = 0; i < 8; ++i) vst1q_u8(out[i], vreinterpretq_u8_u16(t[i]));
  }
}

template <int kBytes>
void rotateQuarter(const Plane& p, int32_t angle, int32_t rowStart, int32_t rowEnd, bool vector) {
  int32_t y = rowStart;
  if (vector) {
    const int32_t fullX = p.wd & ~7;
    for (; y + 8 <= rowEnd; y += 8) {
      for (int32_t x = 0; x < fullX; x += 8) rotateTile<kBytes>(p, angle, x, y);
      rotateScalarRect<kBytes>(p, angle, fullX, p.wd, y, y + 8);
    }
  }
  rotateScalarRect<kBytes>(p, angle, 0, p.wd, y, rowEnd);
}

template <int kBytes>
inline uint8x16_t reverse16(uint8x16_t v) {
  if constexpr (kBytes == 1) {
    const uint8x16_t r = vrev64q_u8(v);
    return vextq_u8(r, r, 8);
  } else {
    const uint16x8_t r = vrev64q_u16(vreinterpretq_u16_u8(v));
    return vreinterpretq_u8_u16(vextq_u16(r, r, 4));
  }
}

template <int kBytes>
void rotateHalf(const Plane& p, int32_t rowStart, int32_t rowEnd, bool vector) {
  constexpr int32_t kStep = 16 / kBytes;
  for (int32_t y = rowStart; y < rowEnd; ++y) {
    const uint8_t* src = p.src + static_cast<int64_t>(p.hs - 1 - y) * p.srcStride;
    uint8_t* dst = p.dst + y * p.dstStride;
    int32_t x = 0;
    if (vector) {
      for (; x + kStep <= p.wd; x += kStep) {
        vst1q_u8(dst + int64_t{x} * kBytes,
                 reverse16<kBytes>(vld1q_u8(src + static_cast<int64_t>(p.ws - kStep - x) * kBytes)));
      }
    }
    for (; x < p.wd; ++x) copyElement<kBytes>(dst + int64_t{x} * kBytes, src + int64_t{p.ws - 1 - x} * kBytes);
  }
}

// Checks shared by both kernels; 0 when the plane may be rotated.
int32_t checkKernel(const pxlImage* dst, const pxlImage* src, int32_t angle, int32_t rowStart, int32_t rowEnd,
                    int32_t elementBytes) {
  if (mapAngle(angle) == 0) return kPxlErrArgument;
  if (rowStart < 0 || rowStart > rowEnd || rowEnd > dst->height) return kPxlErrArgument;
  const bool quarter = mapAngle(angle) != kTurnHalf;
  if (quarter ? (dst->width != src->height || dst->height != src->width)
              : (dst->width != src->width || dst->height != src->height)) {
    return kPxlErrArgument;
  }
  // Callers check their images; the kernels only refuse what would leave the planes.
  if (src->data[0] == nullptr || dst->data[0] == nullptr || src->width < 0 || src->height < 0 ||
      int64_t{src->stride[0]} < int64_t{src->width} * elementBytes ||
      int64_t{dst->stride[0]} < int64_t{dst->width} * elementBytes) {
    return kPxlErrArgument;
  }
  return kPxlOk;
}

Plane planeOf(pxlImage* dst, const pxlImage* src) {
  return {static_cast<const uint8_t*>(src->data[0]),
          static_cast<uint8_t*>(dst->data[0]),
          src->stride[0],
          dst->stride[0],
          src->width,
          src->height,
          dst->width,
          dst->height};
}

int32_t rotateU8(pxlImage* dst, const pxlImage* src, int32_t angle, int32_t rowStart, int32_t rowEnd, bool vector,
                 bool quarterOnly) {
  if (dst == nullptr || src == nullptr) return kPxlErrArgument;
  if (dst->format != src->format) return -2;
  const int32_t ret = checkKernel(dst, src, angle, rowStart, rowEnd, 1);
  if (ret != kPxlOk) return ret;
  const int32_t turn = mapAngle(angle);
  if (turn == kTurnHalf) {
    if (quarterOnly) return kPxlErrArgument;
    rotateHalf<1>(planeOf(dst, src), rowStart, rowEnd, vector);
  } else {
    rotateQuarter<1>(planeOf(dst, src), turn, rowStart, rowEnd, vector);
  }
  return kPxlOk;
}

int32_t rotateUV(pxlImage* dstView, const pxlImage* srcView, int32_t angle, int32_t rowStart, int32_t rowEnd,
                 bool vector) {
  if (dstView == nullptr || srcView == nullptr) return kPxlErrArgument;
  const int32_t ret = checkKernel(dstView, srcView, angle, rowStart, rowEnd, 2);
  if (ret != kPxlOk) return ret;
  const int32_t turn = mapAngle(angle);
  // Strides stay in bytes, so odd chroma strides address the right rows.
  if (turn == kTurnHalf) {
    rotateHalf<2>(planeOf(dstView, srcView), rowStart, rowEnd, vector);
  } else {
    rotateQuarter<2>(planeOf(dstView, srcView), turn, rowStart, rowEnd, vector);
  }
  return kPxlOk;
}

bool isRotatablePlaneFormat(int32_t format) {
  return format == 8 || format == kPxlFormatGray8 || format == kPxlFormatNV12 || format == kPxlFormatNV21 ||
         format == 19;
}

pxlImage chromaViewOf(const pxlImage* image) {
  pxlImage view{};
  view.format = kPxlFormatUV8;
  view.width = image->width / 2;
  view.height = image->height / 2;
  view.data[0] = image->data[1];
  view.stride[0] = image->stride[1];
  return view;
}

int32_t rotatePooled(const pxlImage* src, pxlImage* dst, int32_t angle, const unsigned char* coreMask,
                     int32_t maskLength, const pxlImage& srcView, const pxlImage& dstView) {
  int32_t threads = 0;
  for (int32_t i = 0; i < maskLength; ++i) threads += coreMask[i] != 0 ? 1 : 0;
  // The pool refuses such counts by throwing; report them as a bad mask.
  if (threads < 1 || threads > kezoCV_3_1_38_KezoThreadPool::kMaxThreads) return kPxlErrArgument;

  int32_t result = 0;
  try {
    kezoCV_3_1_38_KezoThreadPool pool(threads, coreMask, maskLength, "MultiThreadPool", 0, 0, 2000);
    const int32_t bands = 4 * threads;
    try {
      pool.futures.reserve(static_cast<size_t>(bands));
    } catch (const std::exception&) {
      return kPxlErrAlloc;
    }
    for (int32_t i = 0; i < bands; ++i) {
      const RotateBandTask task{i, bands, src, dst, angle, srcView, dstView};
      pool.futures.push_back(pool.pxlAddTask(&pxlRotateBand, task));
    }
    for (auto& future : pool.futures) result |= future.get();
  } catch (const std::exception&) {
    // Workers that cannot be started, or a queue that cannot grow.
    return kPxlErrAlloc;
  }
  if (result != 0) pxlLogRet(kPxlUnitFilter, 3660, result);
  return result;
}

}  // namespace

int32_t pxlRotatePlaneU8Form(pxlImage* dst, const pxlImage* src, int32_t angle, int32_t rowStart, int32_t rowEnd,
                             int32_t form) {
  return rotateU8(dst, src, angle, rowStart, rowEnd, form == kPxlKernelVector, false);
}

int32_t pxlRotatePlaneUVForm(pxlImage* dstView, const pxlImage* srcView, int32_t angle, int32_t rowStart,
                             int32_t rowEnd, int32_t form) {
  return rotateUV(dstView, srcView, angle, rowStart, rowEnd, form == kPxlKernelVector);
}

int32_t pxlRotatePlaneU8(pxlImage* dst, const pxlImage* src, int32_t angle, int32_t rowStart, int32_t rowEnd) {
  return rotateU8(dst, src, angle, rowStart, rowEnd, true, false);
}

int32_t pxlRotatePlaneU8Quarter(pxlImage* dst, const pxlImage* src, int32_t angle, int32_t rowStart,
                                int32_t rowEnd) {
  return rotateU8(dst, src, angle, rowStart, rowEnd, true, true);
}

int32_t pxlRotatePlaneUV(pxlImage* dstView, const pxlImage* srcView, int32_t angle, int32_t rowStart,
                         int32_t rowEnd) {
  return rotateUV(dstView, srcView, angle, rowStart, rowEnd, true);
}

int32_t pxlRotatePlaneRows(const pxlImage* src, pxlImage* dst, int32_t angle, int32_t rowStart, int32_t rowEnd) {
  int32_t ret = pxlImageCheck(src);
  if (ret != kPxlOk) {
    pxlLogRet(kPxlUnitFilter, 1311, ret);
    return ret;
  }
  ret = pxlImageCheck(dst);
  if (ret != kPxlOk) {
    pxlLogRet(kPxlUnitFilter, 1312, ret);
    return ret;
  }
  if (!isRotatablePlaneFormat(src->format) || !isRotatablePlaneFormat(dst->format)) return kPxlErrFormat;
  const int32_t turn = mapAngle(angle);
  if (turn == 0) return kPxlErrArgument;
  return pxlRotatePlaneU8(dst, src, turn, rowStart, rowEnd);
}

int32_t pxlRotateUVRows(const pxlImage* srcView, pxlImage* dstView, int32_t angle, int32_t rowStart,
                        int32_t rowEnd) {
  int32_t ret = pxlImageCheck(srcView);
  if (ret != kPxlOk) {
    pxlLogRet(kPxlUnitFilter, 1495, ret);
    return ret;
  }
  ret = pxlImageCheck(dstView);
  if (ret != kPxlOk) {
    pxlLogRet(kPxlUnitFilter, 1496, ret);
    return ret;
  }
  if (srcView->format != kPxlFormatUV8 || dstView->format != kPxlFormatUV8) return kPxlErrFormat;
  const int32_t turn = mapAngle(angle);
  if (turn == 0) return kPxlErrArgument;
  return pxlRotatePlaneUV(dstView, srcView, turn, rowStart, rowEnd);
}

int32_t pxlRotateBand(RotateBandTask task) {
  const int32_t hd = task.dst->height;
  const int32_t hc = hd / 2;
  const int32_t luma = pxlRotatePlaneRows(task.src, task.dst, task.angle, task.index * hd / task.count,
                                          (task.index + 1) * hd / task.count);
  const int32_t chroma = pxlRotateUVRows(&task.srcView, &task.dstView, task.angle, task.index * hc / task.count,
                                         (task.index + 1) * hc / task.count);
  return luma | chroma;
}

int32_t pxlRotateNV21(const pxlImage* src, pxlImage* dst, int32_t angle, const unsigned char* coreMask,
                      int32_t maskLength) {
  if (src == nullptr) {
    pxlLogPtr(kPxlUnitFilter, 3623, src);
    return kPxlErrAlloc;
  }
  if (dst == nullptr) {
    pxlLogPtr(kPxlUnitFilter, 3624, dst);
    return kPxlErrAlloc;
  }
  if (maskLength > 128) return kPxlErrArgument;
  int32_t ret = pxlImageCheck(src);
  if (ret != kPxlOk) {
    pxlLogRet(kPxlUnitFilter, 3626, ret);
    return ret;
  }
  ret = pxlImageCheck(dst);
  if (ret != kPxlOk) {
    pxlLogRet(kPxlUnitFilter, 3627, ret);
    return ret;
  }
  const pxlImage srcView = chromaViewOf(src);
  pxlImage dstView = chromaViewOf(dst);
  if (coreMask == nullptr || maskLength == 0) {
    const int32_t luma = pxlRotatePlaneRows(src, dst, angle, 0, dst->height);
    const int32_t chroma = pxlRotateUVRows(&srcView, &dstView, angle, 0, dst->height / 2);
    return luma | chroma;
  }
  return rotatePooled(src, dst, angle, coreMask, maskLength, srcView, dstView);
}
