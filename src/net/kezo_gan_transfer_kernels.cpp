/*
 * Converts pixels between float RGB images and tensors of 16-bit or float elements on the CPU, and
 * adds a residual image in place. Small mapping structs hold the arithmetic of one value; two row
 * walkers, one for any channel count and one for three channels in groups of four pixels, apply
 * them to planes. The type dispatchers lead to the plain transfers, which take the vector walker
 * when both sides have three channels and fall back to their scalar twins otherwise. Vector lanes
 * and scalar structs must stay in step, because leftover pixels of the same row go through the
 * scalar mapping.
 */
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
  // The stride counts bytes, so the row is stepped on a byte pointer before the cast to the
  // element type. Widening y first keeps y * stride from overflowing an int on large planes.
  return reinterpret_cast<const T*>(static_cast<const uint8_t*>(p.data) + static_cast<ptrdiff_t>(y) * p.stride);
}

template <typename T>
T* rowOf(const Plane& p, int y) {
  return reinterpret_cast<T*>(static_cast<uint8_t*>(p.data) + static_cast<ptrdiff_t>(y) * p.stride);
}

// The source must have at least one pixel, since the edge repeat reads index width - 1 or height -
// 1, which would be negative otherwise. An empty destination needs no check, because the loops
// over it do not run.
bool usable(const ConstPlane& src, const Plane& dst) {
  return src.data != nullptr && dst.data != nullptr && src.width > 0 && src.height > 0 && src.channels > 0 &&
         dst.channels > 0;
}

// v below lo gives lo, then above hi gives hi; a NaN stays NaN. The vector
// form, pxlNeonClampF32, selects the same way, so both agree also for lo
// above hi.
inline float clampKeepNaN(float v, float lo, float hi) {
  // A NaN fails both comparisons and passes through. With lo 3 and hi 1, an input of 0 becomes 3
  // and then 1, so hi wins whenever the bounds are crossed.
  const float t = v < lo ? lo : v;
  return t > hi ? hi : t;
}

inline uint16_t saturateU16(float t) {
  // Casting a float outside the target's range is undefined in C++, so the range tests must come
  // before the cast. 0.9 gives 0 and 70000 gives 65535.
  if (!(t > 0.0f)) return 0;  // also NaN
  return t < 65535.0f ? static_cast<uint16_t>(t) : 65535;
}

inline int16_t saturateS16(float t) {
  // Only a NaN differs from itself. It has to be caught first, as it would fail both range tests
  // below and come out as 32767.
  if (t != t) return 0;
  if (t <= -32768.0f) return -32768;
  return t < 32767.0f ? static_cast<int16_t>(t) : 32767;
}

// Every pixel of dst from the pixel of src at the same place, or at the
// nearest place inside src; `map(src values, dst values, used)` writes one
// pixel, `used` being the channels both sides hold (at most 3).
template <typename In, typename Out, typename Map>
void forEachPixel(const ConstPlane& src, const Plane& dst, int dstChannels, Map map) {
  // A four-channel image into a three-channel tensor uses 3, and a one-channel source uses 1. The
  // callers fill what remains of the destination pixel with zeros.
  const int used = std::min({src.channels, dstChannels, 3});
  for (int y = 0; y < dst.height; ++y) {
    const In* s = rowOf<In>(src, std::min(y, src.height - 1));
    Out* d = rowOf<Out>(dst, y);
    for (int x = 0; x < dst.width; ++x) {
      // With a source 5 pixels wide, x = 7 reads pixel 4 again. The destination is still stepped
      // by its own channel count.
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
  // The destination is stepped as three floats per pixel whatever dst.channels says; that field
  // only has to be above 0 to pass usable().
  forEachPixel<In, float>(src, dst, 3, [&](const In* s, float* d, int x, int used) {
    for (int c = 0; c < used; ++c) d[c] = value(static_cast<float>(s[c]), x);
    for (int c = used; c < 3; ++c) d[c] = 0.0f;
  });
}

// Three-channel planes on both sides: `group(s, d)` maps the twelve values of
// four pixels at once for each whole group of four pixels below `limit` (and
// inside the source), `pixel(s, d, x)` the three values of each other pixel,
// the edge of the source repeating.
template <typename In, typename Out, typename Group, typename Pixel>
void byGroupsOfFour(const ConstPlane& src, const Plane& dst, int limit, Group group, Pixel pixel) {
  // Rounds down to whole groups that lie inside both planes. With limit and dst.width 10 and
  // src.width 7, grouped is 4: pixels 4 to 9 go one at a time, and 7 to 9 repeat source pixel 6.
  const int grouped = std::min({limit, src.width, dst.width}) / 4 * 4;
  for (int y = 0; y < dst.height; ++y) {
    const In* s = rowOf<In>(src, std::min(y, src.height - 1));
    Out* d = rowOf<Out>(dst, y);
    for (int x = 0; x < grouped; x += 4) group(s + 3 * x, d + 3 * x);
    for (int x = grouped; x < dst.width; ++x) pixel(s + 3 * std::min(x, src.width - 1), d + 3 * x, x);
  }
}

// Gate for the vector forms: a group is read and written as twelve consecutive values, which is
// four pixels only at three channels a side. Null or empty planes fail here too and reach the
// scalar twin, which returns without writing.
bool threeChannels(const ConstPlane& src, const Plane& dst, int dstChannels) {
  return usable(src, dst) && src.channels == 3 && dstChannels == 3;
}

// The values of one mapping, once per lane type.
struct U16Upload {
  explicit U16Upload(float maxVal) : maxVal(maxVal) {}
  // With maxVal 65535, v = 0.5 gives 32767.5 and is truncated to 32767.
  uint16_t operator()(float v) const { return saturateU16(clampKeepNaN(v * maxVal, 0.0f, 65535.0f)); }
  float maxVal;
};

struct S16Upload {
  // The clamp bounds are scaled once here, because the clamp runs after the multiplication by
  // 32767. For lo -1 and hi 1, range is 2 and v = 0.25 gives -0.5, then -16383.5, stored as
  // -16383.
  S16Upload(float lo, float hi) : lo(lo), range(hi - lo), low(32767.0f * lo), high(32767.0f * hi) {}
  // std::fma rounds once; v * range + lo written out may round twice and change the last bit.
  int16_t operator()(float v) const { return saturateS16(clampKeepNaN(std::fma(v, range, lo) * 32767.0f, low, high)); }
  float lo, range, low, high;
};

struct F32Upload {
  F32Upload(float lo, float hi) : lo(lo), hi(hi), range(hi - lo) {}
  float operator()(float v) const { return clampKeepNaN(std::fma(v, range, lo), lo, hi); }
  float lo, hi, range;
};

// The scalar and four-lane overloads must perform the same operations in the same order. With
// zeroPoint 100, scale 0.5, lo 0 and hi 100, q = 150 gives g = 25 and a result of 0.25. The scalar
// form ignores the pixel's place, which is passed only because FloatStretch needs it.
struct Stretch16 {
  explicit Stretch16(const OutputMap& m) : m(m), range(m.hi - m.lo) {}
  float operator()(float q, int) const {
    const float g = (q - m.zeroPoint) * m.scale;
    return clampKeepNaN((g - m.lo) / range, m.clipLo, m.clipHi);
  }
  float32x4_t operator()(float32x4_t q) const {
    const float32x4_t g = vmulq_f32(vsubq_f32(q, vdupq_n_f32(m.zeroPoint)), vdupq_n_f32(m.scale));
    return pxlNeonClampF32(pxlNeonDivF32(vsubq_f32(g, vdupq_n_f32(m.lo)), vdupq_n_f32(range)),
                           vdupq_n_f32(m.clipLo), vdupq_n_f32(m.clipHi));
  }
  OutputMap m;
  float range;
};

// The float download's two forms of arithmetic, chosen by the pixel's place.
struct FloatStretch {
  FloatStretch(const OutputMap& m, int width)
      : lo(m.lo),
        range(m.hi - m.lo),
        reciprocal(1.0f / (m.hi - m.lo)),
        clipLo(m.clipLo),
        clipHi(m.clipHi),
        groups(width / 4 * 4) {}
  float operator()(float q, int x) const {
    // Multiplying by the rounded reciprocal can differ in the last bit from dividing, so the
    // choice depends on x alone and not on which loop handles the pixel. In a row of 10, pixels 0
    // to 7 multiply and 8 and 9 divide.
    return clampKeepNaN(x < groups ? (q - lo) * reciprocal : (q - lo) / range, clipLo, clipHi);
  }
  float lo, range, reciprocal, clipLo, clipHi;
  int groups;  // pixels of a row that take the reciprocal
};

// One pixel of three values through a scalar mapping.
template <typename Map>
auto upload3(const Map& map) {
  return [map](const float* s, auto* d, int) {
    for (int c = 0; c < 3; ++c) d[c] = map(s[c]);
  };
}

// Passes x on, unlike upload3, because a download mapping may depend on the place in the row.
template <typename Map>
auto download3(const Map& map) {
  return [map](const auto* s, float* d, int x) {
    for (int c = 0; c < 3; ++c) d[c] = map(static_cast<float>(s[c]), x);
  };
}

}  // namespace

void uploadToU16Scalar(const ConstPlane& src, const Plane& dst, float maxVal) {
  upload<uint16_t>(src, dst, U16Upload(maxVal));
}

void uploadToU16(const ConstPlane& src, const Plane& dst, float maxVal) {
  if (!threeChannels(src, dst, dst.channels)) return uploadToU16Scalar(src, dst, maxVal);
  const U16Upload map(maxVal);
  const float32x4_t m = vdupq_n_f32(maxVal), zero = vdupq_n_f32(0.0f), top = vdupq_n_f32(65535.0f);
  byGroupsOfFour<float, uint16_t>(
      src, dst, dst.width,
      [&](const float* s, uint16_t* d) {
        for (int k = 0; k < 12; k += 4) {
          // The conversion truncates and gives 0 for a NaN.
          const float32x4_t t = pxlNeonClampF32(vmulq_f32(vld1q_f32(s + k), m), zero, top);
          // After the clamp the lanes lie in 0 to 65535, so the signed result can be reread as
          // unsigned and the plain narrowing drops only zero bits.
          vst1_u16(d + k, vmovn_u32(vreinterpretq_u32_s32(vcvtq_s32_f32(t))));
        }
      },
      upload3(map));
}

void uploadToS16Scalar(const ConstPlane& src, const Plane& dst, float lo, float hi) {
  upload<int16_t>(src, dst, S16Upload(lo, hi));
}

void uploadToS16(const ConstPlane& src, const Plane& dst, float lo, float hi) {
  if (!threeChannels(src, dst, dst.channels)) return uploadToS16Scalar(src, dst, lo, hi);
  const S16Upload map(lo, hi);
  const float32x4_t l = vdupq_n_f32(lo), r = vdupq_n_f32(map.range), k32767 = vdupq_n_f32(32767.0f);
  const float32x4_t low = vdupq_n_f32(map.low), high = vdupq_n_f32(map.high);
  byGroupsOfFour<float, int16_t>(
      src, dst, dst.width,
      [&](const float* s, int16_t* d) {
        for (int k = 0; k < 12; k += 4) {
          // Truncated (a NaN gives 0), then narrowed with saturation.
          const float32x4_t t = vmulq_f32(pxlNeonFmaF32(l, vld1q_f32(s + k), r), k32767);
          // The saturating narrowing matters once the range goes beyond [-1, 1]: with lo = -2 the
          // lower bound is -65534, which is stored as -32768, as saturateS16 does.
          vst1_s16(d + k, vqmovn_s32(vcvtq_s32_f32(pxlNeonClampF32(t, low, high))));
        }
      },
      upload3(map));
}

void uploadToF32Scalar(const ConstPlane& src, const Plane& dst, float lo, float hi) {
  upload<float>(src, dst, F32Upload(lo, hi));
}

void uploadToF32(const ConstPlane& src, const Plane& dst, float lo, float hi) {
  if (!threeChannels(src, dst, dst.channels)) return uploadToF32Scalar(src, dst, lo, hi);
  const F32Upload map(lo, hi);
  const float32x4_t l = vdupq_n_f32(lo), h = vdupq_n_f32(hi), r = vdupq_n_f32(map.range);
  byGroupsOfFour<float, float>(
      src, dst, dst.width,
      [&](const float* s, float* d) {
        for (int k = 0; k < 12; k += 4) vst1q_f32(d + k, pxlNeonClampF32(pxlNeonFmaF32(l, vld1q_f32(s + k), r), l, h));
      },
      upload3(map));
}

OutputMap outputMapFor(int addInput, float outputMin, float outputMax, float scale, float zeroPoint) {
  // Here lo 0 and hi 1 turn the stretch into (g - 0) / 1, so only the clip acts. In the other
  // case, outputMin -1 and outputMax 1 map a network value of 0 to 0.5.
  if (addInput == 1) return {scale, zeroPoint, 0.0f, 1.0f, outputMin, outputMax};
  return {scale, zeroPoint, outputMin, outputMax, 0.0f, 1.0f};
}

void downloadFromU16Scalar(const ConstPlane& src, const Plane& dst, const OutputMap& map) {
  download<uint16_t>(src, dst, Stretch16(map));
}

void downloadFromU16(const ConstPlane& src, const Plane& dst, const OutputMap& map) {
  if (!threeChannels(src, dst, 3)) return downloadFromU16Scalar(src, dst, map);
  const Stretch16 f(map);
  byGroupsOfFour<uint16_t, float>(
      src, dst, dst.width,
      [&](const uint16_t* s, float* d) {
        // Widens four elements to 32 bits before the conversion to float, which is exact, as a
        // float holds every 16-bit integer.
        for (int k = 0; k < 12; k += 4) vst1q_f32(d + k, f(vcvtq_f32_u32(vmovl_u16(vld1_u16(s + k)))));
      },
      download3(f));
}

void downloadFromS16Scalar(const ConstPlane& src, const Plane& dst, const OutputMap& map) {
  download<int16_t>(src, dst, Stretch16(map));
}

void downloadFromS16(const ConstPlane& src, const Plane& dst, const OutputMap& map) {
  if (!threeChannels(src, dst, 3)) return downloadFromS16Scalar(src, dst, map);
  const Stretch16 f(map);
  byGroupsOfFour<int16_t, float>(
      src, dst, dst.width,
      [&](const int16_t* s, float* d) {
        for (int k = 0; k < 12; k += 4) vst1q_f32(d + k, f(vcvtq_f32_s32(vmovl_s16(vld1_s16(s + k)))));
      },
      download3(f));
}

void downloadFromF32Scalar(const ConstPlane& src, const Plane& dst, const OutputMap& map) {
  download<float>(src, dst, FloatStretch(map, dst.width));
}

void downloadFromF32(const ConstPlane& src, const Plane& dst, const OutputMap& map) {
  if (!threeChannels(src, dst, 3)) return downloadFromF32Scalar(src, dst, map);
  // The group count comes from the destination's width. With dst 12 and src 6 pixels wide, the
  // vector loop covers only pixels 0 to 3, yet pixels 4 to 11 still take the reciprocal through
  // download3, so both forms agree.
  const FloatStretch f(map, dst.width);
  const float32x4_t l = vdupq_n_f32(f.lo), r = vdupq_n_f32(f.reciprocal);
  const float32x4_t cl = vdupq_n_f32(f.clipLo), ch = vdupq_n_f32(f.clipHi);
  byGroupsOfFour<float, float>(
      src, dst, f.groups,
      [&](const float* s, float* d) {
        for (int k = 0; k < 12; k += 4) {
          vst1q_f32(d + k, pxlNeonClampF32(vmulq_f32(vsubq_f32(vld1q_f32(s + k), l), r), cl, ch));
        }
      },
      download3(f));
}

// The result tells only whether the type is known; a plane the transfer declines still gives true.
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
    // The output row is both the second operand and the destination, so the sum replaces it in
    // place. The count is in floats, three per pixel, and the planes' channel fields are not read.
    px::addF32(rowOf<float>(in, y), d, d, 3 * width, lo, hi);
  }
}

}  // namespace gan
}  // namespace prism
