// Kernels of the colour node: the dilated 3 x 3 binomial blur of the wavelet
// levels, the level's high-frequency update, a copy and the clamped sum.
// Float RGB; every buffer of a launch is addressed with imgInfo.s[0], the row
// stride in bytes of the image that describes the launch. The buffers of one
// launch never overlap (restrict lets the driver vectorize the loads).

// Rows and columns `radius` away, reflected once at each edge (rows one row
// earlier than columns), then kept inside the image for tiles narrower than
// the radius.
inline int colorUpperRow(int y, int r, int h) { return clamp(y <= r ? y + r : y - r, 0, h - 1); }
inline int colorLowerRow(int y, int r, int h) { return clamp(y + r >= h - 1 ? y - r : y + r, 0, h - 1); }
inline int colorLeftCol(int x, int r, int w) { return clamp(x < r ? x + r : x - r, 0, w - 1); }
inline int colorRightCol(int x, int r, int w) { return clamp(x >= w - r ? x - r : x + r, 0, w - 1); }

__kernel void clWaveletBlurAddSubF32_C3(GLOBAL_DIMS_2D, __global const float* restrict image,
                                        __global float* restrict lowFreq,
                                        ImageInfo imgInfo, int radius, int c) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  CHECK_GLOBAL_DIMS_2D(x, y);
  const long stride = imgInfo.s[0] / 4;
  __global const float* up = image + colorUpperRow(y, radius, imgInfo.h) * stride;
  __global const float* mid = image + (long)y * stride;
  __global const float* down = image + colorLowerRow(y, radius, imgInfo.h) * stride;
  const int l = 3 * colorLeftCol(x, radius, imgInfo.w);
  const int m = 3 * x;
  const int r = 3 * colorRightCol(x, radius, imgInfo.w);
  __global float* out = lowFreq + (long)y * stride + m;
  for (int k = 0; k < 3; ++k) {
    float sum = 0.0f;
    sum = fma(up[l + k], 0.0625f, sum);
    sum = fma(up[m + k], 0.125f, sum);
    sum = fma(up[r + k], 0.0625f, sum);
    sum = fma(mid[l + k], 0.125f, sum);
    sum = fma(mid[m + k], 0.25f, sum);
    sum = fma(mid[r + k], 0.125f, sum);
    sum = fma(down[l + k], 0.0625f, sum);
    sum = fma(down[m + k], 0.125f, sum);
    sum = fma(down[r + k], 0.0625f, sum);
    out[k] = sum;
  }
}

// highFreq := clamp(clamp(highFreq + image) - lowFreq), then image := lowFreq.
__kernel void clWaveletAddSubF32_C3(GLOBAL_DIMS_2D, __global float* restrict image,
                                    __global const float* restrict lowFreq, __global float* restrict highFreq,
                                    ImageInfo imgInfo, float minVal, float maxVal) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  CHECK_GLOBAL_DIMS_2D(x, y);
  const long at = (long)y * (imgInfo.s[0] / 4) + 3 * (long)x;
  for (int k = 0; k < 3; ++k) {
    const float l = lowFreq[at + k];
    const float s = clamp(highFreq[at + k] + image[at + k], minVal, maxVal);
    highFreq[at + k] = clamp(s - l, minVal, maxVal);
    image[at + k] = l;
  }
}

__kernel void clImageCopyF32_C3(GLOBAL_DIMS_2D, __global const float* restrict input, __global float* restrict dst,
                                ImageInfo imgInfo) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  CHECK_GLOBAL_DIMS_2D(x, y);
  const long at = (long)y * (imgInfo.s[0] / 4) + 3 * (long)x;
  dst[at] = input[at];
  dst[at + 1] = input[at + 1];
  dst[at + 2] = input[at + 2];
}

__kernel void clImageRGBF32Add_C3(GLOBAL_DIMS_2D, __global const char* restrict input0,
                                  __global const char* restrict input1, __global char* restrict dstBuf,
                                  ImageInfo imgInf, float minVal, float maxVal) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  CHECK_GLOBAL_DIMS_2D(x, y);
  __global const float* a = PRISM_ROW(const float, input0, 0, y, imgInf.s[0]) + 3 * x;
  __global const float* b = PRISM_ROW(const float, input1, 0, y, imgInf.s[0]) + 3 * x;
  __global float* d = PRISM_ROW(float, dstBuf, 0, y, imgInf.s[0]) + 3 * x;
  d[0] = clamp(a[0] + b[0], minVal, maxVal);
  d[1] = clamp(a[1] + b[1], minVal, maxVal);
  d[2] = clamp(a[2] + b[2], minVal, maxVal);
}
