#include "net/kezo_gan_transfer_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "common/kezo_pixel_kernels.h"
#include "pxlBase/pxl_neon.h"

namespace prism {
namespace gan {
namespace {

template <typename T>
const T* rowOf(const ConstPlane& p, int y) {
  return reinterpret_cast<const T*>(static_cast<const uint8_t*>(p.data) + static_cast<ptrdiff_t>(y) * p.stride);
}

template <typename T>
T* rowOf(const Plane& p, int y) {
  return reinterpret_cast<T*>(static_cast<uint8_t*>(p.data) + static_cast<ptrdiff_t>(y) * p.stride);
}

bool usable(const ConstPlane& src, const Plane& dst) {
  return src.data != nullptr && dst.data != nullptr && src.width > 0 && src.height > 0 && src.channels > 0 &&
         dst.channels > 0;
}

// v below lo gives lo, then above hi gives hi; a NaN stays NaN. The vector
// form below selects the same way, so both agree also for lo above hi.
inline float clampKeepNaN(float v, float lo, float hi) {
  const float t = v < lo ? lo : v;
  return t > hi ? hi : t;
}

inline float32x4_t clampKeepNaN(float32x4_t v, float32x4_t lo, float32x4_t hi) {
  const float32x4_t t = vbslq_f32(vcltq_f32(v, lo), lo, v);
  return vbslq_f32(vcgtq_f32(t, hi), hi, t);
}

// acc + a b rounded once, as on Arm. SIMDe multiplies and adds where the host
// has no FMA instruction, so that case goes lane by lane.
inline float32x4_t fusedMulAdd(float32x4_t acc, float32x4_t a, float32x4_t b) {
#if defined(__aarch64__) || defined(__FMA__)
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

inline uint16_t saturateU16(float t) {
  if (!(t > 0.0f)) return 0;  // also NaN
  return t < 65535.0f ? static_cast<uint16_t>(t) : 65535;
}

inline int16_t saturateS16(float t) {
  if (t != t) return 0;
  if (t <= -32768.0f) return -32768;
  return t < 32767.0f ? static_cast<int16_t>(t) : 32767;
}

// Every pixel of dst from the pixel of src at the same place, or at the
// nearest place inside src; `map(src values, dst values, used)` writes one
// pixel, `used` being the channels both sides hold (at most 3).
template <typename In, typename Out, typename Map>
void forEachPixel(const ConstPlane& src, const Plane& dst, int dstChannels, Map map) {
  const int used = std::min({src.channels, dstChannels, 3});
  for (int y = 0; y < dst.height; ++y) {
    const In* s = rowOf<In>(src, std::min(y, src.height - 1));
    Out* d = rowOf<Out>(dst, y);
    for (int x = 0; x < dst.width; ++x) {
      map(s + static_cast<ptrdiff_t>(src.channels) * std::min(x, src.width - 1),
          d + static_cast<ptrdiff_t>(dstChannels) * x, x, used);
    }
  }
}

// An upload: tensor channels the image does not give are 0.
template <typename Out, typename Value>
void upload(const ConstPlane& src, const Plane& dst, Value value) {
  if (!usable(src, dst)) return;
  const int oc = dst.channels;
  forEachPixel<float, Out>(src, dst, oc, [&](const float* s, Out* d, int, int used) {
    for (int c = 0; c < used; ++c) d[c] = value(s[c]);
    for (int c = used; c < oc; ++c) d[c] = Out(0);
  });
}

// A download into float RGB: channels the tensor lacks are 0.
template <typename In, typename Value>
void download(const ConstPlane& src, const Plane& dst, Value value) {
  if (!usable(src, dst)) return;
  forEachPixel<In, float>(src, dst, 3, [&](const In* s, float* d, int x, int used) {
    for (int c = 0; c < used; ++c) d[c] = value(static_cast<float>(s[c]), x);
    for (int c = used; c < 3; ++c) d[c] = 0.0f;
  });
}

inline float stretch16(float q, const OutputMap& m) {
  const float g = (q - m.zeroPoint) * m.scale;
  return clampKeepNaN((g - m.lo) / (m.hi - m.lo), m.clipLo, m.clipHi);
}

// The float download's two forms of arithmetic, chosen by the pixel's place.
struct FloatStretch {
  FloatStretch(const OutputMap& m, int width)
      : lo(m.lo), range(m.hi - m.lo), reciprocal(1.0f / (m.hi - m.lo)), clipLo(m.clipLo), clipHi(m.clipHi),
        groups(width / 4 * 4) {}
  float operator()(float q, int x) const {
    return clampKeepNaN(x < groups ? (q - lo) * reciprocal : (q - lo) / range, clipLo, clipHi);
  }
  float lo, range, reciprocal, clipLo, clipHi;
  int groups;  // pixels of a row that take the reciprocal
};

}  // namespace

void uploadToU16(const ConstPlane& src, const Plane& dst, float maxVal) {
  upload<uint16_t>(src, dst, [maxVal](float v) { return saturateU16(clampKeepNaN(v * maxVal, 0.0f, 65535.0f)); });
}

void uploadToS16(const ConstPlane& src, const Plane& dst, float lo, float hi) {
  const float range = hi - lo, low = 32767.0f * lo, high = 32767.0f * hi;
  upload<int16_t>(src, dst, [=](float v) {
    return saturateS16(clampKeepNaN(std::fma(v, range, lo) * 32767.0f, low, high));
  });
}

void uploadToF32Scalar(const ConstPlane& src, const Plane& dst, float lo, float hi) {
  const float range = hi - lo;
  upload<float>(src, dst, [=](float v) { return clampKeepNaN(std::fma(v, range, lo), lo, hi); });
}

void uploadToF32(const ConstPlane& src, const Plane& dst, float lo, float hi) {
  if (!usable(src, dst) || src.channels != 3 || dst.channels != 3) {
    uploadToF32Scalar(src, dst, lo, hi);
    return;
  }
  const float range = hi - lo;
  const float32x4_t l = vdupq_n_f32(lo), h = vdupq_n_f32(hi), r = vdupq_n_f32(range);
  // Pixels inside the source, four at a time; the rest, and the repeated
  // edge, one value at a time.
  const int inside = std::min(src.width, dst.width);
  const int samples = inside / 4 * 12;
  for (int y = 0; y < dst.height; ++y) {
    const float* s = rowOf<float>(src, std::min(y, src.height - 1));
    float* d = rowOf<float>(dst, y);
    for (int i = 0; i < samples; i += 4) vst1q_f32(d + i, clampKeepNaN(fusedMulAdd(l, vld1q_f32(s + i), r), l, h));
    for (int x = inside / 4 * 4; x < dst.width; ++x) {
      const float* p = s + 3 * std::min(x, src.width - 1);
      for (int c = 0; c < 3; ++c) d[3 * x + c] = clampKeepNaN(std::fma(p[c], range, lo), lo, hi);
    }
  }
}

OutputMap outputMapFor(int addInput, float outputMin, float outputMax, float scale, float zeroPoint) {
  if (addInput == 1) return {scale, zeroPoint, 0.0f, 1.0f, outputMin, outputMax};
  return {scale, zeroPoint, outputMin, outputMax, 0.0f, 1.0f};
}

void downloadFromU16(const ConstPlane& src, const Plane& dst, const OutputMap& map) {
  download<uint16_t>(src, dst, [&map](float q, int) { return stretch16(q, map); });
}

void downloadFromS16(const ConstPlane& src, const Plane& dst, const OutputMap& map) {
  download<int16_t>(src, dst, [&map](float q, int) { return stretch16(q, map); });
}

void downloadFromF32Scalar(const ConstPlane& src, const Plane& dst, const OutputMap& map) {
  download<float>(src, dst, FloatStretch(map, dst.width));
}

void downloadFromF32(const ConstPlane& src, const Plane& dst, const OutputMap& map) {
  if (!usable(src, dst) || src.channels != 3) {
    downloadFromF32Scalar(src, dst, map);
    return;
  }
  const FloatStretch f(map, dst.width);
  const float32x4_t l = vdupq_n_f32(f.lo), r = vdupq_n_f32(f.reciprocal);
  const float32x4_t cl = vdupq_n_f32(f.clipLo), ch = vdupq_n_f32(f.clipHi);
  const int vectorPixels = std::min(f.groups, src.width) / 4 * 4;
  for (int y = 0; y < dst.height; ++y) {
    const float* s = rowOf<float>(src, std::min(y, src.height - 1));
    float* d = rowOf<float>(dst, y);
    for (int i = 0; i < 3 * vectorPixels; i += 4) {
      vst1q_f32(d + i, clampKeepNaN(vmulq_f32(vsubq_f32(vld1q_f32(s + i), l), r), cl, ch));
    }
    for (int x = vectorPixels; x < dst.width; ++x) {
      const float* p = s + 3 * std::min(x, src.width - 1);
      for (int c = 0; c < 3; ++c) d[3 * x + c] = f(p[c], x);
    }
  }
}

bool uploadTensor(int type, const ConstPlane& src, const Plane& dst, float lo, float hi) {
  switch (type) {
    case kTensorS16:
      uploadToS16(src, dst, lo, hi);
      return true;
    case kTensorU16:
      uploadToU16(src, dst, 65535.0f);
      return true;
    case kTensorF32:
      uploadToF32(src, dst, lo, hi);
      return true;
    default:
      return false;
  }
}

bool downloadTensor(int type, const ConstPlane& src, const Plane& dst, const OutputMap& map) {
  switch (type) {
    case kTensorS16:
      downloadFromS16(src, dst, map);
      return true;
    case kTensorU16:
      downloadFromU16(src, dst, map);
      return true;
    case kTensorF32:
      downloadFromF32(src, dst, map);
      return true;
    default:
      return false;
  }
}

void residualAdd(const ConstPlane& in, const Plane& out, float lo, float hi) {
  if (in.data == nullptr || out.data == nullptr) return;
  const int width = std::min(in.width, out.width), height = std::min(in.height, out.height);
  for (int y = 0; y < height; ++y) {
    float* d = rowOf<float>(out, y);
    px::addF32(rowOf<float>(in, y), d, d, 3 * width, lo, hi);
  }
}

}  // namespace gan
}  // namespace prism
