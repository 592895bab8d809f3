// Kernels of the GPU image node: chroma noise reduction of float RGB, the
// bilinear resize to shifted 16-bit RGB, the Lanczos3 resizes to float RGB and
// the sampler resizes between image formats.

// Index v folded into [0, n): mirrored about the first and last index without
// repeating them, and again for windows wider than the image (the CPU box
// means fold the same way). n of 1 gives 0.
inline int comImageReflect(int v, int n) {
  if (v >= 0 && v < n) return v;
  if (n <= 1) return 0;
  // Sizes are at most 32760, so the period fits an int.
  const int period = 2 * n - 2;
  int d = v < 0 ? -v : v;
  if (d >= period) d %= period;
  return d > n - 1 ? period - d : d;
}

// Float RGB (pixel x at x * c floats, row stride inInfo.s[0] floats) to a luma
// plane (row stride outInfo.s[0] floats) and interleaved (Cr, Cb) pairs (row
// stride outInfo.s[1] floats).
__kernel void clImageRGBF32ToYCrCbF32(GLOBAL_DIMS_2D, __global const float* input, ImageInfo inInfo, int c,
                                      __global float* yOut, __global float* crcbOut, ImageInfo outInfo) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  CHECK_GLOBAL_DIMS_2D(x, y);
  __global const float* p = input + (long)y * inInfo.s[0] + (long)x * c;
  const float r = p[0], g = p[1], b = p[2];
  // The same fused chain as the CPU version.
  const float l = clamp(fma(b, 0.114f, fma(r, 0.299f, g * 0.587f)), 0.0f, 1.0f);
  yOut[(long)y * outInfo.s[0] + x] = l;
  __global float* q = crcbOut + (long)y * outInfo.s[1] + 2 * (long)x;
  q[0] = clamp((r - l) * 0.713f + 0.5f, 0.0f, 1.0f);
  q[1] = clamp((b - l) * 0.564f + 0.5f, 0.0f, 1.0f);
}

// Horizontal mean of 2 radius + 1 (Cr, Cb) pairs (row stride info.s[0] floats).
__kernel void clImageUVMeanBlurF32_HOR(GLOBAL_DIMS_2D, __global const float* input, int radius,
                                       __global float* output, ImageInfo info) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  CHECK_GLOBAL_DIMS_2D(x, y);
  __global const float* row = input + (long)y * info.s[0];
  float sumCr = 0.0f, sumCb = 0.0f;
  if (x - radius >= 0 && x + radius < info.w) {
    for (int i = -radius; i <= radius; ++i) {
      sumCr += row[2 * (x + i)];
      sumCb += row[2 * (x + i) + 1];
    }
  } else {
    for (int i = -radius; i <= radius; ++i) {
      const int d = comImageReflect(x + i, info.w);
      sumCr += row[2 * d];
      sumCb += row[2 * d + 1];
    }
  }
  const float n = (float)(2 * radius + 1);
  __global float* q = output + (long)y * info.s[0] + 2 * (long)x;
  q[0] = sumCr / n;
  q[1] = sumCb / n;
}

// Vertical mean of 2 radius + 1 (Cr, Cb) pairs.
__kernel void clImageUVMeanBlurF32_VER(GLOBAL_DIMS_2D, __global const float* input, int radius,
                                       __global float* output, ImageInfo info) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  CHECK_GLOBAL_DIMS_2D(x, y);
  float sumCr = 0.0f, sumCb = 0.0f;
  __global const float* column = input + 2 * (long)x;
  if (y - radius >= 0 && y + radius < info.h) {
    __global const float* p = column + (long)(y - radius) * info.s[0];
    for (int i = -radius; i <= radius; ++i, p += info.s[0]) {
      sumCr += p[0];
      sumCb += p[1];
    }
  } else {
    for (int i = -radius; i <= radius; ++i) {
      __global const float* p = column + (long)comImageReflect(y + i, info.h) * info.s[0];
      sumCr += p[0];
      sumCb += p[1];
    }
  }
  const float n = (float)(2 * radius + 1);
  __global float* q = output + (long)y * info.s[0] + 2 * (long)x;
  q[0] = sumCr / n;
  q[1] = sumCb / n;
}

// Luma and (Cr, Cb) pairs back to float RGB (row stride outInfo.s[0] floats).
__kernel void clImageYCrCbF32ToRGBF32(GLOBAL_DIMS_2D, __global const float* yIn, __global const float* crcbIn,
                                      ImageInfo inInfo, __global float* output, ImageInfo outInfo) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  CHECK_GLOBAL_DIMS_2D(x, y);
  const float l = yIn[(long)y * inInfo.s[0] + x];
  __global const float* q = crcbIn + (long)y * inInfo.s[1] + 2 * (long)x;
  const float cr = q[0] - 0.5f, cb = q[1] - 0.5f;
  __global float* p = output + (long)y * outInfo.s[0] + 3 * (long)x;
  p[0] = clamp(l + 1.403f * cr, 0.0f, 1.0f);
  p[1] = clamp(l - 0.714f * cr - 0.344f * cb, 0.0f, 1.0f);
  p[2] = clamp(l + 1.773f * cb, 0.0f, 1.0f);
}

// Bilinear resize of float RGB (row stride srcStride floats) to 16-bit RGB (row
// stride dstStride ushorts) shifted right by 16 - bit. The grids are aligned at
// the top-left corner; beyond the last two samples the value is extrapolated
// from them. A source of one column or row repeats it.
__kernel void clImageResizeRGBF32ConvertRGBU16_Bit(GLOBAL_DIMS_2D, __global const float* src, int srcW, int srcH,
                                                   int srcStride, __global ushort* dst, int dstW, int dstH,
                                                   int dstStride, float scaleX, float scaleY, int bit) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  CHECK_GLOBAL_DIMS_2D(x, y);
  const float px = x * scaleX, py = y * scaleY;
  const int ix = clamp((int)floor(px), 0, max(srcW - 2, 0));
  const int iy = clamp((int)floor(py), 0, max(srcH - 2, 0));
  const int ix1 = min(ix + 1, srcW - 1), iy1 = min(iy + 1, srcH - 1);
  const float fx = px - ix, fy = py - iy;
  __global const float* r0 = src + (long)iy * srcStride;
  __global const float* r1 = src + (long)iy1 * srcStride;
  const int shift = clamp(16 - bit, 0, 16);
  __global ushort* out = dst + (long)y * dstStride + 3 * (long)x;
  for (int c = 0; c < 3; ++c) {
    const float s00 = r0[3 * ix + c], s01 = r0[3 * ix1 + c];
    const float s10 = r1[3 * ix + c], s11 = r1[3 * ix1 + c];
    const float top = s00 + (s01 - s00) * fx;
    const float bottom = s10 + (s11 - s10) * fx;
    const float v = top + (bottom - top) * fy;
    // Saturating conversion: clamps, truncates toward zero and maps NaN to 0.
    const uint value = convert_ushort_sat(clamp(65535.0f * v, 0.0f, 65535.0f));
    out[c] = (ushort)(value >> shift);
  }
}

// Taps and normalised weights of one Lanczos3 direction.
inline void comImageLanczosTaps(int i, float scale, int size, __global const float* weight, int* taps,
                                float* w) {
  float pos = (i + 0.5f) * scale - 0.5f;
  pos = clamp(pos, 0.0f, (float)(size - 1));
  const int first = (int)pos;
  float sum = 0.0f;
  for (int k = 0; k < 6; ++k) {
    const int t = clamp(first - 2 + k, 0, size - 1);
    taps[k] = t;
    const int index = min((int)(fabs(pos - (float)t) * 10.0f), 30);
    w[k] = weight[index];
    sum += w[k];
  }
  for (int k = 0; k < 6; ++k) w[k] /= sum;
}

// Lanczos3 resize of interleaved three-channel integers (row stride srcStride
// elements) to float RGB (row stride dstStride floats), pixel centres aligned:
// each of the six rows is summed horizontally and floored, the rows are summed
// vertically, clamped to [0, maxValue] and divided by maxValue.
#define COM_IMAGE_LANCZOS3(name, type, maxValue)                                                              \
  __kernel void name(GLOBAL_DIMS_2D, __global const type* src, __global float* dst, int srcW, int srcH,      \
                     int srcStride, int dstW, int dstH, int dstStride, __global const float* weight) {       \
    const int x = get_global_id(0);                                                                          \
    const int y = get_global_id(1);                                                                          \
    CHECK_GLOBAL_DIMS_2D(x, y);                                                                              \
    int tx[6], ty[6];                                                                                        \
    float wx[6], wy[6];                                                                                      \
    comImageLanczosTaps(x, (float)srcW / (float)dstW, srcW, weight, tx, wx);                                 \
    comImageLanczosTaps(y, (float)srcH / (float)dstH, srcH, weight, ty, wy);                                 \
    __global float* out = dst + (long)y * dstStride + 3 * (long)x;                                           \
    for (int c = 0; c < 3; ++c) {                                                                            \
      float acc = 0.0f;                                                                                      \
      for (int j = 0; j < 6; ++j) {                                                                          \
        __global const type* row = src + (long)ty[j] * srcStride;                                            \
        float h = 0.0f;                                                                                      \
        for (int k = 0; k < 6; ++k) h += wx[k] * (float)row[3 * tx[k] + c];                                  \
        acc += wy[j] * floor(h);                                                                             \
      }                                                                                                      \
      out[c] = clamp(acc, 0.0f, maxValue) / maxValue;                                                        \
    }                                                                                                        \
  }

COM_IMAGE_LANCZOS3(clLanczos3ResizeRGBU16ToRGBF32, ushort, 65535.0f)
COM_IMAGE_LANCZOS3(clLanczos3ResizeRGBU8ToRGBF32, uchar, 255.0f)

// Resizes between 2-D images through the samplers at normalised pixel centres;
// the image formats convert between the two sample types.
__kernel void clImageBilinearResize(GLOBAL_DIMS_2D, __read_only image2d_t src, __write_only image2d_t dst) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  CHECK_GLOBAL_DIMS_2D(x, y);
  const float2 coord = (float2)((x + 0.5f) / dim.x, (y + 0.5f) / dim.y);
  write_imagef(dst, (int2)(x, y), read_imagef(src, SAMPLERNL, coord));
}

__kernel void clImageNearestResize(GLOBAL_DIMS_2D, __read_only image2d_t src, __write_only image2d_t dst) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  CHECK_GLOBAL_DIMS_2D(x, y);
  const float2 coord = (float2)((x + 0.5f) / dim.x, (y + 0.5f) / dim.y);
  write_imagef(dst, (int2)(x, y), read_imagef(src, SAMPLERNN, coord));
}
