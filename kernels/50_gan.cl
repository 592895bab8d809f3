// Kernels of the GAN node: the transfers of one tile into and out of the
// network's tensors, the residual add, and the impulse-noise filter of its
// post-processing.
//
// Rows are addressed as byte offsets from the buffer arguments. Each transfer
// has a CPU twin in the engine that must give the same bits, so every clamp is
// written as the CPU writes it (a NaN passes a float clamp, and becomes 0 in a
// conversion to integers), and products that the CPU fuses use fma() while
// the others are kept apart from their sums.

// v below lo gives lo, then above hi gives hi; a NaN stays NaN.
inline float ganClamp(float v, float lo, float hi) {
  const float t = v < lo ? lo : v;
  return t > hi ? hi : t;
}

// A product that is not fused with the sum it feeds: the program is built with
// contraction allowed, and the CPU rounds the product on its own.
inline float ganMulRounded(float a, float b) {
#pragma OPENCL FP_CONTRACT OFF
  return a * b;
}

// Channel c is one that a source of `channels` values gives to the other side.
#define GAN_HAS_CHANNEL(c, channels) ((c) < (channels) && (c) < 3)

// The source pixel of work-item (x, y): a destination larger than the source's
// sw x sh repeats its last column and row.
#define GAN_SOURCE_PIXEL(type, buf, offset) \
  (PRISM_ROW(const type, buf, offset, min(y, sh - 1), ss) + (long)sc * min(x, sw - 1))

// Float image (sc floats per pixel, from byte offsetIn, rows ss bytes apart) to
// a 16-bit unsigned tensor (oc elements per pixel, rows os bytes apart):
// trunc(clamp(v maxVal, 0, 65535)). Pixels past the source's sw x sh repeat
// its last column and row; tensor channels past the third are 0.
__kernel void clGanUploadRGBF32toUInt16_C3(GLOBAL_DIMS_2D, __global const char* blockImBuf, int sw, int sh, int ss,
                                           int sc, int offsetIn, __global char* modelInputBuf, int ow, int oh,
                                           int os, int oc, float maxVal) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  CHECK_GLOBAL_DIMS_2D(x, y);
  __global const float* v = GAN_SOURCE_PIXEL(float, blockImBuf, offsetIn);
  __global ushort* q = PRISM_ROW(ushort, modelInputBuf, 0, y, os) + (long)oc * x;
  for (int c = 0; c < oc; ++c) {
    q[c] = GAN_HAS_CHANNEL(c, sc) ? convert_ushort_sat(ganClamp(ganMulRounded(v[c], maxVal), 0.0f, 65535.0f)) : 0;
  }
}

// As above to a 16-bit signed tensor: trunc(clamp(32767 (minVal + v (maxVal -
// minVal)), 32767 minVal, 32767 maxVal)), saturated to the type's range.
__kernel void clGanUploadRGBF32toS16_C3(GLOBAL_DIMS_2D, __global const char* inputBuf, int sw, int sh, int ss, int sc,
                                        int offsetIn, __global char* outBuf, int ow, int oh, int os, int oc,
                                        float minVal, float maxVal) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  CHECK_GLOBAL_DIMS_2D(x, y);
  __global const float* v = GAN_SOURCE_PIXEL(float, inputBuf, offsetIn);
  __global short* q = PRISM_ROW(short, outBuf, 0, y, os) + (long)oc * x;
  const float range = maxVal - minVal;
  const float lo = ganMulRounded(32767.0f, minVal), hi = ganMulRounded(32767.0f, maxVal);
  for (int c = 0; c < oc; ++c) {
    if (!GAN_HAS_CHANNEL(c, sc)) {
      q[c] = 0;
      continue;
    }
    const float t = ganMulRounded(fma(v[c], range, minVal), 32767.0f);
    q[c] = convert_short_sat(ganClamp(t, lo, hi));
  }
}

// As above to a float tensor: clamp(minVal + v (maxVal - minVal), minVal, maxVal).
__kernel void clGanUploadRGBF32toF32_C3(GLOBAL_DIMS_2D, __global const char* blockImBuf, int sw, int sh, int ss,
                                        int sc, int offsetIn, __global char* modelInputBuf, int ow, int oh, int os,
                                        int oc, float minVal, float maxVal) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  CHECK_GLOBAL_DIMS_2D(x, y);
  __global const float* v = GAN_SOURCE_PIXEL(float, blockImBuf, offsetIn);
  __global float* q = PRISM_ROW(float, modelInputBuf, 0, y, os) + (long)oc * x;
  const float range = maxVal - minVal;
  for (int c = 0; c < oc; ++c) {
    q[c] = GAN_HAS_CHANNEL(c, sc) ? ganClamp(fma(v[c], range, minVal), minVal, maxVal) : 0.0f;
  }
}

// One value of a 16-bit tensor back to the float scale:
// clamp((outputScale (q - outputZep) - minVal) / (maxVal - minVal), clipMin, clipMax).
inline float ganDownloadValue(float q, float outputScale, float outputZep, float minVal, float maxVal, float clipMin,
                              float clipMax) {
  const float g = ganMulRounded(q - outputZep, outputScale);
  return ganClamp((g - minVal) / (maxVal - minVal), clipMin, clipMax);
}

// A 16-bit tensor (sc elements per pixel, rows ss bytes apart) to float RGB
// (rows os bytes apart); RGB channels the tensor lacks are 0. The pattern is
// the same for both element types.
#define GAN_DOWNLOAD_BODY(type)                                                                              \
  const int x = get_global_id(0);                                                                            \
  const int y = get_global_id(1);                                                                            \
  CHECK_GLOBAL_DIMS_2D(x, y);                                                                                \
  __global const type* q = GAN_SOURCE_PIXEL(type, inputBuf, 0);                                              \
  __global float* d = PRISM_ROW(float, outBuf, 0, y, os) + 3 * (long)x;                                      \
  for (int c = 0; c < 3; ++c) {                                                                              \
    d[c] = c < sc ? ganDownloadValue((float)q[c], outputScale, outputZep, minVal, maxVal, clipMin, clipMax)  \
                  : 0.0f;                                                                                    \
  }

__kernel void clGanDownloadMapRGBU16toF32_C3(GLOBAL_DIMS_2D, __global const char* inputBuf, int sw, int sh, int ss,
                                             int sc, __global char* outBuf, int ow, int oh, int os,
                                             float outputScale, float outputZep, float minVal, float maxVal,
                                             float clipMin, float clipMax) {
  GAN_DOWNLOAD_BODY(ushort)
}

__kernel void clGanDownloadMapRGBS16toF32_C3(GLOBAL_DIMS_2D, __global const char* inputBuf, int sw, int sh, int ss,
                                             int sc, __global char* outBuf, int ow, int oh, int os,
                                             float outputScale, float outputZep, float minVal, float maxVal,
                                             float clipMin, float clipMax) {
  GAN_DOWNLOAD_BODY(short)
}

// Residual add: each value c of the float RGB image at convertBuf becomes
// clamp(p + c, minVal, maxVal) with p the same value of predBuf. offsetIn is
// not used.
__kernel void clGanDownloadIAddRGBF32ToF32_C3(GLOBAL_DIMS_2D, __global const char* predBuf, int sw, int sh, int ss,
                                              int offsetIn, __global char* convertBuf, int ow, int oh, int os,
                                              float minVal, float maxVal) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  CHECK_GLOBAL_DIMS_2D(x, y);
  __global const float* p = PRISM_ROW(const float, predBuf, 0, y, ss) + 3 * (long)x;
  __global float* d = PRISM_ROW(float, convertBuf, 0, y, os) + 3 * (long)x;
  for (int c = 0; c < 3; ++c) d[c] = ganClamp(p[c] + d[c], minVal, maxVal);
}

// Float RGB copy between two images.
__kernel void clGanUploadBackF32ToInputF32(GLOBAL_DIMS_2D, __global const char* input, int sw, int sh, int ss,
                                           __global char* output, int ow, int oh, int os) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  CHECK_GLOBAL_DIMS_2D(x, y);
  prismCopyRgbF32(input, 0, ss, output, 0, os, x, y);
}

// clamp(minVal + v grapScale, minVal, maxVal) per value of float RGB.
__kernel void clGanDownloadMapRGBF32ToF32_C3(GLOBAL_DIMS_2D, __global const char* blockImBuf, int sw, int sh, int ss,
                                             int offsetIn, __global float* modelInputBuf, int ow, int oh, int os,
                                             float minVal, float maxVal, float grapScale) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  CHECK_GLOBAL_DIMS_2D(x, y);
  __global const float* s = PRISM_ROW(const float, blockImBuf, offsetIn, y, ss) + 3 * (long)x;
  __global float* d = PRISM_ROW(float, modelInputBuf, 0, y, os) + 3 * (long)x;
  for (int c = 0; c < 3; ++c) d[c] = ganClamp(fma(s[c], grapScale, minVal), minVal, maxVal);
}

// Float RGB copy between two images, each from its own byte offset.
__kernel void clGanDownloadCopyF32toF32_C3(GLOBAL_DIMS_2D, __global const char* input, int sw, int sh, int ss,
                                           int offsetIn, __global char* output, int ow, int oh, int os,
                                           int offsetout) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  CHECK_GLOBAL_DIMS_2D(x, y);
  prismCopyRgbF32(input, offsetIn, ss, output, offsetout, os, x, y);
}

// ---- impulse-noise filter -----------------------------------------------------

// The float nearest to k / d, for |k| below 2^24 and a divisor of at most 16
// bits: the quotient is corrected by its exact residuals, so the result does
// not depend on the precision of the device's division.
inline float ganNearestQuotient(int k, float d) {
  const float fk = (float)k;
  float q = fk / d;
  for (int i = 0; i < 4; ++i) {
    const float r = fabs(fma(q, d, -fk));
    const float down = nextafter(q, -INFINITY), up = nextafter(q, INFINITY);
    if (fabs(fma(down, d, -fk)) < r) {
      q = down;
    } else if (fabs(fma(up, d, -fk)) < r) {
      q = up;
    } else {
      break;
    }
  }
  return q;
}

// floor(255 v) of the exact product, which the rounded product can overstate
// by one when it lands on an integer.
inline float ganFloor255(float v) {
  const float p = ganMulRounded(255.0f, v);
  const float f = floor(p);
  return (f == p && fma(255.0f, v, -p) < 0.0f) ? f - 1.0f : f;
}

// Grey level of a pixel: 0.299 floor(255 R) + 0.587 floor(255 G) + 0.114
// floor(255 B), clamped to [0, 255], as the nearest float to the exact value
// (the CPU filter computes it in double precision and rounds it to a float).
inline float ganGreyLevel(__global const float* p) {
  const float r = ganFloor255(p[0]), g = ganFloor255(p[1]), b = ganFloor255(p[2]);
  const float limit = 1048576.0f;
  if (fabs(r) < limit && fabs(g) < limit && fabs(b) < limit) {
    const int k = 299 * (int)r + 587 * (int)g + 114 * (int)b;
    if (k <= 0) return 0.0f;
    if (k >= 255000) return 255.0f;
    return ganNearestQuotient(k, 1000.0f);
  }
  // Values far outside [0, 1], infinities and NaN: the weighted sum decides by
  // its sign or is NaN, which no comparison takes.
  const float s = ganMulRounded(0.299f, r) + ganMulRounded(0.587f, g) + ganMulRounded(0.114f, b);
  return s < 0.0f ? 0.0f : (s > 255.0f ? 255.0f : s);
}

// trunc(clamp(255 v, 0, 255)); NaN gives 0.
inline int ganChannelLevel(float v) {
  const float x = ganMulRounded(255.0f, v);
  if (!(x > 0.0f)) return 0;
  return x < 255.0f ? (int)x : 255;
}

// Float RGB with row strides in floats. An inner pixel whose grey level g is
// above luxHighThr and exceeds each of its eight neighbours' by more than
// highthr (salt), or is below luxLowThr and falls short of each by more than
// lowthr (pepper), becomes per channel the rounded mean of its eight
// neighbours on the 255 scale, (4 + the sum of their levels) / 8 in integers,
// divided by 255. Every other pixel, and the border, is copied.
__kernel void clImageRemovePepperSalt_C3(GLOBAL_DIMS_2D, __global const float* input, int sw, int sh, int ss,
                                         __global float* output, int ow, int oh, int os, float luxHighThr,
                                         float luxLowThr, float highthr, float lowthr) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  CHECK_GLOBAL_DIMS_2D(x, y);
  __global const float* s = input + (long)y * ss + 3 * (long)x;
  __global float* d = output + (long)y * os + 3 * (long)x;
  bool salt = false, pepper = false;
  if (x > 0 && y > 0 && x < sw - 1 && y < sh - 1) {
    const float g = ganGreyLevel(s);
    salt = g > luxHighThr;
    pepper = g < luxLowThr;
    for (int dy = -1; dy <= 1 && (salt || pepper); ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        if (dx == 0 && dy == 0) continue;
        const float nb = ganGreyLevel(s + (long)dy * ss + 3 * dx);
        salt = salt && g > nb && g - nb > highthr;
        pepper = pepper && g < nb && nb - g > lowthr;
      }
    }
  }
  for (int c = 0; c < 3; ++c) {
    if (!salt && !pepper) {
      d[c] = s[c];
      continue;
    }
    int sum = 4;
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        if (dx != 0 || dy != 0) sum += ganChannelLevel(s[(long)dy * ss + 3 * dx + c]);
      }
    }
    d[c] = ganNearestQuotient(sum / 8, 255.0f);
  }
}
